#include "platform/window/bridge.hpp"

#include <fmt/format.h>

#include "json/json.hpp"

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

// The arguments of `listen`/`unlisten`: an event name and a handler number.
struct ListenArgs {
    std::string event;
    std::int64_t handler = 0;
};

std::expected<ListenArgs, std::string> read_listen_args(std::string const& command, std::string const& args,
                                                        char const* handler_key) {
    auto const invalid = [&](std::string_view key, std::string const& detail) {
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail));
    };
    auto parsed = json::parse_value(args);
    if (!parsed || !parsed->is_object())
        return invalid("event", "the arguments are not a JSON object");
    nlohmann::json const& value = *parsed;
    if (!value.is_object())
        return invalid("event", "the arguments are not a JSON object");
    ListenArgs out;
    auto event = value.find("event");
    if (event == value.end())
        return invalid("event", fmt::format("command {} missing required key event", command));
    if (!event->is_string())
        return invalid("event", fmt::format("invalid type: {}, expected a string", event->type_name()));
    out.event = event->get<std::string>();
    auto handler = value.find(handler_key);
    if (handler == value.end())
        return invalid(handler_key, fmt::format("command {} missing required key {}", command, handler_key));
    if (!handler->is_number_integer())
        return invalid(handler_key, fmt::format("invalid type: {}, expected i64", handler->type_name()));
    out.handler = handler->get<std::int64_t>();
    return out;
}

} // namespace

void Bridge::handle(Window& window, CallFrame frame, std::string const& origin, std::string const& name,
                    std::string args, Reply reply) {
    if (frame != CallFrame::Top || !m_acl.allows(window.label(), origin, name)) {
        reply.reject_message(fmt::format("Command {} not allowed by ACL", name));
        return;
    }
    if (name == command_listen || name == command_unlisten) {
        auto parsed = read_listen_args(name, args, name == command_listen ? "handler" : "eventId");
        if (!parsed) {
            reply.reject_message(parsed.error());
            return;
        }
        if (name == command_listen) {
            window.listeners().add(parsed->event, parsed->handler);
            reply.resolve(std::to_string(parsed->handler));
        } else {
            window.listeners().remove(parsed->event, parsed->handler);
            reply.resolve("null");
        }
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
