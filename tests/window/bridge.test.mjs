// The script bridge of the real window: the page from the embedded table,
// commands answered through invoke, events through listen, refused window
// operations and navigation.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";
import { startDesktop, waitFor } from "./harness.mjs";

const video = {
  id: "aqz-KE-bpKQ",
  title: "A fake video",
  channel: "Fake channel",
  duration: 10,
  formats: [
    {
      format_id: "18", protocol: "https", vcodec: "avc1.42001E", acodec: "mp4a.40.2",
      ext: "mp4", width: 640, height: 360, fps: 30, filesize: 1000, url: "https://x.test/18",
    },
  ],
};

// A look-up waits until the test creates the file "release" next to the home.
const slowEngine = `case "$1" in
  -U) exit 0 ;;
esac
while [ ! -e "$HOME/../release" ]; do sleep 0.05; done
cat <<'JSON'
${JSON.stringify(video)}
JSON
`;

// A plain web host on this machine that answers every address with a page
// and records what it was asked for.
async function startWebHost() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(200, { "content-type": "text/html" }).end("<p>elsewhere</p>");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    requests,
    url: (name) => `http://127.0.0.1:${server.address().port}${name}`,
    stop: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

let desktop;
let app;
let web;
before(async () => {
  web = await startWebHost();
  desktop = await startDesktop();
  app = await desktop.launch({
    engine: slowEngine,
    files: { "config/Tarnwick/history.json": JSON.stringify([{ file: "/nowhere/a.mp4", title: "A" }]) },
  });
});
after(async () => {
  await app?.close();
  await desktop?.stop();
  await web?.stop();
});

test("the page comes from the embedded table and sees exactly the bridge", async () => {
  assert.equal(await app.driver.getCurrentUrl(), "twk://app/index.html");
  const bridge = await app.driver.executeScript(
    "return { keys: Object.keys(window.tarnwick), frozen: Object.isFrozen(window.tarnwick) }",
  );
  assert.deepEqual(bridge, { keys: ["invoke", "listen", "window"], frozen: true });
  await app.screenshot("bridge-page");
});

test("page files are served with their type; every other path, or one that does not unescape, is 404", async () => {
  const cases = [
    ["", 200, /^text\/html/],
    ["index.html", 200, /^text\/html/],
    ["%69ndex.html", 200, /^text\/html/],
    ["styles.css", 200, /^text\/css/],
    ["app.js", 200, /javascript/],
    ["icon.png", 200, /^image\/png$/],
    ["no-such-file.js", 404],
    ["index.html%00.png", 404],
    ["%00", 404],
    ["app.js%00.css", 404],
    ["%ZZ", 404],
    ["index.html%", 404],
    ["%E0%A4%A", 404],
  ];
  const answers = await app.eval(`
    const out = [];
    for (const name of arguments[0]) {
      const r = await fetch("twk://app/" + name);
      out.push({ name, status: r.status, type: r.headers.get("content-type") });
    }
    return out;`, cases.map(([name]) => name));
  for (const [i, [name, status, type]] of cases.entries()) {
    assert.equal(answers[i].status, status, `twk://app/${name}`);
    if (type) {
      assert.match(answers[i].type, type, `twk://app/${name}`);
    }
  }
});

test("get_state answers through the bridge, with or without arguments", async () => {
  const state = await app.invoke("get_state");
  assert.equal(state.ok.app, "Tarnwick");
  assert.equal(state.ok.version, "1.0.1");
  assert.equal(state.ok.settings.folder, path.join(app.dirs.home, "Videos", "Tarnwick"));
  const bare = await app.eval("return await window.tarnwick.invoke('get_state');");
  assert.deepEqual(bare, state.ok);
});

test("errors reject with the program's text as a plain string", async () => {
  const cases = [
    [["nope"], "Command nope not found"],
    [["get_State"], "Command get_State not found"],
    [
      ["history_remove", {}],
      "invalid args `file` for command `history_remove`: command history_remove missing required key file",
    ],
    [
      ["open_path", { path: "/", select: false, play: "yes" }],
      'invalid args `play` for command `open_path`: invalid type: string "yes", expected a boolean',
    ],
  ];
  for (const [[name, args], text] of cases) {
    const outcome = await app.eval(
      `try { await window.tarnwick.invoke(arguments[0], arguments[1]); return "resolved"; }
       catch (e) { return { type: typeof e, text: e }; }`,
      name,
      args,
    );
    assert.deepEqual(outcome, { type: "string", text }, name);
  }
  const bytes = await app.eval(
    `try { await window.tarnwick.invoke("history_remove", new Uint8Array([1, 2])); }
     catch (e) { return e; }`,
  );
  assert.equal(
    bytes,
    "invalid args `file` for command `history_remove`: command history_remove expected a value " +
      "for key file but the IPC call used a bytes payload",
  );
});

test("window operations other than the four are refused", async () => {
  for (const op of ["set_title", "maximize", "toggleMaximize", ""]) {
    const outcome = await app.eval(
      `try { await window.tarnwick.window(arguments[0]); return "resolved"; }
       catch (e) { return e; }`,
      op,
    );
    assert.equal(outcome, `Window operation ${op} is not allowed`);
  }
  // start_dragging without a pressed button does nothing, and answers.
  assert.equal(await app.eval("return await window.tarnwick.window('start_dragging');"), null);
});

test("a long command answers later while other commands keep answering", async () => {
  await app.eval(`
    window.lookUp = { done: false };
    window.tarnwick.invoke("look_up", { url: "https://youtu.be/aqz-KE-bpKQ" }).then(
      (ok) => { window.lookUp = { done: true, ok }; },
      (err) => { window.lookUp = { done: true, err }; });`);
  await waitFor(() => app.engineCalls().some((c) => c.startsWith("-J")), { what: "the look-up to run" });
  for (let i = 0; i < 5; ++i) {
    assert.equal((await app.invoke("get_state")).ok.app, "Tarnwick");
    assert.deepEqual((await app.invoke("history_list")).ok, [
      { file: "/nowhere/a.mp4", title: "A", exists: false },
    ]);
  }
  assert.deepEqual(await app.eval("return window.lookUp;"), { done: false });

  fs.writeFileSync(path.join(app.dirs.root, "release"), "");
  const lookUp = await waitFor(
    () => app.eval("return window.lookUp.done ? window.lookUp : undefined;"),
    { what: "the look-up's answer" },
  );
  assert.deepEqual(lookUp.ok, {
    kind: "video",
    id: "aqz-KE-bpKQ",
    title: "A fake video",
    channel: "Fake channel",
    duration: 10,
    qualities: [{ p: 360, fps: 30, size: 1000 }],
  });
});

test("events reach the listeners of their channel, in order, until removed", async () => {
  await app.eval(`
    window.seen = { first: [], second: [], other: [] };
    window.stopFirst = window.tarnwick.listen("twk", (e) => window.seen.first.push(e));
    window.tarnwick.listen("twk", (e) => { window.seen.second.push(e); throw new Error("a bad listener"); });
    window.tarnwick.listen("other", (e) => window.seen.other.push(e));`);
  assert.deepEqual(await app.invoke("repair_engine"), { ok: null });
  const engine = [
    { type: "engine", state: "updating" },
    { type: "engine", state: "ready" },
  ];
  const seen = await waitFor(
    () => app.eval("return window.seen.first.length >= 2 ? window.seen : undefined;"),
    { what: "the engine events" },
  );
  assert.deepEqual(seen.first, engine);
  assert.deepEqual(seen.second, engine, "a listener that throws still gets every event");
  assert.deepEqual(seen.other, []);

  await app.eval("window.stopFirst();");
  assert.deepEqual(await app.invoke("repair_engine"), { ok: null });
  const after = await waitFor(
    () => app.eval("return window.seen.second.length >= 4 ? window.seen : undefined;"),
    { what: "the second round of engine events" },
  );
  assert.deepEqual(after.second, [...engine, ...engine]);
  assert.deepEqual(after.first, engine, "a removed listener hears nothing more");
});

// Places the view could load if it let them: other files of the page's own
// scheme, the page's address afresh, and a plain web host on this machine.
// Each is tried alone, so that a refusal of one does not hide another.
const strays = () => [
  { how: "a link followed", target: "twk://app/styles.css" },
  { how: "a link followed", target: web.url("/followed") },
  { how: "an address set by script", target: "twk://app/icon.png" },
  { how: "an address set by script", target: "twk://app/index.html" },
  { how: "an address set by script", target: web.url("/assigned") },
  { how: "a link to a new window", target: web.url("/blank") },
  { how: "a window opened by script", target: web.url("/popup") },
];

const leave = {
  "a link followed": `const a = document.createElement("a"); a.href = target; document.body.append(a); a.click();`,
  "an address set by script": `window.location.href = target;`,
  "a link to a new window":
    `const a = document.createElement("a"); a.href = target; a.target = "_blank"; document.body.append(a); a.click();`,
  "a window opened by script": `if (window.open(target) !== null) { return "a window opened"; }`,
};

test("links and scripts cannot take the view away from our pages", async () => {
  for (const { how, target } of strays()) {
    const name = `${target} (${how})`;
    let refused;
    try {
      // A navigation that the script starts or schedules has started once
      // the timers ran, and the shell has decided on it by the time a
      // command sent after it comes back.
      refused = await app.eval(`
        const target = arguments[0];
        window.marker = "still here";
        ${leave[how]}
        await new Promise((resolve) => setTimeout(resolve, 0));
        await window.tarnwick.invoke("get_state");
        return "refused";`, target);
    } catch (e) {
      refused = e.message;
    }
    // A document that goes while it is read is the view leaving it.
    const now = await app
      .eval("return { url: location.href, marker: window.marker ?? null };")
      .catch((e) => ({ url: `a page that went while it was read (${e.message})`, marker: null }));
    assert.deepEqual(now, { url: "twk://app/index.html", marker: "still here" }, `the view left or reloaded the page for ${name}`);
    assert.equal(refused, "refused", name);
    assert.equal((await app.driver.getAllWindowHandles()).length, 1, `a second window for ${name}`);
    assert.deepEqual(web.requests, [], `the view asked the web host for ${name}`);
  }
  // A page of another site loads in a process of its own while ours stays
  // until it is replaced: a request that came late still counts.
  assert.deepEqual(web.requests, [], "the view asked the web host for pages");
  assert.equal(await app.driver.getCurrentUrl(), "twk://app/index.html");
});

test("a message too long or nested too deep is refused unread, and the program goes on", async () => {
  // Sent as the raw message the bridge posts: `text` is built in the page.
  const post = (text) =>
    app.eval(`return JSON.parse(await window.webkit.messageHandlers.tarnwick.postMessage((${text})()));`);
  const nested = (depth) => `() => '{"kind":"invoke","name":"nope","args":{"p":' + "[".repeat(${depth}) + "]".repeat(${depth}) + "}}"`;
  const cases = [
    // The arguments object is level 1; what it holds may nest 127 levels more.
    { name: "127 levels", text: nested(127), answer: { err: "Command nope not found" } },
    { name: "128 levels", text: nested(128), answer: { err: "unreadable message" } },
    { name: "300,000 levels", text: nested(300000), answer: { err: "unreadable message" } },
    {
      name: "16 MiB and a byte",
      text: `() => { const head = '{"kind":"invoke","name":"nope","args":{"p":"'; const tail = '"}}';
                     return head + "x".repeat(16 * 2 ** 20 + 1 - head.length - tail.length) + tail; }`,
      answer: { err: "unreadable message" },
    },
  ];
  for (const { name, text, answer } of cases) {
    assert.deepEqual(await post(text), answer, name);
  }

  const before = (await app.invoke("get_state")).ok.settings;
  const huge = await app.eval(`
    try { await window.tarnwick.invoke("save_settings", { patch: { folder: "/" + "x".repeat(100e6) } }); }
    catch (e) { return e; }`);
  assert.equal(huge, "unreadable message");
  assert.deepEqual((await app.invoke("get_state")).ok.settings, before, "nothing was saved");
});
