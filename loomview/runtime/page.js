// The page's side of loomview: window.loomview.
(() => {
  if (window.loomview) return;
  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();

  const post = (message) => {
    window.dispatchEvent(new CustomEvent("loomview:post", { detail: JSON.stringify(message) }));
  };

  // Called by the native side with call results and events.
  const receive = (message) => {
    if (message.kind === "result") {
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (typeof message.error === "string") call.reject(message.error);
      else call.resolve(message.result);
    } else if (message.kind === "event") {
      const set = listeners.get(message.name);
      if (!set) return;
      for (const listener of [...set]) {
        try {
          listener(message.data);
        } catch (error) {
          console.error(error);
        }
      }
    }
  };
  Object.defineProperty(window, "__loomview_receive", { value: receive });

  const events = Object.freeze({
    on(name, callback) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      // A wrapper per registration, so that the same callback twice is two listeners.
      const entry = (data) => callback(data);
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
    off(name) {
      listeners.delete(name);
    },
    emit(name, data) {
      post({ kind: "emit", name: String(name), data: data === undefined ? null : data });
    },
  });

  const api = Object.freeze({
    call(name, ...args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          post({ kind: "call", id, name: String(name), args });
        } catch (error) {
          pending.delete(id);
          reject(String(error));
        }
      });
    },
    events,
    openURL(url) {
      post({ kind: "openURL", url: String(url) });
    },
  });
  Object.defineProperty(window, "loomview", { value: api, enumerable: true });

  // A primary-button press on a drag region; the native side moves the window
  // only once the pointer travels, so a plain click still reaches the control.
  window.addEventListener(
    "mousedown",
    (event) => {
      if (event.button !== 0 || !(event.target instanceof Element)) return;
      const region = event.target.closest("[data-loomview-drag]");
      if (region && region.getAttribute("data-loomview-drag") !== "false") post({ kind: "drag" });
    },
    true,
  );
})();
