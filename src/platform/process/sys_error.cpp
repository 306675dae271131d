#include "platform/process/sys_error.hpp"

#include <system_error>

namespace corvane::platform {

// std::system_category is thread-safe, unlike strerror.
std::string SysError::message() const { return call + ": " + std::system_category().message(code); }

}  // namespace corvane::platform
