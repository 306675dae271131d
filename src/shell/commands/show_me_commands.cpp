/*
 * Registers the commands that choose a session's renderer, show its view, and start or stop a
 * redraw. A redraw carries a stage callback, which turns each reported stage into a small JSON
 * event and posts it to the window framework. The page thus learns of progress through events,
 * apart from the answer to its call.
 */
#include "shell/commands/show_me_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "model/commands.hpp"
#include "platform/window/framework.hpp"
#include "previews/show_me.hpp"
#include "previews/show_me_fork.hpp"
#include "shell/commands/dispatcher.hpp"
#include "supervisor/supervisor.hpp"
#include "util/try.hpp"

namespace corvane::shell {

namespace {
constexpr std::string_view event_show_me_stage = "sessions:show-me-stage";
}  // namespace

// Builds the event payload; doubled braces are literal ones in fmt. The session id has no quotes
// in the format because json_quote adds them. For session s1, Renderer::Page and fixing true it
// gives {"renderer":"page","sessionId":"s1","stage":"fixing"}.
std::string show_me_stage_json(std::string_view session_id, Renderer renderer, bool fixing) {
    return fmt::format(R"({{"renderer":"{}","sessionId":{},"stage":"{}"}})",
                       renderer == Renderer::Page ? "page" : "views", platform::json_quote(session_id),
                       fixing ? "fixing" : "checking");
}

// Posts the event as a task for the framework to run. The payload is built before posting and
// owned by the task, so session_id may be gone by then, but the framework itself must still exist.
void emit_show_me_stage(platform::WindowFramework& framework, std::string const& session_id, Renderer renderer,
                        bool fixing) {
    framework.post([&framework, payload = show_me_stage_json(session_id, renderer, fixing)] {
        framework.emit_all(std::string(event_show_me_stage), payload);
    });
}

void register_show_me_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor,
                               platform::WindowFramework& framework) {
    dispatcher.add("choose_renderer", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto renderer = TRY(call.arg<Renderer>("renderer"));
        return answer_of(set_renderer(*supervisor, session_id, renderer));
    });
    dispatcher.add("show_me", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        return answer_of(show_me_view(*supervisor, session_id));
    });
    dispatcher.add("redraw_session", Runs::OnPool, [supervisor, &framework](CommandContext const& call) -> Answer {
        RedrawAsk ask;
        ask.session_id = TRY(call.text("sessionId"));
        ask.renderer = TRY(call.arg<Renderer>("renderer"));
        ask.prompt = TRY(call.text("prompt"));
        // The look is optional, and start_redraw receives an empty one when the page gives none.
        ask.look = TRY(call.arg_with<std::optional<LookAsk>>(read_look_ask_arg, "look"));
        // The id and renderer are copied into the callback because ask, which holds them, is moved
        // away below.
        ask.stage = [&framework, session_id = ask.session_id, renderer = ask.renderer](ShowMeStage stage) {
            emit_show_me_stage(framework, session_id, renderer, stage == ShowMeStage::Fixing);
        };
        return answer_of(start_redraw(*supervisor, std::move(ask), show_me_fork_opener()));
    });
    dispatcher.add("redraw_stop", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto renderer = TRY(call.arg<Renderer>("renderer"));
        // Nothing is returned to check, so the page gets null whether or not a redraw was under
        // way.
        stop_redraw(*supervisor, session_id, renderer);
        return answer_null();
    });
}

}  // namespace corvane::shell
