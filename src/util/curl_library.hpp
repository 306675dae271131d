#pragma once
// libcurl, loaded the first time a transfer needs it instead of when the program starts. With the
// TLS, LDAP, SSH and RTMP libraries it brings, loading it at exec costs every start about 20 ms
// before the first window, while the program's transfers (the MCP probe, an update check) come
// later or not at all. The first call loads it and runs `curl_global_init` once; every later call
// answers the same table at once:
//   auto const curl = curl_library();
//   if (!curl) return fail(curl.error());
//   CURL* handle = (*curl)->easy_init();
//   (*curl)->easy_setopt(handle, CURLOPT_URL, address.c_str());
// The functions keep libcurl's own signatures; only these are served.

#include <curl/curl.h>

#include <expected>
#include <string>

namespace corvane {

struct CurlLibrary {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    char const* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, char const*);
    void (*slist_free_all)(curl_slist*);
};

// The loaded library, or why it could not be loaded (the loader's own words). A failure is kept:
// a library that is not there at the first transfer is not looked for again.
[[nodiscard]] std::expected<CurlLibrary const*, std::string> curl_library();

}  // namespace corvane
