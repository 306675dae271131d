/*
 * Passes calls from a test's thread to a script in the page, and the results back, through one
 * shared state guarded by a mutex and a condition variable. call() numbers a command, queues it
 * and sleeps; the page's request for "/next" takes it, and the post to "/answer" files the result
 * under that number and wakes the caller. Session changes come in separately through "/event" and
 * pile up until session_changes() reads them. Calls are answered only while a page served by
 * handler() runs the driving script.
 */
#include "page_driver.hpp"

#include <utility>

namespace corvane::testing {

namespace {

// How long the site holds a page's "/next" when no call is queued; the page then asks again.
constexpr auto next_wait = std::chrono::seconds(1);

// Each call is made as soon as it is taken, so a call that waits (a rewind, a question's answer)
// does not hold the ones after it; answers carry the call's number.
constexpr char const* driving_page = R"(<!doctype html><title>project</title><div id="root">project proj1</div><script>
const api = window.__CORVANE__;
const answer = (seq, ok, value) =>
  fetch('/answer', { method: 'POST', body: JSON.stringify({ seq, ok, value: value === undefined ? null : value }) });
// Each change of a session record the page is told of, in the order the page heard them.
let heard = 0;
api.listen('sessions:event', (e) => {
  const session = e.payload && e.payload.type === 'session' ? e.payload.session : null;
  if (!session) return;
  const change = { seq: ++heard, id: session.id, state: session.state, stopReason: session.stopReason ?? null };
  fetch('/event', { method: 'POST', body: JSON.stringify(change) });
});
(async () => {
  for (;;) {
    let call = null;
    try { call = await (await fetch('/next')).json(); } catch (e) { await new Promise((r) => setTimeout(r, 100)); }
    if (!call || call.seq === undefined) continue;
    api.invoke(call.command, call.args).then((v) => answer(call.seq, true, v), (e) => answer(call.seq, false, e));
  }
})();
</script>)";

}  // namespace

PageDriver::PageDriver() : m_shared(std::make_shared<Shared>()) {}

PageDriver::~PageDriver() {
    // The flag changes under the mutex, so a handler cannot test it, miss the notification and
    // then sleep out its full wait.
    std::scoped_lock lock(m_shared->mutex);
    m_shared->stopping = true;
    m_shared->changed.notify_all();
}

FakeSite::Handler PageDriver::handler() const {
    // Captures the shared state rather than this, so a request that arrives after the driver is
    // gone still finds a live mutex.
    return [shared = m_shared](HttpRequest const& r) {
        HttpResponse response;
        if (r.path == "/health") return health_response();
        if (r.path == "/r/proj1") {
            std::scoped_lock lock(shared->mutex);
            // Only the first load gets the script; a reloaded page takes no calls from the queue.
            response.body = ++shared->loads == 1 ? driving_page : "<!doctype html><title>project</title><p>proj1</p>";
            return response;
        }
        response.content_type = "application/json";
        if (r.path == "/next") {
            std::unique_lock lock(shared->mutex);
            // The mutex is released during the wait, so call() can queue meanwhile; a call already
            // queued is taken without waiting.
            shared->changed.wait_for(lock, next_wait, [&] { return shared->stopping || !shared->queued.empty(); });
            if (shared->stopping || shared->queued.empty()) {
                response.body = "{}";
            } else {
                response.body = shared->queued.front().dump();
                shared->queued.pop_front();
            }
            return response;
        }
        if (r.path == "/event") {
            // With exceptions off, a malformed body parses to a discarded value, fails is_object()
            // and is dropped.
            auto change = nlohmann::json::parse(r.body, nullptr, false);
            if (change.is_object() && change.contains("seq") && change["seq"].is_number_integer()) {
                std::scoped_lock lock(shared->mutex);
                // Read before the move below empties the record. The number is the map's key, so
                // if post 2 arrives before post 1, they are still listed as 1, 2.
                long const seq = change["seq"].get<long>();
                shared->heard[seq] = std::move(change);
                shared->changed.notify_all();
            }
            return response;
        }
        if (r.path == "/answer") {
            auto const answer = nlohmann::json::parse(r.body, nullptr, false);
            if (answer.is_object() && answer.contains("seq") && answer["seq"].is_number_integer()) {
                std::scoped_lock lock(shared->mutex);
                shared->answers[answer["seq"].get<long>()] = answer;
                shared->changed.notify_all();
            }
            return response;
        }
        response.status = 404;
        return response;
    };
}

std::expected<nlohmann::json, nlohmann::json> PageDriver::call(std::string const& command, nlohmann::json const& args,
                                                               std::chrono::milliseconds limit) {
    std::unique_lock lock(m_shared->mutex);
    long const seq = ++m_shared->last_call;
    m_shared->queued.push_back({{"seq", seq}, {"command", command}, {"args", args}});
    // Handlers and callers share this condition variable, so all are woken and each checks its own
    // predicate.
    m_shared->changed.notify_all();
    if (!m_shared->changed.wait_for(lock, limit, [&] { return m_shared->answers.contains(seq); })) {
        // Not taken yet: it is not made later either.
        std::erase_if(m_shared->queued, [&](nlohmann::json const& queued) { return queued["seq"] == seq; });
        // A call the page had already taken is no longer queued and may still run after this
        // error.
        return std::unexpected(nlohmann::json{{"code", "test-timeout"}, {"message", "no answer to " + command}});
    }
    auto answer = std::move(m_shared->answers[seq]);
    m_shared->answers.erase(seq);
    // An answer without "ok" counts as refused.
    if (answer.value("ok", false)) return std::move(answer["value"]);
    return std::unexpected(std::move(answer["value"]));
}

std::vector<nlohmann::json> PageDriver::session_changes(std::string const& session_id) const {
    // Copies are made under the lock, so the result is a snapshot that later events do not change.
    std::scoped_lock lock(m_shared->mutex);
    std::vector<nlohmann::json> changes;
    for (auto const& [seq, change] : m_shared->heard)
        if (change.value("id", "") == session_id) changes.push_back(change);
    return changes;
}

}  // namespace corvane::testing
