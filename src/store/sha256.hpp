#pragma once
// SHA-256 of some bytes as 64 lower-case hexadecimal digits (libsodium):
//   std::string id = sha256_hex(bytes);

#include <string>
#include <string_view>

namespace corvane {

[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace corvane
