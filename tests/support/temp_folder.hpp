#pragma once
// A fresh folder of the test's own under the temporary folder the environment names (TMPDIR, else
// /tmp), mode 0700, removed with everything in it when the object ends:
//   tests::TempFolder folder("corvane-git");
//   auto const script = folder.write("bin/tool", "#!/bin/sh\n", std::filesystem::perms(0755));

#include <filesystem>
#include <string_view>

namespace corvane::tests {

class TempFolder {
public:
    // Throws when no folder can be made.
    explicit TempFolder(std::string_view prefix = "corvane-test");
    // Removes the folder, also what a test left unreadable or unwritable inside it.
    ~TempFolder();
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;

    // The folder, with no link on the way (as git and the kernel report it back).
    [[nodiscard]] std::filesystem::path const& path() const { return m_path; }

    // Writes `text` to `relative` under the folder (its folders made), with `mode`; gives its path.
    std::filesystem::path write(std::filesystem::path const& relative, std::string_view text,
                                std::filesystem::perms mode = std::filesystem::perms(0644)) const;

private:
    std::filesystem::path m_path;
};

}  // namespace corvane::tests
