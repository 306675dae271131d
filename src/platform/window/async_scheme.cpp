// The default for frameworks that cannot hold a scheme request open: wait for the answer.

#include <future>
#include <memory>

#include "platform/window/framework.hpp"

namespace corvane::platform {

void WindowFramework::register_async_uri_scheme(std::string const& scheme, AsyncSchemeHandler handler) {
    register_uri_scheme(scheme, [handler = std::move(handler)](std::string const& address) {
        auto promise = std::make_shared<std::promise<SchemeResponse>>();
        auto answer = promise->get_future();
        auto answered = std::make_shared<std::once_flag>();
        handler(address, [promise, answered](SchemeResponse response) {
            std::call_once(*answered, [&] { promise->set_value(std::move(response)); });
        });
        return answer.get();
    });
}

} // namespace corvane::platform
