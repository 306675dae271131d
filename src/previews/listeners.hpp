#pragma once
// Local servers that a session started: the ports a command's output names, what lsof, ps and
// docker report, the chains of parent processes, and the scan that gives each session its
// listeners.
//   std::vector<ScanSession> sessions = ...;        // built under the supervisor's lock, then let go
//   ListenerScan found = scan_listeners(environment, sessions);
//   for (Listener const& l : found[session_id]) ...
// The scan blocks (each tool up to 3 s): run it on a worker thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/background_work.hpp"
#include "model/enums.hpp"
#include "model/page_records.hpp"
#include "util/run_captured.hpp"

namespace corvane::previews {

// ---- Ports named in text -------------------------------------------------------------------

struct FoundPort {
    std::uint16_t port = 0;
    ListenerKind kind = ListenerKind::Service;
    bool secure = false;
    bool operator==(FoundPort const&) const = default;
};

// The port at the start of the text (leading digits, 1..65535).
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view text);
// Ports named by the word "port" followed by blanks, in a lower-cased line; not merged.
[[nodiscard]] std::vector<FoundPort> port_mentions(std::string_view lower_line);
// Adds each found entry to the list: a port stands once, once web stays web, once secure stays secure.
void merge_found_ports(std::vector<FoundPort>& list, std::vector<FoundPort> const& found);
// The local ports that the text's lines name. `in_banner` is the caller's: true while the text
// lies inside a Bun inspector banner, kept from one piece of an output to the next.
[[nodiscard]] std::vector<FoundPort> classify_listener(bool& in_banner, std::string_view text);

// ---- Tools ---------------------------------------------------------------------------------

enum class ListenerToolKind : std::uint8_t {
    ListeningSockets,
    WorkingFolders,
    Processes,
    StandardOutputs,
    ComposeContainers,
    DockerHost,
};

struct ListenerTool {
    ListenerToolKind kind = ListenerToolKind::ListeningSockets;
    std::string pids{};  // decimal ids joined with ",": WorkingFolders and StandardOutputs only
    bool operator==(ListenerTool const&) const = default;
};

// The program and its arguments.
[[nodiscard]] std::pair<std::string, std::vector<std::string>> listener_tool_command(ListenerTool const& tool);

inline constexpr std::chrono::seconds listener_tool_limit{3};

// The tool's standard output, or nothing when it could not run or did not finish in time.
// lsof and ps are found on the absolute PATH entries of this process's environment; docker on
// those of `environment`, whose pairs are also set on docker's environment.
[[nodiscard]] std::optional<std::string> run_listener_tools(Environment const& environment, ListenerTool const& tool);
// Docker with these arguments: "" when there is no docker or it fails, nothing past its limit.
[[nodiscard]] std::optional<std::string> run_docker(Environment const& environment, std::vector<std::string> const& args);

class ListenerToolRunner {
public:
    virtual ~ListenerToolRunner() = default;
    [[nodiscard]] virtual std::optional<std::string> run(Environment const& environment, ListenerTool const& tool) = 0;
};

// The runner of the real tools.
[[nodiscard]] ListenerToolRunner& system_listener_tools();

struct PortMapping {
    bool local = false;
    std::vector<std::uint16_t> ports;
    bool operator==(PortMapping const&) const = default;
};

struct ComposeContainer {
    std::string service;
    std::vector<std::uint16_t> local_ports;
    std::vector<std::uint16_t> ports;
    std::optional<std::filesystem::path> working_dir;
    bool operator==(ComposeContainer const&) const = default;
};

[[nodiscard]] std::optional<PortMapping> parse_port_mapping(std::string_view entry);
[[nodiscard]] std::vector<ComposeContainer> parse_compose_rows(std::string_view output);
// The non-option words after `up`/`watch` of a compose command; nothing for any other command.
[[nodiscard]] std::optional<std::vector<std::string>> compose_up_args(std::string_view command_line);

// ---- lsof and ps output --------------------------------------------------------------------

struct ListeningPort {
    std::string command;
    std::uint32_t pid = 0;
    std::uint16_t port = 0;
    bool operator==(ListeningPort const&) const = default;
};

struct ProcessEntry {
    std::string command;
    std::uint32_t ppid = 0;
    bool operator==(ProcessEntry const&) const = default;
};

using ProcessTable = std::map<std::uint32_t, ProcessEntry>;
using FolderMap = std::map<std::uint32_t, std::filesystem::path>;
using OutputMap = std::map<std::uint32_t, std::filesystem::path>;

[[nodiscard]] std::vector<ListeningPort> parse_listening_sockets(std::string_view output);
[[nodiscard]] FolderMap parse_working_folders(std::string_view output);
[[nodiscard]] OutputMap parse_standard_outputs(std::string_view output);
[[nodiscard]] ProcessTable parse_process_table(std::string_view output);
[[nodiscard]] bool is_local_docker_host(std::string_view output);

// ---- Output tails --------------------------------------------------------------------------

inline constexpr std::size_t output_tail_read_limit = std::size_t{1} << 20;
inline constexpr std::size_t output_tail_leftover_limit = 16384;

// The ports that the file's output names so far, reading only what it gained since the last call
// for this path and process (at most `output_tail_read_limit` bytes); nothing when the path is not
// a regular file.
[[nodiscard]] std::optional<std::vector<FoundPort>> read_output_tail(std::filesystem::path const& path, std::uint32_t pid);
// Forgets the read state of every file not read since the previous call.
void prune_output_tails();
// How many read states are kept (for tests).
[[nodiscard]] std::size_t output_tail_count();

// ---- Chains and attribution ----------------------------------------------------------------

struct ScanSession {
    std::string session_id;
    std::filesystem::path folder;
    std::optional<std::uint32_t> agent_pid;
    std::vector<BackgroundCommand> commands;
};

struct ListenerCandidate {
    ScanSession const* session = nullptr;
    BackgroundCommand const* command = nullptr;  // the matched command, if any
    std::size_t position = 0;                    // where it was found in the chain
    bool ours = false;
};

struct ComposeCandidate {
    ScanSession const* session = nullptr;
    BackgroundCommand const* command = nullptr;
};

// A folder in canonical form, or as it is when that fails.
[[nodiscard]] std::filesystem::path canonical_or_same(std::filesystem::path const& folder);
// Whether `outer` is a leading part of `inner`, component by component.
[[nodiscard]] bool folder_holds(std::filesystem::path const& outer, std::filesystem::path const& inner);
[[nodiscard]] std::size_t folder_depth(std::filesystem::path const& folder);

[[nodiscard]] std::vector<std::uint32_t> ancestry(std::uint32_t pid, ProcessTable const& table);
[[nodiscard]] std::optional<std::size_t> command_in_chain(std::string_view command, std::vector<std::uint32_t> const& chain,
                                                          ProcessTable const& table);
[[nodiscard]] bool is_compose_process_for(ProcessTable const& table, std::string_view service, FolderMap const& folders,
                                          std::filesystem::path const& working_dir, std::uint32_t pid);
// `folders` holds each session's canonical folder, at the session's position.
[[nodiscard]] std::vector<ListenerCandidate> listener_candidates(std::vector<ScanSession> const& sessions,
                                                                 std::vector<std::filesystem::path> const& folders,
                                                                 std::filesystem::path const& listener_folder,
                                                                 std::size_t depth, std::vector<std::uint32_t> const& chain,
                                                                 ProcessTable const& table);
[[nodiscard]] std::vector<ComposeCandidate> compose_candidates(std::vector<ScanSession> const& sessions,
                                                               std::vector<std::filesystem::path> const& folders,
                                                               std::filesystem::path const& working_dir, std::size_t depth,
                                                               std::vector<std::vector<std::uint32_t>> const& chains,
                                                               ProcessTable const& table);
[[nodiscard]] std::vector<std::string> output_chain_pids(std::vector<ListeningPort> const& listening, FolderMap const& folders,
                                                         std::vector<std::filesystem::path> const& session_folders,
                                                         ProcessTable const& table);

// ---- The scan ------------------------------------------------------------------------------

using ListenerScan = std::map<std::string, std::vector<Listener>>;

[[nodiscard]] ListenerScan scan_listeners(Environment const& environment, std::vector<ScanSession> const& sessions,
                                          ListenerToolRunner& tools = system_listener_tools());

}  // namespace corvane::previews
