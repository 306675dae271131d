#pragma once
// Calls a command as the page of a window calls it: through the bridge of a headless framework,
// from the trusted site, answered within a deadline.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../supervisor/supervisor_test_support.hpp"
#include "platform/headless/headless.hpp"
#include "shell/commands/dispatcher.hpp"
#include "util/runtime.hpp"

namespace corvane::testing_support {

inline constexpr char const* page_site = "https://site.test";

struct Answered {
    platform::Reply::Outcome outcome;
    std::string text;
};

class PageCalls {
public:
    // Windows with these labels, each granted the remote commands.
    explicit PageCalls(std::initializer_list<char const*> labels = {"main"})
        : framework(std::filesystem::temp_directory_path()) {
        std::vector<std::string> granted(labels.begin(), labels.end());
        bridge.set_acl(platform::CommandAcl({platform::Grant{"remote", granted, page_site}}));
        for (auto const* label : labels) {
            platform::WindowOptions options;
            options.label = label;
            if (!framework.create_window(std::move(options))) throw std::runtime_error("no window");
        }
    }

    Answered call(std::string const& name, std::string args, std::string const& label = "main",
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto promise = std::make_shared<std::promise<Answered>>();
        auto answer = promise->get_future();
        platform::Reply reply(name, [promise](platform::Reply::Outcome outcome, std::string text) {
            promise->set_value(Answered{outcome, std::move(text)});
        });
        bridge.handle(*framework.window(label), platform::CallFrame::Top, page_site, name, std::move(args),
                      std::move(reply));
        if (answer.wait_for(limit) != std::future_status::ready) return {{}, "(no answer)"};
        return answer.get();
    }

    platform::headless::HeadlessFramework framework;
    platform::Bridge bridge;
};

// A supervisor, the shell's dispatcher with the commands under test registered over it, and the
// main window's page calling them.
class SupervisorCommandsTest : public ::testing::Test {
protected:
    using Register = std::function<void(shell::Dispatcher&, std::shared_ptr<Supervisor>)>;
    explicit SupervisorCommandsTest(Register const& register_commands) {
        page.bridge.set_handler(&dispatcher);
        register_commands(dispatcher, fixture.supervisor);
    }

    Answered call(std::string const& name, std::string args) {
        return page.call(name, std::move(args), "main", std::chrono::seconds(20));
    }

    SupervisorFixture fixture;
    Runtime runtime;
    shell::Dispatcher dispatcher{runtime};
    PageCalls page;
};

}  // namespace corvane::testing_support
