#include "model/events.hpp"

namespace corvane {

std::expected<std::string, json::WriteError> write_session_event(SessionEvent const& event) {
    return json::to_text(event);
}

}  // namespace corvane
