#pragma once
// The page's commands over the account a window is signed in with and the service's own MCP
// server, each run on the blocking pool with the calling window's label copied into the job:
// `sessions_window_account` (which first sets the window's title, on the main thread where the
// windows live), `sessions_project_corvane`, and giving an agent that server or signing it in
// (`sessions_add_corvane_server`, `sessions_sign_in_corvane`, each answering the sign-in address
// opened in the browser, or null).
//
//   register_account_commands(layer.dispatcher(), supervisor, framework);

#include <memory>

namespace corvane {
class Supervisor;
}

namespace corvane::platform {
class WindowFramework;
}

namespace corvane::shell {

class Dispatcher;

void register_account_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor,
                               platform::WindowFramework& framework);

}  // namespace corvane::shell
