#include "platform/process/job.hpp"

#include <signal.h>
#include <sys/random.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "platform/process/guardian.hpp"
#include "platform/process/members.hpp"

namespace corvane::platform {

namespace {

std::atomic<std::uint64_t> g_next_job{1};

}  // namespace

std::string const& job_name_prefix() {
    // Random, so that a job of an earlier run with a reused process id is never taken for ours.
    static std::string const prefix = [] {
        std::uint64_t run = 0;
        if (::getrandom(&run, sizeof run, 0) != static_cast<ssize_t>(sizeof run))
            run = static_cast<std::uint64_t>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&run);
        return fmt::format("{:016x}.", run);
    }();
    return prefix;
}

std::string new_job_name() { return job_name_prefix() + std::to_string(g_next_job.fetch_add(1)); }

bool started_inside_job() {
    char const* marker = std::getenv(job_marker_name);
    return marker != nullptr && marker[0] != '\0';
}

Job Job::adopt(pid_t group, std::string name) {
    guardian_register(group);
    return Job(group, std::move(name));
}

Job::Job(Job&& other) noexcept
    : m_group(std::exchange(other.m_group, -1)), m_name(std::exchange(other.m_name, {})) {}

Job& Job::operator=(Job&& other) noexcept {
    if (this != &other) {
        close();
        m_group = std::exchange(other.m_group, -1);
        m_name = std::exchange(other.m_name, {});
    }
    return *this;
}

Job::~Job() { close(); }

void Job::close() {
    // Never kill(-1) or kill(0): a group id of 0 or 1 would hit far more than the job.
    if (m_group <= 1) return;
    pid_t const group = std::exchange(m_group, -1);
    std::string const name = std::exchange(m_name, {});
    detail::MemberRules rules;
    rules.roots = {group};
    rules.groups = {group};
    if (!name.empty()) {
        rules.job = name;
        // Orphans come back to the guardian (a subreaper); without one they may be anywhere.
        rules.marker_parent = guardian_pid();
    }
    detail::kill_members(rules);
    // Whatever the walk could not reach (a process that could not be signalled by pidfd).
    ::kill(-group, SIGKILL);
    guardian_unregister(group);
}

}  // namespace corvane::platform
