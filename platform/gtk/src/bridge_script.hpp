#pragma once
// The page side of the invoke bridge, installed in every page of the program's own origin.
#include <string_view>
namespace quilo::gtk {
inline constexpr std::string_view kBridgeScript = R"JS(
// Installed at the start of every page of the program's own origin, top frame only. It is
// the page's one way to the application: invoke, events and per-call channels. The token
// is filled in per web view: frames of other origins can reach the message handler but
// not this closure, so their messages carry no valid token and are dropped.
(() => {
  if (window.__QUILO_INTERNALS__) return;
  const token = "@TOKEN@";
  const handler = window.webkit.messageHandlers.quilo;
  const pending = new Map();
  const channels = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextChannel = 1;
  let nextListener = 1;
  const fromWire = (value, bytes) => (bytes ? Uint8Array.from(atob(value), (c) => c.charCodeAt(0)) : value);
  const toBase64 = (bytes) => {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, (message) => this.onmessage(message));
    }
    close() {
      channels.delete(this.id);
    }
    toJSON() {
      return "__CHANNEL__:" + this.id;
    }
  }

  function invoke(cmd, args = {}, options = {}) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      const message = { token, id, cmd };
      if (args instanceof ArrayBuffer) args = new Uint8Array(args);
      if (args instanceof Uint8Array) {
        message.bodyB64 = toBase64(args);
        message.headers = options.headers || {};
      } else {
        message.args = JSON.parse(JSON.stringify(args === undefined ? {} : args));
      }
      handler.postMessage(JSON.stringify(message));
    });
  }

  async function listen(event, handlerFn) {
    await invoke("plugin:event|listen", { event });
    const id = nextListener++;
    listeners.set(id, { event, handlerFn });
    return () => {
      listeners.delete(id);
      return invoke("plugin:event|unlisten", { event, eventId: id });
    };
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event, payload });
  }

  Object.defineProperty(window, "__QUILO_INTERNALS__", {
    value: Object.freeze({
      invoke,
      listen,
      emit,
      Channel,
      // Called by the shell with answers, channel messages and events.
      answer(id, ok, value, bytes) {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        (ok ? call.resolve : call.reject)(fromWire(value, bytes));
      },
      channel(id, value, bytes) {
        const deliver = channels.get(id);
        if (deliver) deliver(fromWire(value, bytes));
      },
      event(event, payload) {
        for (const [id, listener] of listeners) {
          if (listener.event !== event) continue;
          try {
            listener.handlerFn({ event, id, payload });
          } catch (e) {
            console.error(e);
          }
        }
      },
    }),
  });
})();
)JS";
}  // namespace quilo::gtk
