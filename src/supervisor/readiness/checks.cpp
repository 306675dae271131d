/*
 * Finds out, through short-lived runners in a scratch folder, which models and modes an agent
 * offers and whether it can use the service's MCP server. Both kinds of answer are kept in tables
 * shared through the supervisor, and a claim per key keeps two callers from probing for the same
 * thing at once. The check before a start and the project check both go through
 * check_corvane_server, which takes a stored answer or picks one of three ways to ask. Locks are
 * held for short looks at the tables and released before a probe starts, so what was read before a
 * probe is compared again after it.
 */
#include "supervisor/readiness/checks.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "acp/methods.hpp"
#include "agents/agent_adapter.hpp"
#include "agents/environment_filters.hpp"
#include "git/instructions.hpp"
#include "json/json.hpp"
#include "json/members.hpp"
#include "supervisor/readiness/mcp_entries.hpp"
#include "supervisor/readiness/sign_in.hpp"
#include "supervisor/runner/agent_start.hpp"
#include "supervisor/list_builders.hpp"
#include "supervisor/readiness/mcp_probe.hpp"
#include "supervisor/readiness/mcp_status.hpp"
#include "supervisor/runner/open_conversation.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "supervisor/readiness/window_readiness.hpp"
#include "transcript/choices.hpp"
#include "util/programs.hpp"
#include "util/single_flight.hpp"
#include "util/text.hpp"
#include "util/version.hpp"

namespace corvane {

namespace {

using Json = nlohmann::json;

constexpr std::chrono::seconds choices_first_delay{30};
constexpr std::chrono::seconds choices_longest_delay{600};
// Compared with <= against whole seconds: a note still holds at an age of 86399 and has lapsed at
// 86400, one full day.
constexpr std::int64_t no_login_note_seconds = 86399;
constexpr std::chrono::seconds login_stored_recently_for{300};
constexpr std::string_view odd_request_reason = "a login request in a shape not known";
constexpr std::string_view lost_login_reason = "a login kept that the next process did not find";

[[nodiscard]] std::int64_t seconds_between(Clock::Instant since, Clock::Instant now) {
    return whole_seconds_since(since, now);
}

void stop(std::shared_ptr<acp::AcpConnection> const& connection) {
    if (connection) connection->kill();
}

// Tells a login that was lost from one that was never made. An agent and key with no stored login
// give false, and so does an age of exactly 300 seconds.
[[nodiscard]] bool logins_stored_recently(Supervisor& supervisor, AgentId agent, LoginKey const& key) {
    auto state = supervisor.lock();
    auto const found = state->stored_logins.find({agent, login_store_key(key)});
    if (found == state->stored_logins.end()) return false;
    return supervisor.clock().now() - found->second < login_stored_recently_for;
}

// The reply, awaited until `deadline` on the supervisor's clock (a test's clock moved past it ends
// the wait as the passing of real time does) or the supervisor's stop.
[[nodiscard]] RunnerAnswer answer_by(Supervisor& supervisor, Clock::Instant deadline,
                                     ReplyReceiver<acp::RpcReply> reply) {
    DeadlineStop const until(supervisor.clock(), deadline, supervisor.stop_token());
    if (auto got = reply.wait_for(until.left(), until.token())) return runner_answer_of(std::move(*got));
    return runner_answer::NoAnswer{};
}

// The agent's answer through a probe runner opened with `meta`, asked with "_corvane/mcpStatus".
[[nodiscard]] CorvaneCheck ask_probe_runner(Supervisor& supervisor, AgentId agent,
                                            std::filesystem::path const& program, Json const& entry,
                                            Json const& meta, Clock::Instant deadline) {
    auto probe = probe_runner_session(supervisor, agent, program, Json::array({entry}), meta, {}, deadline);
    if (!probe) return CorvaneCheck::NoAnswer{};
    auto& connection = probe->first;
    // The later requests name this session, so a reply without an id leaves nothing to ask and the
    // runner is ended here.
    auto const session_id = json_read::owned_string_at(probe->second, "sessionId");
    if (!session_id) {
        stop(connection);
        return CorvaneCheck::NoAnswer{};
    }
    bool ask_remote = false;
    // Uses the open probe to learn the remote-control default as well, but only while none is
    // recorded. The lock is a temporary that ends with this statement, so it is not held while the
    // agent is asked.
    if (adapter_for(agent).can_remote_control()) ask_remote = !supervisor.lock()->agents.remote_control.has_value();
    if (ask_remote) {
        auto answer = answer_by(supervisor, deadline,
                                connection->request(acp::method::corvane_remote_control, Json{{"sessionId", *session_id}}));
        if (auto const* result = std::get_if<runner_answer::Result>(&answer)) {
            if (result->result.is_object()) {
                auto const found = result->result.find("autoEnable");
                // A missing or non-boolean "autoEnable" leaves the default unset, so a later probe
                // asks again.
                if (found != result->result.end() && found->is_boolean()) {
                    auto state = supervisor.lock();
                    // Looked at again because another thread may have recorded a default while the
                    // reply was awaited; that one stays.
                    if (!state->agents.remote_control)
                        supervisor.set_remote_control_default(*state, found->get<bool>(), std::nullopt);
                }
            }
        }
    }
    Clock& clock = supervisor.clock();
    CorvaneCheck answer = CorvaneCheck::NoAnswer{};
    while (clock.now() < deadline) {
        auto reply =
            answer_by(supervisor, deadline, connection->request(acp::method::corvane_mcp_status, Json{{"sessionId", *session_id}}));
        auto const* result = std::get_if<runner_answer::Result>(&reply);
        // An error reply, a passed deadline or a stop ends the polling at once with NoAnswer; only
        // a reply that gives no verdict yet is asked for again.
        if (result == nullptr) break;
        if (auto read = read_mcp_status_reply(result->result, entry)) {
            answer = std::move(*read);
            break;
        }
        // A pending server is asked about again: the agent tells of no change by itself.
        if (clock.now() + corvane_pending_poll >= deadline) break;
        if (!clock.sleep_for(corvane_pending_poll, supervisor.stop_token())) break;
    }
    stop(connection);
    return answer;
}

// The agent's answer from the server states it reports by itself, with its stored login.
[[nodiscard]] CorvaneCheck ask_extension(Supervisor& supervisor, AgentId agent, AgentExtension const& extension,
                                         std::filesystem::path const& program, Json const& entry,
                                         std::string const& server, std::string const& address,
                                         Clock::Instant deadline) {
    Clock& clock = supervisor.clock();
    LoginKey const key = login_key_for_entry(supervisor, entry);
    // Unlike ask_probe_runner, this probe starts with the stored login for the entry and keeps the
    // runner's inbox, because the verdict comes from notifications and not from a reply.
    auto probe = spawn_probe_runner(supervisor, agent, program, Json::array({entry}), std::nullopt, {},
                                    login_choice::Stored{key}, deadline);
    if (!probe) return CorvaneCheck::NoAnswer{};
    // With a login flagged as held in memory only, the probe gives no verdict at all, so the
    // caller gets NoAnswer and not a claim that the agent is signed out.
    if (probe->login && probe->login->memory_only.load()) {
        stop(probe->connection);
        return CorvaneCheck::NoAnswer{};
    }
    bool const odd = probe->login && probe->login->odd_request.load();
    CorvaneCheck answer = CorvaneCheck::NoAnswer{};
    bool done = false;
    std::vector<InboxMessage> unpacked;  // the agent's messages of one delivered batch
    std::size_t next = 0;
    DeadlineStop const until(clock, deadline, supervisor.stop_token());
    while (!done && clock.now() < deadline) {
        // The next batch is awaited only once the last one is used up, so messages are handled in
        // the order they arrived.
        if (next == unpacked.size()) {
            unpacked.clear();
            next = 0;
            // Nothing more: the agent's output ended, the deadline passed or the supervisor stops.
            auto received =
                probe->messages.recv_until(std::chrono::steady_clock::now() + until.left(), until.token());
            if (!received) break;
            unpack_agent_lines(std::move(*received), unpacked);
            // A batch may unpack to no messages; the loop then tests the deadline and waits again.
            if (unpacked.empty()) continue;
        }
        InboxMessage* message = &unpacked[next++];
        auto* agent_message = std::get_if<InboxMessage::Agent>(&message->payload);
        if (agent_message == nullptr) continue;
        // An agent that ends before reporting a settled state leaves the answer at NoAnswer.
        if (std::holds_alternative<acp::AgentEnded>(agent_message->message)) break;
        auto* notification = std::get_if<acp::AgentNotification>(&agent_message->message);
        if (notification == nullptr) continue;
        auto const status = extension.mcp_server_status(notification->method, notification->params, server);
        // Notifications that say nothing about this server, and a pending state, do not settle the
        // check.
        if (!status || *status == McpServerState::Pending) continue;
        // Read again here because the odd request may arrive after the runner has started, while
        // its messages are being awaited.
        bool const odd_now = odd || (probe->login && probe->login->odd_request.load());
        switch (*status) {
            case McpServerState::Connected: {
                stop(probe->connection);
                // The server itself tells whose the kept login is, within what is left of the window.
                answer = CorvaneCheck::Connected{};
                // Whatever the probe has used of the shared deadline is gone: with 3 seconds left,
                // the direct question to the server gets 3 seconds. Without a token, time or an
                // answer, the plain Connected stands.
                auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
                if (auto const token = supervisor.client_logins().lookup(key, extension, address);
                    token && left > std::chrono::milliseconds::zero())
                    if (auto signed_in = probe_mcp_server(address, *token, left, supervisor.client_version()))
                        answer = std::move(*signed_in);
                break;
            }
            case McpServerState::NeedsAuth:
                // The order matters. An odd login request explains the failure by itself;
                // otherwise no recent login means the person is signed out, while a recent one
                // means that the agent did not find what had just been stored.
                if (odd_now)
                    answer = keeps_no_login(supervisor, agent, key, server, odd_request_reason);
                else if (!logins_stored_recently(supervisor, agent, key))
                    answer = CorvaneCheck::NotReady{NotReady::CorvaneSignedOut{server}};
                else
                    answer = keeps_no_login(supervisor, agent, key, server, lost_login_reason);
                break;
            case McpServerState::Failed:
                // A failure after an odd login request is put down to the login; otherwise the
                // address is reported as unreachable.
                answer = odd_now ? keeps_no_login(supervisor, agent, key, server, odd_request_reason)
                                 : CorvaneCheck{CorvaneCheck::NotReady{NotReady::CorvaneUnreachable{address}}};
                break;
            default:
                // Continues the message loop, not the switch, so `done` stays false and the next
                // message is read.
                continue;
        }
        done = true;
    }
    stop(probe->connection);
    return answer;
}

[[nodiscard]] bool is_not_ready(CorvaneCheck const& check) {
    return std::holds_alternative<CorvaneCheck::NotReady>(check);
}

}  // namespace

// Doubles the wait with each failure in a row: 30, 60, 120, 240 and 480 seconds for one to five
// failures. The sixth gives 30 * 32 = 960, which is cut to 600. Capping the doublings at 5 also
// keeps the shift in range for any count; zero failures count as one.
std::chrono::seconds choices_retry_delay(std::uint32_t failures) {
    std::uint32_t const doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 5);
    return std::min(choices_first_delay * (1 << doublings), choices_longest_delay);
}

// --- Probe runners ------------------------------------------------------------------------------

std::expected<ProbeRunner, std::string> spawn_probe_runner(Supervisor& supervisor, AgentId agent,
                                                           std::filesystem::path const& program, Json const& servers,
                                                           std::optional<Json> const& meta,
                                                           std::vector<std::string> const& switched_off,
                                                           LoginChoice login, std::optional<Clock::Instant> deadline) {
    // Without a deadline the replies are awaited by wait_runner_answer; with one, both requests
    // below share it, so a slow initialize leaves less time for the new session.
    auto const answer = [&](ReplyReceiver<acp::RpcReply> reply) {
        return deadline ? answer_by(supervisor, *deadline, std::move(reply)) : wait_runner_answer(std::move(reply));
    };
    auto scratch = runner_temp_folder();
    if (!scratch) return std::unexpected("no scratch folder: " + scratch.error().message());
    RunnerSpec spec;
    spec.agent = agent;
    // The probe session is thrown away at once: it works nowhere, so it gets the fixed rules alone.
    auto spawned = spawn_session_runner(supervisor, spec, *scratch, program, 0, turn_ending_instructions(), switched_off,
                                        std::move(login));
    if (!spawned) return std::unexpected(std::move(spawned.error().message));
    auto& connection = spawned->connection;
    // ACP requires initialize to be answered before a session may be opened, so the two requests
    // cannot be sent together.
    auto initialized = runner_request_error(
        acp::method::initialize, answer(connection->request(acp::method::initialize, initialize_params(agent, supervisor.client_version()))));
    if (!initialized) {
        // The caller gets only an error text on failure, so the runner has to be ended here; the
        // same holds when the session does not open.
        stop(connection);
        return std::unexpected(std::move(initialized.error().message));
    }
    Json params = Json::object();
    params["cwd"] = scratch->string();
    params["mcpServers"] = servers;
    // Without meta the member is left out entirely and not sent as null.
    if (meta) params["_meta"] = *meta;
    auto opened = runner_request_error(acp::method::session_new, answer(connection->request(acp::method::session_new, std::move(params))));
    if (!opened) {
        stop(connection);
        return std::unexpected(std::move(opened.error().message));
    }
    // From here the caller owns the running probe and has to end its connection when done with it.
    return ProbeRunner{std::move(connection), std::move(*opened), std::move(spawned->inbox_receiver),
                       std::move(spawned->login)};
}

std::expected<std::pair<std::shared_ptr<acp::AcpConnection>, Json>, std::string> probe_runner_session(
    Supervisor& supervisor, AgentId agent, std::filesystem::path const& program, Json const& servers,
    std::optional<Json> const& meta, std::vector<std::string> const& switched_off,
    std::optional<Clock::Instant> deadline) {
    // For callers that need only request and reply: it starts without a login, and the probe's
    // inbox and login are dropped on return.
    auto probe =
        spawn_probe_runner(supervisor, agent, program, servers, meta, switched_off, login_choice::None{}, deadline);
    if (!probe) return std::unexpected(std::move(probe.error()));
    return std::pair{std::move(probe->connection), std::move(probe->session)};
}

// --- Models and modes ---------------------------------------------------------------------------

std::optional<RunnerChoices> cached_agent_choices(Supervisor& supervisor, AgentId agent,
                                                  std::filesystem::path const& program) {
    // The count to store if this probe fails and no failure came before it.
    std::uint32_t failures = 1;
    // Ended however the probe ends, so that a throw leaves no caller waiting on it.
    FlightClaim<AgentId> claim;
    {
        auto table = supervisor.agent_choices().lock();
        auto& entry = table->entries.try_emplace(agent, choices_entry::Unchecked{}).first->second;
        // A known answer is returned whatever its age; this function does not ask again once it
        // has one.
        if (auto const* known = std::get_if<choices_entry::Known>(&entry)) return known->choices;
        // A second caller does not wait for the running probe; it gets no choices and can ask
        // again later.
        if (table->checks.running(agent)) return std::nullopt;
        if (auto const* failed = std::get_if<choices_entry::Failed>(&entry)) {
            // After two failures in a row the delay is 60 seconds: a caller at 59 gets nothing,
            // one at 60 probes, and a further failure is stored as the third.
            if (seconds_between(failed->at, supervisor.clock().now()) < choices_retry_delay(failed->failures).count())
                return std::nullopt;
            failures = failed->failures + 1;
        }
        // The callback takes the table's lock itself, so it must not run while this function holds
        // that lock. That is why the claim is declared outside this block and the normal path
        // below finishes it on the already locked table.
        claim = table->checks.claim_guarded(
            agent, [&supervisor](AgentId running) { supervisor.agent_choices().lock()->checks.finish(running); });
    }
    AgentAdapter const& adapter = adapter_for(agent);
    auto const snapshot = supervisor.environment();
    std::vector<std::string> switched_off;
    // For adapters that probe with their own MCP servers, the configured ones are named to the
    // runner as switched off.
    if (adapter.probes_with_own_mcp())
        for (auto const& server : adapter.mcp_config(*snapshot, {})) switched_off.push_back(server.first);
    std::optional<RunnerChoices> choices;
    std::optional<std::string> reason;
    if (auto probe = probe_runner_session(supervisor, agent, program, Json::array(), adapter.probe_meta(*snapshot),
                                          switched_off)) {
        // The session reply already holds what is needed, so the runner can end before the reply
        // is read.
        stop(probe->first);
        choices = runner_choices_view(read_agent_choices(probe->second), adapter);
    } else {
        // The agent's own words (Claude Code's last error line when it refused to start), for the page.
        reason = keep_if_not_blank(std::move(probe.error()));
    }
    // Locked again only now that the probe is over; meanwhile other callers could look at the
    // table and see the check running.
    auto table = supervisor.agent_choices().lock();
    if (choices)
        table->entries.insert_or_assign(agent, choices_entry::Known{*choices});
    else
        table->entries.insert_or_assign(agent,
                                        choices_entry::Failed{supervisor.clock().now(), failures, std::move(reason)});
    // Finished under the same lock that stored the entry, so the next caller finds either a
    // running check or its result, with no gap in which it would start a second probe.
    claim.finish(table->checks);
    return choices;
}

// --- The service's MCP server -------------------------------------------------------------------

std::string corvane_entry_text(Json const& entry) { return json::dump(entry); }

// Turns "signed out" into "missing" when the agent has no such server configured and its adapter
// needs a login for it. Other answers, and those for a server that is already configured, pass
// through unchanged.
CorvaneCheck corvane_server_not_ready(AgentId agent, CorvaneCheck check, Json const& entry, bool already_configured) {
    auto const* not_ready = std::get_if<CorvaneCheck::NotReady>(&check);
    if (not_ready == nullptr || already_configured || !adapter_for(agent).needs_corvane_server_login()) return check;
    auto const* signed_out = std::get_if<NotReady::CorvaneSignedOut>(&not_ready->reason);
    if (signed_out == nullptr) return check;
    return CorvaneCheck::NotReady{
        NotReady::CorvaneMissing{json_read::owned_string_at(entry, "url").value_or(std::string()), signed_out->server}};
}

// Pairs the note with the verdict, so that ask_extension cannot give one without the other.
CorvaneCheck keeps_no_login(Supervisor& supervisor, AgentId agent, LoginKey const& key, std::string const& server,
                            std::string_view reason) {
    note_agent_keeps_no_corvane_login(supervisor, agent, key, reason);
    return CorvaneCheck::NotReady{NotReady::CorvaneKeepsNoLogin{server}};
}

// Tries the cheap answers first: a recent no-login note, a sign-in under way, then a stored check;
// only after these does it probe. The returned flag tells whether the answer counts as just
// learned, which lets a caller decide whether asking again is worthwhile. With `force` the age of
// a stored check is ignored, but the note and the running sign-in still end the call early.
std::pair<CorvaneCheck, bool> check_corvane_server(Supervisor& supervisor, AgentId agent,
                                                   std::filesystem::path const& program, Json const& entry,
                                                   bool already_configured, bool force, CorvaneCheckClaim claim) {
    AgentAdapter const& adapter = adapter_for(agent);
    std::string const entry_text = corvane_entry_text(entry);
    std::string const server = json_read::owned_string_at(entry, "name").value_or("corvane");
    std::string const address = json_read::owned_string_at(entry, "url").value_or(std::string());
    // The whole entry is part of the key, so a changed name, address or other member gets a check
    // of its own and does not reuse the old answer.
    std::pair<AgentId, std::string> const key{agent, entry_text};
    // Applied on the way out and not before storing: the table keeps the plain answer, because
    // `already_configured` may differ between callers with the same entry.
    auto const finish = [&](CorvaneCheck check, bool ran_now) {
        return std::pair{corvane_server_not_ready(agent, std::move(check), entry, already_configured), ran_now};
    };
    // The entry's check, the caller's own when it came claimed: ended however this call ends.
    using Key = std::pair<AgentId, std::string>;
    // Takes the supervisor's lock, so it serves claims dropped outside that lock; places that
    // already hold it finish the claim directly.
    auto const release = [&supervisor](Key const& running) {
        supervisor.lock()->corvane_checks_running.finish(running);
    };
    bool const claimed = claim.claimed();

    if (adapter.extension() != nullptr) {
        LoginKey const login = login_key_for_entry(supervisor, entry);
        auto state = supervisor.lock();
        std::optional<std::string> version;
        if (auto const found = state->runner_table.find(agent); found != state->runner_table.end())
            version = found->second.status.version;
        // The note counts only for the version it was made with, so a changed agent version is
        // asked again before the day is over.
        if (auto const note = state->no_login_notes.find({agent, login_store_key(login)});
            note != state->no_login_notes.end() &&
            seconds_between(note->second.noted_at, supervisor.clock().now()) <= no_login_note_seconds &&
            note->second.version == version) {
            // A claim handed in by the caller has to end on this early return too, or later
            // callers would wait for a check that nobody runs.
            claim.finish(state->corvane_checks_running);
            return {CorvaneCheck::NotReady{NotReady::CorvaneKeepsNoLogin{server}}, false};
        }
        // While the agent's sign-in runs no probe is started; the caller gets what is stored, of
        // any age, or NoAnswer.
        if (state->corvane_sign_ins.contains(agent)) {
            auto const stored = state->corvane_checks.find(key);
            CorvaneCheck check = stored == state->corvane_checks.end() ? CorvaneCheck{CorvaneCheck::NoAnswer{}}
                                                                       : stored->second.check;
            claim.finish(state->corvane_checks_running);
            return finish(std::move(check), false);
        }
    }

    // A caller that finds the entry's check running waits for its end, at most this long.
    auto const give_up_at = supervisor.clock().now() + corvane_wait_limit;
    // What was stored when this caller first looked: a later look that finds the same answer after
    // a wait learned nothing new, so it is not passed off as just checked.
    std::optional<Clock::Instant> first_seen;
    std::uint64_t generation = 0;
    Clock::Instant check_time{};
    // The answer a look found stored, when it needs no check of this caller's.
    std::optional<std::pair<CorvaneCheck, bool>> found;
    // A caller that arrives with the claim skips the look at stored answers and goes straight to
    // the probe.
    if (!claimed) {
        auto const looked = join_flight(
            [&](bool waited) -> std::optional<FlightWait> {
                auto state = supervisor.lock();
                bool const running = state->corvane_checks_running.running(key);
                auto const stored = state->corvane_checks.find(key);
                if (stored != state->corvane_checks.end()) {
                    StoredCorvaneCheck const& answer = stored->second;
                    // The check this caller waited for has ended, so its answer is taken even
                    // under `force`. If nothing is stored by then, control falls through to
                    // join_or_claim and this caller may run the check itself.
                    if (waited && !running) {
                        // If the first look found an answer from 10:00 and the one after the wait
                        // is still from 10:00, the check stored nothing new and the flag is false.
                        bool const fresh = !first_seen || answer.checked_at != *first_seen;
                        CorvaneCheck check = answer.check;

                        found = finish(std::move(check), fresh);
                        return std::nullopt;
                    }
                    // An answer of "not ready" has its own time limit, apart from the one for the
                    // other answers.
                    auto const limit =
                        is_not_ready(answer.check) ? corvane_not_ready_fresh_for : corvane_answer_fresh_for;
                    if (!force && seconds_between(answer.checked_at, supervisor.clock().now()) < limit.count()) {
                        CorvaneCheck check = answer.check;

                        found = finish(std::move(check), false);
                        return std::nullopt;
                    }
                    // Set on the first look only, so that later looks compare with what was stored
                    // before the wait.
                    if (!waited) first_seen = answer.checked_at;
                }
                return state->corvane_checks_running.join_or_claim(key, claim, release);
            },
            supervisor.clock(), give_up_at, supervisor.stop_token());
        // Running out of waiting time or a stop gives NoAnswer without starting a probe of this
        // caller's own.
        if (looked != WaitEnd::Ended) return {CorvaneCheck::NoAnswer{}, false};
        if (found) return std::move(*found);
    }
    // Taken before the probe, so the stored answer's age counts from when the question was put,
    // not from when the reply came.
    check_time = supervisor.clock().now();
    // Remembered so that an answer can be recognised as outdated if the agent's generation changes
    // while the probe runs.
    generation = agent_generation(supervisor, agent);
    // One deadline for the whole check: the probe runner's start and every answer it gives.
    Clock::Instant const deadline = check_time + corvane_reply_limit;

    Environment const agent_environment = env_for_agent(adapter, *supervisor.environment());
    CorvaneCheck answer = CorvaneCheck::NoAnswer{};
    // Without a scratch folder the answer stays NoAnswer and still goes through the storing step
    // below.
    if (auto scratch = runner_temp_folder()) {
        // The adapter may know the state itself, may ask for a probe runner with certain meta, or
        // may leave it to the extension's notifications.
        CorvaneServerState const asked =
            adapter.corvane_server_state(program, agent_environment, *scratch, server, address);
        if (auto const* direct = std::get_if<CorvaneCheck>(&asked)) {
            answer = *direct;
        } else if (auto const* runner = std::get_if<AskRunner>(&asked)) {
            answer = ask_probe_runner(supervisor, agent, program, entry, runner->meta, deadline);
        } else if (auto const* extension = adapter.extension()) {
            answer = ask_extension(supervisor, agent, *extension, program, entry, server, address, deadline);
        }
    }

    bool stored_now = false;
    {
        auto state = supervisor.lock();
        auto const found = state->agent_generations.find(agent);
        // An agent without an entry counts as generation 0. On a mismatch the caller still gets
        // the answer, but it is not stored for others.
        if ((found == state->agent_generations.end() ? 0 : found->second) == generation) {
            auto const stored = state->corvane_checks.find(key);
            // A forced check that got no answer does not wipe out an earlier verdict; it only
            // renews its time. A stored SignedIn thus survives an agent that was too slow to reply
            // once.
            if (force && std::holds_alternative<CorvaneCheck::NoAnswer>(answer) && stored != state->corvane_checks.end()) {
                stored->second.checked_at = check_time;
            } else {
                state->corvane_checks.insert_or_assign(key, StoredCorvaneCheck{answer, check_time});
                stored_now = true;
            }
        }
        // Done in the same locked scope as the storing, so a waiter that sees the check ended also
        // sees its result.
        claim.finish(state->corvane_checks_running);
    }

    // Completes a recorded own account that lacks its organisation: account "a1" with organisation
    // "o1" becomes "a1/o1". Afterwards the comparison with the bare account fails, so this is not
    // repeated.
    if (auto const* signed_in = std::get_if<CorvaneCheck::SignedIn>(&answer); signed_in && stored_now) {
        bool own = false;
        {
            auto state = supervisor.lock();
            own = state->agents.own_corvane_account == signed_in->account;
        }
        // Runs between two locked scopes, and only an entry equal to the agent's present one may
        // change the recorded account.
        if (own && corvane_server_entry(supervisor, agent, {}, std::nullopt).first == entry) {
            auto state = supervisor.lock();
            // Compared again because the account may have changed while the lock was released.
            if (state->agents.own_corvane_account == signed_in->account) {
                state->agents.own_corvane_account = fmt::format("{}/{}", signed_in->account, signed_in->organisation);
                // The locked state is moved into the save, so the event below is published without
                // the lock.
                supervisor.save_agents_and_unlock(std::move(state));
                supervisor.host().publish_session_event(SessionEvent::Runner{});
            }
        }
    }
    return finish(std::move(answer), true);
}

// Forces a check and tells the pages only if the outcome differs from what was cached before, so
// repeated checks with the same result cause no events.
void check_project_corvane(Supervisor& supervisor, AgentId agent, std::filesystem::path const& program,
                           Json const& entry, bool already_configured, Clock::Instant requested_at,
                           CorvaneCheckClaim claim) {
    std::string const entry_text = corvane_entry_text(entry);
    auto const before = supervisor.cached_corvane_check(agent, entry_text);
    (void)check_corvane_server(supervisor, agent, program, entry, already_configured, true, std::move(claim));
    {
        auto state = supervisor.lock();
        // Moves the time back to the request and never forward: requested at 100 and checked at
        // 104, the answer is stored as from 100.
        if (auto const found = state->corvane_checks.find({agent, entry_text});
            found != state->corvane_checks.end() && requested_at < found->second.checked_at)
            found->second.checked_at = requested_at;
    }
    auto const after = supervisor.cached_corvane_check(agent, entry_text);
    // An answer that appeared or vanished counts as a change; two missing answers or two equal
    // ones do not.
    if ((!before && !after) || (before && after && project_corvane_state_equals(*before, *after))) return;
    auto const now = supervisor.clock().now();
    {
        auto state = supervisor.lock();
        // Keeps the subtraction below from giving a time before the clock's epoch, which a clock
        // that starts near zero would otherwise reach.
        if (now.time_since_epoch() >= readiness_recheck_after) {
            // An agent that is not ready gets a check time exactly one recheck interval old. Ready
            // agents keep theirs.
            if (auto const found = state->agent_table.find(agent);
                found != state->agent_table.end() && !found->second.status.ready)
                found->second.checked_at = now - readiness_recheck_after;
        }
    }
    // Published after the locked scope has closed, so listeners that read the state are not
    // blocked by this call.
    supervisor.host().publish_session_event(SessionEvent::Runner{});
}

// --- Before a start -----------------------------------------------------------------------------

std::expected<WithoutCorvane, CommandError> check_corvane_before_start(Supervisor& supervisor, AgentId agent,
                                                                       std::filesystem::path const& program,
                                                                       Json const& entry, bool already_configured,
                                                                       std::optional<WindowAccount> const& account) {
    AgentAdapter const& adapter = adapter_for(agent);
    auto const readiness = [&](NotReady reason) {
        return new_agent_check(agent, std::string(adapter.display_name()),
                               fresh_runner_entry(supervisor, agent).status.version, std::move(reason));
    };
    // An agent that keeps a single login cannot serve a separately chosen account, so the start is
    // refused before any probe is made.
    if (account) {
        if (auto const resolved = supervisor.resolve_window_account(account); resolved && adapter.keeps_one_login()) {
            AgentStatus status = readiness(NotReady::CorvaneOneLogin{});
            status.corvane_account = account_label(*resolved);
            return std::unexpected(runner_unavailable_from_status(status));
        }
    }
    // Without a key to store the login under, an agent with an extension starts without the
    // server, and no check is run.
    if (adapter.extension() != nullptr) {
        LoginHandle const login = supervisor.client_logins().get(login_key_for_entry(supervisor, entry));
        if (!login.store_key) return WithoutCorvane{std::optional<AgentStatus>{}};
    }
    std::string const server = json_read::owned_string_at(entry, "name").value_or("corvane");
    // Not forced, so starting several sessions in a row can use one stored answer.
    auto [check, ran_now] = check_corvane_server(supervisor, agent, program, entry, already_configured, false);
    if (account) {
        auto reason = corvane_server_ready_for(supervisor, agent, check, *account, server);
        // An answer obtained just now is final; only one that was not is worth a second, forced
        // check.
        if (reason && !ran_now) {
            // A stored answer that keeps this account out is asked again once before refusing.
            auto again = check_corvane_server(supervisor, agent, program, entry, already_configured, true).first;
            // A second check without an answer does not replace the first, so the refusal then
            // rests on the earlier answer.
            if (!std::holds_alternative<CorvaneCheck::NoAnswer>(again)) check = std::move(again);
            reason = corvane_server_ready_for(supervisor, agent, check, *account, server);
        }
        if (reason) {
            AgentStatus status = readiness(std::move(*reason));
            status.corvane_account = account_label(*account);
            return std::unexpected(runner_unavailable_from_status(status));
        }
    }
    if (auto const* not_ready = std::get_if<CorvaneCheck::NotReady>(&check)) {
        AgentStatus status = readiness(not_ready->reason);
        // These two do not stop the session: it starts without the server and carries the status
        // along. Other reasons, such as a signed-out or missing server, refuse the start.
        if (std::holds_alternative<NotReady::CorvaneUnreachable>(not_ready->reason) ||
            std::holds_alternative<NotReady::CorvaneKeepsNoLogin>(not_ready->reason))
            return WithoutCorvane{std::optional<AgentStatus>{std::move(status)}};
        return std::unexpected(runner_unavailable_from_status(status));
    }
    // Reached when the server is connected or signed in, and also on NoAnswer: a check that
    // learned nothing does not hold up a start.
    return WithoutCorvane{};
}

}  // namespace corvane
