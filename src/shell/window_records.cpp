#include "shell/windows.hpp"

#include <nlohmann/json.hpp>

namespace corvane::shell {

std::vector<WindowRecord> restore_window_records(std::optional<std::string> const& text) {
    if (!text)
        return {};
    auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_array())
        return {};
    std::vector<WindowRecord> records;
    for (auto const& item : value) {
        if (!item.is_object())
            return {};
        WindowRecord record;
        auto label = item.find("label");
        if (label == item.end() || !label->is_string())
            return {};
        record.label = label->get<std::string>();
        for (auto [key, member] : {std::pair{"store", &WindowRecord::store},
                                   std::pair{"lastProject", &WindowRecord::last_project}}) {
            auto field = item.find(key);
            if (field == item.end() || field->is_null())
                continue;
            if (!field->is_string())
                return {};
            record.*member = field->get<std::string>();
        }
        records.push_back(std::move(record));
    }
    return records;
}

} // namespace corvane::shell
