#pragma once
// How sessions reach the person: the shell's implementation of the
// supervisor's host interface (supervisor/host.hpp), plus the "Show me" stage
// event.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/enums.hpp"
#include "model/events.hpp"
#include "shell/commands/appends_windows.hpp"
#include "supervisor/host.hpp"
#include "shell/commands/dispatcher.hpp"
#include "util/runtime.hpp"

namespace corvane::platform {
class WindowFramework;
class Window;
}  // namespace corvane::platform

namespace corvane::shell {

class NoticeSlot;

// Logins kept in memory only: nothing is read from or written to disk.
class MemoryKeychain final : public KeyValueStore {
public:
    // Never fails.
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> get(std::string_view key) const override;
    void put(std::string key, std::string value) override;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::string> m_values;
};

// The refusal of `open_target` for anything but a web address or a folder.
inline constexpr std::string_view not_openable_text = "not an address this program opens";

enum class OpenableKind { WebAddress, Folder };

// What `open_target` may hand to the system: an `http`/`https` address, or
// the absolute path of an existing folder. Texts come from agents; opening
// anything else (a program, a `.desktop` file, a data file whose handler runs
// code, a `file:` address) could run code, so everything else is refused.
[[nodiscard]] std::optional<OpenableKind> openable_target(std::string_view target);

// What one look at a page found, as the previews give it back.
struct LookOutcome {
    // One entry per look window that answered: its error text, if it could
    // not measure.
    std::vector<std::optional<std::string>> windows;
    // The findings made from every window's measurement, one sentence each.
    std::vector<std::string> findings;
};

// Opens hidden look windows on the page at the widths asked; the previews
// provide it. An error text when the look could not run.
using LookHook =
    std::function<std::expected<LookOutcome, std::string>(std::string const& page, std::span<std::uint32_t const>)>;

// The look over the previews' hidden windows on `framework`, which outlives the hook.
[[nodiscard]] LookHook look_windows_hook(platform::WindowFramework& framework);

// The notices' side of publishing: sees every event first.
using NoticeHook = std::function<void(SessionEvent const&)>;

// The shell's host. Built on the main thread (at setup). The window list is
// read only on the main thread: emission is queued there without waiting,
// and a dialog's parent is chosen there just before the dialog is shown.
class ShellHost final : public SupervisorHost {
public:
    struct Services {
        platform::WindowFramework* framework = nullptr;
        // Absent: every ordinary window gets full events.
        AppendsWindows* appends = nullptr;
        NoticeHook notices = {};
        LookHook look = {};
        // Where the end of a turn gives the C library's spare room back; absent: it is not.
        Runtime* runtime = nullptr;
    };

    explicit ShellHost(Services services);

    void publish_session_event(SessionEvent event) override;
    std::optional<std::string> choose_folder(std::string const& title) override;
    std::optional<std::string> ask_with_buttons(std::string const& title, std::string const& message,
                                                std::vector<std::string> const& labels) override;
    std::optional<std::string> open_target(std::string const& target) override;
    void close_on_screen_ask() override {}
    std::optional<std::vector<std::string>> run_look(std::string const& page, std::vector<std::uint32_t> const& widths) override;
    std::shared_ptr<KeyValueStore> open_keychain() override;

    // The entries whose grown text is on its way to the windows, each with the number of its
    // latest event: the main loop writes the full form of such an entry for its latest event only.
    struct GrowingEntries {
        std::mutex mutex;
        std::unordered_map<std::string, std::uint64_t> latest;
        std::uint64_t count = 0;
    };

private:
    // Gives the memory freed by a turn that ended back to the system, off the publishing thread.
    void note_turn_end(SessionEvent const& event);

    Services m_services;
    std::shared_ptr<GrowingEntries> m_growing = std::make_shared<GrowingEntries>();
    std::mutex m_working_mutex;
    std::set<std::string, std::less<>> m_working;  // sessions last seen working
};

// The shell's side of the page's commands, made once at setup and kept for
// the run: the runtime, the windows taking the short form, the dispatcher
// with the shell's own commands registered (and installed as the framework's
// command handler), and the host the supervisor is given. Later layers
// register their commands on `dispatcher()`.
class CommandLayer {
public:
    explicit CommandLayer(platform::WindowFramework& framework);
    ~CommandLayer();
    CommandLayer(CommandLayer const&) = delete;
    CommandLayer& operator=(CommandLayer const&) = delete;

    [[nodiscard]] Runtime& runtime() { return m_runtime; }
    [[nodiscard]] Dispatcher& dispatcher() { return m_dispatcher; }
    [[nodiscard]] AppendsWindows& appends() { return m_appends; }
    [[nodiscard]] ShellHost& host() { return m_host; }
    // Where the notice commands and the host's publishing find the notices once setup made them.
    [[nodiscard]] std::shared_ptr<NoticeSlot> const& notices() const { return m_notices; }

    // For the page-load handler: a page starts loading in `label`, so it
    // gets whole events until it registers again.
    void page_started(std::string const& label) { m_appends.forget_window(label); }

private:
    platform::WindowFramework& m_framework;
    // Pool jobs may use the registry and the notices: they outlive the runtime.
    AppendsWindows m_appends;
    std::shared_ptr<NoticeSlot> m_notices;
    Runtime m_runtime;
    Dispatcher m_dispatcher{m_runtime};
    ShellHost m_host;
};

// A folder dialog's choice as a path: a `file:` address (no host, or
// "localhost") is turned into its path; none for anything else.
[[nodiscard]] std::optional<std::string> folder_from_choice(std::string const& choice);

}  // namespace corvane::shell
