#include "platform/window/page_api.hpp"

namespace corvane::platform {

std::string_view page_api_script() {
    static constexpr std::string_view script = R"JS((() => {
  if (window.top !== window || window.__CORVANE__) return;
  const pending = new Map();
  const handlers = new Map();
  let next = 1;
  window.addEventListener('corvane:reply', (e) => {
    if (typeof e.detail !== 'string') return;
    let reply;
    try { reply = JSON.parse(e.detail); } catch (_) { return; }
    const waiter = reply && pending.get(reply.id);
    if (!waiter) return;
    pending.delete(reply.id);
    let value;
    try { value = JSON.parse(reply.text); } catch (err) { waiter.reject(err); return; }
    (reply.ok === true ? waiter.resolve : waiter.reject)(value);
  });
  window.addEventListener('corvane:event', (e) => {
    if (typeof e.detail !== 'string') return;
    let message;
    try { message = JSON.parse(e.detail); } catch (_) { return; }
    for (const [id, entry] of handlers) {
      if (entry.event !== message.event) continue;
      try { entry.handler({ event: message.event, id, payload: message.payload }); }
      catch (err) { setTimeout(() => { throw err; }); }
    }
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    const detail = JSON.stringify({ id, cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) });
    window.dispatchEvent(new CustomEvent('corvane:call', { detail }));
  });
  const listen = async (event, handler) => {
    const id = next++;
    handlers.set(id, { event: String(event), handler });
    try { await invoke('plugin:event|listen', { event: String(event), handler: id }); }
    catch (err) { handlers.delete(id); throw err; }
    return () => { handlers.delete(id); return invoke('plugin:event|unlisten', { event: String(event), eventId: id }); };
  };
  Object.defineProperty(window, '__CORVANE__', { value: Object.freeze({ invoke, listen }) });
})();
)JS";
    return script;
}

std::string_view bridge_relay_script() {
    static constexpr std::string_view script = R"JS((() => {
  if (window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  if (!handler) return;
  const answer = (id, ok, text) =>
    window.dispatchEvent(new CustomEvent('corvane:reply', { detail: JSON.stringify({ id, ok, text }) }));
  window.addEventListener('corvane:call', (e) => {
    if (typeof e.detail !== 'string') return;
    let call;
    try { call = JSON.parse(e.detail); } catch (_) { return; }
    if (!call || typeof call.id !== 'number' || typeof call.cmd !== 'string' || typeof call.args !== 'string') return;
    handler.postMessage({ origin: location.origin, cmd: call.cmd, args: call.args }).then(
      (text) => answer(call.id, true, typeof text === 'string' ? text : 'null'),
      (err) => answer(call.id, false, err && typeof err.message === 'string' ? err.message : JSON.stringify(String(err))));
  });
  window.__corvaneDeliver = (text) => {
    if (typeof text === 'string') window.dispatchEvent(new CustomEvent('corvane:event', { detail: text }));
  };
})();
)JS";
    return script;
}

} // namespace corvane::platform
