/*
 * Runs lsof, ps and docker and turns their text into the tables that attribution works on.
 * `listener_tool_command` picks the command line for a kind of question, and `run_listener_tools`
 * runs it: docker with the caller's environment laid over the program's own, the others with the
 * program's own alone. The parsers take nothing but text and pass over lines they cannot read.
 * Those for lsof carry state from line to line, because a process's id comes on a line of its own
 * ahead of the lines that belong to it.
 */
#include <algorithm>
#include <array>
#include <unordered_set>

#include "git/git_runner.hpp"
#include "platform/process/spawn.hpp"
#include "previews/listeners.hpp"
#include "util/utf8.hpp"

namespace corvane::previews {

namespace {

// `parse_compose_rows` splits at the first two tabs, so the order of these three fields must match
// it.
std::string const compose_template =
    "{{.Label \"com.docker.compose.project.working_dir\"}}\t{{.Label \"com.docker.compose.service\"}}\t{{.Ports}}";

// `compose_up_args` takes the first of these words as the subcommand, so the others matter too: in
// "compose logs up" it stops at "logs" and does not mistake "up" for the command.
constexpr std::array<std::string_view, 30> compose_subcommands{
    "attach", "build", "commit", "config", "cp",      "create", "down", "events", "exec",    "export",
    "images", "kill",  "logs",   "ls",     "pause",   "port",   "ps",   "publish", "pull",   "push",
    "restart", "rm",   "run",    "scale",  "start",   "stats",  "stop", "top",    "up",      "watch"};

// Lines split at line feeds, a carriage return before a line feed dropped, empty lines skipped.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The parsers read `line.front()` and `line.substr(1)` unchecked, which relies on empty
        // lines being dropped here.
        if (!line.empty()) f(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

// An optional "+", then one or more digits, within the type's range.
template <typename T>
std::optional<T> read_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char const c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so for the 16- and 32-bit types used here the 64-bit sum cannot
        // wrap; "70000" as a 16-bit number gives none.
        if (value > std::numeric_limits<T>::max()) return std::nullopt;
    }
    return static_cast<T>(value);
}

// The first white-space-delimited word and what follows it (Unicode white space).
std::pair<std::string_view, std::optional<std::string_view>> split_word(std::string_view text) {
    // Steps by whole decoded characters, so a byte inside a longer character is not taken for
    // white space. The second part is none when no white space follows the word, and empty when
    // the text ends right after it.
    for (std::size_t at = 0; at < text.size();) {
        auto const decoded = decode_utf8(text, at);
        if (is_white_space(decoded.code_point)) return {text.substr(0, at), text.substr(at + decoded.length)};
        at += decoded.length;
    }
    return {text, std::nullopt};
}

// Quotes are not understood: a quoted argument with a blank in it becomes two words. The words are
// views into `text`.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    for (auto rest = trim_white_space(text); !rest.empty();) {
        auto [word, after] = split_word(rest);
        words.push_back(word);
        rest = after ? trim_white_space_start(*after) : std::string_view{};
    }
    return words;
}

std::vector<std::uint16_t> sorted_unique(std::vector<std::uint16_t> ports) {
    // `unique` removes equal neighbours only, so the sort has to come first.
    std::ranges::sort(ports);
    auto const [first, last] = std::ranges::unique(ports);
    ports.erase(first, last);
    return ports;
}

// A pair replaces all entries of its name in `base`: PATH=a overlaid with PATH=b leaves the single
// entry PATH=b, now at the end.
Environment with_pairs(Environment base, Environment const& pairs) {
    for (auto const& pair : pairs) {
        std::erase_if(base, [&](auto const& existing) { return existing.first == pair.first; });
        base.push_back(pair);
    }
    return base;
}

std::optional<std::string> run_tool(std::filesystem::path const& program, std::vector<std::string> args,
                                    Environment environment) {
    Command const command{.program = program.string(), .args = std::move(args), .environment = std::move(environment)};
    // The exit code is not looked at: lsof ends with 1 when one of the processes asked for is
    // gone, yet still lists the rest.
    auto out = run_captured(command, listener_tool_limit, with_runs_stop({}));
    if (!out) return std::nullopt;
    return to_valid_utf8(out->out);
}

class SystemListenerTools final : public ListenerToolRunner {
public:
    std::optional<std::string> run(Environment const& environment, ListenerTool const& tool) override {
        return run_listener_tools(environment, tool);
    }
};

}  // namespace

std::pair<std::string, std::vector<std::string>> listener_tool_command(ListenerTool const& tool) {
    switch (tool.kind) {
    // -n and -P keep addresses and ports numeric, which the port parser needs. The letters after
    // -F choose the fields, and each output line starts with the letter of its field, which the
    // parsers switch on.
    case ListenerToolKind::ListeningSockets: return {"lsof", {"-nP", "-iTCP", "-sTCP:LISTEN", "-Fpcn"}};
    // -a joins the conditions with "and"; without it lsof would list the working folder of every
    // process as well as all files of the given ones.
    case ListenerToolKind::WorkingFolders: return {"lsof", {"-a", "-d", "cwd", "-Fn", "-p", tool.pids}};
    // The empty titles after "=" suppress the header line.
    case ListenerToolKind::Processes: return {"ps", {"-axo", "pid=,ppid=,command="}};
    // Descriptor 1 is standard output; the type field lets the parser tell regular files from
    // terminals and pipes.
    case ListenerToolKind::StandardOutputs: return {"lsof", {"-a", "-d", "1", "-Fftn", "-p", tool.pids}};
    case ListenerToolKind::ComposeContainers: return {"docker", {"ps", "--format", compose_template}};
    case ListenerToolKind::DockerHost:
        return {"docker", {"context", "inspect", "--format", "{{.Endpoints.docker.Host}}"}};
    }
    return {};
}

std::optional<std::string> run_listener_tools(Environment const& environment, ListenerTool const& tool) {
    auto [program, args] = listener_tool_command(tool);
    if (program == "docker") return run_docker(environment, args);
    auto own = platform::current_environment();
    // The lookup must come before `own` is moved into the run.
    auto const path = find_tool(own, program);
    if (!path) return std::nullopt;
    return run_tool(*path, std::move(args), std::move(own));
}

// An empty text means docker was not found or ended with an error, and the parsers read it as no
// containers; none means the run gave no result at all. Docker is looked up in the caller's
// environment alone.
std::optional<std::string> run_docker(Environment const& environment, std::vector<std::string> const& args) {
    auto const path = find_tool(environment, "docker");
    if (!path) return std::string{};
    Command const command{.program = path->string(), .args = args,
                          .environment = with_pairs(platform::current_environment(), environment)};
    auto out = run_captured(command, listener_tool_limit, with_runs_stop({}));
    if (!out) return std::nullopt;
    if (out->exit_code != 0) return std::string{};
    return to_valid_utf8(out->out);
}

ListenerToolRunner& system_listener_tools() {
    // Made at the first call, which the language keeps to one thread, and shared by all callers
    // until the program ends.
    static SystemListenerTools tools;
    return tools;
}

std::optional<PortMapping> parse_port_mapping(std::string_view entry) {
    entry = trim_white_space(entry);
    auto const arrow = entry.find("->");
    if (arrow == std::string_view::npos) return std::nullopt;
    if (!entry.ends_with("/tcp") || entry.size() - (arrow + 2) < 4) return std::nullopt;
    auto const published = entry.substr(0, arrow);
    // The last colon is the one before the port, since an IPv6 host has its own: ":::8080" splits
    // into "::" and "8080".
    auto const colon = published.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto const host = published.substr(0, colon);
    auto const range = published.substr(colon + 1);
    constexpr std::array<std::string_view, 6> local_hosts{"0.0.0.0", "127.0.0.1", "::", "::1", "[::]", "[::1]"};
    PortMapping mapping{.local = std::ranges::find(local_hosts, host) != local_hosts.end(), .ports = {}};
    auto const dash = range.find('-');
    auto const start = read_number<std::uint16_t>(range.substr(0, dash));
    auto const end = dash == std::string_view::npos ? start : read_number<std::uint16_t>(range.substr(dash + 1));
    if (!start || !end || *start == 0 || *end < *start) return std::nullopt;
    // The counter is wider than a port because a 16-bit one would wrap from 65535 to 0 and never
    // pass the end.
    for (std::uint32_t port = *start; port <= *end; ++port) mapping.ports.push_back(static_cast<std::uint16_t>(port));
    return mapping;
}

std::vector<ComposeContainer> parse_compose_rows(std::string_view output) {
    std::vector<ComposeContainer> rows;
    for_each_line(output, [&](std::string_view line) {
        auto const first_tab = line.find('\t');
        if (first_tab == std::string_view::npos) return;
        auto const second_tab = line.find('\t', first_tab + 1);
        if (second_tab == std::string_view::npos) return;
        ComposeContainer row;
        auto const folder = trim_white_space(line.substr(0, first_tab));
        // A relative folder or a missing label leaves `working_dir` unset, but the row is kept for
        // its ports.
        if (!folder.empty() && folder != "<no value>" && folder.front() == '/') row.working_dir = std::filesystem::path(folder);
        auto const service = trim_white_space(line.substr(first_tab + 1, second_tab - first_tab - 1));
        if (service != "<no value>") row.service = std::string(service);
        std::vector<std::uint16_t> local;
        std::vector<std::uint16_t> all;
        auto rest = line.substr(second_tab + 1);
        while (true) {
            auto const comma = rest.find(',');
            if (auto mapping = parse_port_mapping(rest.substr(0, comma))) {
                // `ports` takes every mapping and `local_ports` just those on the listed local
                // hosts, so the second is always part of the first.
                if (mapping->local) local.insert(local.end(), mapping->ports.begin(), mapping->ports.end());
                all.insert(all.end(), mapping->ports.begin(), mapping->ports.end());
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        // Docker lists the IPv4 and IPv6 mappings of a port separately, so the same number often
        // comes twice.
        row.local_ports = sorted_unique(std::move(local));
        row.ports = sorted_unique(std::move(all));
        rows.push_back(std::move(row));
    });
    return rows;
}

// None means the line is no compose `up` or `watch`; an empty list means one without names.
// "docker compose up -d web" gives "web".
std::optional<std::vector<std::string>> compose_up_args(std::string_view command_line) {
    auto const words = words_of(command_line);
    auto const compose = std::ranges::find_if(words, [](std::string_view w) {
        return w == "docker-compose" || w == "compose" || w.ends_with("/docker-compose");
    });
    if (compose == words.end()) return std::nullopt;
    auto const sub = std::find_if(compose + 1, words.end(), [](std::string_view w) {
        return std::ranges::find(compose_subcommands, w) != compose_subcommands.end();
    });
    if (sub == words.end() || (*sub != "up" && *sub != "watch")) return std::nullopt;
    std::vector<std::string> args;
    for (auto it = sub + 1; it != words.end(); ++it) {
        if (!it->starts_with('-')) args.emplace_back(*it);
    }
    return args;
}

std::vector<ListeningPort> parse_listening_sockets(std::string_view output) {
    std::vector<ListeningPort> list;
    // Each (process, port) once: a process listening on several addresses of one port is one entry.
    std::unordered_set<std::uint64_t> seen;
    std::optional<std::uint32_t> pid;
    std::string command;
    for_each_line(output, [&](std::string_view line) {
        auto const value = line.substr(1);
        switch (line.front()) {
        case 'p':
            pid = read_number<std::uint32_t>(value);
            // Cleared so that a process without a name line does not inherit the one before it. An
            // id that cannot be read leaves `pid` empty, and the lines under it are skipped.
            command.clear();
            break;
        case 'c': command = value; break;
        case 'n': {
            if (!pid) break;
            auto const colon = value.rfind(':');
            if (colon == std::string_view::npos) break;
            auto const port = read_number<std::uint16_t>(value.substr(colon + 1));
            if (!port) break;
            // The key holds the process above the low 16 bits and the port within them: process 2
            // and port 80 make 131152, so two different pairs never share a key.
            if (seen.insert(std::uint64_t{*pid} << 16 | *port).second) list.push_back({command, *pid, *port});
            break;
        }
        default: break;
        }
    });
    return list;
}

FolderMap parse_working_folders(std::string_view output) {
    FolderMap folders;
    std::optional<std::uint32_t> pid;
    for_each_line(output, [&](std::string_view line) {
        auto const value = line.substr(1);
        // A name with " (" is passed over because lsof puts its remarks there, as in "/proc/7/cwd
        // (readlink: Permission denied)".
        if (line.front() == 'p') {
            pid = read_number<std::uint32_t>(value);
        } else if (line.front() == 'n' && pid && value.starts_with('/') && value.find(" (") == std::string_view::npos) {
            folders[*pid] = std::filesystem::path(value);
        }
    });
    return folders;
}

OutputMap parse_standard_outputs(std::string_view output) {
    OutputMap outputs;
    std::optional<std::uint32_t> pid;
    bool regular = false;
    for_each_line(output, [&](std::string_view line) {
        auto const value = line.substr(1);
        switch (line.front()) {
        case 'p': pid = read_number<std::uint32_t>(value); break;
        // A new descriptor starts as not regular, so one without a type line cannot borrow the
        // type of the one before.
        case 'f': regular = false; break;
        case 't': regular = value == "REG"; break;
        case 'n':
            if (regular && pid && value.starts_with('/')) outputs[*pid] = std::filesystem::path(value);
            break;
        default: break;
        }
    });
    return outputs;
}

ProcessTable parse_process_table(std::string_view output) {
    ProcessTable table;
    for_each_line(output, [&](std::string_view line) {
        // ps pads its number columns with blanks, which are trimmed before each split. "  812   1
        // node server.js" becomes process 812 with parent 1 and the command "node server.js".
        auto const [first, rest] = split_word(trim_white_space_start(line));
        auto const pid = read_number<std::uint32_t>(first);
        if (!pid || !rest) return;
        auto const [second, command] = split_word(trim_white_space_start(*rest));
        auto const ppid = read_number<std::uint32_t>(second);
        if (!ppid) return;
        // The command keeps its inner spacing, which `command_in_chain` needs to find a session's
        // command in it; a line that ends after the parent id is kept with an empty command.
        table[*pid] = ProcessEntry{std::string(command ? trim_white_space(*command) : std::string_view{}), *ppid};
    });
    return table;
}

bool is_local_docker_host(std::string_view output) {
    auto const host = trim_white_space(output);
    if (host.starts_with("unix://")) return true;
    if (!host.starts_with("tcp://")) return false;
    auto const rest = host.substr(6);
    return rest.starts_with("localhost:") || rest.starts_with("127.0.0.1:") || rest.starts_with("[::1]:");
}

}  // namespace corvane::previews
