/*
 * Reads the options as one typed list, so a single unreadable element drops the good ones too,
 * leaving the same empty result as no options.
 */
#include "model/asks.hpp"

namespace corvane {

std::vector<PermissionOption> permission_options_of_request(nlohmann::json const& params) {
    if (!params.is_object())
        return {};
    auto const options = params.find("options");
    if (options == params.end() || !options->is_array())
        return {};
    auto read = json::from_value<std::vector<PermissionOption>>(*options);
    if (!read)
        return {};
    return std::move(*read);
}

}  // namespace corvane
