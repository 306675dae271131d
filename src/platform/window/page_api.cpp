/*
 * Supplies the two JavaScript halves that carry commands and events between a page and native
 * code. A call goes from the page's `invoke` as a `corvane:call` event to the relay, which posts
 * it to the native message handler and sends the outcome back as `corvane:reply`; native events
 * come through the relay as `corvane:event`. The halves share no variables, only these event names
 * and string details, so a change of format must be made in both. The relay must be listening
 * before the first call, since DOM events are not queued and the promise would stay pending.
 */
#include "platform/window/page_api.hpp"

namespace corvane::platform {

// Defines `__CORVANE__` with `invoke` and `listen`, in the top frame and once per document. Calls
// and listeners draw ids from one counter, so an id never names both. `listen` stores its handler
// before asking native code, so an event that arrives ahead of the reply is not lost, and takes it
// out again if the request is rejected. Stopping removes the handler first, so no further event
// reaches it while `unlisten` is under way.
std::string_view page_api_script() {
    // For the reply `12 1 {"a":2}`, `idEnd` is 2, the character at 3 is the success flag, the one
    // at 4 must be a space, and the JSON starts at 5. The waiter leaves `pending` before parsing,
    // so a second reply with the same id is ignored and bad JSON rejects the promise instead of
    // leaving it open. An error thrown by one event handler is rethrown from a timer, so the
    // remaining handlers still run.
    static constexpr std::string_view script = R"JS((() => {
  if (window.top !== window || window.__CORVANE__) return;
  const pending = new Map();
  const handlers = new Map();
  let next = 1;
  // A reply is "{id} {1|0} " and then the answer's JSON text as native code gave it, so a long
  // answer is parsed once here and never wrapped in a second JSON string on its way.
  window.addEventListener('corvane:reply', (e) => {
    const detail = e.detail;
    if (typeof detail !== 'string') return;
    const idEnd = detail.indexOf(' ');
    if (idEnd <= 0 || detail.length < idEnd + 3 || detail[idEnd + 2] !== ' ') return;
    const id = Number(detail.slice(0, idEnd));
    const waiter = pending.get(id);
    if (!waiter) return;
    pending.delete(id);
    let value;
    try { value = JSON.parse(detail.slice(idEnd + 3)); } catch (err) { waiter.reject(err); return; }
    (detail[idEnd + 1] === '1' ? waiter.resolve : waiter.reject)(value);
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
  // Arguments that JSON cannot carry are refused here with the native side's wording for invalid
  // arguments: the call never leaves the page. Any JSON value goes on as written; native code reads
  // one that is not an object as an object without members.
  const invalidArgs = (cmd, detail) => `invalid args \`args\` for command \`${cmd}\`: ${detail}`;
  const invoke = (cmd, ...rest) => new Promise((resolve, reject) => {
    const name = String(cmd);
    let text;
    try {
      text = rest.length === 0 ? '{}' : JSON.stringify(rest[0]);
    } catch (err) {
      reject(invalidArgs(name, `the arguments cannot be encoded as JSON (${err && err.message})`));
      return;
    }
    if (typeof text !== 'string') {
      reject(invalidArgs(name, `the arguments cannot be encoded as JSON (${typeof rest[0]} has no JSON form)`));
      return;
    }
    const id = next++;
    pending.set(id, { resolve, reject });
    try {
      window.dispatchEvent(new CustomEvent('corvane:call', { detail: JSON.stringify({ id, cmd: name, args: text }) }));
    } catch (err) {
      pending.delete(id);
      reject(err);
    }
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
    // The view points at a string literal, so it stays valid for the whole run of the program.
    return script;
}

// Does nothing in sub-frames or where the `corvane` message handler is absent. It reads
// `location.origin` itself, and the page's call has no field for it. The arguments stay one JSON
// text inside the call, so parsing the call here does not parse them. Native answers arrive as
// rejections: `1` or `0` and then JSON, as in `1{"a":2}`, is split into flag and text.
std::string_view bridge_relay_script() {
    // Pieces and their reply may come in either order; whichever completes the set triggers
    // `done`. Message `27 2` means number 7 in 2 pieces: `[1` with the comma flag and `2]` are
    // joined for call 12 as `12 1 [1,2]`. Commas are not counted in `received`, and the parts are
    // joined in order of arrival, so native code must send them in sequence. A pieced answer
    // always resolves; a rejection has to come whole.
    static constexpr std::string_view script = R"JS((() => {
  if (window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  if (!handler) return;
  // The answer's text goes to the page as it came, after a short head: a string is handed
  // between worlds as it is, and joining it to the head copies nothing.
  const head = (id, ok) => id + (ok ? ' 1 ' : ' 0 ');
  const deliver = (detail) => window.dispatchEvent(new CustomEvent('corvane:reply', { detail }));
  const answer = (id, ok, text) => deliver(head(id, ok) + text);
  // Every call with an id is answered: a malformed one, and one the handler cannot take, with
  // an error the page's promise rejects with.
  const loneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;
  const failure = (err) => JSON.stringify(String(err && typeof err.message === 'string' ? err.message : err));
  window.addEventListener('corvane:call', (e) => {
    if (typeof e.detail !== 'string') return;
    let call;
    try { call = JSON.parse(e.detail); } catch (_) { return; }
    if (!call || typeof call.id !== 'number') return;
    if (typeof call.cmd !== 'string' || typeof call.args !== 'string') {
      answer(call.id, false, JSON.stringify('the call is not a command call'));
      return;
    }
    // A name with a lone surrogate has no UTF-8 form: native code would get it changed (the
    // surrogate dropped), so it crosses with the surrogate escaped and is then found by no command.
    const cmd = call.cmd.replace(loneSurrogate, (c) => '\\u' + c.charCodeAt(0).toString(16));
    let sent;
    try {
      sent = Promise.resolve(handler.postMessage({ origin: location.origin, cmd, args: call.args }));
    } catch (err) {
      answer(call.id, false, failure(err));
      return;
    }
    // Native code answers through the reply's error message, "1" or "0" (resolved or rejected)
    // and then the answer's JSON text, or "2" and the number and count of the pieces a long
    // answer came in; any other failure is the handler's own.
    sent.then(
      (text) => answer(call.id, true, typeof text === 'string' ? text : 'null'),
      (err) => {
        const message = err && typeof err.message === 'string' ? err.message : null;
        const pieced = message !== null && message[0] === '2' ? /^2(\d+) (\d+)$/.exec(message) : null;
        if (pieced) {
          const held = piecesOf(Number(pieced[1]));
          held.count = Number(pieced[2]);
          // Joined with the head at once: the page then reads the answer from one flat string,
          // where a head joined later would make it copy the whole text again.
          held.done = () => {
            pieces.delete(Number(pieced[1]));
            held.parts.unshift(head(call.id, true));
            deliver(held.parts.join(''));
          };
          if (held.received >= held.count) held.done();
        } else if (message !== null && (message[0] === '1' || message[0] === '0'))
          answer(call.id, message[0] === '1', message.slice(1));
        else
          answer(call.id, false, message !== null ? message : failure(err));
      });
  });
  // The pieces of long answers, by number, until their reply joins them. A piece that stands
  // before a comma of the answer comes without it (native code ended the piece there), and the
  // comma is put back here.
  const pieces = new Map();
  const piecesOf = (number) => {
    let held = pieces.get(number);
    if (!held) {
      held = { parts: [], received: 0, count: -1, done: null };
      pieces.set(number, held);
    }
    return held;
  };
  window.__corvanePiece = (number, text, comma) => {
    if (typeof number !== 'number' || typeof text !== 'string') return;
    const held = piecesOf(number);
    held.parts.push(text);
    if (comma === 1) held.parts.push(',');
    held.received++;
    if (held.done && held.received >= held.count) held.done();
  };
  window.__corvaneDeliver = (text) => {
    if (typeof text === 'string') window.dispatchEvent(new CustomEvent('corvane:event', { detail: text }));
  };
})();
)JS";
    // `__corvanePiece` and `__corvaneDeliver` are the entry points native code calls by name; the
    // latter takes text in the shape `event_message` builds.
    return script;
}

} // namespace corvane::platform
