#pragma once
// Folders of the program's own that no one else may reach: created with mode 0700 and checked,
// whether made now or found, to be a real folder (not a link), ours and closed to others.
//
//   auto scratch = TRY(private_runtime_folder("corvane-runner"));   // under $XDG_RUNTIME_DIR or the temp folder

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace corvane::platform {

// Makes `path` (its parent must exist) or finds it, and checks it.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> private_folder(std::filesystem::path const& path);

// "{name}" under $XDG_RUNTIME_DIR when that names an absolute path to an existing folder owned by
// the user; otherwise (unset, empty, relative, missing, a file, someone else's)
// "{name}-{uid}" under the temporary folder. Either way made or found with `private_folder`.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> private_runtime_folder(std::string_view name);

}  // namespace corvane::platform
