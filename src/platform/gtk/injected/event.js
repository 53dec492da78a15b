// Hands one of the program's events to the bridge in the page, run as the
// body of a function of `channel` and `payload` (a JSON text).
window.dispatchEvent(new CustomEvent("tarnwick:event", { detail: [channel, payload] }));
