#include "platform/headless/headless.hpp"

#include <algorithm>


namespace corvane::platform::headless {

HeadlessWindow::HeadlessWindow(HeadlessFramework& framework, WindowOptions options)
    : m_framework(framework), m_options(std::move(options)), m_address(m_options.address), m_title(m_options.title) {}

void HeadlessWindow::evaluate_script(std::string const& script) { m_scripts.push_back(script); }

void HeadlessWindow::navigate(std::string const& address) {
    m_navigations.push_back(address);
    m_address = address;
}

std::expected<std::string, WindowError> HeadlessWindow::current_address() const {
    if (m_fail_queries)
        return std::unexpected(WindowError::window_gone());
    return m_address;
}

std::expected<bool, WindowError> HeadlessWindow::is_focused() const {
    if (m_fail_queries)
        return std::unexpected(WindowError::window_gone());
    return m_focused;
}

std::expected<bool, WindowError> HeadlessWindow::is_fullscreen() const {
    if (m_fail_queries)
        return std::unexpected(WindowError::window_gone());
    return m_fullscreen;
}

void HeadlessWindow::show() {}

void HeadlessWindow::set_focus() { ++m_focus_requests; }

void HeadlessWindow::unminimize() { ++m_unminimize_requests; }

void HeadlessWindow::set_title(std::string const& title) { m_title = title; }

void HeadlessWindow::close() { m_framework.remove_window(this); }

void HeadlessWindow::emit(std::string const& event, std::string const& payload_json) {
    if (listeners().listens(event))
        m_emitted.push_back(event_message(event, payload_json));
}

void HeadlessWindow::start_dragging() { ++m_drag_requests; }

void HeadlessWindow::set_state(bool focused, bool fullscreen) {
    m_focused = focused;
    m_fullscreen = fullscreen;
}

std::shared_ptr<PageAnswer> HeadlessWindow::call(std::string const& name, std::string args,
                                                 std::string const& origin, CallFrame frame) {
    auto answer = std::make_shared<PageAnswer>();
    Reply reply(name, [answer](Reply::Outcome outcome, std::string text) {
        answer->answered = true;
        answer->outcome = outcome;
        answer->text = std::move(text);
    });
    m_framework.m_bridge.handle(*this, frame, origin, name, std::move(args), std::move(reply));
    return answer;
}

NavigationDecision HeadlessWindow::request_navigation(std::string const& address, FrameScope scope,
                                                      NavigationStart const& start) {
    if (!m_options.on_navigation)
        return NavigationDecision::Proceed;
    return m_options.on_navigation(*this, address, scope, start);
}

LoadFailure HeadlessWindow::fail_load(std::string const& address) {
    return m_options.on_load_failed ? m_options.on_load_failed(*this, address) : LoadFailure::ShowError;
}

void HeadlessWindow::request_new_window(std::string const& address, NavigationStart const& start) {
    if (m_options.on_new_window)
        m_options.on_new_window(*this, address, start);
}

void HeadlessWindow::load(std::string const& address) {
    m_address = address;
    listeners().clear();
    if (m_framework.m_page_load) {
        m_framework.m_page_load(*this, address, LoadStage::Started);
        m_framework.m_page_load(*this, address, LoadStage::Finished);
    }
}

void HeadlessWindow::change_title(std::string const& title) {
    if (m_options.on_document_title)
        m_options.on_document_title(*this, title);
}

void HeadlessWindow::raise_event(WindowEventKind kind) {
    if (m_options.on_event)
        m_options.on_event(*this, WindowEvent{kind});
}

std::optional<std::string> HeadlessDialogs::ask(MessageDialog const& dialog) {
    std::unique_lock lock(m_mutex);
    m_asked.push_back(dialog);
    // As on screen: once the quit is asked no dialog opens, it answers as closed.
    if (m_quitting)
        return std::nullopt;
    if (m_hold) {
        std::uint64_t const ticket = m_next_ticket++;
        m_open.push_back(ticket);
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_quitting || m_given.contains(ticket); });
        std::erase(m_open, ticket);
        auto given = m_given.extract(ticket);
        return given.empty() ? std::nullopt : std::move(given.mapped());
    }
    if (m_answers.empty())
        return std::nullopt;
    auto answer = std::move(m_answers.front());
    m_answers.pop_front();
    return answer;
}

void HeadlessDialogs::hold_open(bool hold) {
    std::lock_guard lock(m_mutex);
    m_hold = hold;
}

bool HeadlessDialogs::wait_until_open(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_open.size() >= count; });
}

std::size_t HeadlessDialogs::open_count() const {
    std::lock_guard lock(m_mutex);
    return m_open.size();
}

void HeadlessDialogs::answer_oldest(std::optional<std::string> answer) {
    std::lock_guard lock(m_mutex);
    if (m_open.empty())
        return;
    m_given.emplace(m_open.front(), std::move(answer));
    m_changed.notify_all();
}

void HeadlessDialogs::dismiss_for_quit() {
    std::lock_guard lock(m_mutex);
    m_quitting = true;
    m_changed.notify_all();
}

std::optional<std::string> HeadlessDialogs::pick_folder(std::string const& title, Window* parent) {
    return ask(MessageDialog{MessageKind::Info, title, {}, {}, parent});
}

std::optional<std::string> HeadlessDialogs::pick_save_path(SaveDialog const& dialog) {
    return ask(MessageDialog{MessageKind::Info, dialog.title,
                             (std::filesystem::path(dialog.folder) / dialog.name).string(), {}, dialog.parent});
}

void HeadlessDialogs::script_answers(std::vector<std::optional<std::string>> answers) {
    std::lock_guard lock(m_mutex);
    m_answers.assign(answers.begin(), answers.end());
}

std::vector<MessageDialog> HeadlessDialogs::asked() const {
    std::lock_guard lock(m_mutex);
    return m_asked;
}

std::expected<void, WindowError> HeadlessOpener::open_address(std::string const& address) {
    std::lock_guard lock(m_mutex);
    if (m_error)
        return std::unexpected(WindowError::because(*m_error));
    m_opened.push_back(address);
    return {};
}

std::expected<void, WindowError> HeadlessOpener::open_path(std::string const& path) { return open_address(path); }

std::expected<void, WindowError> HeadlessOpener::reveal(std::string const& path) { return open_address(path); }

std::vector<std::string> HeadlessOpener::opened() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
}

void HeadlessOpener::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(m_mutex);
    m_error = std::move(error);
}

HeadlessFramework::HeadlessFramework(std::filesystem::path data_dir) : m_data_dir(std::move(data_dir)) {}

void HeadlessFramework::register_uri_scheme(std::string const& scheme, SchemeHandler handler) {
    m_schemes[scheme] = std::move(handler);
}

void HeadlessFramework::set_command_acl(CommandAcl acl) { m_bridge.set_acl(std::move(acl)); }

void HeadlessFramework::set_command_handler(CommandHandler* handler) { m_bridge.set_handler(handler); }

void HeadlessFramework::set_page_load_handler(PageLoadHook hook) { m_page_load = std::move(hook); }

std::expected<Window*, WindowError> HeadlessFramework::open_window(WindowOptions options) {
    if (m_creation_error)
        return std::unexpected(WindowError::because(*m_creation_error));
    m_windows.push_back(std::make_unique<HeadlessWindow>(*this, std::move(options)));
    return m_windows.back().get();
}

std::vector<Window*> HeadlessFramework::windows() {
    std::vector<Window*> out;
    for (auto& w : m_windows)
        out.push_back(w.get());
    return out;
}

void HeadlessFramework::set_badge_count(std::optional<std::int64_t> count) { m_badge = count; }

std::expected<std::filesystem::path, WindowError> HeadlessFramework::app_data_dir() const {
    if (m_data_dir.empty())
        return std::unexpected(WindowError::because("no data folder"));
    return m_data_dir;
}

void HeadlessFramework::post(std::function<void()> job) {
    std::lock_guard lock(m_posted_mutex);
    m_posted.push_back(std::move(job));
}

std::size_t HeadlessFramework::posted_count() {
    std::lock_guard lock(m_posted_mutex);
    return m_posted.size();
}

void HeadlessFramework::run_posted() {
    // Only what was posted before the call: a job another thread posts while these run waits for
    // the next call, so that a test stepping the loop sees each step's effect before the next.
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard lock(m_posted_mutex);
        jobs.swap(m_posted);
    }
    for (auto& job : jobs)
        job();
}

std::expected<int, std::string> HeadlessFramework::run_loop(SetupStep setup) {
    if (setup) {
        auto done = setup(*this);
        if (!done)
            return std::unexpected(done.error());
    }
    while (posted_count() > 0)
        run_posted();
    return m_exit_code.value_or(0);
}

void HeadlessFramework::exit(int code) {
    m_exit_code = code;
    // The loop is ending: a dialog still open is answered as closed, as the real framework does.
    m_dialogs.dismiss_for_quit();
}

HeadlessWindow* HeadlessFramework::headless_window(std::string const& label) {
    return static_cast<HeadlessWindow*>(window(label));
}

std::vector<std::string> HeadlessFramework::schemes() const {
    std::vector<std::string> out;
    for (auto const& [name, handler] : m_schemes)
        out.push_back(name);
    return out;
}

std::optional<SchemeResponse> HeadlessFramework::fetch_scheme(std::string const& scheme, std::string const& address) {
    auto it = m_schemes.find(scheme);
    if (it == m_schemes.end())
        return std::nullopt;
    return it->second(address);
}

void HeadlessFramework::remove_window(HeadlessWindow* window) {
    auto it = std::find_if(m_windows.begin(), m_windows.end(), [&](auto const& w) { return w.get() == window; });
    if (it == m_windows.end())
        return;
    auto owned = std::move(*it);
    m_windows.erase(it);
    owned->raise_event(WindowEventKind::Destroyed);
}

void HeadlessFramework::choose_menu_entry(std::string const& id) {
    if (m_menu_handler)
        m_menu_handler(*this, MenuEvent{id});
}

bool HeadlessFramework::press_accelerator(std::string const& accelerator) {
    if (!m_menu)
        return false;
    auto const* item = m_menu->find_accelerator(accelerator);
    if (!item)
        return false;
    choose_menu_entry(item->id);
    return true;
}

} // namespace corvane::platform::headless
