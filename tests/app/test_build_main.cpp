// The test build: the real program with the release identifier, its context generated at build
// time with the test key, plus what the end-to-end tests drive from the environment (this program
// is never shipped):
// - CORVANE_TEST_UPDATE_PORT=p: the update endpoint is http://127.0.0.1:{p}/desktop/latest.json,
//   and packages may come over plain http from the loopback host (without it, no endpoint);
// - CORVANE_TEST_WORKING_SESSIONS=n: a supervisor stand-in with n working sessions;
// - CORVANE_TEST_DIALOG_ANSWERS=a,b,…: each dialog is written to standard error as
//   "[dialog] {title}: {message} [{buttons}]" (a save dialog as "[dialog] save: {name} in
//   {folder}") and answered with the next label, or path ("-" dismisses; with none left the
//   dialog is dismissed).
// Window un-minimise and focus requests are written to standard error too: bare Xvfb has no
// window manager that would show them.

#include <cstdlib>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/entry.hpp"
#include "app/generated_context.hpp"
#include "../support/fake_shell_supervisor.hpp"

namespace {

using namespace corvane;

std::string env_or(char const* name, std::string fallback) {
    char const* value = std::getenv(name);
    return value != nullptr ? std::string(value) : fallback;
}

class ScriptedDialogs final : public platform::Dialogs {
public:
    explicit ScriptedDialogs(std::string const& answers) {
        std::istringstream in(answers);
        for (std::string answer; std::getline(in, answer, ',');)
            if (!answer.empty()) m_answers.push_back(answer);
    }

    std::optional<std::string> ask(platform::MessageDialog const& dialog) override {
        fmt::print(stderr, "[dialog] {}: {} [{}]\n", dialog.title, dialog.message, fmt::join(dialog.buttons, " / "));
        return next_answer();
    }

    std::optional<std::string> pick_folder(std::string const& title, platform::Window*) override {
        fmt::print(stderr, "[dialog] folder: {}\n", title);
        return std::nullopt;
    }

    // Answered from the same list: the next answer is the path chosen.
    std::optional<std::string> pick_save_path(platform::SaveDialog const& dialog) override {
        fmt::print(stderr, "[dialog] save: {} in {}\n", dialog.name, dialog.folder);
        return next_answer();
    }

private:
    std::optional<std::string> next_answer() {
        std::lock_guard lock(m_mutex);
        if (m_answers.empty() || m_answers.front() == "-") {
            if (!m_answers.empty()) m_answers.pop_front();
            return std::nullopt;
        }
        std::string answer = m_answers.front();
        m_answers.pop_front();
        return answer;
    }

    std::mutex m_mutex;
    std::deque<std::string> m_answers;
};


}  // namespace

int main(int argc, char** argv) {
    corvane::tests::FakeShellSupervisor supervisor(
        {std::strtoul(env_or("CORVANE_TEST_WORKING_SESSIONS", "0").c_str(), nullptr, 10)});
    std::string const answers = env_or("CORVANE_TEST_DIALOG_ANSWERS", "");
    auto context = app::generated_context_settings();
    // A port number only, so the endpoint stays on the loopback host.
    if (unsigned long const port = std::strtoul(env_or("CORVANE_TEST_UPDATE_PORT", "0").c_str(), nullptr, 10);
        port > 0 && port <= 65535)
        context.update_endpoint = fmt::format("http://127.0.0.1:{}/desktop/latest.json", port);
    context.update_package_addresses = shell::PackageAddresses::HttpsOrLoopbackHttp;
    app::EntryOptions options{
        .run = {.context = std::move(context), .supervisor = &supervisor},
        .framework_options =
            [&answers] {
                return platform::gtk::FrameworkOptions{.log_window_requests = true,
                                                       .dialogs = std::make_unique<ScriptedDialogs>(answers),
                                                       .desktop_id = {}};
            },
    };
    return app::run_entry(argc, argv, options);
}
