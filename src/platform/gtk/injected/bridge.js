// The bridge between the page and the program, injected into the program's
// own page before its scripts run: `window.tarnwick` with invoke, listen and
// the window operations, and the title bar's drag regions.
//
// Every message to the program is one JSON text; every answer is one JSON
// text {"ok":VALUE} or {"err":TEXT}, so a rejection carries the program's
// error text as a plain string.
(() => {
  "use strict";
  const handler = window.webkit.messageHandlers.tarnwick;
  const post = (message) => {
    let text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return handler.postMessage(text).then((answer) => {
      const result = JSON.parse(answer);
      if (Object.prototype.hasOwnProperty.call(result, "err")) {
        throw result.err;
      }
      return result.ok;
    }, (e) => { throw String(e && e.message !== undefined ? e.message : e); });
  };

  const invoke = (name, args) => {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      return post({ kind: "invoke", name: String(name), bytes: true });
    }
    return post({ kind: "invoke", name: String(name), args: args === undefined ? {} : args });
  };

  // The program holds its events until the page first listens: a page
  // slow to start must not miss what was sent before its script ran.
  const listeners = new Map();
  let told = false;
  const listen = (channel, handler) => {
    if (typeof handler !== "function") {
      throw new TypeError("tarnwick.listen needs a function");
    }
    channel = String(channel);
    if (!listeners.has(channel)) {
      listeners.set(channel, new Set());
    }
    const entry = { handler };
    listeners.get(channel).add(entry);
    if (!told) {
      told = true;
      post({ kind: "listening" }).catch(() => {});
    }
    return () => { listeners.get(channel).delete(entry); };
  };
  window.addEventListener("tarnwick:event", (event) => {
    const [channel, payload] = event.detail;
    for (const entry of [...(listeners.get(channel) || [])]) {
      try {
        entry.handler(JSON.parse(payload));
      } catch (e) {
        // One failing listener must not keep the event from the others.
        queueMicrotask(() => { throw e; });
      }
    }
  });

  const windowOp = (op) => post({ kind: "window", op: String(op) });

  // A press counts only on an element that carries the marking itself, so
  // controls inside a drag region stay controls.
  window.addEventListener("mousedown", (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element) ||
        !target.hasAttribute("data-drag-region")) {
      return;
    }
    // A title bar is no text: the press neither selects nor moves focus.
    event.preventDefault();
    // Presses in quick succession count on (3, 4, ...): every second one
    // is the second press of a double press.
    windowOp(event.detail % 2 === 0 ? "toggle_maximize" : "start_dragging").catch(() => {});
  }, true);

  Object.defineProperty(window, "tarnwick", {
    value: Object.freeze({ invoke, listen, window: windowOp }),
    enumerable: true,
  });
})();
