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
// The message handler is captured before any page script runs, and the object is
// frozen and non-configurable, so the page cannot reroute its own calls.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.__KELNO_BRIDGE__) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.kelno;
  const post = handler ? handler.postMessage.bind(handler) : null;
  const callbacks = new Map();
  let nextCallback = 1;
  const text = (e) => (e instanceof Error ? e.message : String(e));

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      if (!post) { reject('the Kelno bridge is not available in this page'); return; }
      let message;
      try {
        if (args instanceof ArrayBuffer) {
          message = { cmd, bytes: new Uint8Array(args) };
        } else if (ArrayBuffer.isView(args)) {
          message = { cmd, bytes: new Uint8Array(args.buffer, args.byteOffset, args.byteLength) };
        } else {
          message = { cmd, args: JSON.stringify(args === undefined || args === null ? {} : args) };
        }
      } catch (e) {
        reject(text(e));
        return;
      }
      post(message).then((reply) => {
        let answer;
        try { answer = JSON.parse(reply); } catch (e) { reject(text(e)); return; }
        if (answer.ok) resolve(answer.value); else reject(answer.error);
      }, (e) => reject(text(e)));
    });
  }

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

}  // namespace

std::string bridge_script(std::string_view label) {
    std::string script(kScript);
    const std::string quoted =
        nlohmann::json(std::string(label)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string_view placeholder = "__LABEL__";
    script.replace(script.find(placeholder), placeholder.size(), quoted);
    return script;
}

}  // namespace kelno::shell
