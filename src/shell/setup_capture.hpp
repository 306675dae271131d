#pragma once
// What setup is handed.

#include <string>

#include "url/url.hpp"

namespace corvane::shell {

struct SetupCapture {
    std::string site_text;
    Url site_url;
    std::string scheme_name;
    bool development = false;
};

}  // namespace corvane::shell
