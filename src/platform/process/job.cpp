#include "platform/process/job.hpp"

#include <signal.h>

#include <utility>

#include "platform/process/guardian.hpp"

namespace corvane::platform {

Job Job::adopt(pid_t group) {
    guardian_register(group);
    return Job(group);
}

Job::Job(Job&& other) noexcept : m_group(std::exchange(other.m_group, -1)) {}

Job& Job::operator=(Job&& other) noexcept {
    if (this != &other) {
        close();
        m_group = std::exchange(other.m_group, -1);
    }
    return *this;
}

Job::~Job() { close(); }

void Job::close() {
    // Never kill(-1) or kill(0): a group id of 0 or 1 would hit far more than the job.
    if (m_group <= 1) return;
    pid_t const group = std::exchange(m_group, -1);
    ::kill(-group, SIGKILL);
    guardian_unregister(group);
}

}  // namespace corvane::platform
