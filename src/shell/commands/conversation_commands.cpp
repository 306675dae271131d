#include "shell/commands/conversation_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "conversation/asks.hpp"
#include "conversation/send.hpp"
#include "conversation/session_commands.hpp"
#include "shell/commands/dispatcher.hpp"
#include "json/json.hpp"
#include "supervisor/shared_transcript.hpp"
#include "supervisor/supervisor.hpp"
#include "util/try.hpp"

namespace corvane::shell {

namespace {

using TakenTranscript = std::expected<std::shared_ptr<SharedTranscript const>, CommandError>;

// What one entry's text takes beyond its message text, about: its keys, id, time and role.
constexpr std::size_t entry_room_bytes = 128;

// A transcript's answer written straight from its shared entries, on the command's pool thread
// and after the supervisor's lock: no entry is copied, but a grown message whose text is kept as
// pieces, which is put together once. The text is the one the entries' list would write.
Answer transcript_answer(TakenTranscript const& taken) {
    if (!taken) return std::unexpected(reject(taken.error()));
    SharedTranscript const& transcript = **taken;
    std::string out;
    // Room for about the whole answer first: a long answer that grows by doubling copies itself
    // several times over, on memory each copy touches afresh.
    std::size_t room = 2;
    for (SharedEntry const& shared : transcript) {
        room += entry_room_bytes;
        if (shared.text) room += shared.text->size;
        else if (auto const* message = std::get_if<entry::Message>(shared.entry.get())) room += message->text.size();
    }
    out.reserve(room);
    json::Writer w(out);
    w.raw('[');
    bool first = true;
    for (SharedEntry const& shared : transcript) {
        if (!first) w.raw(',');
        first = false;
        if (shared.text) {
            json::Codec<TranscriptEntry>::write(w, entry_of(shared));
        } else {
            json::Codec<TranscriptEntry>::write(w, *shared.entry);
        }
    }
    w.raw(']');
    if (w.failed()) return std::unexpected(reject_write(*w.error()));
    return out;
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
        return transcript_answer(supervisor->shared_session_transcript(session_id));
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
