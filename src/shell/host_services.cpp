/*
 * Carries session events, dialogs, openings and page looks from the supervisor to the windows.
 * publish_session_event cuts the event and writes its first JSON text on the calling thread, then
 * posts a closure to the main loop, which reads the window list and emits. The dialogs instead
 * wait for the main loop's answer. CommandLayer ties this together: it builds the host over the
 * shared registry, notice slot and runtime, registers the shell's commands and installs the
 * dispatcher in the framework.
 */
#include "shell/host_services.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/core.h>

#include "json/ascii.hpp"
#include "json/utf8.hpp"
#include "platform/window/framework.hpp"
#include "previews/look_findings.hpp"
#include "previews/look_windows.hpp"
#include "shell/commands/appends_windows.hpp"
#include "shell/notices/notices.hpp"
#include "shell/commands/quick_commands.hpp"
#include "shell/windows.hpp"
#include "store/session_event_json.hpp"
#include "url/percent.hpp"
#include "util/log_lines.hpp"
#include "util/text.hpp"

namespace corvane::shell {

namespace {

constexpr std::string_view event_plain = "sessions:event";
constexpr std::string_view event_appends = "sessions:event-appends";

bool has_control_bytes(std::string_view text) {
    // Read as unsigned: with a signed char, the bytes of non-ASCII UTF-8 text would be negative
    // and count as below 0x20.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// The host of an address after its "scheme://": up to the first "/", "?" or "#".
std::string_view authority_of(std::string_view rest) {
    // Without any of the three, find_first_of gives npos and the whole rest is kept. A rest of
    // `/x` gives an empty text, which openable_target refuses.
    return rest.substr(0, rest.find_first_of("/?#"));
}

// A session record's last message reaches the windows cut as an entry's text is: a message of
// tens of megabytes went out whole, written and handed to every window, with each change of its
// session. Gives the whole length when it was cut.
std::optional<std::uint64_t> cut_last_message_for_windows(SessionEvent& event, std::size_t limit = window_text_limit) {
    auto* changed = std::get_if<SessionEvent::SessionChanged>(&event);
    if (changed == nullptr || !changed->session.last_message || changed->session.last_message->size() <= limit)
        return std::nullopt;
    // The record's text is shared with the live session's: the cut is a text of its own.
    auto& text = *changed->session.last_message;
    std::uint64_t const whole = text.size();
    text = std::string(std::string_view(text.str()).substr(0, json::utf8_cut(text, limit)));
    return whole;
}

// Adds "lastMessageCut": the whole last message's length, so the page can tell it was cut.
void mark_last_message_cut(std::string& event_text, std::uint64_t whole) {
    // The object needs at least one member, as the comma is written regardless: `{"a":1}` with
    // 70000 becomes `{"a":1,"lastMessageCut":70000}`. A text that does not end in a brace is left
    // as it is.
    if (event_text.empty() || event_text.back() != '}') return;
    event_text.insert(event_text.size() - 1, ",\"lastMessageCut\":" + std::to_string(whole));
}

std::vector<std::string> window_labels(platform::WindowFramework& framework) {
    std::vector<std::string> labels;
    for (platform::Window* window : framework.windows()) labels.push_back(window->label());
    return labels;
}

}  // namespace

// ---------------------------------------------------------------------------
// Keychain

std::expected<std::optional<std::string>, std::string> MemoryKeychain::get(std::string_view key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(std::string(key));
    if (it == m_values.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
}

void MemoryKeychain::put(std::string key, std::string value) {
    std::lock_guard lock(m_mutex);
    m_values.insert_or_assign(std::move(key), std::move(value));
}

// ---------------------------------------------------------------------------
// Opening targets

std::optional<OpenableKind> openable_target(std::string_view target) {
    if (target.empty() || has_control_bytes(target)) return std::nullopt;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (json::starts_with_ignoring_ascii_case(target, scheme)) {
            if (authority_of(target.substr(scheme.size())).empty()) return std::nullopt;
            return OpenableKind::WebAddress;
        }
    }
    if (target.front() == '/') {
        std::error_code ec;
        // The error_code form reports failure without throwing, so a path that is missing or
        // cannot be looked up counts as no folder. A link to a folder counts as one, and a
        // relative path never gets this far.
        if (std::filesystem::is_directory(std::filesystem::path(target), ec)) return OpenableKind::Folder;
    }
    return std::nullopt;
}

std::optional<std::string> folder_from_choice(std::string const& choice) {
    if (choice.empty()) return std::nullopt;
    if (!json::starts_with_ignoring_ascii_case(choice, "file:")) return choice;
    std::string_view rest = std::string_view(choice).substr(5);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    std::string_view path = rest.substr(slash);
    // Cut before decoding, so that an escaped `%3F` or `%23` stays part of the folder's name.
    path = path.substr(0, path.find_first_of("?#"));
    if (!is_well_escaped(path)) return std::nullopt;
    std::string decoded = percent_decode(path);
    // `%00` decodes to a zero byte, where a system call would take the path to end.
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    return decoded;
}

// ---------------------------------------------------------------------------
// The shell's host

ShellHost::ShellHost(Services services) : m_services(std::move(services)) {}

void ShellHost::note_turn_end(SessionEvent const& event) {
    auto const* changed = std::get_if<SessionEvent::SessionChanged>(&event);
    if (changed == nullptr) return;
    bool const working = changed->session.state == SessionState::Working;
    {
        std::lock_guard lock(m_working_mutex);
        if (working) {
            m_working.insert(changed->session.id);
            return;
        }
        // Only the step from working to not working goes on: of the states working, working, done,
        // done for one session, just the third erases an id and asks for the trim.
        if (m_working.erase(changed->session.id) == 0) return;
    }
#if defined(__GLIBC__)
    // A long turn's messages and the buffers of their writes are freed by now, but the C library
    // keeps the room for the process; it goes back here, on the pool, since the walk over the
    // heap takes a while for a large one.
    if (m_services.runtime != nullptr) m_services.runtime->spawn_blocking([] { (void)::malloc_trim(0); }, "memory trim");
#endif
}

// The order matters: the turn's end and the notices come first, so they see the event even when
// there is no framework or the windows are not sent it, and before its last message is cut.
void ShellHost::publish_session_event(SessionEvent event) {
    note_turn_end(event);
    if (m_services.notices) m_services.notices(event);
    platform::WindowFramework* framework = m_services.framework;
    if (framework == nullptr) return;
    auto const cut = cut_for_windows(event);
    if (!cut.send) return;
    auto const last_message_cut = cut_last_message_for_windows(event);

    // The appends payload is written here, off the main loop. The full form
    // of a short event is written only once the main loop, which owns the
    // window list, knows that some window still needs it, and only for the
    // latest event of its entry: each full form replaces the entry whole, so
    // one that a later one follows would be written for nothing, and a message
    // that streams in many chunks would have its whole text written again for
    // every one of them.
    bool const short_form = has_appended_text(event);
    auto appends_text = session_event_json(event);
    if (!appends_text) return;
    if (cut.whole) mark_text_cut(*appends_text, *cut.whole);
    if (last_message_cut) mark_last_message_cut(*appends_text, *last_message_cut);
    // The event is moved only now, after the appends text was written from it. held is set just
    // for short forms; otherwise appends_text also serves as the plain form.
    auto held = short_form ? std::make_shared<SessionEvent>(std::move(event)) : nullptr;
    std::string key;
    std::uint64_t number = 0;
    if (held) {
        auto const& entry = std::get<SessionEvent::Entry>(*held);
        key = fmt::format("{}\n{}\n{}", entry.session_id, entry.subagent_id.value_or(""), entry.entry.id());
        std::lock_guard lock(m_growing->mutex);
        number = ++m_growing->count;
        m_growing->latest.insert_or_assign(key, number);
    }
    // The closure shares m_growing and does not capture `this`, so it does not need this host to
    // be alive when it runs. The framework and the appends registry are raw pointers and have to
    // outlive the posted work.
    framework->post([framework, appends = m_services.appends, held, growing = m_growing, key = std::move(key), number,
                     appends_text = std::move(*appends_text)] {
        bool superseded = false;
        if (held) {
            std::lock_guard lock(growing->mutex);
            auto const found = growing->latest.find(key);
            // With events 5, 6 and 7 of one entry queued, latest holds 7: the closures for 5 and 6
            // are superseded and send appends only, while 7 may write the full form and drops the
            // key, which keeps the map from growing.
            superseded = found != growing->latest.end() && found->second != number;
            if (!superseded && found != growing->latest.end()) growing->latest.erase(found);
        }
        auto const labels = window_labels(*framework);
        bool const need_plain = appends == nullptr || appends->need_plain(labels);
        std::optional<std::string> plain;
        if (need_plain && !superseded) {
            if (!held) {
                plain = appends_text;
            } else if (auto full = full_session_event_json(*held)) {
                plain = std::move(*full);
            }
        }
        framework->emit_all(std::string(event_appends), appends_text);
        if (plain) framework->emit_all(std::string(event_plain), *plain);
    });
}

std::optional<std::string> ShellHost::choose_folder(std::string const& title) {
    platform::WindowFramework* framework = m_services.framework;
    if (framework == nullptr) return std::nullopt;
    // Two kinds of none become one here: the closure gave no result at all, or no folder was
    // chosen. The title is captured by reference, which needs this call to wait until the closure
    // is done.
    auto choice = framework
                      ->on_main_and_wait<std::optional<std::string>>([framework, &title] {
                          return framework->dialogs().pick_folder(title, main_window(*framework));
                      })
                      .value_or(std::nullopt);
    if (!choice) return std::nullopt;
    return folder_from_choice(*choice);
}

std::optional<std::string> ShellHost::ask_with_buttons(std::string const& title, std::string const& message,
                                                       std::vector<std::string> const& labels) {
    platform::WindowFramework* framework = m_services.framework;
    if (labels.empty() || labels.size() > 3 || framework == nullptr) return std::nullopt;
    platform::MessageDialog dialog;
    dialog.kind = platform::MessageKind::Warning;
    dialog.title = title;
    dialog.message = message;
    dialog.buttons = labels;
    auto pressed = framework
                       ->on_main_and_wait<std::optional<std::string>>([framework, &dialog] {
                           dialog.parent = main_window(*framework);
                           return framework->dialogs().ask(dialog);
                       })
                       .value_or(std::nullopt);
    if (!pressed) return std::nullopt;
    // Only a text that equals one of the labels is passed on, so a caller never has to handle
    // another answer.
    for (auto const& label : labels) {
        if (label == *pressed) return pressed;
    }
    return std::nullopt;
}

// None means that the opener reported no error; a text says why the target was not opened. A
// refused target is quoted in the log, since it may hold control bytes.
std::optional<std::string> ShellHost::open_target(std::string const& target) {
    auto kind = openable_target(target);
    if (!kind) {
        log_line(fmt::format("[opener] refused to open {}: {}", platform::json_quote(target), not_openable_text));
        return std::string(not_openable_text);
    }
    if (m_services.framework == nullptr) return std::string("no opener");
    auto& opener = m_services.framework->opener();
    auto opened = *kind == OpenableKind::WebAddress ? opener.open_address(target) : opener.open_path(target);
    if (!opened) return opened.error().message;
    return std::nullopt;
}

std::optional<std::vector<std::string>> ShellHost::run_look(std::string const& page, std::vector<std::uint32_t> const& widths) {
    if (!m_services.look) {
        log_line(fmt::format("corvane sessions: the look did not run: {}", "no look windows in this build"));
        return std::nullopt;
    }
    auto outcome = m_services.look(page, widths);
    if (!outcome) {
        log_line(fmt::format("corvane sessions: the look did not run: {}", escape_controls(outcome.error())));
        return std::nullopt;
    }
    // A look that no window answered is a failure, while empty findings from windows that did
    // answer are a valid result.
    if (outcome->windows.empty()) {
        log_line("corvane sessions: no look window answered in time");
        return std::nullopt;
    }
    for (auto const& error : outcome->windows) {
        // One window that failed does not stop the look: its error is logged and the findings are
        // still returned.
        if (error)
            log_line(fmt::format("corvane sessions: the look could not measure a window: {}", escape_controls(*error)));
    }
    return std::move(outcome->findings);
}

// Each call makes a new, empty store; callers share logins only by sharing the pointer.
std::shared_ptr<KeyValueStore> ShellHost::open_keychain() {
    return std::make_shared<MemoryKeychain>();
}

// ---------------------------------------------------------------------------
// The command layer

LookHook look_windows_hook(platform::WindowFramework& framework) {
    return [&framework](std::string const& page,
                        std::span<std::uint32_t const> widths) -> std::expected<LookOutcome, std::string> {
        auto reports = open_look_window(framework, page, widths);
        if (!reports) return std::unexpected(std::move(reports.error()));
        LookOutcome outcome;
        for (auto const& report : *reports) outcome.windows.push_back(report.look_failed);
        outcome.findings = look_findings_text(*reports);
        return outcome;
    };
}

// Members are built in the order the class declares them, so the registry, notice slot and runtime
// exist before the host is given them.
CommandLayer::CommandLayer(platform::WindowFramework& framework)
    : m_framework(framework),
      m_notices(std::make_shared<NoticeSlot>()),
      m_host(ShellHost::Services{.framework = &framework,
                                 .appends = &m_appends,
                                 // Every published session event updates the notice book first.
                                 .notices =
                                     [slot = m_notices](SessionEvent const& event) {
                                         // The slot is held by shared pointer and asked again at
                                         // each event, because the service is put in later; until
                                         // then events are not booked.
                                         if (auto service = slot->get()) service->notices().book_session_event(event);
                                     },
                                 .look = look_windows_hook(framework),
                                 .runtime = &m_runtime}) {
    register_quick_commands(m_dispatcher,
                            QuickCommandState{
                                .update_window_records =
                                    [&framework](std::string const& label, std::optional<std::string> path) {
                                        update_window_records(framework, label, path);
                                    },
                                .notices = [slot = m_notices]() -> std::shared_ptr<NoticeCommands> {
                                    return slot->get();
                                },
                            });
    register_appends_command(m_dispatcher, m_appends);
    // Done last, so that the commands above are registered before the framework can call the
    // dispatcher.
    framework.set_command_handler(&m_dispatcher);
}

CommandLayer::~CommandLayer() {
    // Runs before the members are destroyed, so the framework does not keep a pointer to a
    // dispatcher that is gone.
    m_framework.set_command_handler(nullptr);
}

}  // namespace corvane::shell
