/*
 * Finds the sessions that may own a listening process or a compose project, from two kinds of
 * evidence: whether the session's folder holds the other folder, and whether its agent or commands
 * appear among the process's ancestors. `ancestry` turns the process table into a chain from a
 * process up through its parents, and `command_in_chain` searches that chain for a command's text.
 * The two candidate functions combine both tests; their `folders` runs parallel to `sessions`, one
 * path per session at the same index. Folders are compared by name, so links must be resolved
 * beforehand, as `canonical_or_same` does.
 */
#include <algorithm>

#include "previews/listeners.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace corvane::previews {

namespace {

// The search goes on after the inserted text, so a replacement that contains `from` (a quote
// replaced by a longer run of quotes) is not replaced again without end. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Line feeds and tabs as ps shows them.
std::string escaped_for_ps(std::string text) {
    replace_all(text, "\n", "\\012");
    replace_all(text, "\t", "\\011");
    return text;
}

}  // namespace

// Falls back to the path as given when no canonical one can be had, so callers always have
// something to compare.
std::filesystem::path canonical_or_same(std::filesystem::path const& folder) {
    auto real = canonical_path(folder);
    return real ? *real : folder;
}

// Compares whole path components: "/a/b" holds itself and "/a/b/c", but not "/a/bc". An empty
// `outer` holds everything, and a trailing slash counts as one more, empty component, so "/a/"
// does not hold "/a/b".
bool folder_holds(std::filesystem::path const& outer, std::filesystem::path const& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

// The root counts as a component: "/home/x" has depth 3.
std::size_t folder_depth(std::filesystem::path const& folder) {
    return static_cast<std::size_t>(std::distance(folder.begin(), folder.end()));
}

// The chain starts with `pid` itself, even when the table lacks it, and runs outwards: with 30
// under 20, 20 under 1 and 1 under 0 it is 30, 20, 1.
std::vector<std::uint32_t> ancestry(std::uint32_t pid, ProcessTable const& table) {
    std::vector<std::uint32_t> chain{pid};
    while (true) {
        auto const entry = table.find(chain.back());
        if (entry == table.end()) break;
        auto const parent = entry->second.ppid;
        // A parent already in the chain ends it, since a table with a loop in it would otherwise
        // keep this running forever.
        if (parent == 0 || std::ranges::find(chain, parent) != chain.end()) break;
        chain.push_back(parent);
    }
    return chain;
}

std::optional<std::size_t> command_in_chain(std::string_view command, std::vector<std::uint32_t> const& chain,
                                            ProcessTable const& table) {
    auto const trimmed = trim_white_space(command);
    // An empty text would be found in any command line, so it must not reach the search.
    if (trimmed.empty()) return std::nullopt;
    std::string const plain = escaped_for_ps(std::string(trimmed));
    // The second form is the command as it stands inside a shell's single quotes, where each quote
    // of its own is written as '"'"'. A wrapping shell's command line holds that form and not the
    // plain one.
    std::string quoted(trimmed);
    replace_all(quoted, "'", R"('"'"')");
    quoted = escaped_for_ps(std::move(quoted));
    auto const matches = [&](std::uint32_t pid) {
        auto const entry = table.find(pid);
        if (entry == table.end()) return false;
        auto const& line = entry->second.command;
        return line.find(plain) != std::string::npos || line.find(quoted) != std::string::npos;
    };
    for (std::size_t at = 0; at < chain.size(); ++at) {
        if (!matches(chain[at])) continue;
        // Neighbouring matches are one command seen through its wrappers, so the outermost of the
        // first run is returned: matches at places 1 and 2 but not 3 give 2.
        std::size_t last = at;
        while (last + 1 < chain.size() && matches(chain[last + 1])) ++last;
        return last;
    }
    return std::nullopt;
}

bool is_compose_process_for(ProcessTable const& table, std::string_view service, FolderMap const& folders,
                            std::filesystem::path const& working_dir, std::uint32_t pid) {
    auto const entry = table.find(pid);
    if (entry == table.end()) return false;
    auto const services = compose_up_args(entry->second.command);
    if (!services) return false;
    // An empty list is an `up` without names, which covers any service of the project.
    if (!services->empty() && std::ranges::find(*services, service) == services->end()) return false;
    auto const folder = folders.find(pid);
    if (folder == folders.end()) return false;
    return folder_holds(working_dir, canonical_or_same(folder->second));
}

// Sessions at other depths than `depth` are left out, and the first command in session order that
// matches wins. The candidates point into `sessions`, which must outlive them unchanged.
std::vector<ListenerCandidate> listener_candidates(std::vector<ScanSession> const& sessions,
                                                   std::vector<std::filesystem::path> const& folders,
                                                   std::filesystem::path const& listener_folder, std::size_t depth,
                                                   std::vector<std::uint32_t> const& chain, ProcessTable const& table) {
    std::vector<ListenerCandidate> candidates;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (!folder_holds(folders[i], listener_folder) || folder_depth(folders[i]) != depth) continue;
        auto const& session = sessions[i];
        std::optional<ListenerCandidate> matched;
        for (auto const& command : session.commands) {
            if (auto const position = command_in_chain(command.command, chain, table)) {
                matched = ListenerCandidate{&session, &command, *position, true};
                break;
            }
        }
        // Without a matching command the session stays a candidate by its folder alone; the last
        // field then tells whether its agent is an ancestor of the listener.
        if (!matched) {
            bool const ours = session.agent_pid && std::ranges::find(chain, *session.agent_pid) != chain.end();
            matched = ListenerCandidate{&session, nullptr, 0, ours};
        }
        candidates.push_back(*matched);
    }
    return candidates;
}

std::vector<ComposeCandidate> compose_candidates(std::vector<ScanSession> const& sessions,
                                                 std::vector<std::filesystem::path> const& folders,
                                                 std::filesystem::path const& working_dir, std::size_t depth,
                                                 std::vector<std::vector<std::uint32_t>> const& chains,
                                                 ProcessTable const& table) {
    std::vector<ComposeCandidate> candidates;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (!folder_holds(folders[i], working_dir) || folder_depth(folders[i]) != depth) continue;
        auto const& session = sessions[i];
        ComposeCandidate candidate{&session, nullptr};
        if (!session.commands.empty() && !chains.empty() && session.agent_pid) {
            auto const agent = *session.agent_pid;
            for (auto const& command : session.commands) {
                bool const found = std::ranges::any_of(chains, [&](auto const& chain) {
                    // The agent and the command must be in the same chain; one found in each of
                    // two chains proves nothing. Unlike in `listener_candidates`, a command
                    // without a known agent is not looked for.
                    return std::ranges::find(chain, agent) != chain.end() && command_in_chain(command.command, chain, table);
                });
                if (found) {
                    candidate.command = &command;
                    break;
                }
            }
        }
        candidates.push_back(candidate);
    }
    return candidates;
}

// Ports whose process has no known folder, or one outside the session folders, add nothing.
// Ancestors shared by two ports are listed twice, and process 1 is left out.
std::vector<std::string> output_chain_pids(std::vector<ListeningPort> const& listening, FolderMap const& folders,
                                           std::vector<std::filesystem::path> const& session_folders,
                                           ProcessTable const& table) {
    std::vector<std::string> pids;
    for (auto const& port : listening) {
        auto const folder = folders.find(port.pid);
        if (folder == folders.end()) continue;
        auto const real = canonical_or_same(folder->second);
        if (std::ranges::none_of(session_folders, [&](auto const& session) { return folder_holds(session, real); })) continue;
        for (auto const pid : ancestry(port.pid, table)) {
            if (pid > 1) pids.push_back(std::to_string(pid));
        }
    }
    return pids;
}

}  // namespace corvane::previews
