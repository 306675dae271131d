// The update settings: the manifest's address and the key come from the application context,
// which the build fixed.

#include "shell/context.hpp"
#include "shell/update_loop.hpp"

namespace corvane::shell {

UpdateSettings build_update_settings(AppContext const& context, std::filesystem::path install_root) {
    return UpdateSettings{
        .endpoint = context.update_endpoint,
        .public_key = context.update_pubkey,
        .running_version = context.version,
        .service_host = CORVANE_SERVICE_HOST,
        .install_root = std::move(install_root),
        .package_addresses = context.update_package_addresses,
    };
}

}  // namespace corvane::shell
