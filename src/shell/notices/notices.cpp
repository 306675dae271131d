/*
 * Follows session events, decides which notices still hold, and tells the windows and the
 * application badge about changes. An event is booked in NoticeBook under a lock, which compares
 * its state before and after and returns messages; these go through a channel to the pump thread,
 * which asks the supervisor for details and posts the window work to the main thread. Opening a
 * notice takes a separate path on its own thread. A session's state change must be booked before
 * its notice, since a notice that does not match the booked state is ignored.
 */
#include "shell/notices/notices.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "json/json.hpp"
#include "platform/window/reply.hpp"
#include "platform/window/uri_scheme.hpp"
#include "shell/windows.hpp"

namespace corvane::shell {

NoticeBook::NoticeBook(std::vector<std::pair<std::string, std::string>> const& waiting) {
    for (auto const& [id, since] : waiting) m_states[id] = {SessionState::Waiting, since};
}

void NoticeBook::add_waiting(std::vector<std::pair<std::string, std::string>> const& waiting) {
    for (auto const& [id, since] : waiting) m_states.try_emplace(id, SessionState::Waiting, since);
}

// A notice is current while its time equals the start of the state it speaks of. An ask at t1 is
// current if the session is Waiting since t1; once the session is in Review since t2, that ask is
// stale and only a non-ask notice at t2 is current.
bool NoticeBook::is_current(NoticeKey const& key, NoticeEntry const& entry) const {
    // A side chat can only wait with an ask, so another kind under a side key is never current.
    if (key.side) {
        auto it = m_side_waits.find(key.session_id);
        return entry.kind == NoticeKind::Ask && it != m_side_waits.end() && it->second == entry.at;
    }
    auto it = m_states.find(key.session_id);
    if (it == m_states.end() || it->second.second != entry.at) return false;
    SessionState const wanted = entry.kind == NoticeKind::Ask ? SessionState::Waiting : SessionState::Review;
    return it->second.first == wanted;
}

std::int64_t NoticeBook::badge_count() const {
    // Notices of ended or failed turns are kept as outstanding too, but only asks count for the
    // badge.
    return std::ranges::count_if(m_outstanding, [](auto const& pair) { return pair.second.kind == NoticeKind::Ask; });
}

std::vector<UnseenItem> NoticeBook::unseen_list() const {
    std::vector<UnseenItem> out;
    out.reserve(m_unseen.size());
    for (auto const& [key, entry] : m_unseen) out.push_back({key.session_id, key.side, entry.kind, entry.at});
    return out;
}

// Reports only what differs from the snapshot. If an ask at t1 is replaced by one at t2, the count
// stays 1 and no badge message results, but the changed time still publishes the unseen list.
std::vector<NoticeMessage> NoticeBook::finish(Snapshot const& before) const {
    std::vector<NoticeMessage> out;
    if (auto const count = badge_count(); count != before.badge) out.emplace_back(BadgeMessage{count});
    if (m_unseen != before.unseen) out.emplace_back(PublishMessage{unseen_list()});
    return out;
}

std::vector<NoticeMessage> NoticeBook::refresh(SessionEvent const& event,
                                               std::optional<std::string> const& project_in_view) {
    // The snapshot must be taken before the first change, or finish would find no difference.
    auto const before = remember();
    if (auto const* changed = std::get_if<SessionEvent::SessionChanged>(&event)) {
        auto const& session = changed->session;
        m_states[session.id] = {session.state, session.state_since};
        // A session without a side wait loses its old entry, which makes a side ask recorded
        // earlier stale in the loop below.
        if (session.side_waits) m_side_waits[session.id] = *session.side_waits;
        else m_side_waits.erase(session.id);
        // Runs after the new state is stored, as is_current reads it; checking earlier would keep
        // notices that the change has just ended.
        for (bool const side : {false, true}) {
            NoticeKey const key{session.id, side};
            if (auto it = m_outstanding.find(key); it != m_outstanding.end() && !is_current(key, it->second))
                m_outstanding.erase(it);
            if (auto it = m_unseen.find(key); it != m_unseen.end() && !is_current(key, it->second)) m_unseen.erase(it);
        }
    } else if (auto const* removed = std::get_if<SessionEvent::Removed>(&event)) {
        m_states.erase(removed->session_id);
        m_side_waits.erase(removed->session_id);
        for (bool const side : {false, true}) {
            m_unseen.erase(NoticeKey{removed->session_id, side});
            m_outstanding.erase(NoticeKey{removed->session_id, side});
        }
    } else if (auto const* notice = std::get_if<SessionEvent::Notice>(&event)) {
        NoticeKey const key{notice->session_id, notice->side};
        NoticeEntry const entry{notice->kind, notice->at};
        // Drops a notice that arrives after its session has moved on, or whose session is not
        // known to the book.
        if (is_current(key, entry)) {
            m_unseen[key] = entry;
            // A notice is unseen wherever the person is, but becomes outstanding only when its
            // project is not the one in view; with no project in view it counts as out of view.
            if (!project_in_view || *project_in_view != notice->project_id) m_outstanding[key] = entry;
        }
    }
    return finish(before);
}

std::vector<NoticeMessage> NoticeBook::dismiss(std::string const& session_id, std::string const& at) {
    auto const before = remember();
    // The time must match as well, so a late dismissal of the notice at t1 leaves a newer one at
    // t2 alone.
    for (auto* map : {&m_outstanding, &m_unseen})
        for (bool const side : {false, true})
            if (auto it = map->find(NoticeKey{session_id, side}); it != map->end() && it->second.at == at) map->erase(it);
    return finish(before);
}

// Unlike dismiss, leaves the unseen list as it is: the badge may drop while the windows still show
// the notice.
std::vector<NoticeMessage> NoticeBook::clear(std::string const& session_id, std::string const& at) {
    auto const before = remember();
    for (bool const side : {false, true})
        if (auto it = m_outstanding.find(NoticeKey{session_id, side}); it != m_outstanding.end() && it->second.at == at)
            m_outstanding.erase(it);
    return finish(before);
}

// Skips the comparison with a snapshot, so the list is sent even when nothing has changed or it is
// empty.
std::vector<NoticeMessage> NoticeBook::unseen_asks() const { return {PublishMessage{unseen_list()}}; }

Notices::Notices(NoticeBook book, Sender<NoticeMessage> worker) : m_book(std::move(book)), m_worker(std::move(worker)) {
    // The badge starts cleared.
    m_worker.send(BadgeMessage{0});
}

void Notices::send_all(std::vector<NoticeMessage> messages) {
    for (auto& message : messages) m_worker.send(std::move(message));
}

void Notices::book_session_event(SessionEvent const& event) {
    std::optional<std::string> project;
    // Looked up before the book's lock is taken, so that the focus lock and the book lock are not
    // held together. With no focused window the project stays none.
    if (auto const label = focused_label()) project = m_projects.get(*label);
    std::lock_guard lock(m_book_mutex);
    // Sends while the lock is still held. Otherwise two threads could book in one order and send
    // in the other, leaving an outdated badge count as the last message.
    send_all(m_book.refresh(event, project));
}

void Notices::add_waiting(std::vector<std::pair<std::string, std::string>> const& waiting) {
    std::lock_guard lock(m_book_mutex);
    m_book.add_waiting(waiting);
}

void Notices::dismiss(std::string const& session_id, std::string const& at) {
    std::lock_guard lock(m_book_mutex);
    send_all(m_book.dismiss(session_id, at));
}

void Notices::clear(std::string const& session_id, std::string const& at) {
    std::lock_guard lock(m_book_mutex);
    send_all(m_book.clear(session_id, at));
}

void Notices::unseen_asks() {
    std::lock_guard lock(m_book_mutex);
    send_all(m_book.unseen_asks());
}

void Notices::window_focus_changed(std::string const& label, bool gained) {
    std::lock_guard lock(m_focus_mutex);
    if (gained) m_focused = label;
    else if (m_focused == label) m_focused.reset();
}

void Notices::window_gone(std::string const& label) {
    // A destroyed window may have been the focused one; clearing it keeps its project from
    // counting as in view.
    window_focus_changed(label, false);
    m_projects.remove(label);
}

std::optional<std::string> Notices::focused_label() const {
    std::lock_guard lock(m_focus_mutex);
    return m_focused;
}

NoticePayloads notice_payloads(PublishMessage const& message, ShellSupervisor& supervisor) {
    std::vector<SessionNotice> notices;
    for (auto const& item : message.unseen) {
        auto fields = supervisor.ask_notice(item.session_id);
        if (!fields) continue;
        notices.push_back(SessionNotice{
            .session_id = item.session_id,
            .side = item.side,
            .kind = item.kind,
            .at = item.at,
            .session = std::move(fields->session),
            .project_id = std::move(fields->project_id),
            .project = std::move(fields->project),
            .organisation = std::move(fields->organisation),
        });
    }
    // The page gets projects here, not single asks: several waiting sessions of one project and
    // organisation collapse into one item.
    std::vector<UnseenAskProject> asks;
    for (auto const& notice : notices) {
        if (notice.kind != NoticeKind::Ask) continue;
        std::optional<std::string> organisation;
        if (notice.organisation) organisation = notice.organisation->id;
        asks.push_back(UnseenAskProject{notice.project_id, std::move(organisation)});
    }
    std::ranges::sort(asks, [](UnseenAskProject const& a, UnseenAskProject const& b) {
        if (a.project_id != b.project_id) return a.project_id < b.project_id;
        return a.organisation < b.organisation;  // none first, then byte order
    });
    // std::unique removes only neighbouring duplicates, hence the sort before it: (p2), (p1), (p1)
    // becomes (p1), (p1), (p2) and then (p1), (p2).
    asks.erase(std::unique(asks.begin(), asks.end()), asks.end());
    NoticePayloads out;
    // A list that cannot be written leaves its string empty, and emit_notice_message then skips
    // that event while the other can still go out.
    if (auto text = json::to_text(notices)) out.notices = std::move(*text);
    if (auto text = json::to_text(asks)) out.asks_unseen = std::move(*text);
    return out;
}

void emit_notice_message(platform::WindowFramework& framework, ShellSupervisor* supervisor,
                         NoticeMessage const& message) {
    if (auto const* badge = std::get_if<BadgeMessage>(&message)) {
        std::int64_t const count = badge->count;
        // The count is captured by value because the task may run after the message is gone. The
        // window is looked up inside the task, on the main thread.
        framework.post([&framework, count] {
            if (main_window(framework) == nullptr) return;
            // Zero is passed as no value, not as a badge reading 0.
            framework.set_badge_count(count == 0 ? std::nullopt : std::optional<std::int64_t>(count));
        });
        return;
    }
    if (supervisor == nullptr) return;
    // The supervisor is asked here, on the pump's thread, so the posted task carries finished text
    // and the main thread does not wait for it. The get cannot throw, as the badge alternative was
    // handled above.
    auto payloads = notice_payloads(std::get<PublishMessage>(message), *supervisor);
    framework.post([&framework, payloads = std::move(payloads)] {
        if (!payloads.notices.empty()) framework.emit_all(std::string(notices_event), payloads.notices);
        if (!payloads.asks_unseen.empty()) framework.emit_all(std::string(asks_unseen_event), payloads.asks_unseen);
    });
}

std::string notice_route_script(SessionRoute const& route, std::string const& session_id, bool side) {
    // Written as the bare word null when absent, so the script can tell "no organisation" from one
    // by comparing with null.
    std::string const organisation = route.organisation ? platform::json_quote(*route.organisation) : "null";
    // For project p1, session s1 and the side chat the script goes to
    // "/r/p1#/sessions/s1/side-chat". On a page already at that path only the hash changes, so the
    // document is not reloaded; otherwise the organisation is left in session storage for the next
    // page first. Documents of the app-asset origin are left alone, and a storage failure does not
    // stop the navigation.
    return fmt::format(
        "(() => {{"
        " if (location.origin === {}) return;"
        " const path = '/r/' + encodeURIComponent({});"
        " const hash = '#/sessions/' + encodeURIComponent({}) + '{}';"
        " if (location.pathname === path) {{ location.hash = hash; return; }}"
        " const org = {};"
        " try {{"
        " if (org !== null) sessionStorage.setItem('corvane.orgFor', JSON.stringify({{ path, org }}));"
        " else sessionStorage.removeItem('corvane.orgFor');"
        " }} catch (e) {{}}"
        " location.assign(path + hash);"
        " }})()",
        platform::json_quote(platform::scheme_origin(platform::app_asset_scheme)), platform::json_quote(route.project_id),
        platform::json_quote(session_id), side ? "/side-chat" : "", organisation);
}

NoticeOpening prepare_notice_opening(ShellSupervisor* supervisor, std::string const& session_id) {
    NoticeOpening opening;
    // An empty opening is still usable: open_notice then brings the main window forward without
    // routing it.
    if (supervisor == nullptr) return opening;
    opening.labels = supervisor->windows_for_session(session_id);
    // Sorted because open_notice takes the first label that still has a window, so this order
    // decides which one is chosen.
    std::ranges::sort(opening.labels, label_order);
    opening.route = supervisor->session_route(session_id);
    return opening;
}

void open_notice(platform::WindowFramework& framework, NoticeOpening const& opening, std::string const& session_id,
                 bool side) {
    platform::Window* window = nullptr;
    for (auto const& label : opening.labels)
        if ((window = framework.window(label)) != nullptr) break;
    if (window == nullptr) window = main_window(framework);
    if (window == nullptr) return;
    window->unminimize();
    window->show();
    window->set_focus();
    // Without a route the window has come forward but its page stays where it is.
    if (opening.route) window->evaluate_script(notice_route_script(*opening.route, session_id, side));
}

std::string notification_permission_json() { return "\"unasked\""; }

NoticeService::NoticeService(platform::WindowFramework& framework, ShellSupervisor* supervisor,
                             std::vector<std::pair<std::string, std::string>> const& waiting,
                             std::optional<std::string> const& focused)
    : NoticeService(framework, supervisor, NoticeBook(waiting), channel<NoticeMessage>(), false) {
    // The pump may already be running here, which is fine because the focus record has its own
    // lock.
    if (focused) m_notices.window_focus_changed(*focused, true);
}

NoticeService::NoticeService(platform::WindowFramework& framework, ShellSupervisor* supervisor, NoticeBook book,
                             std::pair<Sender<NoticeMessage>, Receiver<NoticeMessage>> channel, bool ask_waiting)
    : m_framework(framework), m_supervisor(supervisor), m_notices(std::move(book), std::move(channel.first)) {
    try {
        // The thread uses the other members at once, so the pump is declared last in the class and
        // is started only when they are built. The receiver moves into the thread, which is then
        // its sole reader.
        m_pump = std::jthread([this, messages = std::move(channel.second), ask_waiting](std::stop_token wake) mutable {
            // Waits while the supervisor still restores its sessions.
            if (ask_waiting && m_supervisor != nullptr) m_notices.add_waiting(m_supervisor->waiting_sessions());
            pump_notices(
                messages, m_notices.stop_flag(),
                [this](NoticeMessage const& message) { emit_notice_message(m_framework, m_supervisor, message); },
                wake);
        });
    } catch (std::system_error const&) {
        // No pump: `start_notices` reports it and the run ends.
    }
}

NoticeService::~NoticeService() { shut_down(); }

// The thread uses `this`, which holds because shut_down waits for the openings before the service
// goes away.
void NoticeService::open_notice(std::string session_id, bool side) {
    // Refused once shut down; with no thread the notice is not opened, as if the click had not
    // happened.
    (void)m_openings.start([this, session_id = std::move(session_id), side](std::stop_token) {
        auto opening = prepare_notice_opening(m_supervisor, session_id);
        // Captures the framework itself and not the service, since the posted task may run after
        // the service is destroyed.
        m_framework.post([&framework = m_framework, opening = std::move(opening), session_id, side] {
            shell::open_notice(framework, opening, session_id, side);
        });
    });
}

// The flag is set first, so a message taken from now on is dropped. The stop request then wakes a
// pump waiting on an empty channel; without it the join could wait forever, because the sender
// still lives in m_notices. A later call, such as the destructor's, finds the pump no longer
// joinable and skips the join.
void NoticeService::shut_down() {
    m_notices.stop();
    if (m_pump.joinable()) {
        m_pump.request_stop();
        m_pump.join();
    }
    // Openings already running finish (they only ask the supervisor and post); later ones are refused.
    m_openings.close();
}

std::expected<std::shared_ptr<NoticeService>, NoNoticeThread> start_notices(
    platform::WindowFramework& framework, ShellSupervisor* supervisor,
    std::vector<std::pair<std::string, std::string>> const& waiting, std::optional<std::string> const& focused) {
    auto service = std::make_shared<NoticeService>(framework, supervisor, waiting, focused);
    if (!service->pumping()) return std::unexpected(NoNoticeThread{});
    return service;
}

std::expected<std::shared_ptr<NoticeService>, NoNoticeThread> start_notices_asking(
    platform::WindowFramework& framework, ShellSupervisor* supervisor, std::optional<std::string> const& focused) {
    auto service = std::make_shared<NoticeService>(framework, supervisor, NoticeBook(), channel<NoticeMessage>(), true);
    // Set only after construction, so an event booked by another thread cannot precede it: the
    // service is not shared until it is returned.
    if (focused) service->notices().window_focus_changed(*focused, true);
    if (!service->pumping()) return std::unexpected(NoNoticeThread{});
    return service;
}

void NoticeSlot::set(std::shared_ptr<NoticeService> service) {
    std::lock_guard lock(m_mutex);
    m_service = std::move(service);
}

std::shared_ptr<NoticeService> NoticeSlot::get() const {
    std::lock_guard lock(m_mutex);
    // The copy shares ownership, so a caller can finish with the service even if the slot is
    // emptied meanwhile.
    return m_service;
}

void NoticeSlot::shut_down() {
    std::shared_ptr<NoticeService> service;
    {
        std::lock_guard lock(m_mutex);
        // Taken out under the lock but shut down outside it, so callers of get are not held up
        // while threads are joined; they find the slot empty. A second call finds nothing to do.
        service = std::move(m_service);
    }
    if (service) service->shut_down();
}

WindowEventHook notices_window_hook(std::shared_ptr<NoticeSlot> slot, WindowEventHook next) {
    return [slot = std::move(slot), next = std::move(next)](platform::Window& window, platform::WindowEventKind kind) {
        using Kind = platform::WindowEventKind;
        if (kind == Kind::Focused || kind == Kind::Unfocused || kind == Kind::Destroyed) {
            // Asked at each event rather than once, so the hook can be installed before the
            // notices exist and goes quiet after they shut down.
            if (auto service = slot->get()) {
                if (kind == Kind::Destroyed) service->notices().window_gone(window.label());
                else service->notices().window_focus_changed(window.label(), kind == Kind::Focused);
            }
        }
        // With no next hook the result is false; calling an empty std::function would throw.
        return next ? next(window, kind) : false;
    };
}

}  // namespace corvane::shell
