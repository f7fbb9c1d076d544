#pragma once
// The page-side half of the command channel, installed at document start in the top frame of the app
// origin only: window.__MZ_IPC__ = { invoke(cmd, args) → Promise, listen(event, handler) → Promise<unlisten> }.
// Answers arrive as a JSON envelope {"ok":true,"value":…} / {"ok":false,"error":…}; events arrive as
// (name, JSON text) arguments of __emit, never as script text.
namespace mz::desktop {

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.top !== window || window.__MZ_IPC__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mz;
  if (!handler) return;
  const listeners = new Map();
  let nextListener = 1;
  const ipc = {
    invoke(cmd, args) {
      let message;
      try {
        const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
        message = JSON.stringify(bytes ? { cmd: String(cmd), bytes: true } : { cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (error) {
        return Promise.reject(String(error));
      }
      return handler.postMessage(message).then((reply) => {
        const envelope = JSON.parse(reply);
        if (envelope.ok) return envelope.value;
        throw envelope.error;
      });
    },
    listen(event, callback) {
      const id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, callback);
      return Promise.resolve(() => {
        const set = listeners.get(event);
        if (set) set.delete(id);
      });
    },
  };
  Object.defineProperty(ipc, '__emit', {
    value(event, payloadText) {
      const set = listeners.get(event);
      if (!set) return;
      let payload = null;
      try { payload = JSON.parse(payloadText); } catch (_) { return; }
      for (const callback of Array.from(set.values())) {
        try { callback({ event, payload }); } catch (error) { console.error(error); }
      }
    },
  });
  Object.freeze(ipc);
  Object.defineProperty(window, '__MZ_IPC__', { value: ipc, writable: false, configurable: false, enumerable: false });
})();)JS";

} // namespace mz::desktop
