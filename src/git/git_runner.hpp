#pragma once
// Every git and gh command line goes through here: the program (found on the absolute entries of
// the environment list's PATH), the fixed options before the caller's arguments, the child's whole
// environment, its own session (no controlling terminal, so nothing prompts), the time limit, and
// the one sentence a failed run gives. Blocks the calling thread until the program ends or its
// limit passes; at a time-out everything the program started is killed. Git runs that stay on this
// machine take turns, at most `local_git_run_slots()` at once; fetches, clones, "ls-remote" and gh
// do not wait for a turn.
//
//   auto top = run_git(folder, environment, {"rev-parse", "--show-toplevel"}, std::chrono::seconds(15));
//   if (!top) report(top.error());   // git's own message, or "git rev-parse failed", ...
//   auto bytes = run_git_bytes(folder, environment, {"diff", "--numstat", base}, 1);
//   std::optional<nlohmann::json> rows = gh_json(folder, environment, {"pr", "list", "--json", "number"});
//
// A repository lock serialises the commands that change one repository (worktrees, catch-up):
//
//   auto lock = repository_lock(folder);
//   std::lock_guard held(*lock);

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/run_captured.hpp"

namespace corvane {

// Every git and gh run takes the runs' stop (`with_runs_stop`, util/run_captured.hpp) when its
// caller gives none, so that quitting kills a clone, a fetch from an origin that never answers or a
// status of a huge tree instead of waiting for their limits.

// How many git runs that stay on this machine run at once, in the whole process: as many as there
// are processors, and at least 4. A run past them waits for one to end (or for its stop, and then
// gives nothing).
[[nodiscard]] std::size_t local_git_run_slots();

// Output (text or bytes) or one sentence for the person.
using GitResult = std::expected<std::string, std::string>;

inline constexpr std::chrono::seconds git_read_limit{15};
inline constexpr std::chrono::seconds gh_json_limit{20};

// "git" with "-C" and the folder, then `args`; the caller's environment with GIT_TERMINAL_PROMPT=0
// set last. Success: standard output, leniently decoded and trimmed (standard error is dropped).
// Failure: git's own message (its trimmed standard error), "git {} failed" without one, or
// `git_spawn_error` when the run gave no result.
[[nodiscard]] GitResult run_git(std::filesystem::path const& folder, Environment const& environment,
                                std::vector<std::string> const& args, std::chrono::seconds limit);

// Whose wish a git run carries: the person's own (their hooks and file-system monitor take part)
// or work the program does by itself in the background, where neither may run.
enum class GitPass : std::uint8_t { Asked, Background };

// `run_git` for work the person did not ask for: their hooks and file-system monitor stay out
// ("-c core.hooksPath=/dev/null -c core.fsmonitor=false" before `args`; sentences still name the
// first of `args`).
[[nodiscard]] GitResult run_git_background(std::filesystem::path const& folder, Environment const& environment,
                                           std::vector<std::string> const& args, std::chrono::seconds limit);

// The prepared reader: "git -C {folder} -c core.quotePath=false --literal-pathspecs {args}" with
// GIT_TERMINAL_PROMPT=0 and GIT_OPTIONAL_LOCKS=0 after the caller's environment. The program is
// the bare name "git"; `run_prepared_git` finds it. A background pass puts
// "-c core.hooksPath=/dev/null -c core.fsmonitor=false" after the folder.
[[nodiscard]] Command git_command(std::filesystem::path const& folder, Environment const& environment,
                                  std::vector<std::string> const& args, GitPass pass = GitPass::Asked);

// Runs a command `git_command` prepared: git found on the environment's PATH, in a session of its
// own. Nothing when git cannot be found or started, or the limit passes.
[[nodiscard]] std::optional<CapturedOutput> run_prepared_git(Command command, std::chrono::nanoseconds limit,
                                                             RunOptions const& options = {});

// `git_command` run for 15 s; standard output as bytes, unchanged. `accepted` is an exit code
// besides 0 that also counts as success.
[[nodiscard]] GitResult run_git_bytes(std::filesystem::path const& folder, Environment const& environment,
                                      std::vector<std::string> const& args,
                                      std::optional<std::uint32_t> accepted = std::nullopt,
                                      GitPass pass = GitPass::Asked);

// `run_git_bytes`, decoded leniently and trimmed.
[[nodiscard]] GitResult run_git_text(std::filesystem::path const& folder, Environment const& environment,
                                     std::vector<std::string> const& args, GitPass pass = GitPass::Asked);

// The full commit id `revision` names ("HEAD", "refs/heads/main", an id), or "git rev-parse failed".
[[nodiscard]] GitResult resolve_commit(std::filesystem::path const& folder, Environment const& environment,
                                       std::string_view revision, GitPass pass = GitPass::Asked);

// A full commit id as git writes one: 40 or 64 lower-case hexadecimal digits. Ids that did not come
// from this run's own `resolve_commit` (stored ones, GitHub's) reach a git command line only when
// they read so; anything else could read as an option.
[[nodiscard]] bool is_commit_id(std::string_view text);

// The sentence for a run that gave no result: "Git is not installed on this PC." when the
// environment's PATH is set and holds no git, else "git {} did not finish" with `first_arg`.
[[nodiscard]] std::string git_spawn_error(std::string_view first_arg, Environment const& environment);

// A finished run's answer: its standard output (exit code 0 or `accepted`), else its trimmed
// standard error, or "git {} failed" when that is empty.
[[nodiscard]] GitResult git_exit_error(CapturedOutput const& ran, std::string_view first_arg,
                                       std::optional<std::uint32_t> accepted = std::nullopt);

// "gh {args}" with GH_PROMPT_DISABLED=1 after the caller's environment, in `folder` when given.
// Standard output as bytes, gh's own message, "gh {} failed", or "The GitHub CLI (gh) is not
// installed on this PC, or did not answer." when it gave no result.
[[nodiscard]] GitResult run_gh(std::optional<std::filesystem::path> const& folder, std::vector<std::string> const& args,
                               Environment const& environment, std::chrono::nanoseconds limit,
                               RunOptions const& options = {});

// `run_gh` for 20 s, its output exactly one JSON value (white space around it allowed); nothing on
// any failure.
[[nodiscard]] std::optional<nlohmann::json> gh_json(std::optional<std::filesystem::path> const& folder,
                                                    Environment const& environment,
                                                    std::vector<std::string> const& args);

// The absolute path of `name` on the environment's PATH (the last exactly spelt "PATH" pair, the
// one the child sees): only absolute entries count, so a program in the current folder or behind
// a relative entry never runs.
[[nodiscard]] std::optional<std::filesystem::path> find_tool(Environment const& environment, std::string_view name);

// The environment a runner's child gets: the caller's pairs in order, then the fixed ones (the
// process layer gives each exactly spelt name once, the last pair winning).
[[nodiscard]] Environment with_fixed_values(Environment environment,
                                            std::initializer_list<std::pair<char const*, char const*>> fixed);

// A sentence with the secrets it may carry taken out: "scheme://user:password@" loses its user
// part, and GitHub tokens ("ghp_…", "github_pat_…") are masked.
[[nodiscard]] std::string without_secrets(std::string_view text);

// The one lock of a repository folder for the whole process: the same for every spelling of a
// folder that exists. Not taken yet.
[[nodiscard]] std::shared_ptr<std::mutex> repository_lock(std::filesystem::path const& folder);

}  // namespace corvane
