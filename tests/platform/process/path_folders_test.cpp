// Splitting a PATH value into the folders a program search tries.

#include "platform/process/path_folders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {
namespace {

TEST(PathFolders, Cases) {
    using Folders = std::vector<std::string_view>;
    struct Case {
        std::string_view path;
        Folders folders;
    };
    for (auto const& c : {
             Case{"", {}},
             Case{":", {}},
             Case{":::", {}},
             Case{"/usr/bin", {"/usr/bin"}},
             Case{"/usr/bin:/bin", {"/usr/bin", "/bin"}},
             Case{":/usr/bin", {"/usr/bin"}},          // a leading empty entry is no folder
             Case{"/usr/bin:", {"/usr/bin"}},          // nor a trailing one
             Case{"/a::/b", {"/a", "/b"}},             // nor one in the middle
             Case{"/a:/a", {"/a", "/a"}},              // repeats are kept, in order
             Case{"rel/bin: /x ", {"rel/bin", " /x "}},  // taken as written: no trimming
             Case{"/opt/\xC3\xA9t\xC3\xA9:/b", {"/opt/\xC3\xA9t\xC3\xA9", "/b"}},
         }) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(path_folders(c.path), c.folders);
    }
}

}  // namespace
}  // namespace corvane::platform
