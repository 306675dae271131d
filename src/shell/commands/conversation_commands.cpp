#include "shell/commands/conversation_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "conversation/asks.hpp"
#include "conversation/send.hpp"
#include "conversation/session_commands.hpp"
#include "shell/commands/dispatcher.hpp"
#include "json/json.hpp"
#include "store/kept_transcript.hpp"
#include "store/shared_texts.hpp"
#include "supervisor/shared_transcript.hpp"
#include "supervisor/supervisor.hpp"
#include "util/try.hpp"

namespace corvane::shell {

namespace {

using TakenTranscript = std::expected<std::shared_ptr<SharedTranscript const>, CommandError>;

// What one entry's text takes beyond its message text, about: its keys, id, time and role.
constexpr std::size_t entry_room_bytes = 128;

// About what the entries from `from` to `to` take in the answer, commas included.
std::size_t answer_room(SharedTranscript const& transcript, std::size_t from, std::size_t to) {
    std::size_t room = 0;
    for (auto it = transcript.at(from); from < to; ++it, ++from) {
        SharedEntry const& shared = *it;
        room += entry_room_bytes;
        if (shared.text) room += shared.text->size;
        else if (auto const* message = std::get_if<entry::Message>(shared.entry.get())) room += message->text.size();
    }
    return room;
}

// The entries from `from` to `to` after `out`, each but the transcript's first after a comma;
// the writer's error, if any.
std::optional<json::WriteError> write_entries(std::string& out, SharedTranscript const& transcript, std::size_t from,
                                         std::size_t to) {
    json::Writer w(out);
    for (auto it = transcript.at(from); from < to; ++it, ++from) {
        if (from != 0) w.raw(',');
        write_shared_entry(w, *it);
    }
    if (w.failed()) return *w.error();
    return std::nullopt;
}

// A transcript at least this long is written by several threads side by side, each a run of
// entries, joined in order at the end: alone, one thread takes about 150 ms for 200,000 entries.
constexpr std::size_t side_by_side_entries = 20'000;
constexpr unsigned side_by_side_threads_max = 4;

// A long answer's copy is mostly the first touch of fresh memory, which several threads take
// side by side about as fast as one takes its share.
constexpr std::size_t side_by_side_copy_bytes = std::size_t{4} << 20;

// `parts` one after another in one text, copied by up to `side_by_side_threads_max` threads, each
// a run of the bytes.
std::string copied_side_by_side(std::vector<std::string_view> const& parts) {
    std::size_t total = 0;
    for (auto const part : parts) total += part.size();
    std::size_t const threads = std::min<std::size_t>(
        {side_by_side_threads_max, std::max(1u, std::thread::hardware_concurrency()),
         std::max<std::size_t>(1, total / side_by_side_copy_bytes)});
    std::string out;
    out.resize_and_overwrite(total, [&](char* data, std::size_t size) {
        // The bytes from `from` to `to` of the joined parts.
        auto const copy = [&](std::size_t from, std::size_t to) {
            std::size_t at = 0;
            for (auto const part : parts) {
                std::size_t const begin = std::max(from, at);
                std::size_t const end = std::min(to, at + part.size());
                if (begin < end) std::memcpy(data + begin, part.data() + (begin - at), end - begin);
                at += part.size();
            }
        };
        std::vector<std::jthread> helpers;
        std::size_t copied_here_from = 1;
        for (std::size_t t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back(copy, size * t / threads, size * (t + 1) / threads);
                copied_here_from = t + 1;
            } catch (std::system_error const&) {
                break;  // no more threads: this one copies the rest
            }
        }
        copy(0, size / threads);
        copy(size * copied_here_from / threads, size);
        return size;
    });
    return out;
}

// A transcript's answer written straight from its shared entries, on the command's pool thread
// (and, for a long one, threads of its own) after the supervisor's lock: no entry is copied, and a
// grown message whose text is kept as pieces is written as a transcript file writes it, from its
// pieces. The text is the one the entries' list would write.
Answer transcript_answer(TakenTranscript const& taken) {
    if (!taken) return std::unexpected(reject(taken.error()));
    SharedTranscript const& transcript = **taken;
    std::size_t const count = transcript.size();
    unsigned threads = 1;
    if (count >= side_by_side_entries)
        threads = static_cast<unsigned>(std::min<std::size_t>(
            {side_by_side_threads_max, std::max(1u, std::thread::hardware_concurrency()), count / side_by_side_entries}));
    // The runs: run r holds the entries from bounds[r] to bounds[r + 1].
    std::vector<std::size_t> bounds(threads + 1);
    for (unsigned r = 0; r <= threads; ++r) bounds[r] = count * r / threads;
    std::vector<std::string> runs(threads);
    std::vector<std::optional<json::WriteError>> errors(threads);
    // Room for about the whole run first: a long text that grows by doubling copies itself
    // several times over, on memory each copy touches afresh.
    auto const write_run = [&](unsigned r) {
        runs[r].reserve(2 + answer_room(transcript, bounds[r], bounds[r + 1]));
        if (r == 0) runs[r].push_back('[');
        errors[r] = write_entries(runs[r], transcript, bounds[r], bounds[r + 1]);
    };
    {
        std::vector<std::jthread> helpers;
        unsigned written_here_from = 1;
        for (unsigned r = 1; r < threads; ++r) {
            try {
                helpers.emplace_back(write_run, r);
                written_here_from = r + 1;
            } catch (std::system_error const&) {
                break;  // no more threads: this one writes the rest
            }
        }
        write_run(0);
        for (unsigned r = written_here_from; r < threads; ++r) write_run(r);
    }
    for (auto const& error : errors)
        if (error) return std::unexpected(reject_write(*error));
    if (threads == 1) {
        runs[0].push_back(']');
        return std::move(runs[0]);
    }
    std::vector<std::string_view> parts(runs.begin(), runs.end());
    parts.emplace_back("]");
    return copied_side_by_side(parts);
}

// A transcript at rest answers with its kept text as it is: the restore keeps the text its
// entries' list writes, so nothing is read or written again, only copied.
Answer kept_transcript_answer(KeptTranscript const& kept) {
    if (kept.text.empty()) return std::string("[]");
    std::string_view const whole = kept.text;
    return copied_side_by_side(std::vector<std::string_view>{whole});
}

}  // namespace

void register_conversation_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor) {
    // Reading and small changes of one session.
    dispatcher.add("sessions_get", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        return answer_of(supervisor->session_view(session_id));
    });
    dispatcher.add("sessions_find", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto project_id = TRY(call.text("projectId"));
        auto query = TRY(call.text("query"));
        return answer_value(supervisor->find_in_sessions(project_id, query));
    });
    dispatcher.add("sessions_list", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto project_id = TRY(call.text("projectId"));
        auto text = supervisor->list_sessions_text(project_id);
        if (!text) return std::unexpected(reject_write(text.error()));
        return std::move(*text);
    });
    dispatcher.add("sessions_opened", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        return answer_of(supervisor->mark_opened(session_id));
    });
    dispatcher.add("sessions_watch_seen", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto project_id = TRY(call.text("projectId"));
        auto card_id = TRY(call.text("cardId"));
        auto seq = TRY(call.arg<std::uint64_t>("seq"));
        return answer_of(supervisor->watch_seen(session_id, project_id, card_id, seq));
    });
    dispatcher.add("sessions_watch", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto project_id = TRY(call.text("projectId"));
        auto card_id = TRY(call.text("cardId"));
        auto on = TRY(call.arg<bool>("on"));
        return answer_of(supervisor->set_watch(session_id, project_id, card_id, on));
    });
    dispatcher.add("sessions_drop_card", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto project_id = TRY(call.arg<std::optional<std::string>>("projectId"));
        auto card_id = TRY(call.text("cardId"));
        return answer_of(supervisor->drop_card(session_id, project_id, card_id));
    });

    // Transcripts and slash commands.
    dispatcher.add("sessions_transcript", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto source = supervisor->session_transcript_source(session_id);
        if (!source) return std::unexpected(reject(source.error()));
        if (source->kept) return kept_transcript_answer(*source->kept);
        if (!source->snapshot) return std::string("[]");
        return transcript_answer(source->snapshot);
    });
    dispatcher.add("sessions_subagent_transcript", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto subagent_id = TRY(call.text("subagentId"));
        return transcript_answer(supervisor->shared_subagent_transcript(session_id, subagent_id));
    });
    dispatcher.add("sessions_commands", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        return answer_of(session_commands(*supervisor, session_id));
    });

    // The person's messages and answers.
    dispatcher.add("sessions_send", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto text = TRY(call.text("text"));
        auto images = TRY(call.arg_with<std::vector<MessageImage>>(read_images_arg, "images"));
        auto via = TRY(call.arg<std::optional<Via>>("via"));
        return answer_of(send_message(*supervisor, session_id, text, images, via));
    });
    dispatcher.add("sessions_answer", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto request_id = TRY(call.text("requestId"));
        auto answer = TRY(call.arg_with<QuestionAnswer>(read_question_answer_arg, "answer"));
        return answer_of(answer_question(*supervisor, session_id, request_id, answer));
    });
    dispatcher.add("sessions_review_permission", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto request_id = TRY(call.text("requestId"));
        return answer_of(review_permission(*supervisor, session_id, request_id));
    });
}

}  // namespace corvane::shell
