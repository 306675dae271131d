// Check-ins the agent schedules with its CronCreate and ScheduleWakeup calls: reading them from the
// calls' results, the session's list of live check-ins, the `checkins` the page shows, and when the
// session must be looked at again.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "transcript/json_read.hpp"
#include "transcript/updates.hpp"
#include "util/time_text.hpp"

namespace corvane {

using namespace json_read;

namespace {

// How long after its moment a one-shot check-in may still be waited for.
constexpr auto check_in_grace = std::chrono::seconds(60);

// A time the agent gives as milliseconds since 1970: a finite number above 0 whose time fits the
// system time type.
[[nodiscard]] std::optional<Clock::WallTime> time_at(Json const& value, std::string_view key) {
    auto const* found = member(value, key);
    if (found == nullptr || !found->is_number()) return std::nullopt;
    constexpr auto int_max = std::numeric_limits<std::int64_t>::max();
    std::int64_t ms = 0;
    if (found->is_number_unsigned()) {
        auto const u = found->get<std::uint64_t>();
        if (u == 0) return std::nullopt;
        // A value too large for the signed type is held at its maximum, which the range check at
        // the end then turns away.
        ms = u > std::uint64_t(int_max) ? int_max : static_cast<std::int64_t>(u);
    } else if (found->is_number_integer()) {
        ms = found->get<std::int64_t>();
        if (ms <= 0) return std::nullopt;
    } else {
        double const d = found->get<double>();
        if (!std::isfinite(d) || d <= 0) return std::nullopt;
        // Fractions are cut, so 1500.9 becomes 1500. As a double the bound below rounds up to
        // 2^63, so the comparison catches each value the cast could not hold.
        double const whole = std::trunc(d);
        ms = whole >= 9223372036854775807.0 ? int_max : static_cast<std::int64_t>(whole);
    }
    // The wall clock counts nanoseconds: a time beyond its range does not qualify.
    constexpr std::int64_t max_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::WallTime::max().time_since_epoch()).count();
    // Guards the addition below, which would overflow when the milliseconds are turned into
    // nanoseconds.
    if (ms > max_ms) return std::nullopt;
    return Clock::WallTime{} + std::chrono::milliseconds(ms);
}

[[nodiscard]] bool is_open(ToolStatus status) {
    return status == ToolStatus::Pending || status == ToolStatus::InProgress;
}

// A wakeup has no id of its own and is stored with an empty one, which is how it is told apart
// from a cron check-in.
void remove_wakeups(LiveSession& live) {
    std::erase_if(live.scheduled_check_ins, [](ScheduledCheckIn const& c) { return c.id.empty(); });
}

// Replaces the check-in of this call (and, for a wakeup, every earlier wakeup); false when the
// call scheduled nothing.
bool schedule(LiveSession& live, std::string const& call_id, ToolCallState const& call) {
    if (!call.check_in) return false;
    auto const& check_in = *call.check_in;
    // Only one wakeup is kept at a time, while cron check-ins add up. The erase after it covers a
    // call that is already in the list.
    if (!check_in.id) remove_wakeups(live);
    std::erase_if(live.scheduled_check_ins, [&](ScheduledCheckIn const& c) { return c.call_id == call_id; });
    live.scheduled_check_ins.push_back(
        ScheduledCheckIn{check_in.id.value_or(""), check_in.fire_at, check_in.recurring, check_in.durable, call_id});
    return true;
}

}  // namespace

// Fills `check_in` from the result for follow_scheduled_check_ins to use later. If a required
// member is missing or of the wrong type, it returns early and leaves the call as it was.
void read_tool_check_in(ToolCallState& call, Json const& response, Clock const& clock) {
    if (call.tool_name == "CronCreate") {
        auto const fire_at = time_at(response, "nextFireAt");
        if (!fire_at) return;
        auto const ahead = std::chrono::floor<std::chrono::milliseconds>(*fire_at - clock.wall_now());
        // Rounds up to whole seconds, so 1500 ms gives (1500 + 999) / 1000 = 2 and 2000 ms gives
        // 2. A moment already past gives 0.
        std::uint64_t const delay = ahead.count() <= 0 ? 0 : static_cast<std::uint64_t>((ahead.count() + 999) / 1000);
        auto const id = string_at(response, "id");
        if (!id) return;
        auto const* recurring = member(response, "recurring");
        if (recurring == nullptr || !recurring->is_boolean()) return;
        auto const* durable = member(response, "durable");
        call.check_in = ToolCheckIn{delay, std::string(*id), *fire_at, recurring->get<bool>(),
                                    durable != nullptr && durable->is_boolean() && durable->get<bool>()};
    } else if (call.tool_name == "ScheduleWakeup") {
        auto const fire_at = time_at(response, "scheduledFor");
        if (!fire_at) return;
        // The delay is optional here: a missing, negative or non-finite one still leaves a
        // check-in with its time. The bound below is 2^64 as a double, and the cast is avoided
        // from there up.
        std::optional<std::uint64_t> delay;
        if (auto const* clamped = member(response, "clampedDelaySeconds"); clamped != nullptr && clamped->is_number()) {
            double const seconds = clamped->get<double>();
            if (std::isfinite(seconds) && seconds >= 0) {
                double const rounded = std::round(seconds);
                delay = rounded >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(rounded);
            }
        }
        // The missing id is what marks this as a wakeup for `schedule`.
        call.check_in = ToolCheckIn{delay, std::nullopt, *fire_at, false, false};
    }
}

void follow_scheduled_check_ins(LiveSession& live, std::string const& call_id, ToolCallState const& call,
                                ToolStatus before) {
    // Acts only on the step from open to Completed, so a repeated update of a finished call does
    // not schedule again. Calls of subagents and replayed updates are ignored.
    if (call.parent || live.replay_update || call.status != ToolStatus::Completed || !is_open(before)) return;
    if (call.tool_name == "CronCreate") {
        if (!schedule(live, call_id, call)) return;
    } else if (call.tool_name == "ScheduleWakeup") {
        // Stopping drops the pending wakeup and still goes on to publish, since the shown list may
        // have changed.
        if (is_true_at(call.raw_input, "stop"))
            remove_wakeups(live);
        else if (!schedule(live, call_id, call))
            return;
    } else if (call.tool_name == "CronDelete") {
        // Wakeups are left out explicitly, so a delete with an empty id cannot remove them.
        if (auto const id = string_at(call.raw_input, "id"))
            std::erase_if(live.scheduled_check_ins,
                          [&](ScheduledCheckIn const& c) { return !c.id.empty() && c.id == *id; });
    }
    publish_check_ins(live);
}

// Builds the shown list afresh, without the durable check-ins, and marks the session changed only
// when the result differs.
void publish_check_ins(LiveSession& live) {
    std::vector<HeldCheckIn> held;
    for (auto const& check_in : live.scheduled_check_ins)
        if (!check_in.durable)
            held.push_back(HeldCheckIn{check_in.call_id, timestamp_text(check_in.fire_at), check_in.recurring});
    if (held == live.session.checkins) return;
    live.session.checkins = std::move(held);
    live.dirty = true;
}

// The order decides. An explicit noop of false, or a stop, is real work even while the call is
// open. A noop of true has to wait for Completed before it counts, and a failed call is real work
// whatever it said.
WakeupDecision wakeup_decision(ToolCallState const& call) {
    auto const* noop = member(call.raw_input, "noop");
    bool const noop_bool = noop != nullptr && noop->is_boolean();
    if (noop_bool && !noop->get<bool>()) return WakeupDecision::RealWork;
    if (is_true_at(call.raw_input, "stop")) return WakeupDecision::RealWork;
    if (is_open(call.status)) return WakeupDecision::Undecided;
    if (call.status == ToolStatus::Completed)
        return noop_bool && noop->get<bool>() ? WakeupDecision::NoOp : WakeupDecision::RealWork;
    return WakeupDecision::RealWork;
}

// Looks only at one-shot check-ins that are not durable. One due at 12:00:00 gives a wake at
// 12:01:00, after the grace; once that moment has passed it is no longer returned.
std::optional<Clock::WallTime> next_check_in_wake(LiveSession const& live) {
    auto const now = live.clock->wall_now();
    std::optional<Clock::WallTime> earliest;
    for (auto const& check_in : live.scheduled_check_ins) {
        if (check_in.recurring || check_in.durable) continue;
        auto const wake = check_in.fire_at + check_in_grace;
        if (wake > now && (!earliest || wake < *earliest)) earliest = wake;
    }
    return earliest;
}

}  // namespace corvane
