#pragma once
// A failed system call as a value:
//   if (::pipe2(fds, O_CLOEXEC) < 0) return std::unexpected(SysError::from_errno("pipe2"));
//   log_line(error.message());   // "pipe2: Too many open files"

#include <cerrno>
#include <string>

namespace corvane::platform {

struct SysError {
    std::string call;  // what failed, e.g. "fork" or "execve /usr/bin/git"
    int code = 0;      // the errno value

    [[nodiscard]] static SysError from_errno(std::string call) { return {std::move(call), errno}; }
    [[nodiscard]] static SysError from_code(std::string call, int code) { return {std::move(call), code}; }
    [[nodiscard]] std::string message() const;
};

}  // namespace corvane::platform
