#pragma once
// The page's commands over the account a window is signed in with and the service's own MCP
// server, each run on the blocking pool with the calling window's label copied into the job:
// `sessions_window_account` (which first sets the window's title, on the main thread where the
// windows live) and `sessions_project_corvane`.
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
