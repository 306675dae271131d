/*
 * Builds the application context and answers questions about it. make_context runs build_context
 * on a thread with a larger stack; the settings and the result travel through a ContextJob in the
 * caller's frame, which is read only after the thread is joined. The finished AppContext then
 * serves the embedded offline page and works out the page grants for a given site origin.
 */
#include "shell/context.hpp"

#include <pthread.h>

#include <exception>

#include "platform/window/uri_scheme.hpp"
#include "shell/offline_asset.hpp"

namespace corvane::shell {

std::string_view const remote_control_prefix = CORVANE_REMOTE_CONTROL_PREFIX;

std::optional<std::string_view> AppContext::asset(std::string_view path) const {
    if (path == "/offline.html")
        return offline_page_html();
    return std::nullopt;
}

std::vector<platform::Grant> AppContext::grants(std::string const& site_origin) const {
    std::vector<std::string> windows(std::begin(granted_windows), std::end(granted_windows));
    // The local grant is unconditional. A remote grant, when there is one, is inserted ahead of
    // it, so the order is remote, then local.
    std::vector<platform::Grant> out{
        platform::Grant{"local", windows, platform::scheme_origin(platform::app_asset_scheme)},
    };
    // A site of a scheme whose origin is opaque ("null") names no page: granting "null" would
    // grant every page whose origin is opaque (a "data:" document, a sandboxed frame).
    if (site_origin != "null")
        out.insert(out.begin(), platform::Grant{"remote", windows, site_origin});
    return out;
}

AppContext build_context(ContextSettings const& settings) {
    AppContext context;
#if defined(CORVANE_DEV_BUILD) && CORVANE_DEV_BUILD
    context.identifier = std::string(development_identifier);
#else
    context.identifier = std::string(release_identifier);
#endif
    context.version = std::string(app_version);
    // Only the build's own scheme: a development build must not claim the release build's links.
    context.deep_link_scheme = context.identifier == release_identifier ? "corvane" : "corvane-dev";
    context.update_endpoint = settings.update_endpoint;
    context.update_pubkey = settings.update_pubkey;
    context.update_package_addresses = settings.update_package_addresses;
    return context;
}

bool is_development(AppContext const& context) {
    // This relies on the development identifier being the release identifier plus ".dev"; the two
    // constants must change together.
    return context.identifier == std::string(release_identifier) + ".dev";
}

namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

struct ContextJob {
    ContextSettings const* settings = nullptr;
    AppContext context;
    bool failed = false;
};

void* build_on_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->context = build_context(*job->settings);
    } catch (std::exception const&) {
        // An exception must not leave a thread's start function, as that would end the process, so
        // the failure is carried back as a flag.
        job->failed = true;
    }
    return nullptr;
}

} // namespace

std::expected<AppContext, ContextError> make_context(ContextSettings const& settings) {
    ContextJob job;
    job.settings = &settings;
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0)
        return std::unexpected(ContextError{ContextError::Kind::NoThread});
    // The thread is created only if the stack size was accepted. The attributes can be destroyed
    // right afterwards whatever the outcome, since a running thread no longer needs them.
    bool const started = pthread_attr_setstacksize(&attr, context_stack_size) == 0 &&
                         pthread_create(&thread, &attr, build_on_thread, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started)
        return std::unexpected(ContextError{ContextError::Kind::NoThread});
    // The thread writes into `job`, a local of this function, so returning before the join would
    // leave it writing to a dead frame.
    pthread_join(thread, nullptr);
    if (job.failed)
        return std::unexpected(ContextError{ContextError::Kind::BuildFailed});
    return job.context;
}

} // namespace corvane::shell
