#pragma once
// A window framework without a display, for tests: it records what it is asked, answers
// dialogs from a script, and lets a test play the page's side (calls, navigations, loads,
// window events).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/window/framework.hpp"

namespace corvane::platform::headless {

class HeadlessFramework;

// The answer a page received for one call.
struct PageAnswer {
    bool answered = false;
    Reply::Outcome outcome = Reply::Outcome::Rejected;
    std::string text;
};

class HeadlessWindow final : public Window {
public:
    HeadlessWindow(HeadlessFramework& framework, WindowOptions options);

    std::string const& label() const override { return m_options.label; }
    void evaluate_script(std::string const& script) override;
    void navigate(std::string const& address) override;
    std::expected<std::string, WindowError> current_address() const override;
    std::expected<bool, WindowError> is_focused() const override;
    std::expected<bool, WindowError> is_fullscreen() const override;
    void show() override;
    void set_focus() override;
    void unminimize() override;
    void set_title(std::string const& title) override;
    void close() override;
    void emit(std::string const& event, std::string const& payload_json) override;
    void start_dragging() override;

    // What was asked of the window.
    [[nodiscard]] WindowOptions const& options() const { return m_options; }
    [[nodiscard]] std::vector<std::string> const& scripts() const { return m_scripts; }
    [[nodiscard]] std::vector<std::string> const& navigations() const { return m_navigations; }
    [[nodiscard]] std::vector<std::string> const& emitted() const { return m_emitted; }
    // The events sent so far, handed over and forgotten (a page that reads them as they come).
    [[nodiscard]] std::vector<std::string> take_emitted() { return std::exchange(m_emitted, {}); }
    [[nodiscard]] std::string const& title() const { return m_title; }
    [[nodiscard]] int focus_requests() const { return m_focus_requests; }
    [[nodiscard]] int unminimize_requests() const { return m_unminimize_requests; }
    [[nodiscard]] int drag_requests() const { return m_drag_requests; }

    // The page's side.
    void set_state(bool focused, bool fullscreen);
    void fail_state_queries(bool fail) { m_fail_queries = fail; }
    // A call from the page; the answer is filled in when the reply is answered, now or later.
    std::shared_ptr<PageAnswer> call(std::string const& name, std::string args,
                                     std::string const& origin, CallFrame frame = CallFrame::Top);
    NavigationDecision request_navigation(std::string const& address, FrameScope scope,
                                          NavigationStart const& start = {});
    // A top-frame load failed before any response.
    LoadFailure fail_load(std::string const& address);
    void request_new_window(std::string const& address, NavigationStart const& start = {});
    // A document loads: the address changes, listeners reset, the page-load hook sees both stages.
    void load(std::string const& address);
    void change_title(std::string const& title);
    void raise_event(WindowEventKind kind);

private:
    HeadlessFramework& m_framework;
    WindowOptions m_options;
    std::string m_address;
    std::string m_title;
    std::vector<std::string> m_scripts;
    std::vector<std::string> m_navigations;
    std::vector<std::string> m_emitted;
    bool m_focused = false;
    bool m_fullscreen = false;
    bool m_fail_queries = false;
    int m_focus_requests = 0;
    int m_unminimize_requests = 0;
    int m_drag_requests = 0;
};

class HeadlessDialogs final : public Dialogs {
public:
    std::optional<std::string> ask(MessageDialog const& dialog) override;
    std::optional<std::string> pick_folder(std::string const& title, Window* parent) override;
    // Asked as a message dialog with the dialog's title and the suggested path as its message.
    std::optional<std::string> pick_save_path(SaveDialog const& dialog) override;

    // Answers given in order; with none left, a dialog is dismissed (none).
    void script_answers(std::vector<std::optional<std::string>> answers);
    [[nodiscard]] std::vector<MessageDialog> asked() const;

    // While held, a dialog stays open (its caller waits) until `answer_oldest` answers it or the
    // framework's exit closes it, as dismissed (none). After the exit no dialog opens: each answers
    // none at once, held or not.
    void hold_open(bool hold);
    // Whether `count` dialogs are open within the limit.
    [[nodiscard]] bool wait_until_open(std::size_t count, std::chrono::milliseconds limit);
    [[nodiscard]] std::size_t open_count() const;
    void answer_oldest(std::optional<std::string> answer);
    // The framework's exit: open dialogs end as dismissed, none opens from now on.
    void dismiss_for_quit();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::optional<std::string>> m_answers;
    std::vector<MessageDialog> m_asked;
    bool m_hold = false;
    bool m_quitting = false;
    std::uint64_t m_next_ticket = 0;
    std::vector<std::uint64_t> m_open;                               // tickets, oldest first
    std::map<std::uint64_t, std::optional<std::string>> m_given;  // answers not yet taken
};

class HeadlessOpener final : public Opener {
public:
    std::expected<void, WindowError> open_address(std::string const& address) override;
    std::expected<void, WindowError> open_path(std::string const& path) override;
    std::expected<void, WindowError> reveal(std::string const& path) override;

    [[nodiscard]] std::vector<std::string> opened() const;
    void fail_with(std::optional<std::string> error);

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_opened;
    std::optional<std::string> m_error;
};

class HeadlessFramework final : public WindowFramework {
public:
    explicit HeadlessFramework(std::filesystem::path data_dir);

    void register_uri_scheme(std::string const& scheme, SchemeHandler handler) override;
    void set_command_acl(CommandAcl acl) override;
    void set_command_handler(CommandHandler* handler) override;
    void set_page_load_handler(PageLoadHook hook) override;
    std::vector<Window*> windows() override;
    void set_badge_count(std::optional<std::int64_t> count) override;
    Dialogs& dialogs() override { return m_dialogs; }
    Opener& opener() override { return m_opener; }
    std::expected<std::filesystem::path, WindowError> app_data_dir() const override;
    void post(std::function<void()> job) override;
    void exit(int code) override;
    void set_menu(Menu menu) override { m_menu = std::move(menu); }
    void set_menu_event_handler(MenuEventHandler handler) override { m_menu_handler = std::move(handler); }

    // For tests.
    [[nodiscard]] std::optional<Menu> const& menu() const { return m_menu; }
    // The person chooses an entry: the handler sees its id (any id, as the framework passes it on).
    void choose_menu_entry(std::string const& id);
    // The person presses a key combination: the entry with that accelerator is chosen; false
    // when no entry has it.
    bool press_accelerator(std::string const& accelerator);
    [[nodiscard]] HeadlessWindow* headless_window(std::string const& label);
    [[nodiscard]] HeadlessDialogs& headless_dialogs() { return m_dialogs; }
    [[nodiscard]] HeadlessOpener& headless_opener() { return m_opener; }
    [[nodiscard]] std::optional<int> exit_code() const { return m_exit_code; }
    [[nodiscard]] std::vector<std::string> schemes() const;
    // Asks a registered scheme for an address, as the engine would.
    [[nodiscard]] std::optional<SchemeResponse> fetch_scheme(std::string const& scheme, std::string const& address);
    void fail_window_creation(std::optional<std::string> error) { m_creation_error = std::move(error); }
    // Runs the jobs posted so far.
    void run_posted();
    // How many posted jobs wait for `run_posted`.
    [[nodiscard]] std::size_t posted_count();

protected:
    std::expected<Window*, WindowError> open_window(WindowOptions options) override;
    std::expected<int, std::string> run_loop(SetupStep setup) override;

private:
    friend class HeadlessWindow;
    void remove_window(HeadlessWindow* window);

    std::filesystem::path m_data_dir;
    std::map<std::string, SchemeHandler> m_schemes;
    Bridge m_bridge;
    PageLoadHook m_page_load;
    std::vector<std::unique_ptr<HeadlessWindow>> m_windows;
    HeadlessDialogs m_dialogs;
    HeadlessOpener m_opener;
    std::optional<std::int64_t> m_badge;
    std::optional<int> m_exit_code;
    std::optional<std::string> m_creation_error;
    std::mutex m_posted_mutex;
    std::deque<std::function<void()>> m_posted;
    std::optional<Menu> m_menu;
    MenuEventHandler m_menu_handler;
};

} // namespace corvane::platform::headless
