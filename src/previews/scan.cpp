/*
 * Works out which listening ports belong to which session, and whether one of its background
 * commands stands behind them. scan_listeners runs its tools in a fixed order because each step
 * feeds the next: sockets, containers and processes reveal Docker's forwarders, these split the
 * ports into direct and container ones, and working folders then tie both to sessions. Answers
 * pass through process-wide caches, so a failed tool leaves the previous answer in use. Direct
 * listeners enter the result first, and container ports fill in afterwards.
 */
#include <algorithm>

#include "previews/listeners.hpp"
#include "util/guarded.hpp"
#include "util/utf8.hpp"

namespace corvane::previews {

namespace {

// What the tools last told, kept for the application's life so that a tool that fails once does
// not make listeners vanish from the page; each behind a lock of its own, never two held at once.
Guarded<std::vector<ListeningPort>>& last_listening_ports() {
    static Guarded<std::vector<ListeningPort>> cache;
    return cache;
}
Guarded<std::vector<ComposeContainer>>& last_containers() {
    static Guarded<std::vector<ComposeContainer>> cache;
    return cache;
}
Guarded<ProcessTable>& last_processes() {
    static Guarded<ProcessTable> cache;
    return cache;
}
// Docker's own port forwarders, by the command line they ran with when first seen.
Guarded<std::map<std::uint32_t, std::string>>& docker_forwarders() {
    static Guarded<std::map<std::uint32_t, std::string>> cache;
    return cache;
}
Guarded<FolderMap>& last_folders() {
    static Guarded<FolderMap> cache;
    return cache;
}
Guarded<OutputMap>& last_outputs() {
    static Guarded<OutputMap> cache;
    return cache;
}

template <typename T>
void store(Guarded<T>& cache, T value) {
    cache.with_locked([&](T& held) { held = std::move(value); });
}

// Returns a copy so that the scan can go on working without holding the lock.
template <typename T>
T copy_of(Guarded<T> const& cache) {
    return cache.with_locked([](T const& held) { return held; });
}

// An absent map means the tool failed and keeps the old one; a present but empty map replaces it.
// Update and copy happen under one lock, so the caller gets exactly what was stored.
template <typename Map>
Map refresh_cached_map(Guarded<Map>& cache, std::optional<Map> fresh) {
    return cache.with_locked([&](Map& held) {
        if (fresh) held = std::move(*fresh);
        return held;
    });
}

// Process ids 12 and 40 become "12,40"; an empty list gives an empty string.
std::string joined(std::vector<std::string> const& parts) {
    std::string out;
    for (auto const& part : parts) {
        if (!out.empty()) out += ',';
        out += part;
    }
    return out;
}

// Our own listeners come first, then ascending ports: 8080 of ours stands before a foreign 3000.
// Ports are unique within a list, so the order is fully determined.
void sort_listeners(std::vector<Listener>& list) {
    std::ranges::sort(list, [](Listener const& a, Listener const& b) {
        if (a.ours != b.ours) return a.ours;
        return a.port < b.port;
    });
}

bool holds_port(std::vector<Listener> const& list, std::uint16_t port) {
    return std::ranges::find(list, port, &Listener::port) != list.end();
}

std::string command_text(BackgroundCommand const& command) { return std::string(trim_white_space(command.command)); }

}  // namespace

ListenerScan scan_listeners(Environment const& environment, std::vector<ScanSession> const& sessions,
                            ListenerToolRunner& tools) {
    auto const run = [&](ListenerToolKind kind, std::string pids = {}) {
        return tools.run(environment, ListenerTool{kind, std::move(pids)});
    };

    if (auto out = run(ListenerToolKind::ListeningSockets)) store(last_listening_ports(), parse_listening_sockets(*out));
    auto listening = copy_of(last_listening_ports());
    // Reached when the tool reported no ports, or failed with nothing remembered. The other tools
    // and the pruning of output tails are skipped.
    if (listening.empty()) return {};

    if (auto host = run(ListenerToolKind::DockerHost)) {
        // A Docker host that is not local clears the remembered containers, while a failure of
        // either Docker tool keeps them.
        if (!is_local_docker_host(*host)) {
            store(last_containers(), std::vector<ComposeContainer>{});
        } else if (auto rows = run(ListenerToolKind::ComposeContainers)) {
            store(last_containers(), parse_compose_rows(*rows));
        }
    }
    auto const containers = copy_of(last_containers());

    if (auto out = run(ListenerToolKind::Processes)) store(last_processes(), parse_process_table(*out));
    auto const table = copy_of(last_processes());

    std::set<std::uint16_t> published;
    for (auto const& container : containers) published.insert(container.ports.begin(), container.ports.end());
    // A process listening on a published port is taken for a forwarder and remembered with its
    // command line. It therefore still counts as one when its container is no longer listed but
    // the process lives on.
    auto const forwarders = docker_forwarders().with_locked([&](auto& known) {
        if (!published.empty()) {
            for (auto const& port : listening) {
                if (!published.contains(port.port)) continue;
                auto const entry = table.find(port.pid);
                known[port.pid] = entry == table.end() ? std::string{} : entry->second.command;
            }
        }
        // Process ids are reused, so an entry holds only while the table shows the same command
        // under that id. A listener absent from the table was noted above with an empty command
        // and is dropped again here.
        std::erase_if(known, [&](auto const& forwarder) {
            auto const entry = table.find(forwarder.first);
            return entry == table.end() || entry->second.command != forwarder.second;
        });
        std::set<std::uint32_t> pids;
        for (auto const& [pid, command] : known) pids.insert(pid);
        return pids;
    });

    // Must be collected before the forwarders are erased from listening: the container part below
    // needs these ports, while the direct part must not see them.
    std::set<std::uint16_t> forwarded;
    for (auto const& port : listening) {
        if (forwarders.contains(port.pid)) forwarded.insert(port.port);
    }
    std::erase_if(listening, [&](ListeningPort const& port) { return forwarders.contains(port.pid); });

    std::vector<std::uint32_t> compose_processes;
    // The process table is searched for compose commands only if some container with a working
    // folder has a port that a forwarder really holds.
    bool const compose_matters = std::ranges::any_of(containers, [&](ComposeContainer const& c) {
        return c.working_dir && std::ranges::any_of(c.local_ports, [&](auto p) { return forwarded.contains(p); });
    });
    if (compose_matters) {
        for (auto const& [pid, entry] : table) {
            if (compose_up_args(entry.command)) compose_processes.push_back(pid);
        }
    }

    // A set, so a process that listens on several ports is asked about once.
    std::set<std::uint32_t> asked;
    for (auto const& port : listening) asked.insert(port.pid);
    asked.insert(compose_processes.begin(), compose_processes.end());
    // Starts as an empty map, not as an absent one: with nobody to ask, the cache is emptied,
    // whereas a failed tool sets it to none and keeps the old folders.
    std::optional<FolderMap> fresh_folders = FolderMap{};
    if (!asked.empty()) {
        std::vector<std::string> texts;
        for (auto const pid : asked) texts.push_back(std::to_string(pid));
        auto out = run(ListenerToolKind::WorkingFolders, joined(texts));
        fresh_folders = out ? std::optional(parse_working_folders(*out)) : std::nullopt;
    }
    auto const folders = refresh_cached_map(last_folders(), std::move(fresh_folders));

    // Kept in the same order and length as sessions, since both are handed on together when
    // candidates are sought.
    std::vector<std::filesystem::path> session_folders;
    session_folders.reserve(sessions.size());
    for (auto const& session : sessions) session_folders.push_back(canonical_or_same(session.folder));

    auto chain_pids = output_chain_pids(listening, folders, session_folders, table);
    // unique removes only neighbouring duplicates, so the sort has to come first: 9, 4, 9 becomes
    // 4, 9.
    std::ranges::sort(chain_pids);
    chain_pids.erase(std::ranges::unique(chain_pids).begin(), chain_pids.end());
    // Follows the same rule as the folders: nothing to ask empties the cache, a failed tool leaves
    // it.
    std::optional<OutputMap> fresh_outputs = OutputMap{};
    if (!chain_pids.empty()) {
        auto out = run(ListenerToolKind::StandardOutputs, joined(chain_pids));
        fresh_outputs = out ? std::optional(parse_standard_outputs(*out)) : std::nullopt;
    }
    auto const outputs = refresh_cached_map(last_outputs(), std::move(fresh_outputs));

    // The depth of the deepest session folder that holds `folder`, if any holds it.
    auto const deepest_holder = [&](std::filesystem::path const& folder) -> std::optional<std::size_t> {
        std::optional<std::size_t> depth;
        for (auto const& session_folder : session_folders) {
            // With sessions in /a and /a/b, the folder /a/b/c gets the depth of /a/b.
            if (folder_holds(session_folder, folder)) depth = std::max(depth.value_or(0), folder_depth(session_folder));
        }
        return depth;
    };

    ListenerScan result;
    for (auto const& port : listening) {
        auto const folder_entry = folders.find(port.pid);
        // Without a known working folder a listener cannot be placed in a session, so it is left
        // out.
        if (folder_entry == folders.end()) continue;
        auto const folder = canonical_or_same(folder_entry->second);
        auto const depth = deepest_holder(folder);
        if (!depth) continue;
        auto const chain = ancestry(port.pid, table);
        auto candidates = listener_candidates(sessions, session_folders, folder, *depth, chain, table);
        // Once one candidate is ours, the others are dropped, so the port is not also listed as
        // foreign elsewhere. If none is ours, all of them stay.
        if (std::ranges::any_of(candidates, &ListenerCandidate::ours)) std::erase_if(candidates, [](auto const& c) { return !c.ours; });
        for (auto const& candidate : candidates) {
            Listener record;
            record.port = port.port;
            record.ours = candidate.ours;
            record.kind = ListenerKind::Service;
            if (candidate.command == nullptr) {
                // This limit applies only to listeners with no background command behind them:
                // 49151 is listed, 49152 is not.
                if (port.port >= 49152) continue;
                record.command = port.command;
            } else {
                std::optional<std::filesystem::path> file;
                // Goes along the chain up to and including the candidate's position and takes the
                // first process with a known output file. For position 2 it tries entries 0, 1 and
                // 2.
                for (std::size_t at = 0; at <= candidate.position && at < chain.size() && !file; ++at) {
                    if (auto const out = outputs.find(chain[at]); out != outputs.end()) file = out->second;
                }
                if (!file) continue;
                // An empty chain has already left through the check above, so size() - 1 cannot
                // wrap around. The process id is part of the tail's key, so two processes writing
                // to one file have separate states.
                auto const found = read_output_tail(*file, chain[std::min(candidate.position, chain.size() - 1)]);
                if (!found) continue;
                auto const named = std::ranges::find(*found, port.port, &FoundPort::port);
                // A command's port is listed only if its output named it: with 3000 in the output,
                // another port such as 9229 of the same process stays out.
                if (named == found->end()) continue;
                record.kind = named->kind;
                record.secure = named->secure;
                record.command = command_text(*candidate.command);
                record.command_id = candidate.command->id;
            }
            // The session's list is created only here, after all checks, so a session without
            // listeners gets no entry from this loop. For a port found twice the first record
            // stays.
            auto& list = result[candidate.session->session_id];
            if (!holds_port(list, record.port)) list.push_back(std::move(record));
        }
    }
    for (auto& [id, list] : result) sort_listeners(list);
    // Has to follow the loop above, which holds this scan's only tail reads; run earlier, it would
    // discard states about to be used.
    prune_output_tails();

    std::map<std::string, std::vector<Listener>> from_containers;
    for (auto const& container : containers) {
        if (!container.working_dir) continue;
        std::vector<std::uint16_t> ports;
        for (auto const p : container.local_ports) {
            // Of the container's local ports only those held by a forwarder count; a container
            // left with none is passed over.
            if (forwarded.contains(p)) ports.push_back(p);
        }
        if (ports.empty()) continue;
        auto const working_dir = canonical_or_same(*container.working_dir);
        auto const depth = deepest_holder(working_dir);
        if (!depth) continue;
        std::vector<std::vector<std::uint32_t>> chains;
        for (auto const pid : compose_processes) {
            // Collects the ancestry of each compose process that matches this service and folder,
            // from which the candidates' commands are then sought.
            if (is_compose_process_for(table, container.service, folders, working_dir, pid)) chains.push_back(ancestry(pid, table));
        }
        auto candidates = compose_candidates(sessions, session_folders, working_dir, *depth, chains, table);
        // As with direct listeners, candidates with a command push out those without; if no
        // candidate has one, all stay and are not marked as ours.
        if (std::ranges::any_of(candidates, [](auto const& c) { return c.command != nullptr; })) {
            std::erase_if(candidates, [](auto const& c) { return c.command == nullptr; });
        }
        for (auto const& candidate : candidates) {
            auto& list = from_containers[candidate.session->session_id];
            for (auto const p : ports) {
                if (holds_port(list, p)) continue;
                Listener record;
                record.port = p;
                record.ours = candidate.command != nullptr;
                record.kind = ListenerKind::Service;
                record.container = true;
                // Without a command the service name stands in as the text, and command_id keeps
                // its default.
                record.command = candidate.command ? command_text(*candidate.command) : container.service;
                if (candidate.command) record.command_id = candidate.command->id;
                list.push_back(std::move(record));
            }
        }
    }
    for (auto& [id, extra] : from_containers) {
        auto& list = result[id];
        for (auto& record : extra) {
            // A direct listener already listed on the same port wins over the container's record.
            if (!holds_port(list, record.port)) list.push_back(std::move(record));
        }
        // Sorted again because container records were appended behind a list that was already in
        // order.
        sort_listeners(list);
    }
    return result;
}

}  // namespace corvane::previews
