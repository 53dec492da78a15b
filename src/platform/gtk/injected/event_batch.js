// Called by the shell with `events`, the JSON text of a list of
// [channel, payload] pairs that queued since the last batch, oldest first.
// The bridge hands each payload to the channel's listeners; one script call
// carries them all.
for (const detail of JSON.parse(events)) {
  window.dispatchEvent(new CustomEvent("tarnwick:event", { detail }));
}
