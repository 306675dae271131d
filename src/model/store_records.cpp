/*
 * Each function passes the whole text or list to the JSON layer with the record type named; the
 * `json_fields` tables in the header settle which keys are written, left out or defaulted, and
 * errors go back to the caller unchanged.
 */
#include "model/store_records.hpp"

namespace corvane {

std::expected<std::vector<IndexedSession>, json::ReadError> read_index(std::string_view text) {
    return json::from_text<std::vector<IndexedSession>>(text);
}

std::expected<std::string, json::WriteError> write_index(std::vector<IndexedSession> const& entries) {
    return json::to_text(entries);
}

std::expected<std::vector<WorkspaceRecord>, json::ReadError> read_workspaces(std::string_view text) {
    return json::from_text<std::vector<WorkspaceRecord>>(text);
}

std::expected<std::string, json::WriteError> write_workspaces(std::vector<WorkspaceRecord> const& records) {
    return json::to_text(records);
}

std::expected<Before, json::ReadError> read_before(std::string_view text) {
    return json::from_text<Before>(text);
}

}  // namespace corvane
