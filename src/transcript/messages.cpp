#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "json/utf8.hpp"
#include "transcript/entries.hpp"
#include "transcript/entry_lookup.hpp"
#include "transcript/json_read.hpp"
#include "transcript/message_limit.hpp"
#include "transcript/status.hpp"
#include "transcript/updates.hpp"
#include "util/ids.hpp"
#include "util/pull_request_links.hpp"
#include "util/time_text.hpp"
#include "util/turn_ending.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace {

// The byte position of the last white-space character of `text`, none when it has none: a link
// that a chunk completes starts after it.
[[nodiscard]] std::optional<std::size_t> last_white_space(std::string_view text) {
    for (std::size_t i = text.size(); i-- > 0;) {
        auto const byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;
        if (is_white_space(decode_utf8(text, i).code_point)) return i;
    }
    return std::nullopt;
}

[[nodiscard]] bool is_settling_skip(TranscriptEntry const& entry) {
    return std::holds_alternative<entry::Error>(entry) || std::holds_alternative<entry::Restarted>(entry) ||
           std::holds_alternative<entry::RestartCancelled>(entry) || std::holds_alternative<entry::Switch>(entry) ||
           std::holds_alternative<entry::Notice>(entry);
}

// The agent message a new person message answers, looked for behind the end (or the insert point).
[[nodiscard]] std::optional<std::string> answered_message(LiveSession const& live) {
    std::size_t end = live.entries.size();
    if (live.replaying && live.insert_cursor) end = std::min(*live.insert_cursor, end);
    for (std::size_t i = end; i-- > 0;) {
        auto const& entry = live.entries[i];
        if (is_settling_skip(entry)) continue;
        auto const* message = std::get_if<entry::Message>(&entry);
        if (message != nullptr && message->role == Role::Claude && !message->id.starts_with("m-")) return message->id;
        return std::nullopt;
    }
    return std::nullopt;
}

// What is known of a message's text as it stands: read again from the whole text only when the
// text is not the one last seen.
[[nodiscard]] LiveSession::MessageScan& known_scan(LiveSession& live, std::string const& id, std::string_view text) {
    auto& known = live.message_scans[id];
    if (known.size != text.size()) {
        known.size = text.size();
        known.utf16 = utf16_length(text);
        known.last_white_space = last_white_space(text).value_or(0);
        known.links_from = 0;
        known.links_open_at = 0;
        known.links_run_end = 0;
    }
    return known;
}

// The scan of a text that grew by `chunk`.
void grow_scan(LiveSession::MessageScan& scan, std::string_view chunk) {
    if (auto const at = last_white_space(chunk)) scan.last_white_space = scan.size + *at;
    scan.size += chunk.size();
    scan.utf16 += utf16_length(chunk);
}

// How much of an address the reading of a pull request looks at. Past it nothing that decides the
// reading can change: an owner or a name longer than 100 characters, a third part longer than
// "pull" or a number of hundreds of digits is not an address however the text goes on.
constexpr std::size_t address_read_limit = 512;

// Adds the pull-request addresses the text mentions from `scan.links_from` on, and keeps where the
// next search of the same text grown longer starts: at an address that runs to the end of the text
// (it may still grow; how far its run was read is kept too, so a growing run is read once), else
// where the last possible start of an address lies. Whatever lies before was read whole: its
// addresses are listed already.
void add_pull_request_links(LiveSession& live, std::string_view text, std::size_t from,
                            LiveSession::MessageScan& scan) {
    constexpr std::size_t prefix = github_web_prefix.size();
    // An address begins with "https:": the colon ends every run, so no address starts before the
    // five link characters that end one.
    constexpr std::size_t scheme = 5;
    std::size_t const tail_start = text.size() >= prefix ? text.size() - prefix + 1 : 0;
    std::size_t resume = std::max(from, tail_start);
    std::size_t run_end = 0;
    for (std::size_t at = text.find(github_web_prefix, from); at != std::string_view::npos;) {
        std::size_t end = at + prefix;
        if (at == scan.links_open_at && scan.links_run_end > end) end = std::min(scan.links_run_end, text.size());
        while (end < text.size() && is_link_run_char(text[end])) ++end;
        if (auto url = pull_request_url(text.substr(at, std::min(end - at, address_read_limit)));
            url && std::ranges::find(live.pull_request_links, *url) == live.pull_request_links.end())
            live.pull_request_links.push_back(std::move(*url));
        if (end == text.size()) {
            resume = std::min(resume, at);
            run_end = end;
            break;
        }
        at = text.find(github_web_prefix, std::max(at + prefix, end - scheme));
    }
    scan.links_from = resume;
    scan.links_open_at = run_end != 0 ? resume : 0;
    scan.links_run_end = run_end;
}

// Gives a text that grows past a MiB room up to the most one message holds, once: the room stays
// address space until it is written, and the text is never copied whole again to grow (a copy of
// tens of MiB while the supervisor's lock is held).
void make_room(std::string& text, std::size_t more) {
    constexpr std::size_t roomy = std::size_t{1} << 20;
    std::size_t const needed = text.size() + more;
    if (needed <= text.capacity() || needed < roomy || needed > message_text_limit) return;
    text.reserve(message_text_limit);
}

// `lastMessage` := the message's text, appended in place when it already holds the earlier text.
void set_last_message(LiveSession& live, std::string const& id, std::string const& text, std::size_t old_size,
                      std::string_view chunk) {
    auto& last = live.session.last_message;
    if (last && live.last_message_of == id && last->size() == old_size && old_size + chunk.size() == text.size()) {
        std::string& own = last->edit();
        make_room(own, chunk.size());
        own.append(chunk);
    } else {
        last = text;
    }
    live.last_message_of = id;
}

}  // namespace

entry::Message message_without_text(entry::Message const& message) {
    entry::Message copy;
    copy.id = message.id;
    copy.role = message.role;
    copy.at = message.at;
    copy.queued = message.queued;
    copy.joined = message.joined;
    copy.unread = message.unread;
    copy.via = message.via;
    copy.images = message.images;
    copy.named = message.named;
    copy.ending = message.ending;
    copy.agent_id = message.agent_id;
    copy.follows = message.follows;
    return copy;
}

namespace {

// The pieces of a message's text after `chunk` is added to `old_text`, kept with the live session:
// the message's own chain goes on, or a new one starts from the text as it stands.
[[nodiscard]] std::shared_ptr<SessionEvent::TextPiece const> grow_pieces(LiveSession& live,
                                                                         std::optional<std::string> const& key,
                                                                         std::string const& id,
                                                                         std::string const& old_text,
                                                                         std::string_view chunk) {
    auto& chains = live.growing_texts;
    auto found = std::ranges::find_if(chains, [&](LiveSession::GrowingText const& growing) {
        return growing.message_id == id && growing.key == key;
    });
    LiveSession::GrowingText growing;
    if (found != chains.end()) {
        growing = std::move(*found);
        chains.erase(found);
    }
    if (growing.message_id != id || !growing.last || growing.last->size != old_text.size())
        growing = LiveSession::GrowingText{key, id, std::make_shared<SessionEvent::TextPiece const>(nullptr, old_text)};
    growing.last = std::make_shared<SessionEvent::TextPiece const>(std::move(growing.last), std::string(chunk));
    auto last = growing.last;
    if (chains.size() >= LiveSession::growing_text_limit) chains.erase(chains.begin());
    chains.push_back(std::move(growing));
    return last;
}

// Queues the event of a Message that grew by `chunk`: the entry without its text, the text's shared
// pieces and the appended text. A chunk that follows another of the same message in the same batch
// grows that event instead of queuing a second one.
void queue_append_event(LiveSession& live, std::optional<std::string> const& key, entry::Message const& message,
                        std::shared_ptr<SessionEvent::TextPiece const> pieces, std::string_view chunk,
                        std::uint64_t from) {
    if (!live.events.empty()) {
        if (auto* last = std::get_if<SessionEvent::Entry>(&live.events.back());
            last != nullptr && last->subagent_id == key && !last->before && !last->after && last->appended &&
            last->grown_text && last->grown_text == pieces->before && last->entry.id() == message.id) {
            last->grown_text = std::move(pieces);
            last->appended->text.append(chunk);
            return;
        }
    }
    SessionEvent::Entry event{live.session.id, message_without_text(message), key, std::nullopt, std::nullopt,
                              SessionEvent::AppendedText{std::string(chunk), from}};
    event.grown_text = std::move(pieces);
    live.events.emplace_back(std::move(event));
}

}  // namespace

std::size_t subagent_index(LiveSession& live, std::string const& id) {
    auto& subagents = live.session.subagents;
    for (std::size_t i = 0; i < subagents.size(); ++i)
        if (subagents[i].id == id) return i;
    Subagent subagent;
    subagent.id = id;
    subagent.started_at = now_timestamp(*live.clock);
    subagent.state = SubagentState::Running;
    if (auto const task = live.agent_task_of_call.find(id); task != live.agent_task_of_call.end()) {
        subagent.task_id = task->second;
        // The agent may report a task's end before the call that names the subagent arrives.
        if (auto const ended = live.ended_task_states.find(task->second); ended != live.ended_task_states.end()) {
            subagent.state = ended->second;
            subagent.ended_at = now_timestamp(*live.clock);
        }
    }
    subagents.push_back(std::move(subagent));
    live.dirty = true;
    return subagents.size() - 1;
}

void amend_unprompted_entry(LiveSession& live, std::optional<std::string> const& origin, Amend event, Amend checkin) {
    if (!live.unprompted_begun) return;
    for (std::size_t i = live.entries.size(); i-- > 0;) {
        auto const* found = std::get_if<entry::Unprompted>(&live.entries[i]);
        if (found == nullptr) continue;
        entry::Unprompted copy = *found;
        if (!copy.origin && origin) copy.origin = origin;
        if (event != Amend::Unchanged) copy.event = event == Amend::Yes;
        if (checkin != Amend::Unchanged) copy.checkin = checkin == Amend::Yes;
        if (!(copy == *found)) upsert_entry(live, std::nullopt, std::move(copy));
        return;
    }
}

void release_held_reply(LiveSession& live) {
    if (!live.hold_reply) return;
    live.hold_reply = false;
    if (live.held_reply) {
        live.session.last_message = std::move(*live.held_reply);
        live.held_reply.reset();
        live.last_message_of.reset();
        live.outcome_pending = true;
    }
    live.wakeup_did_other_work = false;
    live.wakeup_was_noop = false;
    amend_unprompted_entry(live, std::nullopt, Amend::No, Amend::Unchanged);
    live.dirty = true;
    refresh_status(live);
}

void settle_grown_texts(LiveSession& live) {
    // Keyed transcripts keep their chains: their views follow them on their own terms.
    std::erase_if(live.growing_texts, [&](LiveSession::GrowingText const& growing) {
        if (growing.key) return false;
        live.settled_texts.push_back(growing.message_id);
        return true;
    });
    auto& last = live.session.last_message;
    if (!last || !live.last_message_of) return;
    auto const at = live.entries.find_last(*live.last_message_of);
    if (!at) return;
    auto const* message = std::get_if<entry::Message>(&live.entries[*at]);
    if (message != nullptr && !message->text.shares_with(*last) && message->text == *last) last = message->text;
}

void finish_named_message_reading(LiveSession& live) {
    if (auto const named = finish_named_message(live))
        note_named_images(live.named_images, live.named_progress, named->first, named->second, TextState::Final);
}

void add_message_chunk(LiveSession& live, std::optional<std::string> const& key, Role role,
                       std::optional<std::string> const& message_id, std::string_view text) {
    if (key) subagent_index(live, *key);

    std::string id;
    if (message_id) {
        id = *message_id;
    } else if (auto const open = live.open_messages.find(key);
               open != live.open_messages.end() && open->second.role == role) {
        id = open->second.message_id;
    } else {
        id = "m-" + new_random_id(*live.clock);
    }
    live.open_messages[key] = OpenMessage{role, id};

    // The main transcript or a keyed one, both held in pieces with an index of ids.
    EntryList* keyed_list = nullptr;
    if (key && live.keyed_transcripts.contains(*key)) keyed_list = &synced_keyed_list(live, *key);
    auto const entry_at = [&](std::size_t i) -> TranscriptEntry& {
        return keyed_list != nullptr ? (*keyed_list)[i] : live.entries[i];
    };
    std::optional<std::size_t> at;
    if (keyed_list != nullptr) {
        // A new message is known as new from the list's index; an old one is found through it.
        at = keyed_list->find_last(id);
    } else if (!key && main_transcript_holds(live, id))  // a new message is known as new without a scan
        at = live.entries.find_last(id);
    std::size_t const existing_at = at.value_or(0);  // where `existing` is, when there is one
    entry::Message* existing = at ? std::get_if<entry::Message>(&entry_at(existing_at)) : nullptr;
    std::size_t const old_size = existing != nullptr ? existing->text.size() : 0;
    auto const cut_text = [] {
        return fmt::format("This message grew past {} MiB; the rest of its text is left out.", message_text_limit >> 20);
    };
    bool cut = false;
    if (old_size + text.size() > message_text_limit) {
        // A cut leaves less room than one character: the message takes nothing more.
        constexpr std::size_t longest_character = 4;
        std::size_t const room = old_size + longest_character > message_text_limit ? 0 : message_text_limit - old_size;
        text = text.substr(0, json::utf8_cut(text, room));
        auto const* said = live.entries.empty() ? nullptr : std::get_if<entry::Error>(&live.entries.back());
        cut = said == nullptr || said->text != cut_text();  // said once
        if (text.empty()) {
            if (cut) add_error_entry(live, cut_text());
            return;
        }
    }
    auto const say_if_cut = [&] {
        if (cut) add_error_entry(live, cut_text());
    };
    LiveSession::MessageScan scan = existing != nullptr ? known_scan(live, id, existing->text) : LiveSession::MessageScan{};
    std::size_t const scan_start = scan.last_white_space;
    std::size_t const links_from = std::max(scan_start, scan.links_from);
    std::uint64_t const from = scan.utf16;
    grow_scan(scan, text);

    // The follows rule of a person's message new to the main transcript.
    std::optional<std::string> follows;
    if (!key && role == Role::Person && !at) follows = answered_message(live);
    std::optional<std::string> agent_id;
    if (role == Role::Person) agent_id = message_id;
    if (existing != nullptr && !follows) follows = existing->follows;

    // A message that only grows is appended in place: no copy of its whole text per chunk.
    bool const grows = existing != nullptr && existing->role == role && !existing->queued && !existing->joined &&
                       !existing->unread && !existing->via && existing->images.empty() && !existing->ending &&
                       existing->agent_id == agent_id && existing->follows == follows;
    std::shared_ptr<SessionEvent::TextPiece const> pieces;
    if (grows) {
        pieces = grow_pieces(live, key, id, existing->text, text);
        std::string& grown = existing->text.edit();
        make_room(grown, text.size());
        grown.append(text);
    }

    std::string new_text_storage;
    std::string const* new_text = nullptr;
    if (grows) {
        new_text = &existing->text.str();
    } else {
        new_text_storage = existing != nullptr ? existing->text + std::string(text) : std::string(text);
        new_text = &new_text_storage;
    }

    if (role == Role::Claude) add_pull_request_links(live, *new_text, links_from, scan);
    live.message_scans[id] = scan;
    if (role == Role::Claude && !key) {
        if (live.read_names && !live.replay_update) {
            if (live.named_message_id != id) finish_named_message_reading(live);
            live.named_message_id = id;
            note_named_images(live.named_images, live.named_progress, id, *new_text, TextState::Streaming);
        }
        if (!live.hold_reply) {
            if (!live.replay_update) live.outcome_pending = true;
            set_last_message(live, id, *new_text, old_size, text);
            if (live.session.state != SessionState::Working || live.session.free) live.dirty = true;
        } else {
            // The held reply grows in place while it is the same message's text.
            if (live.held_reply && live.held_reply_of == id && live.held_reply->size() == old_size) {
                make_room(*live.held_reply, text.size());
                live.held_reply->append(text);
            } else {
                live.held_reply = *new_text;
            }
            live.held_reply_of = id;
            auto const ending = live.held_ending.read(id, *new_text, existing != nullptr ? old_size : 0);
            if (ending && ending->outcome.kind != OutcomeKind::Result) release_held_reply(live);
        }
    }

    if (grows) {
        // `existing` may have moved if an entry was added meanwhile (the unprompted amendment adds
        // none; only replacements): look it up again by position.
        auto const& message = std::get<entry::Message>(entry_at(existing_at));
        queue_append_event(live, key, message, std::move(pieces), text, from);
        say_if_cut();
        return;
    }

    entry::Message message;
    message.id = id;
    message.role = role;
    message.text = std::move(new_text_storage);
    message.at = existing != nullptr ? existing->at : now_timestamp(*live.clock);
    if (existing != nullptr) message.named = existing->named;
    message.agent_id = std::move(agent_id);
    message.follows = std::move(follows);
    upsert_entry(live, key, std::move(message));
    say_if_cut();
}

}  // namespace corvane
