#include "platform/window/bridge.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "json/json.hpp"
#include "json/utf8.hpp"

#include "platform/window/window.hpp"

namespace corvane::platform {

bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with backtracking to the last "*".
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

namespace {

bool is_framework_command(std::string_view name) { return name.starts_with(framework_command_prefix); }

bool is_granted_framework_command(std::string_view name) {
    return name == command_listen || name == command_unlisten || name == command_start_dragging;
}

} // namespace

bool CommandAcl::allows(std::string_view label, std::string_view origin, std::string_view command) const {
    if (is_framework_command(command) && !is_granted_framework_command(command))
        return false;
    for (auto const& grant : m_grants) {
        if (grant.origin != origin)
            continue;
        for (auto const& pattern : grant.windows)
            if (label_matches(pattern, label))
                return true;
    }
    return false;
}

void PageListeners::add(std::string const& event, std::int64_t handler) {
    std::lock_guard lock(m_mutex);
    m_handlers[event].insert(handler);
}

void PageListeners::remove(std::string const& event, std::int64_t handler) {
    std::lock_guard lock(m_mutex);
    auto it = m_handlers.find(event);
    if (it == m_handlers.end())
        return;
    it->second.erase(handler);
    if (it->second.empty())
        m_handlers.erase(it);
}

void PageListeners::clear() {
    std::lock_guard lock(m_mutex);
    m_handlers.clear();
}

bool PageListeners::listens(std::string const& event) const {
    std::lock_guard lock(m_mutex);
    return m_handlers.contains(event);
}

namespace {

// The arguments of `listen` and of `unlisten`: an event name and a handler number.
struct ListenArgs {
    std::string event;
    std::int64_t handler = 0;

    static constexpr auto json_fields = std::tuple{
        json::field("event", &ListenArgs::event),
        json::field("handler", &ListenArgs::handler),
    };
};

struct UnlistenArgs {
    std::string event;
    std::int64_t handler = 0;

    static constexpr auto json_fields = std::tuple{
        json::field("event", &UnlistenArgs::event),
        json::field("eventId", &UnlistenArgs::handler),
    };
};

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string oversized_call(std::string_view command) {
    return invalid_args("args", command, fmt::format("the arguments are longer than {} bytes", max_call_text));
}

// What a refusal says a member should have been, for the member types the framework's commands use.
template <class M>
constexpr std::string_view expected_kind = std::is_same_v<M, std::string> ? "a string" : "i64";

// Reads the arguments of a framework command by its record's field table, member by member, so
// that a refusal names the member and uses the dispatcher's wording for invalid arguments. As
// there, a value that is not an object has no members, and a text that is not JSON is refused
// for the first member.
template <class T>
std::expected<T, std::string> read_command_args(std::string_view command, std::string const& args) {
    auto parsed = json::parse_value(args);
    if (!parsed) {
        std::string_view const key = std::get<0>(T::json_fields).key;
        return std::unexpected(invalid_args(
            key, command,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
    }
    if (!parsed->is_object())
        *parsed = nlohmann::json::object();
    T out{};
    std::optional<std::string> error;
    auto read_member = [&](auto const& field) {
        using Member = typename std::remove_cvref_t<decltype(field)>::member_type;
        auto const member = parsed->find(field.key);
        if (member == parsed->end()) {
            error = invalid_args(field.key, command, fmt::format("command {} missing required key {}", command, field.key));
            return false;
        }
        auto read = json::from_value<Member>(*member);
        if (!read) {
            error = invalid_args(field.key, command,
                                 fmt::format("invalid type: {}, expected {}", member->type_name(), expected_kind<Member>));
            return false;
        }
        out.*field.member = std::move(*read);
        return true;
    };
    std::apply([&](auto const&... field) { (read_member(field) && ...); }, T::json_fields);
    if (error)
        return std::unexpected(std::move(*error));
    return out;
}

// A command name as a refusal shows it: control characters and bytes that are not UTF-8
// escaped, so the text stays readable and valid.
std::string shown_name(std::string_view name) {
    bool const valid = json::is_valid_utf8(name);
    std::string out;
    for (unsigned char const c : name) {
        if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\u{:04x}", c);
        else if (c >= 0x80 && !valid)
            out += fmt::format("\\x{:02x}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// A name the page could not have meant as written: one holding NUL (a C reader would cut it
// there) or bytes that are not UTF-8 (a lone surrogate).
bool is_mangled_name(std::string_view name) {
    return name.find('\0') != std::string_view::npos || !json::is_valid_utf8(name);
}

// The start of an overlong name, cut where a character begins so what is shown stays whole.
std::string_view name_start(std::string_view name) {
    return name.substr(0, json::utf8_cut(name, shown_command_name));
}

} // namespace

bool Bridge::refused(Window& window, CallFrame frame, std::string const& origin, std::string const& name,
                     Reply& reply) {
    if (name.size() > max_command_name) {
        reply.reject_message(fmt::format("Command {}… not found: its name is longer than {} bytes",
                                         shown_name(name_start(name)), max_command_name));
        return true;
    }
    if (is_mangled_name(name)) {
        reply.reject_message(fmt::format("Command {} not found", shown_name(name)));
        return true;
    }
    if (frame != CallFrame::Top || !m_acl.allows(window.label(), origin, name)) {
        reply.reject_message(fmt::format("Command {} not allowed by ACL", name));
        return true;
    }
    return false;
}

void Bridge::refuse_oversized(Window& window, CallFrame frame, std::string const& origin, std::string const& name,
                              Reply reply) {
    if (refused(window, frame, origin, name, reply))
        return;
    reply.reject_message(oversized_call(name));
}

void Bridge::handle(Window& window, CallFrame frame, std::string const& origin, std::string const& name,
                    std::string args, Reply reply) {
    if (refused(window, frame, origin, name, reply))
        return;
    if (args.size() > max_call_text) {
        reply.reject_message(oversized_call(name));
        return;
    }
    if (name == command_listen) {
        auto parsed = read_command_args<ListenArgs>(name, args);
        if (!parsed) {
            reply.reject_message(parsed.error());
            return;
        }
        if (parsed->event.size() > max_event_name) {
            reply.reject_message(invalid_args(
                "event", name, fmt::format("the event name is longer than {} bytes", max_event_name)));
            return;
        }
        window.listeners().add(parsed->event, parsed->handler);
        reply.resolve(std::to_string(parsed->handler));
        return;
    }
    if (name == command_unlisten) {
        auto parsed = read_command_args<UnlistenArgs>(name, args);
        if (!parsed) {
            reply.reject_message(parsed.error());
            return;
        }
        window.listeners().remove(parsed->event, parsed->handler);
        reply.resolve("null");
        return;
    }
    if (name == command_start_dragging) {
        window.start_dragging();
        reply.resolve("null");
        return;
    }
    if (m_handler == nullptr) {
        reply.reject_message(fmt::format("Command {} not found", name));
        return;
    }
    CommandCall call{name, std::move(args), window.label(), origin, std::move(reply)};
    if (!m_handler->invoke(call))
        call.reply.reject_message(fmt::format("Command {} not found", name));
}

} // namespace corvane::platform
