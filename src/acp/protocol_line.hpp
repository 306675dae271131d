#pragma once
// The four shapes of message written to an agent, each one compact JSON line ended by a single
// line feed, with every object's members in ascending byte order of their names.

#include <cstdint>
#include <string>
#include <string_view>

#include "acp/rpc.hpp"

namespace corvane::acp {

// Appends the compact JSON text of `value` (the project's writer). Parsed values keep their object
// members sorted by name byte for byte, so this gives sorted members at every depth.
void append_json(std::string& out, Json const& value);

// {"id":…,"jsonrpc":"2.0","method":…,"params":…}
[[nodiscard]] std::string request_line(std::uint64_t id, std::string_view method, Json const& params);
// {"jsonrpc":"2.0","method":…,"params":…}
[[nodiscard]] std::string notification_line(std::string_view method, Json const& params);
// {"id":…,"jsonrpc":"2.0","result":…}; the id is echoed exactly as the agent sent it
[[nodiscard]] std::string answer_line(Json const& id, Json const& result);
// {"error":{"code":…,"message":…},"id":…,"jsonrpc":"2.0"}
[[nodiscard]] std::string failure_answer_line(Json const& id, std::int64_t code, std::string_view message);

}  // namespace corvane::acp
