#include <gtest/gtest.h>

#include "supervisor/list_builders.hpp"

namespace corvane {
namespace {

using platform::Environment;

TEST(AgentEnvironmentList, BuiltPairsComeFirstAndNothingIsMergedOrDropped) {
    struct Case {
        Environment built;
        Environment runner;
        Environment expected;
    };
    Case const cases[] = {
        {{}, {}, {}},
        {{{"A", "1"}}, {}, {{"A", "1"}}},
        {{}, {{"B", "2"}}, {{"B", "2"}}},
        // A runner pair of a name the built list already has comes after it, so the spawn lets it win.
        {{{"PATH", "/usr/bin"}, {"HOME", "/h"}},
         {{"PATH", "/opt/bin"}, {"PATH", "/last"}, {"", ""}},
         {{"PATH", "/usr/bin"}, {"HOME", "/h"}, {"PATH", "/opt/bin"}, {"PATH", "/last"}, {"", ""}}},
    };
    for (auto const& c : cases) {
        Environment const runner = c.runner;
        EXPECT_EQ(agent_environment_list(c.built, runner), c.expected);
        EXPECT_EQ(runner, c.runner);  // read, not taken
    }
}

}  // namespace
}  // namespace corvane
