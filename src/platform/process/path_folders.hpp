#pragma once
// The folders of a PATH value in their order: the text between ':'s, empty entries left out
// (an empty entry would otherwise mean the current folder, which a program search must not try).

#include <string_view>
#include <vector>

namespace corvane::platform {

[[nodiscard]] inline std::vector<std::string_view> path_folders(std::string_view path) {
    std::vector<std::string_view> folders;
    while (!path.empty()) {
        auto const colon = path.find(':');
        if (auto const folder = path.substr(0, colon); !folder.empty()) folders.push_back(folder);
        path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
    }
    return folders;
}

}  // namespace corvane::platform
