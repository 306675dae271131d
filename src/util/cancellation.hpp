#pragma once
// Cancellation: the standard stop_source/stop_token pair under our names. The owner of the work
// keeps the source; the work polls the token or hands it to a wait that honours it.
//
//   CancellationSource cancel;
//   std::jthread worker([token = cancel.token()] { while (!token.stop_requested()) step(); });
//   auto next = receiver.recv(cancel.token());     // channel and reply waits take a token
//   cancel.cancel();
//   std::stop_callback on_cancel(token, [&] { child.kill(); });   // run something at cancellation

#include <stop_token>

namespace corvane {

using CancellationToken = std::stop_token;

class CancellationSource {
public:
    CancellationSource() = default;

    // Requests cancellation; true when this call was the first to do so.
    bool cancel() { return m_source.request_stop(); }
    [[nodiscard]] bool cancelled() const { return m_source.stop_requested(); }
    [[nodiscard]] CancellationToken token() const { return m_source.get_token(); }

private:
    std::stop_source m_source;
};

}  // namespace corvane
