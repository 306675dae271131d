#pragma once
// Another user's listener on an abstract socket name: a child process that drops to the user
// "nobody" (uid 65534), binds the name, listens and holds every connection it gets without a word.
// Needs root; `ready()` says whether it listens. Killed and reaped when the object goes.
//
//   ForeignListener squatter(*abstract_socket_name(folder));
//   ASSERT_TRUE(squatter.ready());

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace corvane::tests {

inline constexpr uid_t nobody_id = 65534;

class ForeignListener {
public:
    explicit ForeignListener(std::string const& name) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        auto const length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only system calls from here: the parent has threads. None of the parent's files is
            // kept (an instance lock among them would stay held with this process).
            if (::dup2(ends[1], 0) != 0) ::_exit(2);
            ::close_range(3, ~0U, 0);
            if (::setgid(nobody_id) != 0 || ::setuid(nobody_id) != 0) ::_exit(2);
            int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr const*>(&address), length) != 0 || ::listen(fd, 64) != 0)
                ::_exit(3);
            char const ok = 'r';
            if (::write(0, &ok, 1) != 1) ::_exit(4);
            for (;;) (void)::accept(fd, nullptr, nullptr);
        }
        ::close(ends[1]);
        char byte = 0;
        m_ready = m_pid > 0 && ::read(ends[0], &byte, 1) == 1;
        ::close(ends[0]);
    }
    ~ForeignListener() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    ForeignListener(ForeignListener const&) = delete;
    ForeignListener& operator=(ForeignListener const&) = delete;

    [[nodiscard]] bool ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

}  // namespace corvane::tests
