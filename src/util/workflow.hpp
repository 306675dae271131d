#pragma once
// Readers of Claude Code workflows: the script a "Workflow" tool call carries, the start message
// of a workflow task and its progress messages. Pure functions of the JSON they are given.
//   if (auto ask = workflow_of_tool_input(tool_input)) call.workflow = *ask;
//   if (auto started = read_workflow_start(message, now_timestamp())) slot.workflows.push_back(*started);
//   if (read_workflow_progress(workflow, message)) mark_changed();
//
// A script declares `const meta = { name: '...', phases: [{ title: '...', detail: '...' }] }` in
// a literal syntax (quotes of three kinds, comments, trailing commas, bare keys), read into a JSON
// value by read_script_value.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/background_work.hpp"

namespace corvane {

struct ScriptPhase {
    std::string title;
    std::optional<std::string> detail;

    bool operator==(ScriptPhase const&) const = default;
};

struct WorkflowScript {
    std::optional<std::string> name;
    std::vector<ScriptPhase> phases;

    bool operator==(WorkflowScript const&) const = default;
};

// A position in a script's text.
struct ScriptCursor {
    std::string_view text;
    std::size_t at = 0;
};

// Skips tabs, line feeds, form feeds, carriage returns, spaces and comments ("//" to the end of
// the line, "/*" to "*/" or the end of the text).
void skip_script_blanks(ScriptCursor& cursor);
// A non-empty run of ASCII letters, digits, '_' and '$'.
[[nodiscard]] std::optional<std::string> read_script_identifier(ScriptCursor& cursor);
// A string in double quotes, single quotes or backticks (a backtick string with "${" is refused).
[[nodiscard]] std::optional<std::string> read_script_string(ScriptCursor& cursor);
// One value (null, boolean, number, text, array or object); the cursor ends after it. Any failure
// inside makes the whole value absent.
[[nodiscard]] std::optional<nlohmann::json> read_script_value(ScriptCursor& cursor);

// The name and phases of the script's first `const meta = {...}` outside strings and comments.
[[nodiscard]] std::optional<WorkflowScript> read_workflow_script(std::string_view script);

// What a "Workflow" tool call will run: the name and phase titles of its input's "script".
[[nodiscard]] std::optional<WorkflowAsk> workflow_of_tool_input(nlohmann::json const& input);

// A workflow from a "task_started" message of a local workflow, started at `started_at`.
[[nodiscard]] std::optional<Workflow> read_workflow_start(nlohmann::json const& message, std::string const& started_at);

// Brings the workflow up to date with a progress message; true when anything changed.
bool read_workflow_progress(Workflow& workflow, nlohmann::json const& message);

}  // namespace corvane
