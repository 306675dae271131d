/*
 * Turns git and gh command lines into child processes and gives back either their output or one
 * sentence with secrets masked. A public runner puts fixed options and variables around the
 * caller's arguments, then run_tool swaps the bare program name for an absolute path, waits for a
 * slot if the run is local, and hands over to run_captured. A run without a result and a run with
 * a failing exit code take separate paths to a message, and both end in git_failure. Two things
 * are shared by the whole process and guarded by mutexes: the count of free slots and the table of
 * repository locks.
 */
#include "git/git_runner.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents/program_search.hpp"
#include "json/ascii.hpp"
#include "json/json.hpp"
#include "util/paths.hpp"
#include "util/programs.hpp"
#include "util/scope_exit.hpp"
#include "util/try.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Decoding comes before trimming, so the text that ends up in messages and results is valid UTF-8
// even when git prints raw bytes. The result is an owned string, independent of temporaries made
// on the way.
[[nodiscard]] std::string lenient_trimmed(std::string_view bytes) {
    return std::string(trim_white_space(to_valid_utf8(bytes)));
}

// An empty list gives an empty view, because front() on an empty vector is undefined. The view
// points into `args`, which must outlive it.
[[nodiscard]] std::string_view first_of(std::vector<std::string> const& args) {
    return args.empty() ? std::string_view() : std::string_view(args.front());
}

// The value of the last pair spelt exactly `name`: what the child will see.
[[nodiscard]] std::optional<std::string_view> exact_value(Environment const& environment, std::string_view name) {
    // Walking from the back makes the last duplicate win: PATH=/a followed by PATH=/b gives /b.
    // The returned view points into `environment`.
    for (auto pair = environment.rbegin(); pair != environment.rend(); ++pair)
        if (pair->first == name) return pair->second;
    return std::nullopt;
}

// How many git runs that stay in the person's own folders may run at once. A page that asks for the
// changes of every session starts hundreds at once; run all together, they leave every thread of
// this program (the window's own among them) waiting behind them for a processor, and finish no
// sooner. A run past the limit waits for one of them to end.
class LocalRunSlots {
public:
    explicit LocalRunSlots(std::size_t count) : m_free(count) {}

    // False when `stop` is asked first: the run then gives nothing, as a stopped run does.
    [[nodiscard]] bool take(std::stop_token const& stop) {
        std::unique_lock lock(m_mutex);
        // The wait returns the predicate's value, so false means that stop was asked while no slot
        // was free, and m_free is untouched. If a slot is free it is taken even when stop has
        // already been asked.
        if (!m_freed.wait(lock, stop, [this] { return m_free > 0; })) return false;
        // Still under the lock that saw m_free above zero, so two waiters cannot both take the
        // last slot and the unsigned count cannot wrap.
        --m_free;
        return true;
    }

    // Must be called once for each take() that returned true; an extra call would raise the limit
    // for the rest of the process.
    void give_back() {
        {
            std::lock_guard lock(m_mutex);
            ++m_free;
        }
        // One slot came free, so one waiter is enough. The lock is already released, so the woken
        // thread does not block on it straight away.
        m_freed.notify_one();
    }

private:
    std::mutex m_mutex;
    // The _any variant is needed because std::condition_variable has no wait that accepts a stop
    // token.
    std::condition_variable_any m_freed;
    std::size_t m_free;
};

// Made on first use and never destroyed, so a thread still running while static objects are torn
// down at exit can give its slot back.
LocalRunSlots& local_run_slots() {
    static auto* const slots = new LocalRunSlots(local_git_run_slots());
    return *slots;
}

// Whether a run waits its turn among the local ones. Runs that reach another machine (a fetch, a
// clone, gh) do not: an origin that is slow to answer must not hold up the reads of the page.
enum class Reach : std::uint8_t { Local, Remote };

// Runs a command whose program is a bare tool name: found on the environment's PATH, in a session
// of its own. Nothing when the tool is not found, cannot start, passes its limit, or is stopped
// while it waits for its turn.
[[nodiscard]] std::optional<CapturedOutput> run_tool(Command command, std::chrono::nanoseconds limit,
                                                     RunOptions const& options, Reach reach) {
    // The search uses the same environment list the child will get, so both see one PATH.
    auto const program = find_tool(command.environment, command.program);
    if (!program) return std::nullopt;
    command.program = program->string();
    command.new_session = true;
    auto const stoppable = with_runs_stop(options);
    if (reach == Reach::Remote) return run_captured(command, limit, stoppable);
    auto& slots = local_run_slots();
    // The limit starts counting in run_captured, after this wait, so a caller may be blocked for
    // longer than `limit` when the slots are busy.
    if (!slots.take(stoppable.stop)) return std::nullopt;
    // Created after a successful take, so a stopped wait returns no slot it did not have. It fires
    // once run_captured has ended, on an exception too.
    ScopeExit const turn([&slots] { slots.give_back(); });
    return run_captured(command, limit, stoppable);
}

// The git command `args` names: the first word that is not an option ("-c" and "-C" take the word
// after them).
[[nodiscard]] std::string_view git_subcommand(std::vector<std::string> const& args) {
    // For {"-c", "a=b", "fetch", "origin"} the "-c" skips index 1 and index 2 gives "fetch".
    // Another option passes by as a single word, so one whose value is a separate word would have
    // that value read as the subcommand.
    for (std::size_t at = 0; at < args.size(); ++at) {
        if (args[at] == "-c" || args[at] == "-C") ++at;
        else if (!args[at].starts_with('-')) return args[at];
    }
    return {};
}

// Whatever is not listed counts as local, an empty command included: {"remote", "get-url",
// "upstream"} gives "remote" and waits for a slot. A subcommand that contacts another machine has
// to be in this list to skip the queue.
[[nodiscard]] Reach reach_of(std::vector<std::string> const& args) {
    static constexpr std::array<std::string_view, 5> remote{"clone", "fetch", "ls-remote", "pull", "push"};
    return std::ranges::find(remote, git_subcommand(args)) != remote.end() ? Reach::Remote : Reach::Local;
}

// Failure sentences can quote a child's standard error, which may hold a remote address with a
// password, so masking happens here, where the error value is made.
[[nodiscard]] GitResult git_failure(std::string sentence) { return std::unexpected(without_secrets(sentence)); }

// `prefix` holds options for git itself and so must come before the subcommand in `args`. Reach
// and messages are worked out from `args` alone, so the added options change neither.
[[nodiscard]] GitResult run_git_with(fs::path const& folder, Environment const& environment,
                                     std::vector<std::string> const& prefix, std::vector<std::string> const& args,
                                     std::chrono::seconds limit) {
    Command command{.program = "git", .args = {"-C", folder.string()}};
    command.args.insert(command.args.end(), prefix.begin(), prefix.end());
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.environment = with_fixed_values(environment, {{"GIT_TERMINAL_PROMPT", "0"}});
    auto const ran = run_tool(std::move(command), limit, {}, reach_of(args));
    if (!ran) return git_failure(git_spawn_error(first_of(args), environment));
    if (ran->exit_code != 0) {
        std::string message = lenient_trimmed(ran->err);
        if (message.empty()) message = fmt::format("git {} failed", first_of(args));
        return git_failure(std::move(message));
    }
    return lenient_trimmed(ran->out);
}

[[nodiscard]] bool is_scheme_char(char c) {
    return json::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
}

[[nodiscard]] bool is_token_char(char c) {
    return json::is_ascii_alnum(c) || c == '_';
}

// Where an address's host part ends: at a path, query, fragment, white space or quote.
[[nodiscard]] bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\'' ||
           c == '"' || c == '<' || c == '>';
}

[[nodiscard]] std::string without_userinfo(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto const marker = text.find("://", at);
        if (marker == std::string_view::npos) break;
        std::size_t scheme = marker;
        while (scheme > at && is_scheme_char(text[scheme - 1])) --scheme;
        std::size_t const host = marker + 3;
        std::size_t end = host;
        while (end < text.size() && !ends_authority(text[end])) ++end;
        // The last '@' counts, so a password that itself contains one goes entirely: "a:p@q@host"
        // leaves "host".
        auto const userinfo_end = text.substr(host, end - host).rfind('@');
        out.append(text.substr(at, host - at));
        // A "://" with no scheme character before it is not taken for an address and stays as it
        // is.
        if (scheme != marker && userinfo_end != std::string_view::npos) at = host + userinfo_end + 1;
        else at = host;
    }
    out.append(text.substr(at));
    return out;
}

// No prefix here is the beginning of another, so their order does not affect which one matches.
constexpr std::array<std::string_view, 6> token_prefixes{"github_pat_", "ghp_", "gho_", "ghu_", "ghs_", "ghr_"};

// Keeps the prefix and masks the rest: "token ghp_Ab12." becomes "token ghp_***.". The kind of
// token stays readable in the message.
[[nodiscard]] std::string without_tokens(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        bool masked = false;
        // A prefix counts only at the start of a word, so "xghp_abc" is left alone.
        if (at == 0 || !is_token_char(text[at - 1])) {
            for (auto const prefix : token_prefixes) {
                if (!text.substr(at).starts_with(prefix)) continue;
                std::size_t end = at + prefix.size();
                while (end < text.size() && is_token_char(text[end])) ++end;
                // A bare prefix with nothing after it is no token and is copied as ordinary text.
                if (end == at + prefix.size()) continue;
                out.append(prefix);
                out.append("***");
                at = end;
                masked = true;
                break;
            }
        }
        if (!masked) out.push_back(text[at++]);
    }
    return out;
}

}  // namespace

// Appends and does not replace: the caller's pair of the same name stays in the list, and the
// later one takes effect. The list is taken by value, so the caller's copy does not change.
Environment with_fixed_values(Environment environment, std::initializer_list<std::pair<char const*, char const*>> fixed) {
    for (auto const& [name, value] : fixed) environment.emplace_back(name, value);
    return environment;
}

std::optional<fs::path> find_tool(Environment const& environment, std::string_view name) {
    auto const path = exact_value(environment, "PATH");
    if (!path) return std::nullopt;
    // A list with just the chosen PATH leaves the search no duplicates or other spellings to pick
    // from.
    Environment const only_path{{"PATH", std::string(*path)}};
    return find_executable_if(only_path, name, [](fs::path const& candidate) { return candidate.is_absolute(); });
}

// hardware_concurrency() may return 0 when the count is unknown; the maximum turns that into 4.
// Two processors also give 4, sixteen give 16.
std::size_t local_git_run_slots() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

std::string without_secrets(std::string_view text) { return without_tokens(without_userinfo(text)); }

std::string git_spawn_error(std::string_view first_arg, Environment const& environment) {
    auto const path = exact_value(environment, "PATH");
    // An empty result from run_tool does not say why, so the search is repeated here. If git is
    // found, the cause was a failed start, the limit or a stop, and they share the second
    // sentence.
    if (path && !path->empty() && !find_tool(environment, "git")) return "Git is not installed on this PC.";
    return fmt::format("git {} did not finish", first_arg);
}

GitResult run_git(fs::path const& folder, Environment const& environment, std::vector<std::string> const& args,
                  std::chrono::seconds limit) {
    return run_git_with(folder, environment, {}, args, limit);
}

GitResult run_git_background(fs::path const& folder, Environment const& environment,
                             std::vector<std::string> const& args, std::chrono::seconds limit) {
    // "-c" on the command line overrides the repository's and the person's configuration for this
    // one run and writes nothing to either.
    return run_git_with(folder, environment, {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false"}, args,
                        limit);
}

Command git_command(fs::path const& folder, Environment const& environment, std::vector<std::string> const& args,
                    GitPass pass) {
    Command command{.program = "git", .args = {"-C", folder.string()}};
    if (pass == GitPass::Background)
        command.args.insert(command.args.end(), {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false"});
    // With quotePath off, git prints non-ASCII path bytes as they are instead of octal escapes.
    // Literal pathspecs make a file named "*.c" match itself and not a pattern. Both are options
    // of git itself and must stand before `args`.
    command.args.insert(command.args.end(), {"-c", "core.quotePath=false", "--literal-pathspecs"});
    command.args.insert(command.args.end(), args.begin(), args.end());
    // With optional locks off, a read such as "status" does not take the index lock just to
    // refresh the index, so it does not get in the way of a git command the person runs meanwhile.
    command.environment = with_fixed_values(environment, {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}});
    return command;
}

std::optional<CapturedOutput> run_prepared_git(Command command, std::chrono::nanoseconds limit,
                                               RunOptions const& options) {
    // The reach is fixed, not read from the arguments, so a fetch prepared with git_command would
    // hold a local slot until it ends.
    return run_tool(std::move(command), limit, options, Reach::Local);
}

GitResult git_exit_error(CapturedOutput const& ran, std::string_view first_arg, std::optional<std::uint32_t> accepted) {
    // With `accepted` 1, exit codes 0 and 1 both give the output and 128 gives the message. This
    // suits commands such as "git diff --no-index", where 1 means that differences were found.
    if (ran.exit_code == 0 || (accepted && ran.exit_code == *accepted)) return ran.out;
    std::string message = lenient_trimmed(ran.err);
    if (message.empty()) message = fmt::format("git {} failed", first_arg);
    return git_failure(std::move(message));
}

GitResult run_git_bytes(fs::path const& folder, Environment const& environment, std::vector<std::string> const& args,
                        std::optional<std::uint32_t> accepted, GitPass pass) {
    auto const ran = run_tool(git_command(folder, environment, args, pass), git_read_limit, {}, Reach::Local);
    if (!ran) return git_failure(git_spawn_error(first_of(args), environment));
    return git_exit_error(*ran, first_of(args), accepted);
}

GitResult run_git_text(fs::path const& folder, Environment const& environment, std::vector<std::string> const& args,
                       GitPass pass) {
    // TRY hands a failure straight to the caller, so decoding and trimming touch successful output
    // alone.
    auto const bytes = TRY(run_git_bytes(folder, environment, args, std::nullopt, pass));
    return lenient_trimmed(bytes);
}

GitResult resolve_commit(fs::path const& folder, Environment const& environment, std::string_view revision,
                         GitPass pass) {
    // The doubled braces are fmt's escape: "HEAD" becomes "HEAD^{commit}", which follows an
    // annotated tag to its commit and fails for a file or tree. "--quiet" keeps git silent about a
    // name that does not resolve, and the empty standard error then yields the general sentence.
    return run_git_text(folder, environment, {"rev-parse", "--verify", "--quiet", fmt::format("{}^{{commit}}", revision)},
                        pass);
}

bool is_commit_id(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Runs as Remote, so a slow answer from GitHub takes no slot from local git reads. The output is
// returned undecoded and untrimmed.
GitResult run_gh(std::optional<fs::path> const& folder, std::vector<std::string> const& args,
                 Environment const& environment, std::chrono::nanoseconds limit, RunOptions const& options) {
    Command command{.program = "gh", .args = args};
    if (folder) command.working_folder = folder->string();
    command.environment = with_fixed_values(environment, {{"GH_PROMPT_DISABLED", "1"}});
    auto const ran = run_tool(std::move(command), limit, options, Reach::Remote);
    if (!ran) return git_failure("The GitHub CLI (gh) is not installed on this PC, or did not answer.");
    if (ran->exit_code != 0) {
        std::string message = lenient_trimmed(ran->err);
        if (message.empty()) message = fmt::format("gh {} failed", first_of(args));
        return git_failure(std::move(message));
    }
    return ran->out;
}

std::optional<nlohmann::json> gh_json(std::optional<fs::path> const& folder, Environment const& environment,
                                      std::vector<std::string> const& args) {
    // The reason for a failure is dropped here: a missing gh, a failing exit code and unreadable
    // JSON look the same to the caller. One who needs the sentence calls run_gh.
    auto const out = run_gh(folder, args, environment, gh_json_limit);
    if (!out) return std::nullopt;
    auto value = json::parse_value(*out);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::shared_ptr<std::mutex> repository_lock(fs::path const& folder) {
    static std::mutex table_mutex;
    static auto* const table = new std::map<std::string, std::shared_ptr<std::mutex>>();
    auto const canonical = canonical_path(folder);
    // A folder that cannot be resolved is keyed by its spelling as given, so callers that want to
    // share its lock must spell it alike.
    std::string const key = canonical ? canonical->string() : folder.string();
    // Guards the table lookup alone; path resolution is done before it, so slow file-system work
    // does not hold up other callers.
    std::lock_guard lock(table_mutex);
    // operator[] inserts a null pointer for a new key, which the first caller fills. Entries are
    // not removed, so later callers for the same key get the same mutex.
    auto& entry = (*table)[key];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
}

}  // namespace corvane
