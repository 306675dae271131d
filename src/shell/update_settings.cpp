// The update settings fixed when the program is built.

#include "shell/context.hpp"
#include "shell/updater.hpp"

namespace corvane::shell {

UpdateSettings build_update_settings(std::filesystem::path install_root) {
    return UpdateSettings{
        .endpoint = CORVANE_UPDATE_ENDPOINT,
        .public_key = CORVANE_UPDATE_PUBKEY,
        .running_version = std::string(app_version),
        .service_host = CORVANE_SERVICE_HOST,
        .install_root = std::move(install_root),
    };
}

}  // namespace corvane::shell
