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

#include "util/launcher_script.hpp"
#include "util/mcp_names.hpp"

namespace corvane::testing {

class TempFolder {
public:
    TempFolder() {
        char const* tmp = std::getenv("TMPDIR");
        std::filesystem::path const base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
        std::string pattern = (base / "corvane-agents-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;

    [[nodiscard]] std::filesystem::path const& path() const { return m_path; }

    std::filesystem::path write(std::filesystem::path const& relative, std::string const& text,
                                std::filesystem::perms mode = std::filesystem::perms(0644)) const {
        std::filesystem::path const file = m_path / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        std::filesystem::permissions(file, mode);
        return file;
    }

    // A fake program: an sh script that appends its arguments as one line to `{path}.runs`, then
    // runs `body`.
    std::filesystem::path program(std::filesystem::path const& relative, std::string const& body) const {
        std::filesystem::path const file = m_path / relative;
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

private:
    std::filesystem::path m_path;
};

// The names of MCP entries, in their order.
inline std::vector<std::string> names_of(std::vector<McpEntry> const& entries) {
    std::vector<std::string> names;
    for (auto const& entry : entries) names.push_back(entry.first);
    return names;
}

}  // namespace corvane::testing
