#pragma once
// Show me: the work behind the page's commands `show_me`, `choose_renderer`, `redraw_session` and
// `redraw_stop`, and the run that draws one renderer's view through a read-only fork of the
// session. A run is a `RedrawEntry` of Show me's run table (show_me_runs.hpp: at most one per
// session and renderer, and its lock order with the supervisor's); the fork may read and write one
// scratch file and nothing else; for a page, the drawing can be looked at in hidden windows and
// one set of fixes sent back.
//
//   auto view = TRY(show_me_view(supervisor, id));
//   auto reply = TRY(start_redraw(supervisor, id, Renderer::Page, prompt, look, stage, opener));
//   stop_redraw(supervisor, id, Renderer::Page);                  // from another worker, any time

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "acp/connection.hpp"
#include "model/commands.hpp"
#include "model/page_records.hpp"
#include "previews/show_me_runs.hpp"
#include "previews/show_me_store.hpp"
#include "side_chat/fork/fork_answers.hpp"
#include "supervisor/supervisor.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/usage.hpp"

namespace corvane {

// The stages the page is told of while a run goes.
enum class ShowMeStage : std::uint8_t { Checking = 0, Fixing = 1 };
using ShowMeStageCallback = std::function<void(ShowMeStage)>;

inline constexpr std::array<std::string_view, 3> show_me_tools{"Read", "Edit", "Write"};
inline constexpr std::chrono::seconds show_me_answer_limit{300};
// While a reply is awaited, the deadline and the reply are looked at at least this often.
inline constexpr std::chrono::milliseconds show_me_poll{50};
// After the fork's process ended, its reply may still be on the way for this long.
inline constexpr std::chrono::milliseconds show_me_end_grace{100};
inline constexpr std::uint32_t look_min_width = 240;
inline constexpr std::uint32_t look_max_width = 2560;
inline constexpr std::size_t look_max_widths = 3;

inline constexpr std::string_view stopped_at_tool_text = "The Show me fork was stopped at a tool it may not use.";

// What the fork module and the agent's adapter are given for a Show me fork.
struct ShowMeForkOptions {
    AgentId agent = AgentId::ClaudeCode;
    std::vector<std::string> tools;  // "Read", "Edit", "Write"
    ToolRule rule;                   // the one-file rule over the scratch path
    std::chrono::nanoseconds answer_limit = show_me_answer_limit;
    bool read_only_hook = true;      // the fork stays read-only through a hook: the hooks check runs
    bool fork = true;                // a fork of the session's conversation, not one of its own
    ForkFile file;
};

[[nodiscard]] ShowMeForkOptions show_me_fork_options(AgentId agent, ForkFile const& file);

// The widths from 240 to 2560 in the order given, at most the first 3.
[[nodiscard]] std::vector<std::uint32_t> look_widths(std::span<std::uint32_t const> widths);

// "internal", "The Show me fork failed: {}".
[[nodiscard]] CommandError show_me_failed_error(std::string_view text);
// "internal", "Show me's file could not be made ready: {}".
[[nodiscard]] CommandError show_me_file_error(std::error_code const& error);

// --- Talking to the fork -------------------------------------------------------------------

// The fork's connection and the receiver its reader delivers the fork's own messages to.
struct ForkLink {
    std::shared_ptr<acp::AcpConnection> connection;
    Receiver<acp::AgentBatch> inbox;
    std::string session_id;  // the fork's own session id in the agent
    Clock* clock = nullptr;  // none: the real clock
};

// One prompt's answer: the latest usage seen while it was awaited, and whether the fork was
// stopped at a tool it may not use.
struct ForkAnswer {
    std::optional<UsageTally> usage;
    bool stopped_at_tool = false;
};

// What a wait keeps between messages.
struct ForkWaiting {
    ToolCallMemory memory;
    std::optional<double> cost_baseline;  // the conversation's cost before the fork, when known
    std::optional<UsageTally> usage;
    bool stopped_at_tool = false;
    bool cancelled = false;
    bool ended = false;
};

// Sends one "session/prompt" and waits for its reply, answering the fork's messages meanwhile.
// Texts: "the fork did not answer in time", "the fork's process ended", "session/prompt: {}".
[[nodiscard]] std::expected<ForkAnswer, std::string> ask_fork(ForkLink& link, std::string const& prompt,
                                                             ShowMeForkOptions const& options,
                                                             std::optional<double> cost_baseline);

void handle_fork_message(ForkLink& link, acp::AgentMessage const& message, ShowMeForkOptions const& options,
                         ForkWaiting& waiting);

// --- The run ---------------------------------------------------------------------------------

// A failed opening exchange (answered as "The Show me fork failed: {}", or as stopped when the run
// was stopped meanwhile) and the conversation the fork was to continue, for the log.
struct ForkExchangeFailure {
    std::string text;
    std::string parent_conversation;
};

// Why opening the fork failed: the command's own error, or a failed opening exchange.
using ForkOpenFailure = std::variant<CommandError, ForkExchangeFailure>;

// An open fork: its link, the conversation it continues from, and the turn the view will be
// recorded after.
struct OpenedShowMeFork {
    ForkLink link;
    std::string parent_conversation;
    std::string after_turn;
    std::optional<double> cost_baseline;
};

// Opens the Show me fork of a session: forks it (its launch and the turn it continues after),
// checks the hooks, starts its process (handing the runner link to `started`, which answers
// false when the run was stopped meanwhile: the process is then stopped at once) and opens its
// conversation. `show_me_fork_opener` (show_me_fork.hpp) is the running program's; tests put a
// played fork in its place.
using ShowMeForkOpener = std::function<std::expected<OpenedShowMeFork, ForkOpenFailure>(
    Supervisor& supervisor, std::string const& session_id, ShowMeForkOptions const& options,
    std::function<bool(std::shared_ptr<acp::AcpConnection>)> const& started)>;

// What one run was asked.
struct RedrawAsk {
    std::string session_id;
    Renderer renderer = Renderer::Views;
    std::string prompt;
    std::optional<LookAsk> look;
    ShowMeStageCallback stage;
};

// The drawing pass's result.
struct PassAnswer {
    std::optional<UsageTally> usage;
    bool stopped_at_tool = false;
};

// The run from the fork's start to its reply.
[[nodiscard]] std::expected<RedrawReply, CommandError> start_redraw_fork(Supervisor& supervisor,
                                                                         ShowMeForkOptions const& options,
                                                                         ShowMeFolder const& folder,
                                                                         RedrawAsk const& ask,
                                                                         ShowMeForkOpener const& opener);

// One drawing prompt, at most one look and at most one fix.
[[nodiscard]] std::expected<PassAnswer, std::string> run_show_me_pass(Supervisor& supervisor,
                                                                      ShowMeForkOptions const& options,
                                                                      ShowMeFolder const& folder,
                                                                      RedrawAsk const& ask, OpenedShowMeFork& fork);

// Whether the run is stopped (false without a run), after storing the runner link in it.
[[nodiscard]] bool set_redraw_handle(Supervisor& supervisor, std::string const& session_id, Renderer renderer,
                                     std::shared_ptr<acp::AcpConnection> link);
// Whether the run is stopped: asked to by the person, or the supervisor shuts down; false without
// a run.
[[nodiscard]] bool show_me_state(Supervisor& supervisor, std::string const& session_id, Renderer renderer);

// --- The commands ----------------------------------------------------------------------------

// Any session the supervisor holds, archived ones included.
[[nodiscard]] std::expected<ShowMeFolder, CommandError> show_me_folder(Supervisor& supervisor,
                                                                       std::string const& session_id);
[[nodiscard]] std::expected<ShowMeView, CommandError> show_me_view(Supervisor& supervisor,
                                                                   std::string const& session_id);
[[nodiscard]] std::expected<void, CommandError> set_renderer(Supervisor& supervisor, std::string const& session_id,
                                                             Renderer renderer);
[[nodiscard]] std::expected<RedrawReply, CommandError> start_redraw(Supervisor& supervisor, RedrawAsk ask,
                                                                    ShowMeForkOpener const& opener);
// Never fails; without a run it changes nothing.
void stop_redraw(Supervisor& supervisor, std::string const& session_id, Renderer renderer);

}  // namespace corvane
