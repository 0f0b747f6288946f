// The page side of the bridge between the settings page and the program, injected before any
// page script runs. window.tavrin offers:
//   invoke(name, args) -> Promise of the command's result (rejected with the error string)
//   listen(event, callback) -> function that ends the subscription
//   pickFolder(start) -> Promise of the chosen absolute path, or null when cancelled; the picker
//     opens on the folder `start` when it is given
//   setAutostart(enabled) -> Promise, rejected when launch at login could not be switched
//   autostartEnabled() -> Promise of whether the login item exists
(() => {
  "use strict";
  const channel = window.webkit.messageHandlers.tavrin;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function call(kind, name, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      channel.postMessage(JSON.stringify({ id, kind, name, args: args === undefined ? {} : args }));
    });
  }

  Object.defineProperty(window, "__tavrinBridge", {
    value: Object.freeze({
      reply(id, ok, text) {
        const p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        if (ok) p.resolve(JSON.parse(text));
        else p.reject(text);
      },
      event(name, text) {
        const set = listeners.get(name);
        if (!set) return;
        const payload = JSON.parse(text);
        for (const cb of [...set]) {
          try {
            cb({ event: name, payload });
          } catch (e) {
            console.error(e);
          }
        }
      },
    }),
  });

  Object.defineProperty(window, "tavrin", {
    value: Object.freeze({
      invoke: (name, args) => call("invoke", name, args),
      listen(event, callback) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(callback);
        return () => listeners.get(event).delete(callback);
      },
      pickFolder: (start) => call("pick_folder", "", { start: typeof start === "string" ? start : "" }),
      setAutostart: (enabled) => call("autostart", "", { enabled: !!enabled }),
      autostartEnabled: () => call("autostart_state", "", {}),
    }),
  });
})();
