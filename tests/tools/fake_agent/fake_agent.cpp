// fake_agent: plays a JSON-lines script on its standard streams so tests can drive a realistic
// agent deterministically. The script format is described in README.md beside this file.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Json = nlohmann::json;

namespace {

// Uses a raw write and `_exit`, so no destructor, exit handler or stdio flush runs, and it can end
// the process from the script thread while the reader is still blocked in `read`. Status 97 marks
// the tool's own failures.
[[noreturn]] void die(std::string const& text) {
    std::string line = "fake_agent: " + text + "\n";
    [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
    ::_exit(97);
}

// A pipe may take only part of the data, so the pointer and the remaining size move on by what was
// written until nothing is left. An interrupted call is repeated; another error gives false, and
// the bytes already written stay written.
bool write_all(int fd, char const* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Takes two digits per byte: "0aff" becomes the bytes 0x0a and 0xff. Empty text gives an empty
// string, and an odd number of digits ends the process.
std::string from_hex(std::string const& hex) {
    if (hex.size() % 2 != 0) die("odd hex text: " + hex);
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::mutex g_out_mutex;  // one whole line per write, whichever thread writes it
// Set under g_out_mutex in the same step that closes descriptor 1. The reader thread may still
// answer by rule after that, and without this check its write could land in another file that had
// been given the free number 1.
std::atomic<bool> g_stdout_closed{false};

void write_stdout(std::string const& bytes) {
    std::lock_guard lock(g_out_mutex);
    if (g_stdout_closed) return;
    write_all(1, bytes.data(), bytes.size());
}

// `dump()` without an indent escapes line breaks inside strings, so a message takes exactly one
// line whatever text it carries.
void write_message(Json const& message) { write_stdout(message.dump() + "\n"); }

// The outcome for a request. `rule_of` fills exactly one of the two members, and `answer` looks at
// the error first.
struct Rule {
    std::optional<Json> result;
    std::optional<Json> error;
};

// The meeting point of the reader thread and the script thread. Hold `mutex` for any access to the
// other members; `changed` is signalled when the inbox grows and when the input ends, the two
// events that `take` and `main` wait for.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Json> inbox;  // everything received that no rule answered, in order
    std::map<std::string, Rule> rules;
    bool input_ended = false;
    // Once set, `handle_line` stops answering by rule and puts requests in the inbox like any
    // other message.
    bool hung = false;
};

Shared g_shared;
// Looked at only between reads. A `read` that is already blocked still takes one more chunk, and
// the whole lines in it are handled before the loop ends.
std::atomic<bool> g_stop_reading{false};
int g_log_fd = -1;

void answer(Json const& id, Rule const& rule) {
    Json reply = {{"jsonrpc", "2.0"}, {"id", id}};
    if (rule.error) reply["error"] = *rule.error;
    else reply["result"] = rule.result.value_or(Json(nullptr));
    write_message(reply);
}

// Runs on the reader thread. A request that has a rule is answered here, even while the script
// sleeps or waits in another step; other valid JSON goes to the inbox for `take` or a later "on"
// step.
void handle_line(std::string const& line) {
    // Logged before parsing and with its line ending, so the log also shows lines that are dropped
    // below as invalid.
    if (g_log_fd >= 0) write_all(g_log_fd, line.data(), line.size());
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // With exceptions turned off a bad line gives a discarded value instead of a throw. Empty
    // lines end here too.
    Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded()) return;
    std::unique_lock lock(g_shared.mutex);
    // Only a method together with a non-null id makes a request. Notifications and answers to our
    // own requests fail this test and go to the inbox.
    if (message.is_object() && message.contains("method") && message["method"].is_string() &&
        message.contains("id") && !message["id"].is_null() && !g_shared.hung) {
        auto rule = g_shared.rules.find(message["method"].get<std::string>());
        if (rule != g_shared.rules.end()) {
            // The rule is copied and the lock released before writing, because a write to a full
            // stdout pipe can block, and the script thread needs this mutex to go on.
            Rule copy = rule->second;
            lock.unlock();
            answer(message["id"], copy);
            return;
        }
    }
    g_shared.inbox.push_back(std::move(message));
    g_shared.changed.notify_all();
}

void read_input() {
    // Carries an unfinished line from one read to the next: after "ab\ncd" the line "ab\n" is
    // handled and "cd" stays until its newline arrives.
    std::string pending;
    char buffer[65536];
    while (!g_stop_reading) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            handle_line(pending.substr(start, nl + 1 - start));
        pending.erase(0, start);
    }
    // `input_ended` stays false on this path, so a script that runs to its end after
    // "stop_reading" leaves `main` waiting until the process is killed.
    if (g_stop_reading) return;  // input left unread on purpose: the pipe fills up
    // A last line without a newline still counts. It must be handled before `input_ended` is set,
    // or a waiting `take` could give up just before its message arrives.
    if (!pending.empty()) handle_line(pending);
    std::lock_guard lock(g_shared.mutex);
    g_shared.input_ended = true;
    g_shared.changed.notify_all();
}

// Waits for the first received message that `matches`, and takes it out of the inbox.
template <typename Match>
std::optional<Json> take(Match matches) {
    std::unique_lock lock(g_shared.mutex);
    for (;;) {
        // Searches from the oldest message and leaves those that do not match in place, so a
        // script may expect messages in another order than they came.
        auto it = std::find_if(g_shared.inbox.begin(), g_shared.inbox.end(), matches);
        if (it != g_shared.inbox.end()) {
            Json found = std::move(*it);
            g_shared.inbox.erase(it);
            return found;
        }
        // Checked after the search, so a message that came before the input closed is still found.
        if (g_shared.input_ended) return std::nullopt;
        g_shared.changed.wait(lock);
    }
}

// Gives nothing when the step has neither key: "on" and "reply" treat that as a script error,
// while "expect" just leaves the request unanswered for a later "reply".
std::optional<Rule> rule_of(Json const& step) {
    if (step.contains("error")) return Rule{std::nullopt, step["error"]};
    if (step.contains("result")) return Rule{step["result"], std::nullopt};
    return std::nullopt;
}

// Builds the whole flood in memory. A count of 3 with the line "n{seq}" gives "n0\nn1\nn2\n"; only
// the first mark in the line is replaced, and a line without one is repeated unchanged.
std::string render_flood(Json const& flood) {
    auto count = flood.at("count").get<size_t>();
    // "line" is written as it stands (members in the order it spells), "message" as the JSON
    // library writes it (members sorted by name).
    std::string line = (flood.contains("line") ? flood.at("line").get<std::string>() : flood.at("message").dump()) + "\n";
    auto mark = line.find("{seq}");
    std::string out;
    // The number replaces a mark of 5 characters, so 8 spare bytes per line leave room for 13
    // digits and the string does not have to grow in the loop.
    out.reserve(count * (line.size() + 8));
    for (size_t i = 0; i < count; ++i) {
        if (mark == std::string::npos) {
            out += line;
        } else {
            out.append(line, 0, mark);
            out += std::to_string(i);
            out.append(line, mark + 5);
        }
    }
    return out;
}

// Keeps the output lock across all chunks, so an answer from the reader thread cannot land in the
// middle of the flood. 2.5 MiB goes out as two chunks of 1 MiB and one of half that.
void write_flood(std::string const& bytes) {
    constexpr size_t chunk = 1 << 20;
    std::lock_guard lock(g_out_mutex);
    for (size_t at = 0; at < bytes.size(); at += chunk)
        if (!write_all(1, bytes.data() + at, std::min(chunk, bytes.size() - at))) return;
}

// `pause` returns after a handled signal, hence the loop. The process keeps its inherited
// descriptors open until it is killed.
[[noreturn]] void hold_forever() {
    for (;;) ::pause();
}

// Starts three descendants that each leave the agent's process group in another way, keep the
// standard streams open and sleep until killed: (a) a child in a new session, (b) a double-forked
// daemon (fork, new session, fork, the middle one exits: an orphan), (c) a child in a process group
// of its own. Gives their pids in that order.
std::vector<pid_t> escape() {
    std::vector<pid_t> pids;
    pid_t const session_child = ::fork();
    if (session_child < 0) die("fork failed");
    if (session_child == 0) {
        ::setsid();
        hold_forever();
    }
    pids.push_back(session_child);

    // Only the middle process learns the daemon's pid from `fork`, so it sends it back through
    // this pipe.
    int report[2];
    if (::pipe(report) != 0) die("pipe failed");
    pid_t const middle = ::fork();
    if (middle < 0) die("fork failed");
    if (middle == 0) {
        ::setsid();
        pid_t const daemon = ::fork();
        if (daemon == 0) {
            ::close(report[0]);
            ::close(report[1]);
            hold_forever();
        }
        // Sent even when the second fork failed: the -1 then reaches the parent, whose check for a
        // positive pid ends the run.
        [[maybe_unused]] auto n = ::write(report[1], &daemon, sizeof daemon);
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t daemon = -1;
    // The parent has closed its own write end, so if the middle process dies without reporting,
    // this read sees the end of the pipe instead of blocking.
    if (::read(report[0], &daemon, sizeof daemon) != static_cast<ssize_t>(sizeof daemon) || daemon <= 0)
        die("the daemon did not start");
    ::close(report[0]);
    ::waitpid(middle, nullptr, 0);
    pids.push_back(daemon);

    pid_t const group_child = ::fork();
    if (group_child < 0) die("fork failed");
    if (group_child == 0) {
        ::setpgid(0, 0);
        hold_forever();
    }
    ::setpgid(group_child, group_child);  // also here, so it has left before anyone looks
    pids.push_back(group_child);
    return pids;
}

// Plays the steps in order on the main thread. The first key that matches in the chain below
// decides what a step is, so "expect" with a "result" is an expectation that also answers, and the
// order of the branches matters.
void run(std::vector<Json> const& steps) {
    // Outlives the step that set it, so "reply" can come many steps after its "expect".
    std::optional<Json> last_request_id;
    uint64_t next_id = 0;
    std::map<size_t, std::string> rendered;  // floods, rendered before anything runs
    for (size_t i = 0; i < steps.size(); ++i)
        if (steps[i].contains("flood")) rendered[i] = render_flood(steps[i]["flood"]);

    for (size_t i = 0; i < steps.size(); ++i) {
        Json const& step = steps[i];
        if (step.contains("on")) {
            auto rule = rule_of(step);
            if (!rule) die("an \"on\" step needs \"result\" or \"error\"");
            auto method = step["on"].get<std::string>();
            std::vector<Json> waiting;  // requests that came before the rule
            {
                // Storing the rule and taking out the earlier requests happen under one lock. A
                // request is therefore answered once: here if it was already in the inbox, by the
                // reader thread if it comes later.
                std::lock_guard lock(g_shared.mutex);
                g_shared.rules[method] = *rule;
                auto& inbox = g_shared.inbox;
                for (auto it = inbox.begin(); it != inbox.end();) {
                    if (it->is_object() && it->value("method", Json()) == method && it->contains("id") &&
                        !(*it)["id"].is_null()) {
                        waiting.push_back(std::move(*it));
                        it = inbox.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            // Answered after the lock is released, for a blocked stdout would otherwise stop the
            // reader as well.
            for (auto const& request : waiting) answer(request["id"], *rule);
        } else if (step.contains("expect")) {
            auto method = step["expect"].get<std::string>();
            auto got = take([&](Json const& m) {
                return m.is_object() && m.contains("method") && m["method"] == method;
            });
            if (!got) die("input ended while expecting " + method);
            if (got->contains("id")) last_request_id = (*got)["id"];
            if (auto rule = rule_of(step); rule && last_request_id) answer(*last_request_id, *rule);
        } else if (step.contains("reply")) {
            if (!last_request_id) die("\"reply\" without an expected request");
            auto rule = rule_of(step["reply"]);
            if (!rule) die("\"reply\" needs \"result\" or \"error\"");
            answer(*last_request_id, *rule);
        } else if (step.contains("send")) {
            write_message(step["send"]);
        } else if (step.contains("notify")) {
            write_message({{"jsonrpc", "2.0"}, {"method", step["notify"]}, {"params", step.value("params", Json())}});
        } else if (step.contains("request")) {
            // Ids count up from 0, and a step that brings its own id does not use up a number.
            Json id = step.contains("id") ? step["id"] : Json(next_id++);
            write_message({{"jsonrpc", "2.0"},
                           {"id", id},
                           {"method", step["request"]},
                           {"params", step.value("params", Json())}});
            if (step.value("wait", false)) {
                auto got = take([&](Json const& m) {
                    // An answer has an id but no method. The client's own request may carry the
                    // same id and must not be taken for the answer.
                    return m.is_object() && !m.contains("method") && m.contains("id") && m["id"] == id;
                });
                if (!got) die("input ended while waiting for the answer to " + id.dump());
            }
        } else if (step.contains("raw")) {
            write_stdout(step["raw"].get<std::string>());
        } else if (step.contains("raw_repeat")) {
            // A long text (a line past a reader's limit) without a script that long to read first.
            auto const& repeat = step["raw_repeat"];
            std::string const text = repeat["text"].get<std::string>();
            std::string block;
            for (auto count = repeat["count"].get<size_t>(); count > 0; --count) {
                block += text;
                // Collects about 1 MiB per write, and `count == 1` sends the rest. A text of 1000
                // bytes repeated 2000 times goes out as 1049 copies and then 951.
                if (block.size() >= (size_t{1} << 20) || count == 1) {
                    write_flood(block);
                    block.clear();
                }
            }
        } else if (step.contains("raw_hex")) {
            write_stdout(from_hex(step["raw_hex"].get<std::string>()));
        } else if (step.contains("stderr")) {
            auto text = step["stderr"].get<std::string>();
            write_all(2, text.data(), text.size());
        } else if (step.contains("stderr_hex")) {
            auto bytes = from_hex(step["stderr_hex"].get<std::string>());
            write_all(2, bytes.data(), bytes.size());
        } else if (step.contains("write_file")) {
            // What an agent's own Write tool does: the file replaced by the text.
            auto const& file = step["write_file"];
            std::ofstream out(file["path"].get<std::string>(), std::ios::binary | std::ios::trunc);
            out << file["text"].get<std::string>();
            // A file that could not be opened is caught here too, since the failed stream also
            // fails to flush.
            if (!out.flush()) die("cannot write " + file["path"].get<std::string>());
        } else if (step.contains("sleep_ms")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
        } else if (step.contains("flood")) {
            // The text was built before the first step, so the time spent here is only that of
            // writing.
            write_flood(rendered[i]);
        } else if (step.contains("exit")) {
            ::_exit(step["exit"].get<int>());
        } else if (step.contains("hang")) {
            {
                std::lock_guard lock(g_shared.mutex);
                // The reader thread goes on draining the input, so the client can still write but
                // gets no answers. With "stop_reading" it is the client's writes that end up
                // blocking.
                g_shared.hung = true;
            }
            hold_forever();
        } else if (step.contains("stop_reading")) {
            g_stop_reading = true;
        } else if (step.contains("close_stdout")) {
            // Waits for a write in progress, so the stream does not end in the middle of a line.
            std::lock_guard lock(g_out_mutex);
            g_stdout_closed = true;
            ::close(1);
        } else if (step.contains("escape")) {
            auto const pids = escape();
            if (step.contains("note")) {
                // For a test that cannot read the agent's own stream: the pids, one line, appended.
                std::string line;
                for (pid_t pid : pids) line += (line.empty() ? "" : " ") + std::to_string(pid);
                line += '\n';
                int const fd = ::open(step["note"].get<std::string>().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                if (fd < 0) die("cannot open the note " + step["note"].get<std::string>());
                write_all(fd, line.data(), line.size());
                ::close(fd);
            }
            write_message({{"jsonrpc", "2.0"}, {"method", "escaped"}, {"params", {{"pids", pids}}}});
        } else if (step.contains("fork_holder")) {
            // A child that keeps the standard streams open and outlives this process.
            pid_t pid = ::fork();
            if (pid < 0) die("fork failed");
            // After a fork only the calling thread exists in the child, so it has no reader: it
            // holds the streams open without taking any input from the parent.
            if (pid == 0) hold_forever();
        } else {
            die("unknown step " + step.dump());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: fake_agent SCRIPT [LOG]");
    ::signal(SIGPIPE, SIG_IGN);  // a closed input must not kill the agent mid-script
    std::ifstream file(argv[1]);
    if (!file) die(std::string("cannot open the script ") + argv[1]);
    std::vector<Json> steps;
    for (std::string line; std::getline(file, line);) {
        auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        Json step = Json::parse(line, nullptr, false);
        // The whole script is parsed before the first step runs, so a bad line ends the process
        // before it has sent anything.
        if (step.is_discarded() || !step.is_object()) die("bad script line: " + line);
        steps.push_back(std::move(step));
    }
    if (argc >= 3) {
        // Opened before the reader thread starts, because that thread uses the descriptor without
        // a lock.
        g_log_fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (g_log_fd < 0) die(std::string("cannot open the log ") + argv[2]);
    }
    std::thread input(read_input);
    // The thread may sit in `read` for as long as the client keeps the input open, so it is never
    // joined; `_exit` ends it. Leaving through `_exit` also keeps the globals it uses from being
    // destroyed under it.
    input.detach();
    run(steps);
    // The script is done: keep answering by rule until the client closes our input.
    std::unique_lock lock(g_shared.mutex);
    g_shared.changed.wait(lock, [] { return g_shared.input_ended; });
    lock.unlock();
    std::fflush(nullptr);
    ::_exit(0);
}
