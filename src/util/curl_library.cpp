/*
 * Loads libcurl on first use, fills a table of its functions and starts the library. load does the
 * work, and curl_library keeps its single result in a static that later calls share. An empty
 * failure text is what marks success, so each step that fails must leave a message.
 */
#include "util/curl_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace corvane {

namespace {

struct Loaded {
    CurlLibrary table{};
    std::string failure;
};

// dlsym knows no types: the symbol is cast to whatever pointer type `out` has. A signature in the
// table that differs from libcurl's would compile and go wrong only when called.
template <typename Function>
bool take(void* library, char const* name, Function& out, std::string& failure) {
    void* const symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
        failure = fmt::format("libcurl has no {}", name);
        return false;
    }
    out = reinterpret_cast<Function>(symbol);
    return true;
}

Loaded load() {
    Loaded loaded;
    // By its soname, as the linker would have named it; kept loaded for the program's life.
    void* const library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // Reading dlerror clears it, so it is read once and kept; it may be null.
        char const* const why = ::dlerror();
        loaded.failure = fmt::format("libcurl could not be loaded: {}", why != nullptr ? why : "unknown");
        return loaded;
    }
    CurlLibrary& t = loaded.table;
    // Kept out of the table, so callers cannot start the library a second time through it.
    CURLcode (*global_init)(long) = nullptr;
    std::string& f = loaded.failure;
    // The chain stops at the first missing function, which the failure then names, and libcurl is
    // not started with an incomplete table.
    if (!take(library, "curl_global_init", global_init, f) || !take(library, "curl_easy_init", t.easy_init, f) ||
        !take(library, "curl_easy_setopt", t.easy_setopt, f) || !take(library, "curl_easy_perform", t.easy_perform, f) ||
        !take(library, "curl_easy_getinfo", t.easy_getinfo, f) ||
        !take(library, "curl_easy_cleanup", t.easy_cleanup, f) ||
        !take(library, "curl_easy_strerror", t.easy_strerror, f) ||
        !take(library, "curl_slist_append", t.slist_append, f) ||
        !take(library, "curl_slist_free_all", t.slist_free_all, f))
        return loaded;
    // Not thread-safe in libcurl: done here, under the static's initialisation, exactly once.
    if (CURLcode const code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        f = fmt::format("libcurl did not start (code {})", static_cast<int>(code));
    return loaded;
}

}  // namespace

std::expected<CurlLibrary const*, std::string> curl_library() {
    // Threads that arrive during the first call wait for it to finish, then see the same result.
    static Loaded const loaded = load();
    if (!loaded.failure.empty()) return std::unexpected(loaded.failure);
    return &loaded.table;
}

}  // namespace corvane
