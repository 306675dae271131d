#pragma once

#include <string_view>

namespace corvane::shell {

// The local page (offline/offline.html), embedded at build time.
[[nodiscard]] std::string_view offline_page_html();

} // namespace corvane::shell
