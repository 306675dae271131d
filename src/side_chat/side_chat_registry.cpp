/*
 * Keeps the loaded side chats in a registry, one record per session id, and guards it with a lock
 * separate from the supervisor's state lock. Functions that take the state lock call
 * check_outside_registry first, so work under the registry lock decides what changed and the
 * session is told afterwards. sync_waits and set_side_waits are the two halves of that pattern.
 * Each run holds a token; release_driver cancels it and puts a new one in the record, after which
 * owns_record turns the old run away. Records are built from the session and the stored files on
 * first use.
 */
#include "side_chat/side_chat_registry.hpp"

#include <algorithm>
#include <cassert>
#include <variant>

#include <fmt/format.h>

#include "side_chat/fork/fork_source.hpp"
#include "side_chat/side_chat_start.hpp"
#include "store/session_record.hpp"
#include "store/side_chat_files.hpp"
#include "transcript/changes.hpp"
#include "transcript/rebuild.hpp"
#include "transcript/turns.hpp"
#include "util/log_lines.hpp"
#include "util/time_text.hpp"

namespace corvane {

namespace {

// Counts over the whole process, and atomic because any thread may hit the check.
std::atomic<std::size_t> g_lock_order_faults{0};

[[nodiscard]] CommandError no_session(std::string const& id) { return missing_session(id); }

[[nodiscard]] bool waits(SideChatRecord const& record) { return !record.state.session.pending.empty(); }

}  // namespace

namespace side_chat_detail {
// One flag per thread: the registry being held by another thread is no lock order fault. It is
// returned by reference so that it can be set as well as read.
bool& registry_held() {
    thread_local bool held = false;
    return held;
}
}  // namespace side_chat_detail

// Compares the token pointers, not their values: two runs may both hold `false`, yet just the one
// whose token is in the record owns it. The load then rules out a token that was cancelled.
bool owns_record(std::shared_ptr<SideChatRecord> const& held, RunToken const& token) {
    return held && held->run_token == token && !token->load();
}

// The live state holds the current asks, and loading clears the ones in `record.side_chat`, so
// `pending` is filled from the live state whenever the form is made.
SideChat side_chat_stored_form(SideChatRecord const& record) {
    SideChat stored = record.side_chat;
    stored.pending = record.state.session.pending;
    stored.continues = record.continues;
    return stored;
}

// Copies the ids, so callers can remove asks from the list while going through the result.
std::vector<std::string> collect_ask_ids(std::vector<PendingRequest> const& asks) {
    std::vector<std::string> ids;
    ids.reserve(asks.size());
    for (auto const& ask : asks) std::visit([&](auto const& one) { ids.push_back(one.request_id); }, ask);
    return ids;
}

// Takes the agent's side out of the record: link, conversation id and open asks. The link is let
// go, not killed, and the run token and turn_session_id stay as they are; release_driver handles
// those. Returns whether one of the removed asks was on screen, for the caller to close.
bool teardown_driver(SideChatRecord& record) {
    record.runner.reset();
    record.agent_session_id.reset();
    bool on_screen = false;
    for (auto const& id : collect_ask_ids(record.state.session.pending)) {
        (void)take_pending_request(record.state, id);
        on_screen = on_screen || record.asks_on_screen.contains(id);
    }
    record.ask_ids.clear();
    // Comes after the asks are gone, so the runner state is worked out without them.
    apply_runner_state(record.state);
    return on_screen;
}

// Ends the current run's hold on the record and readies it for another. The caller gets the
// process link and must stop it itself, outside the registry lock.
ReleasedDriver release_driver(SideChatRecord& record) {
    // The old token is set before it is replaced, since the running thread holds its own copy and
    // learns of the release through it.
    record.run_token->exchange(true);
    record.run_token = std::make_shared<std::atomic<bool>>(false);
    // Sent after the token is set, so a thread woken by it already finds its run cancelled.
    if (auto sender = std::exchange(record.sender, std::nullopt)) (void)sender->send(side_chat_event::Wake{});
    record.turn_session_id.reset();
    record.stop_asked = false;
    // Taken out before teardown_driver, which resets the link and would leave nothing to hand to
    // the caller.
    auto runner = std::exchange(record.runner, nullptr);
    bool const on_screen = teardown_driver(record);
    return ReleasedDriver{on_screen, std::move(runner)};
}

std::shared_ptr<SideChats> SideChats::create(Supervisor& supervisor) {
    return std::shared_ptr<SideChats>(new SideChats(supervisor));
}

std::size_t SideChats::lock_order_faults() { return g_lock_order_faults.load(); }

// Counts and logs before the assert, so a build with asserts turned off still leaves a trace and
// then carries on.
void SideChats::check_outside_registry() const {
    if (!side_chat_detail::registry_held()) return;
    g_lock_order_faults.fetch_add(1);
    log_line("corvane sessions: the state lock was asked for under the side chat registry's lock");
    assert(false && "state mutex taken under the side chat registry lock");
}

// Gives a value just when the waiting state flips. The first ask gives true, a second ask nothing,
// and the last answer false. The record counts the value as shown from here on, so a caller that
// drops it leaves the session with the old state; pass it to set_side_waits once the lock is
// released.
std::optional<bool> SideChats::sync_waits(SideChatRecord& record) {
    bool const now = waits(record);
    if (now == record.waits_shown) return std::nullopt;
    record.waits_shown = now;
    return now;
}

std::expected<void, CommandError> SideChats::load_side_chat(std::string const& session_id) {
    if (!side_chat_dir(m_supervisor.store().root(), session_id)) return std::unexpected(no_session(session_id));
    // The lock is held for the lookup alone. The files are read and the record is built without
    // it, as side_chat_record needs the state lock.
    if (locked([&](auto& registry) { return registry.contains(session_id); })) return {};
    SessionStore const& store = m_supervisor.store();
    // No stored state is no error: the session starts with a default side chat.
    SideChat side_chat = store.read_side_chat_state(session_id).value_or(SideChat{});
    auto transcript = store.read_side_transcript(session_id);
    auto record = side_chat_record(session_id, std::move(side_chat), std::move(transcript));
    if (!record) return std::unexpected(no_session(session_id));
    // Two threads may build one at once: the first insertion wins.
    locked([&](auto& registry) { registry.try_emplace(session_id, std::move(record)); });
    return {};
}

std::shared_ptr<SideChatRecord> SideChats::side_chat_record(std::string const& session_id, SideChat side_chat,
                                                            std::vector<TranscriptEntry> transcript) {
    check_outside_registry();
    std::optional<Session> view;
    {
        // The session is copied in this small scope, so the state lock is gone before the hook,
        // the rebuild and the fork support are worked out.
        auto state = m_supervisor.lock();
        if (auto slot = find_session(*state, session_id)) view = (*slot)->live.session;
    }
    if (!view) return nullptr;

    std::optional<PeerLink> peer;
    // A link back to the session is set when a stored conversation exists and the agent kind
    // yields a hook for it; otherwise it stays empty.
    if (!side_chat.session.empty())
        if (make_side_chat_hook(view->agent, side_chat.session))
            peer = PeerLink{peer::TheSession{}, side_chat.session};

    Clock& clock = m_supervisor.clock();
    Session own = derive_session_record(*view, now_timestamp(clock));
    auto record = std::make_shared<SideChatRecord>();
    record->state = rebuild_from_transcript(std::move(own), std::move(transcript), {}, clock);
    record->side_chat = std::move(side_chat);
    // Stored asks came from an earlier process and have no live request behind them.
    record->side_chat.pending.clear();
    record->state.peer_link = std::move(peer);
    // Loading publishes nothing.
    (void)drain_session_changes(record->state);
    // Worked out from the agent kind at each load and not taken from the stored form.
    record->continues = agent_kind_operation(view->agent) == ForkSupport::LoadWithMarker;
    return record;
}

ForkSupport SideChats::agent_kind_operation(AgentId agent) {
    check_outside_registry();
    return agent_fork_support(m_supervisor, agent);
}

std::expected<AgentId, CommandError> SideChats::side_chat_agent(std::string const& session_id) {
    check_outside_registry();
    AgentId agent{};
    {
        // Just the agent id is copied under the lock; its fork support is looked up after the
        // release.
        auto state = m_supervisor.lock();
        auto slot = find_session(*state, session_id);
        if (!slot) return std::unexpected(no_session(session_id));
        agent = (*slot)->live.session.agent;
    }
    if (agent_kind_operation(agent) == ForkSupport::Cannot)
        return std::unexpected(CommandError::make(
            ErrorCode::NotImplemented, fmt::format("{} sessions have no side chat.", adapter_for(agent).display_name())));
    return agent;
}

// Sends the side chat's entry changes to the page, labelled "side-chat" so they can be told from
// the session's own. Events of other kinds are dropped, and draining removes them all, so a second
// call without new changes sends nothing.
void SideChats::publish_side_chat_changes(LiveSession& state) {
    for (auto& event : drain_session_changes(state)) {
        if (auto* entry = std::get_if<SessionEvent::Entry>(&event)) {
            if (entry->subagent_id) continue;  // the side chat's own subagents stay out of the page
            entry->subagent_id = "side-chat";
        } else if (auto* removed = std::get_if<SessionEvent::EntryRemoved>(&event)) {
            if (removed->subagent_id) continue;
            removed->subagent_id = "side-chat";
        } else {
            continue;
        }
        m_supervisor.host().publish_session_event(std::move(event));
    }
}

void SideChats::save_side_chat(std::string const& session_id, SideChatRecord const& record) {
    SideChat stored = side_chat_stored_form(record);
    m_supervisor.store().write_side_chat_state(session_id, stored);
    // The store has to come first, because the form is moved into the event here.
    m_supervisor.host().publish_session_event(SessionEvent::Side{session_id, std::move(stored)});
}

void SideChats::set_side_waits(std::string const& session_id, bool on) {
    check_outside_registry();
    auto state = m_supervisor.lock();
    auto slot = find_session(*state, session_id);
    if (!slot) return;
    LiveSession& live = (*slot)->live;
    std::optional<std::string> time;
    // A session already waiting keeps its first time, so a repeated `true` does not make the wait
    // look newer. Turning it off passes no time.
    if (on) time = live.session.side_waits ? *live.session.side_waits : now_timestamp(m_supervisor.clock());
    note_side_waits(live, std::move(time));
    m_supervisor.session_changed(*state, **slot);
}

void SideChats::set_session_marker(std::string const& session_id, std::optional<BesideKind> marker, bool on) {
    // An empty marker lets callers without one use the same path; nothing is locked or changed.
    if (!marker) return;
    check_outside_registry();
    auto state = m_supervisor.lock();
    auto slot = find_session(*state, session_id);
    if (!slot) return;
    LiveSession& live = (*slot)->live;
    auto& beside = live.session.beside;
    if (on) {
        // The marker is added once at most, and the session becomes dirty just when the list
        // really changes.
        if (std::find(beside.begin(), beside.end(), *marker) == beside.end()) {
            beside.push_back(*marker);
            live.dirty = true;
        }
    } else if (std::erase(beside, *marker) > 0) {
        live.dirty = true;
    }
    m_supervisor.session_changed(*state, **slot);
}

void SideChats::set_side_peer(std::string const& session_id, std::optional<std::string> name) {
    check_outside_registry();
    auto state = m_supervisor.lock();
    auto slot = find_session(*state, session_id);
    if (!slot) return;
    if (name)
        (*slot)->live.peer_link = PeerLink{peer::SideChat{}, std::move(*name)};
    else
        (*slot)->live.peer_link.reset();
}

// Ends a run's use of its record. The token check keeps a thread that was released earlier from
// clearing the turn or the working flag of the run that came after it.
void SideChats::release_side_chat_run(std::string const& session_id, RunToken const& token,
                                      std::optional<BesideKind> marker) {
    std::optional<bool> waits_now;
    if (side_chat_dir(m_supervisor.store().root(), session_id)) {
        waits_now = locked([&](auto& registry) -> std::optional<bool> {
            auto const found = registry.find(session_id);
            if (found == registry.end() || !owns_record(found->second, token)) return std::nullopt;
            SideChatRecord& record = *found->second;
            record.turn_session_id.reset();
            record.stop_asked = false;
            // Saved just when the flag changes, which spares a write and an event for a run that
            // was already marked as done.
            if (record.side_chat.working) {
                record.side_chat.working = false;
                save_side_chat(session_id, record);
            }
            return sync_waits(record);
        });
    }
    if (waits_now) set_side_waits(session_id, *waits_now);
    set_session_marker(session_id, marker, false);
}

// Moves the record out of the registry, or gives null when none is loaded; the stored files are
// not touched.
std::shared_ptr<SideChatRecord> SideChats::take_record(std::string const& session_id) {
    return locked([&](auto& registry) -> std::shared_ptr<SideChatRecord> {
        auto node = registry.extract(session_id);
        return node ? std::move(node.mapped()) : nullptr;
    });
}

// Lets go of every loaded side chat's driver but keeps the records in the registry. The links are
// collected so that the caller can stop the processes with the lock released.
std::vector<std::shared_ptr<acp::AcpConnection>> SideChats::release_all() {
    std::vector<std::shared_ptr<acp::AcpConnection>> runners;
    bool ask_on_screen = false;
    locked([&](auto& registry) {
        for (auto& [id, record] : registry) {
            auto released = release_driver(*record);
            ask_on_screen = ask_on_screen || released.ask_on_screen;
            if (released.runner) runners.push_back(std::move(released.runner));
        }
    });
    // A dropped ask must not stay on screen with nobody left to answer it.
    if (ask_on_screen) m_supervisor.host().close_on_screen_ask();
    return runners;
}

// Hands out the waiting note once. Taking it and setting `told` happen under one lock, so of two
// callers at the same time one gets the note and the other nothing.
std::optional<std::string> SideChats::take_note(std::string const& session_id) {
    if (!load_side_chat(session_id)) return std::nullopt;
    std::optional<std::string> note;
    std::optional<bool> waits_now;
    locked([&](auto& registry) {
        auto const found = registry.find(session_id);
        if (found == registry.end()) return;
        SideChatRecord& record = *found->second;
        note = std::exchange(record.side_chat.note, std::nullopt);
        if (note) {
            record.side_chat.told = true;
            // Written in the same step, so the stored form follows the note as soon as it is
            // handed out.
            m_supervisor.store().write_side_chat_state(session_id, side_chat_stored_form(record));
        }
        waits_now = sync_waits(record);
    });
    if (waits_now) set_side_waits(session_id, *waits_now);
    return note;
}

// Undoes take_note when the note was not used: after taking "A" the record has no note and `told`
// is true; putting "A" back restores it and sets `told` to false. If the record has gone, the note
// is dropped.
void SideChats::put_note_back(std::string const& session_id, std::string note) {
    if (!load_side_chat(session_id)) return;
    std::optional<bool> waits_now;
    locked([&](auto& registry) {
        auto const found = registry.find(session_id);
        if (found == registry.end()) return;
        SideChatRecord& record = *found->second;
        // A note that arrived meanwhile is newer: the taken one is dropped.
        if (!record.side_chat.note) {
            record.side_chat.note = std::move(note);
            record.side_chat.told = false;
            m_supervisor.store().write_side_chat_state(session_id, side_chat_stored_form(record));
        }
        waits_now = sync_waits(record);
    });
    if (waits_now) set_side_waits(session_id, *waits_now);
}

}  // namespace corvane
