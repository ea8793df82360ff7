#include "shell/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace kelno::shell {
namespace {

// window.__KELNO_BRIDGE__:
//   invoke(cmd, args)            -> Promise of the answer; rejects with the error text
//   transformCallback(fn, once)  -> number naming fn in later calls (event handlers)
//   unregisterCallback(id)       forgets a callback
//   windowLabel                  label of the window showing this page
// The shell delivers events by calling __deliver([[callbackId, {event, id, payload}], ...]).
//
// A call travels to the relay as the text of a cancelable "kelno-bridge:call"
// event on the document: a head {id, cmd, body: "args"} or, for an ArrayBuffer
// or typed array, {id, cmd, body: "bytes"}, then a newline, then the body: the
// arguments' JSON text or the bytes in base64. The body is not quoted again
// inside the head: for a call of a few hundred megabytes that would be one
// more copy, escaped, and one more parse. The relay takes the call by
// cancelling the event and answers with a "kelno-bridge:answer" event
// carrying the call's id, a newline and the reply: the shell's {"ok":…}
// envelope, unquoted for the same reason. Events cross script worlds; objects
// would not, so both carry texts.
//
// What the bridge calls with is taken before any page script runs, and the
// object is frozen and non-configurable, so no page script can replace it.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.__KELNO_BRIDGE__) return;
  const dispatch = EventTarget.prototype.dispatchEvent.bind(document);
  const { parse, stringify } = JSON;
  const CallEvent = CustomEvent;
  const toBase64 = btoa;
  const fromCharCode = String.fromCharCode;
  const calls = new Map();
  const callbacks = new Map();
  let nextCall = 1;
  let nextCallback = 1;
  const text = (e) => (e instanceof Error ? e.message : String(e));

  function base64(bytes) {
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return toBase64(binary);
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let call;
      try {
        let kind = 'bytes';
        let body;
        if (args instanceof ArrayBuffer) {
          body = base64(new Uint8Array(args));
        } else if (ArrayBuffer.isView(args)) {
          body = base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
        } else {
          kind = 'args';
          body = stringify(args === undefined || args === null ? {} : args);
        }
        call = stringify({ id, cmd, body: kind }) + '\n' + body;
      } catch (e) {
        reject(text(e));
        return;
      }
      calls.set(id, { resolve, reject });
      if (dispatch(new CallEvent('kelno-bridge:call', { detail: call, cancelable: true }))) {
        calls.delete(id);
        reject('the Kelno bridge is not available in this page');
      }
    });
  }

  document.addEventListener('kelno-bridge:answer', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const cut = detail.indexOf('\n');
    const id = cut < 0 ? NaN : Number(detail.slice(0, cut));
    const call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    let reply;
    try { reply = parse(detail.slice(cut + 1)); } catch (e) { call.reject(text(e)); return; }
    const envelope = reply !== null && typeof reply === 'object';
    if (envelope && reply.ok) call.resolve(reply.value);
    else call.reject(envelope ? reply.error : 'the answer is not an envelope');
  });

  function transformCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, (value) => {
      if (once) callbacks.delete(id);
      if (typeof fn === 'function') return fn(value);
    });
    return id;
  }

  function unregisterCallback(id) { callbacks.delete(id); }

  function deliver(batch) {
    for (const [id, event] of batch) {
      const cb = callbacks.get(id);
      if (!cb) continue;
      try { cb(event); } catch (e) { console.error(e); }
    }
  }

  Object.defineProperty(window, '__KELNO_BRIDGE__', {
    value: Object.freeze({
      invoke, transformCallback, unregisterCallback,
      windowLabel: __LABEL__,
      __deliver: deliver,
    }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

// The relay, in the bridge's world of the top frame only: the one place that
// can post to the message handler. A frame of the page gets neither the relay
// nor the handler; a frame of the page's own origin could still reach the
// bridge through `parent`, so while the page holds any frame (nothing of
// Kelno's shows one) every call is refused here, where no page script can
// change what `window.length` says.
constexpr std::string_view kRelayScript = R"JS((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.kelno;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const answer = (id, reply) => document.dispatchEvent(
    new CustomEvent('kelno-bridge:answer', { detail: id + '\n' + reply }));
  const refusal = (error) => JSON.stringify({ ok: false, error });
  const parse = JSON.parse;
  const partLength = 1 << 22;

  document.addEventListener('kelno-bridge:call', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const cut = detail.indexOf('\n');
    if (cut < 0) return;
    let call;
    try { call = parse(detail.slice(0, cut)); } catch (e) { return; }
    if (call === null || typeof call !== 'object' || (call.body !== 'args' && call.body !== 'bytes')) return;
    const body = detail.slice(cut + 1);
    event.preventDefault();
    if (window.length !== 0) {
      answer(call.id, refusal('calls are refused while the page holds a frame'));
      return;
    }
    const failed = (e) => answer(call.id, refusal(e instanceof Error ? e.message : String(e)));
    if (call.body === 'args' && body.length > partLength) {
      sendInParts(call, body).catch(failed);
      return;
    }
    const message = { cmd: call.cmd };
    message[call.body] = body;
    post(message).then((reply) => answer(call.id, reply), failed);
  });

  // A large argument text goes in parts, one message each, the next sent
  // when the last one is taken: the window process then holds one part at a
  // time besides the text it gathers, where one message of 200 MB would be
  // copied several times on its way in. A cut never splits a surrogate pair.
  async function sendInParts(call, text) {
    for (let at = 0, index = 0; at < text.length; index++) {
      let end = Math.min(at + partLength, text.length);
      const unit = text.charCodeAt(end - 1);
      if (end < text.length && unit >= 0xd800 && unit <= 0xdbff) end--;
      const last = end === text.length;
      const reply = await post({ cmd: call.cmd, call: call.id, index, last, part: text.slice(at, end) });
      if (last || !parse(reply).ok) {
        answer(call.id, reply);
        return;
      }
      at = end;
    }
  }
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view label) {
    std::string script(kScript);
    const std::string quoted =
        nlohmann::json(std::string(label)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string_view placeholder = "__LABEL__";
    script.replace(script.find(placeholder), placeholder.size(), quoted);
    return script;
}

std::string_view bridge_relay_script() { return kRelayScript; }

}  // namespace kelno::shell
