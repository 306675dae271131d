#include "git/worktrees.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "git/git_runner.hpp"
#include "git/session_folders.hpp"
#include "json/ascii.hpp"
#include "json/json.hpp"
#include "platform/process/spawn.hpp"
#include "store/store_files.hpp"
#include "util/ids.hpp"
#include "util/log_lines.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t slug_limit = 32;

// The name in double quotes, with quotes, backslashes and characters that do not print escaped.
[[nodiscard]] std::string quoted_name(std::string_view name) {
    std::string const escaped = escape_controls(name, "\"\\");
    std::string quoted;
    quoted.reserve(escaped.size() + 2);
    quoted.append(1, '"').append(escaped).append(1, '"');
    return quoted;
}

// Keeps the session folders out of the workspace's own status. Made only where nothing stands:
// an existing file is left as it is, and a link (dangling or not) is never written through.
void write_sessions_ignore(fs::path const& sessions) {
    fs::path const path = sessions / ".gitignore";
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno != EEXIST)
            log_line(fmt::format("corvane sessions: {} could not be made: {}", quote_outside(display_path(path)),
                                 std::error_code(errno, std::generic_category()).message()));
        return;
    }
    constexpr std::string_view text = "*\n";
    ssize_t const written = ::write(fd, text.data(), text.size());
    ::close(fd);
    if (written != static_cast<ssize_t>(text.size()))
        log_line(fmt::format("corvane sessions: {} could not be written", quote_outside(display_path(path))));
}

// A note's text form: the add's session folder and branch, how many worktrees it makes, and those
// it has begun.
struct NotedWorktree {
    fs::path repository;
    fs::path worktree;
    bool branch_made = true;

    static constexpr std::string_view json_name = "NotedWorktree";
    static constexpr auto json_fields = std::tuple{
        json::field("repository", &NotedWorktree::repository),
        json::field("worktree", &NotedWorktree::worktree),
        json::field("branchMade", &NotedWorktree::branch_made),
    };
};

struct NotedAdd {
    fs::path session_folder;
    std::string branch;
    std::uint64_t repositories = 0;
    std::vector<NotedWorktree> worktrees;

    static constexpr std::string_view json_name = "NotedAdd";
    static constexpr auto json_fields = std::tuple{
        json::field("sessionFolder", &NotedAdd::session_folder),
        json::field("branch", &NotedAdd::branch),
        json::field("repositories", &NotedAdd::repositories),
        json::field("worktrees", &NotedAdd::worktrees),
    };
};

struct NotesFolder {
    std::mutex mutex;
    std::optional<fs::path> folder;
};

[[nodiscard]] NotesFolder& notes_folder() {
    // Never destroyed: an add on another thread may still look at it while the program ends.
    static auto* const held = new NotesFolder();
    return *held;
}

[[nodiscard]] std::optional<fs::path> noted_folder() {
    auto& held = notes_folder();
    std::lock_guard lock(held.mutex);
    return held.folder;
}

void remove_note(fs::path const& note) {
    if (note.empty()) return;
    if (auto removed = posix_store_files()->remove(note); !removed && removed.error() != std::errc::no_such_file_or_directory)
        log_line(fmt::format("corvane sessions: the note {} could not be removed: {}", quote_outside(display_path(note)),
                             removed.error().message()));
}

// What a note may name: a session's folder under a ".sessions" folder, its worktrees in it, a
// branch git would take. Whatever else a file there says is never removed.
[[nodiscard]] bool names_a_session(PendingWorktreeAdd const& add) {
    fs::path const& folder = add.session_folder;
    if (!folder.is_absolute() || folder != folder.lexically_normal() || folder.parent_path().filename() != ".sessions" ||
        !is_session_folder_name(folder.filename().string()) || !is_valid_branch_name(add.branch) ||
        add.worktrees.empty() || add.worktrees.size() > add.repositories)
        return false;
    return std::ranges::all_of(add.worktrees, [&](MadeWorktree const& made) {
        return made.repository.is_absolute() && made.worktree.parent_path() == folder &&
               is_repository_folder_name(made.worktree.filename().string());
    });
}

}  // namespace

std::string branch_slug(std::string_view text, std::size_t words) {
    std::string const lower = to_lower_case(text);
    std::string slug;
    std::size_t counted = 0;
    std::size_t taken = 0;
    std::size_t at = 0;
    while (at < lower.size() && taken < words) {
        if (!json::is_ascii_alnum(lower[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < lower.size() && json::is_ascii_alnum(lower[end])) ++end;
        std::string_view const word(lower.data() + at, end - at);
        if (counted + word.size() > slug_limit) break;
        if (!slug.empty()) slug.push_back('-');
        slug += word;
        counted += word.size();
        ++taken;
        at = end;
    }
    return slug;
}

std::string session_branch_name(std::optional<std::string_view> card_id, std::string_view prompt,
                                Clock const& clock) {
    std::string const slug = card_id ? branch_slug(*card_id, 2) : branch_slug(prompt, 5);
    std::string const digits = new_random_id(clock).substr(0, 4);
    return slug.empty() ? fmt::format("session-{}", digits) : fmt::format("{}-{}", slug, digits);
}

std::expected<fs::path, std::string> add_session_worktree(fs::path const& workspace, std::string_view session_folder,
                                                          std::string_view branch,
                                                          std::vector<WorktreeItem> const& items,
                                                          Environment const& environment) {
    if (!is_session_folder_name(session_folder))
        return std::unexpected(fmt::format("{} is not a session folder name", quoted_name(session_folder)));
    fs::path const sessions = workspace / ".sessions";
    fs::path const folder = sessions / std::string(session_folder);
    std::error_code error;
    fs::create_directories(sessions, error);
    if (error) return std::unexpected(error.message());
    // Made exclusively: of two starts that chose one name, exactly one gets the folder.
    if (::mkdir(folder.c_str(), 0777) != 0) {
        if (errno == EEXIST) return std::unexpected(fmt::format("{} already exists", display_path(folder)));
        return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    write_sessions_ignore(sessions);

    // What is begun is noted before each add, so that a run killed in the middle of one is undone
    // at its next start-up; the note goes once the add is kept or undone.
    auto const notes = noted_folder();
    fs::path note_file;
    PendingWorktreeAdd note{.session_folder = fs::absolute(folder).lexically_normal(),
                            .branch = std::string(branch),
                            .repositories = items.size(),
                            .worktrees = {}};
    std::vector<MadeWorktree>& made = note.worktrees;
    for (auto const& item : items) {
        if (!is_repository_folder_name(item.name)) {
            undo_session_worktrees(made, branch, folder, environment, note_file);
            return std::unexpected(fmt::format("{} is not a repository folder name", quoted_name(item.name)));
        }
        fs::path const worktree = note.session_folder / item.name;
        std::expected<std::string, std::string> added;
        {
            auto const lock = repository_lock(item.folder);
            std::lock_guard held(*lock);
            // A branch of that name that was there before is the person's: an add that fails
            // never deletes it.
            bool const branch_there =
                run_git(item.folder, environment,
                        {"rev-parse", "--verify", "--quiet", fmt::format("refs/heads/{}", branch)}, git_read_limit)
                    .has_value();
            // An add cut short (the quit kills it, or the program dies) leaves what it began: the
            // branch, a locked worktree, part of its checkout. All of it goes with the rest.
            made.push_back(MadeWorktree{item.folder, worktree, !branch_there});
            if (notes)
                if (auto written = write_worktree_note(*notes, note, note_file)) note_file = std::move(*written);
            added = run_git(item.folder, environment,
                            {"worktree", "add", "--no-track", "-b", std::string(branch), worktree.string(), item.commit},
                            worktree_add_limit);
        }
        if (!added) {
            undo_session_worktrees(made, branch, folder, environment, note_file);
            return std::unexpected(fmt::format("{}: {}", item.name, added.error()));
        }
    }
    remove_note(note_file);
    return folder;
}

namespace {

// The steps of one worktree's removal, as the shell runs them: the lock that an add cut short
// leaves taken off, the worktree removed (forced twice, which also takes a locked one); when git
// cannot remove it (its checkout never got its ".git" file) the folder goes and git is asked
// again, which then drops its record of it; the branch, when it was made here. Outcomes are
// ignored. Arguments: the session folder, then repository, worktree and branch (empty: keep it)
// for each worktree. The add's note (empty: none) goes last, once everything it names is gone.
constexpr char const* undo_script = R"(folder=$1; note=$2; shift 2
while [ $# -ge 3 ]; do
  repo=$1; tree=$2; branch=$3; shift 3
  git -C "$repo" worktree unlock "$tree" >/dev/null 2>&1
  if ! git -C "$repo" worktree remove --force --force "$tree" >/dev/null 2>&1; then
    rm -rf -- "$tree"
    git -C "$repo" worktree remove --force --force "$tree" >/dev/null 2>&1
  fi
  if [ -n "$branch" ]; then git -C "$repo" branch -D "$branch" >/dev/null 2>&1; fi
done
rm -rf -- "$folder"
if [ -n "$note" ]; then rm -f -- "$note"; fi
)";

// Quitting: the runs' stop has ended every git run, and the exit must not wait for a half-made
// checkout of many files to be deleted. The same steps run in a process of their own that is in
// no job and outlives the program; it touches only the worktrees and the branch this start made
// (a branch that was there before is never named), each by its path or name, never a sweep such as
// `git worktree prune` that would also drop the records of the person's own worktrees whose
// folders are away (an unmounted drive). When it cannot start, the lock at least is taken off
// here, so the person's own `git worktree remove` can remove what is left.
// When it cannot start, the note stays, and the next start-up undoes the rest.
void undo_detached(std::vector<MadeWorktree> const& made, std::string_view branch, fs::path const& session_folder,
                   Environment const& environment, fs::path const& note) {
    platform::SpawnRequest request{.program = "/bin/sh", .args = {"-c", undo_script, "corvane-undo"},
                                   .environment = environment};
    request.args.push_back(session_folder.string());
    request.args.push_back(note.string());
    for (auto const& worktree : made) {
        request.args.push_back(worktree.repository.string());
        request.args.push_back(worktree.worktree.string());
        request.args.push_back(worktree.branch_made ? std::string(branch) : std::string());
    }
    if (platform::spawn_detached(request)) return;
    log_line(fmt::format("corvane sessions: the worktrees of {} could not be removed: the clean-up did not start",
                         quote_outside(display_path(session_folder))));
    for (auto const& worktree : made) {
        // Not through the runs' stop, which is asked: this one run must happen.
        (void)run_captured(Command{.program = "git",
                                   .args = {"-C", worktree.repository.string(), "worktree", "unlock",
                                            worktree.worktree.string()},
                                   .environment = environment,
                                   .new_session = true},
                           worktree_undo_limit);
    }
}

}  // namespace

void undo_session_worktrees(std::vector<MadeWorktree> const& made, std::string_view branch,
                            fs::path const& session_folder, Environment const& environment, fs::path const& note) {
    auto const quitting = [] { return with_runs_stop({}).stop.stop_requested(); };
    // The quit may come before or during the clean-up: from the worktree it met on, what is left
    // goes on without the program (every step can be taken again).
    auto const hand_on = [&](std::size_t from) {
        undo_detached(std::vector(made.begin() + static_cast<std::ptrdiff_t>(from), made.end()), branch, session_folder,
                      environment, note);
    };
    for (std::size_t i = 0; i < made.size(); ++i) {
        if (quitting()) return hand_on(i);
        MadeWorktree const& worktree = made[i];
        bool cut_short = false;
        {
            auto const lock = repository_lock(worktree.repository);
            std::lock_guard held(*lock);
            std::string const tree = worktree.worktree.string();
            (void)run_git(worktree.repository, environment, {"worktree", "unlock", tree}, worktree_undo_limit);
            auto const removed = run_git(worktree.repository, environment,
                                         {"worktree", "remove", "--force", "--force", tree}, worktree_undo_limit);
            // A removal the quit stopped is not a checkout git cannot remove: deleting a big one
            // here would hold the exit for seconds, so the clean-up takes it from this worktree on.
            cut_short = !removed && quitting();
            if (!removed && !cut_short) {
                (void)remove_folder(worktree.worktree);
                (void)run_git(worktree.repository, environment, {"worktree", "remove", "--force", "--force", tree},
                              worktree_undo_limit);
            }
            if (worktree.branch_made && !cut_short)
                (void)run_git(worktree.repository, environment, {"branch", "-D", std::string(branch)},
                              worktree_undo_limit);
        }
        if (cut_short || quitting()) return hand_on(i);
    }
    if (quitting()) return hand_on(made.size());
    (void)remove_folder(session_folder);
    remove_note(note);
}

void note_worktree_adds_in(std::optional<fs::path> folder) {
    auto& held = notes_folder();
    std::lock_guard lock(held.mutex);
    held.folder = std::move(folder);
}

std::optional<fs::path> write_worktree_note(fs::path const& folder, PendingWorktreeAdd const& add, fs::path const& file) {
    NotedAdd noted{.session_folder = add.session_folder, .branch = add.branch, .repositories = add.repositories,
                   .worktrees = {}};
    for (auto const& made : add.worktrees) noted.worktrees.push_back({made.repository, made.worktree, made.branch_made});
    fs::path const target = file.empty() ? folder / (new_random_id() + ".json") : file;
    auto const failed = [&](std::string const& why) -> std::optional<fs::path> {
        log_line(fmt::format("corvane sessions: the note of the worktrees of {} could not be written: {}",
                             quote_outside(display_path(add.session_folder)), why));
        return std::nullopt;
    };
    auto const text = json::to_text(noted);
    if (!text) return failed(text.error().to_string());
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return failed(error.message());
    if (auto written = write_file_atomically(*posix_store_files(), target, *text); !written)
        return failed(written.error().message());
    return target;
}

std::vector<WorktreeNote> pending_worktree_adds(fs::path const& folder) {
    std::vector<WorktreeNote> notes;
    auto const files = posix_store_files();
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error)) {
        std::string const name = entry.path().filename().string();
        // A write the program did not finish: the note it would have replaced is whole.
        if (is_temporary_name(name)) {
            (void)files->remove(entry.path());
            continue;
        }
        if (entry.path().extension() != ".json") continue;
        auto const left = [&](std::string const& why) {
            log_line(fmt::format("corvane sessions: {} is not a note of a worktree add ({}); it is left as it is",
                                 quote_outside(display_path(entry.path())), why));
        };
        auto const text = files->read(entry.path());
        if (!text) {
            left(text.error().message());
            continue;
        }
        auto const noted = json::from_text<NotedAdd>(*text);
        if (!noted) {
            left(noted.error().to_string());
            continue;
        }
        PendingWorktreeAdd add{.session_folder = noted->session_folder, .branch = noted->branch,
                               .repositories = static_cast<std::size_t>(noted->repositories), .worktrees = {}};
        for (auto const& made : noted->worktrees) add.worktrees.push_back({made.repository, made.worktree, made.branch_made});
        if (!names_a_session(add)) {
            left("it names no session's worktrees");
            continue;
        }
        notes.push_back(WorktreeNote{entry.path(), std::move(add)});
    }
    return notes;
}

namespace {

// Whether git lists the worktree as made whole: its folder with its ".git", unlocked (an add
// locks it until its checkout is done), on the branch. None when git cannot say.
[[nodiscard]] std::optional<bool> worktree_whole(MadeWorktree const& made, std::string_view branch,
                                                 Environment const& environment) {
    auto const listed = run_git(made.repository, environment, {"worktree", "list", "--porcelain", "-z"}, git_read_limit);
    if (!listed) return std::nullopt;
    std::error_code error;
    fs::path const wanted = fs::weakly_canonical(made.worktree, error);
    // Entries are runs of NUL-ended fields, each run ended by an empty field.
    std::string_view rest = *listed;
    bool in_entry = false, found = false, locked = false, on_branch = false;
    auto const settle = [&] {
        if (!in_entry) return false;
        in_entry = false;
        return found;
    };
    while (!rest.empty()) {
        auto const end = rest.find('\0');
        std::string_view const field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (field.empty()) {
            if (settle()) break;
            continue;
        }
        if (field.starts_with("worktree ")) {
            if (settle()) break;
            in_entry = true;
            locked = on_branch = false;
            std::error_code ignored;
            found = fs::weakly_canonical(fs::path(field.substr(9)), ignored) == wanted;
        } else if (field == "locked" || field.starts_with("locked ")) {
            locked = true;
        } else if (field == fmt::format("branch refs/heads/{}", branch)) {
            on_branch = true;
        }
    }
    if (!found) return false;
    return !locked && on_branch && fs::exists(made.worktree / ".git", error);
}

}  // namespace

void undo_pending_worktree_adds(std::vector<WorktreeNote> notes, Environment const& environment) {
    auto const quitting = [] { return with_runs_stop({}).stop.stop_requested(); };
    for (auto const& [file, add] : notes) {
        if (quitting()) return;
        // Kept only when every worktree was begun and each is whole: the program ended between
        // the last add and the note's removal, and the session has its folders.
        bool kept = add.worktrees.size() == add.repositories;
        bool known = true;
        for (std::size_t i = 0; kept && i < add.worktrees.size(); ++i) {
            auto const whole = worktree_whole(add.worktrees[i], add.branch, environment);
            if (!whole) known = false;
            kept = whole.value_or(false);
        }
        if (quitting()) return;
        if (!known) {
            log_line(fmt::format("corvane sessions: the worktrees of {} could not be listed; their note stays for the "
                                 "next start",
                                 quote_outside(display_path(add.session_folder))));
            continue;
        }
        if (kept) {
            remove_note(file);
            continue;
        }
        log_line(fmt::format("corvane sessions: removing the worktrees of {}, whose start the program's end cut short",
                             quote_outside(display_path(add.session_folder))));
        undo_session_worktrees(add.worktrees, add.branch, add.session_folder, environment, file);
    }
}

bool is_valid_branch_name(std::string_view name) {
    if (name.empty() || name == "@" || name == "HEAD" || name.front() == '-' || name.front() == '/' || name.back() == '/' ||
        name.back() == '.')
        return false;
    if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos ||
        name.find("//") != std::string_view::npos)
        return false;
    for (unsigned char const c : name)
        if (c < 0x20 || c == 0x7f || c == ' ' || std::string_view("~^:?*[\\").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto const end = std::min(name.find('/', start), name.size());
        auto const part = name.substr(start, end - start);
        if (part.starts_with('.') || part.ends_with(".lock")) return false;
        start = end + 1;
    }
    return true;
}

std::expected<StartPoint, std::string> catch_up_repository(fs::path const& folder, Environment const& environment,
                                                           std::optional<std::string> const& requested_branch,
                                                           std::optional<std::string> const& known_default) {
    constexpr std::chrono::seconds fetch_limit{30};
    constexpr std::chrono::seconds merge_limit{120};
    std::optional<std::string> const requested =
        requested_branch && is_valid_branch_name(*requested_branch) ? requested_branch : std::nullopt;
    auto const lock = repository_lock(folder);
    std::lock_guard held(*lock);

    RemoteKind const kind = remote_kind(folder, environment);
    auto const current = [&]() -> std::optional<std::string> {
        auto out = run_git(folder, environment, {"symbolic-ref", "--quiet", "--short", "HEAD"}, git_read_limit);
        if (!out || out->empty()) return std::nullopt;
        return std::move(*out);
    };
    if (kind == RemoteKind::None) {
        auto const branch = current();
        if (requested) {
            std::string const ref = fmt::format("refs/heads/{}", *requested);
            if (auto commit = resolve_commit(folder, environment, ref))
                return StartPoint{.commit = std::move(*commit),
                                  .start_ref = ref,
                                  .branch = *requested,
                                  .default_branch = branch,
                                  .origin_answered = true,
                                  .remote = kind};
            return start_point_from_head(folder, environment, kind, requested, std::nullopt, branch, true);
        }
        return start_point_from_head(folder, environment, kind, std::nullopt, std::nullopt, branch, true);
    }

    auto const heads = ls_remote_heads(folder, environment);
    bool const answered = heads.has_value();
    std::optional<std::string> default_branch;
    if (answered) {
        (void)run_git(folder, environment, {"fetch", "--quiet", "--prune", "origin"}, fetch_limit);
        default_branch = heads->default_branch;
    } else {
        default_branch = known_default && is_valid_branch_name(*known_default) ? known_default
                                                                                : origin_head_branch(folder, environment);
        if (default_branch && !is_valid_branch_name(*default_branch)) default_branch.reset();
    }

    std::optional<std::string> gone;
    std::optional<std::string> unfetched;
    std::optional<std::string> base = default_branch;
    if (requested) {
        bool const listed = !answered || std::ranges::find(heads->branches, *requested) != heads->branches.end();
        if (listed) {
            if (resolve_commit(folder, environment, fmt::format("refs/remotes/origin/{}", *requested))) base = requested;
            else unfetched = requested;
        } else {
            gone = requested;
        }
    }
    if (!base) return start_point_from_head(folder, environment, kind, gone, unfetched, std::nullopt, answered);
    std::string const start_ref = fmt::format("refs/remotes/origin/{}", *base);
    auto commit = resolve_commit(folder, environment, start_ref);
    if (!commit) return start_point_from_head(folder, environment, kind, gone, unfetched, default_branch, answered);

    std::string const local_ref = fmt::format("refs/heads/{}", *base);
    if (answered && resolve_commit(folder, environment, local_ref)) {
        Environment const moving = with_fixed_values(environment, {{"GIT_REFLOG_ACTION", "corvane: up to a session's start"}});
        auto const checked_out = run_git(folder, moving, {"symbolic-ref", "--quiet", "--short", "HEAD"}, git_read_limit);
        if (checked_out && *checked_out == *base) {
            auto const status = run_git(folder, moving, {"status", "--porcelain", "--untracked-files=no"}, git_read_limit);
            if (status && status->empty())
                (void)run_git(folder, moving,
                              {"-c", "core.hooksPath=/dev/null", "merge", "--quiet", "--ff-only", "--no-autostash", *commit},
                              merge_limit);
        } else {
            (void)run_git(folder, moving,
                          {"-c", "core.hooksPath=/dev/null", "fetch", "--quiet", "--no-tags", "--no-prune",
                           "--no-write-fetch-head", "--no-recurse-submodules", "--no-auto-gc", ".",
                           fmt::format("{}:{}", *commit, local_ref)},
                          git_read_limit);
        }
    }
    return StartPoint{.commit = std::move(*commit),
                      .start_ref = start_ref,
                      .branch = base,
                      .gone = std::move(gone),
                      .unfetched = std::move(unfetched),
                      .default_branch = std::move(default_branch),
                      .local = false,
                      .origin_answered = answered,
                      .remote = kind};
}

}  // namespace corvane
