#pragma once
// Environment variables set (or, given none, unset) for one scope; what was there before comes
// back when the object ends, in the reverse order of setting:
//   tests::ScopedEnvironment const runtime("XDG_RUNTIME_DIR", folder.string());
//   tests::ScopedEnvironment const home({{"HOME", std::nullopt}, {"XDG_DATA_HOME", data.string()}});
// The environment is the process's: tests that set it must not run threads that read it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::tests {

class ScopedEnvironment {
public:
    using Values = std::vector<std::pair<std::string, std::optional<std::string>>>;

    explicit ScopedEnvironment(Values const& values);
    ScopedEnvironment(std::string name, std::optional<std::string> const& value);
    ~ScopedEnvironment();
    ScopedEnvironment(ScopedEnvironment const&) = delete;
    ScopedEnvironment& operator=(ScopedEnvironment const&) = delete;

private:
    Values m_before;
};

}  // namespace corvane::tests
