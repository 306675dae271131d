#pragma once
// Temporary folders and fake agent programs (sh scripts) for the adapters' tests.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/temp_folder.hpp"
#include "util/launcher_script.hpp"
#include "util/mcp_names.hpp"

namespace corvane::testing {

// The shared temporary folder, with fake programs that log their runs.
class TempFolder : public tests::TempFolder {
public:
    TempFolder() : tests::TempFolder("corvane-agents-test") {}

    // A fake program: an sh script that appends its arguments as one line to `{path}.runs`, then
    // runs `body`.
    std::filesystem::path program(std::filesystem::path const& relative, std::string const& body) const {
        std::filesystem::path const file = path() / relative;
        std::string const log = shell_quoted((file.string() + ".runs"));
        return write(relative, "#!/bin/sh\necho \"$*\" >> " + log + "\n" + body + "\n",
                     std::filesystem::perms(0755));
    }

    // The lines the fake program logged, one per run.
    [[nodiscard]] static std::string runs_of(std::filesystem::path const& program) {
        std::ifstream in(program.string() + ".runs");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// The names of MCP entries, in their order.
inline std::vector<std::string> names_of(std::vector<McpEntry> const& entries) {
    std::vector<std::string> names;
    for (auto const& entry : entries) names.push_back(entry.first);
    return names;
}

}  // namespace corvane::testing
