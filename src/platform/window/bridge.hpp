#pragma once
// The page-to-native command bridge: who may call what, and where a call goes.
//
// Every call carries the calling window's label, the origin the page had when it called (read
// by the framework's own script, out of the page's reach) and whether it came from the
// window's top frame. The bridge checks all three against the grants before anything runs,
// answers the three framework commands itself and hands every other name to the
// application's command handler.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/reply.hpp"

namespace corvane::platform {

class Window;

// The framework commands a page may use; no other framework command is ever granted.
inline constexpr std::string_view command_listen = "plugin:event|listen";
inline constexpr std::string_view command_unlisten = "plugin:event|unlisten";
inline constexpr std::string_view command_start_dragging = "plugin:window|start_dragging";

// The longest call text (the arguments as one JSON text) and the longest event name a page may
// send; longer ones are refused before they are read.
inline constexpr std::size_t max_call_text = std::size_t{8} << 20;
inline constexpr std::size_t max_event_name = 256;
// The longest command name a page may send, and how much of a longer one its refusal shows.
inline constexpr std::size_t max_command_name = 256;
inline constexpr std::size_t shown_command_name = 64;

// Names of the framework's own commands begin with this; every other name is an
// application command.
inline constexpr std::string_view framework_command_prefix = "plugin:";

// One grant: pages of `origin` in windows whose label matches one of `windows` ("*" matches
// any run of characters) may call every application command and the three framework
// commands above.
struct Grant {
    std::string capability;
    std::vector<std::string> windows;
    std::string origin;
};

class CommandAcl {
public:
    CommandAcl() = default;
    explicit CommandAcl(std::vector<Grant> grants) : m_grants(std::move(grants)) {}

    [[nodiscard]] bool allows(std::string_view label, std::string_view origin, std::string_view command) const;
    [[nodiscard]] std::vector<Grant> const& grants() const { return m_grants; }

private:
    std::vector<Grant> m_grants;
};

// Whether `label` matches a window pattern in which "*" stands for any run of characters.
[[nodiscard]] bool label_matches(std::string_view pattern, std::string_view label);

// Which frame of the window a call came from. The GTK layer only ever delivers top-frame
// calls (its handler lives in a script world that frames do not get).
enum class CallFrame { Top, Sub };

// An application command call that passed the checks.
struct CommandCall {
    std::string name;
    std::string args;   // the arguments as the page wrote them: one JSON text
    std::string window_label;
    std::string origin;
    Reply reply;
};

// The application's dispatcher. Returns false, leaving `call.reply` untouched, for a name it
// does not know; the bridge then answers "Command {} not found".
class CommandHandler {
public:
    virtual ~CommandHandler() = default;
    virtual bool invoke(CommandCall& call) = 0;
};

// The events a page listens to, per window; cleared when a new document starts loading.
class PageListeners {
public:
    void add(std::string const& event, std::int64_t handler);
    void remove(std::string const& event, std::int64_t handler);
    void clear();
    [[nodiscard]] bool listens(std::string const& event) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::set<std::int64_t>> m_handlers;
};

class Bridge {
public:
    Bridge() = default;
    explicit Bridge(CommandAcl acl) : m_acl(std::move(acl)) {}

    void set_acl(CommandAcl acl) { m_acl = std::move(acl); }
    void set_handler(CommandHandler* handler) { m_handler = handler; }
    [[nodiscard]] CommandAcl const& acl() const { return m_acl; }

    // Runs one call from a page of `window`; `reply` is answered exactly once, here or later
    // by the handler.
    void handle(Window& window, CallFrame frame, std::string const& origin, std::string const& name,
                std::string args, Reply reply);
    // Refuses a call whose arguments a framework found longer than `max_call_text` before
    // reading them, as `handle` refuses one it was given.
    void refuse_oversized(Window& window, CallFrame frame, std::string const& origin, std::string const& name,
                          Reply reply);

private:
    // Answers a call that may not run (a mangled name, a frame or origin without a grant);
    // false when it may.
    bool refused(Window& window, CallFrame frame, std::string const& origin, std::string const& name, Reply& reply);

    CommandAcl m_acl;
    CommandHandler* m_handler = nullptr;
};

} // namespace corvane::platform
