// The desktop commands in the real window: open_url and open_path against a
// recording default handler and a stand-in file manager on the session bus,
// clipboard_link against the X clipboard, choose_folder with GTK's dialog.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { processesWith, startDesktop, waitFor } from "./harness.mjs";

let desktop;
let app;
let saves;
const xdotool = (...args) => desktop.xdotool(...args);

// A local path from what a handler was given (a file URI or a plain text).
const pathOf = (line) => (line.startsWith("file://") ? decodeURIComponent(new URL(line).pathname) : line);

before(async () => {
  desktop = await startDesktop({ windowManager: true });
  app = await desktop.launch({ handlers: true });
  saves = path.join(app.dirs.root, "saves");
  fs.mkdirSync(path.join(saves, "inner"), { recursive: true });
  fs.writeFileSync(path.join(saves, "my vídeo [720p].mp4"), "not really a video");
  fs.writeFileSync(path.join(saves, "gone.mp4"), "");
  fs.rmSync(path.join(saves, "gone.mp4"));
  assert.deepEqual(
    await app.invoke("save_settings", { patch: { folder: saves } }).then((r) => r.ok.folder),
    saves,
  );
});
after(async () => {
  await app?.close();
  await desktop?.stop();
});

let sentinels = 0;
// Runs `action`, which should make the default handler open `expected` (links
// or paths, in any order), and returns what the handler was given meanwhile.
// Every open starts a handler process of its own, so records come in any
// order: the case waits for what it expects, then for a sentinel file opened
// after it, which takes the same road through the desktop's look-up of the
// file's type, and then until no handler is left running.
async function openedBy(action, expected) {
  const before = app.opened().length;
  const since = () => app.opened().slice(before).map(pathOf);
  await action();
  await waitFor(() => holdsAll(since(), expected), { what: `${JSON.stringify(expected)} to be opened` });
  const sentinel = path.join(app.dirs.root, `sentinel-${++sentinels}.txt`);
  fs.writeFileSync(sentinel, "a sentinel\n");
  assert.deepEqual(await app.invoke("open_path", { path: sentinel, select: false, play: true }), { ok: null });
  await waitFor(() => since().includes(sentinel), { what: "the sentinel file to be opened" });
  const recorder = path.join(app.dirs.root, "recorder");
  await waitFor(() => processesWith(recorder).length === 0, { what: "every handler to end" });
  return since().filter((line) => line !== sentinel);
}

// Whether `lines` hold every line of `wanted`, as often as it comes there.
function holdsAll(lines, wanted) {
  const left = [...lines];
  for (const line of wanted) {
    const at = left.indexOf(line);
    if (at < 0) {
      return false;
    }
    left.splice(at, 1);
  }
  return true;
}

test("open_url hands only https addresses to the default handler", async () => {
  const urls = [
    ["https://example.com/watch?v=1&t=2", true],
    ["https://", true],
    ["http://example.com/", false],
    ["HTTPS://example.com/", false],
    [" https://example.com/", false],
    ["https:/example.com", false],
    ["", false],
    ["https://example.com/\u0000.evil", false],
  ];
  const expected = urls.filter(([, ok]) => ok).map(([url]) => url);
  const opened = await openedBy(async () => {
    for (const [url] of urls) {
      assert.deepEqual(await app.invoke("open_url", { url }), { ok: null }, url);
    }
  }, expected);
  assert.deepEqual(opened.sort(), expected.sort());
  assert.equal(
    (await app.invoke("open_url", {})).err,
    "invalid args `url` for command `open_url`: command open_url missing required key url",
  );
});

test("programs the desktop opens get the program's environment without its WebKit setting", async () => {
  // The program tells its own WebKit that it never composites; a browser it
  // opens may be a WebKit program that does. A value the user gave the
  // program is theirs, and is passed on.
  const cases = [
    [app, undefined],
    [await desktop.launch({ handlers: true, env: { WEBKIT_DISABLE_COMPOSITING_MODE: "0" } }), "0"],
  ];
  try {
    for (const [own, expected] of cases) {
      const handled = own.opened().length;
      const url = `https://example.com/environment/${expected}`;
      assert.deepEqual(await own.invoke("open_url", { url }), { ok: null });
      await waitFor(() => own.opened().slice(handled).includes(url), { what: "the link to be opened" });
      const environment = own.openedEnvironment();
      assert.equal(environment.XDG_CONFIG_HOME, own.dirs.config, "the program's own environment");
      assert.equal(environment.WEBKIT_DISABLE_COMPOSITING_MODE, expected);
    }
  } finally {
    await cases[1][0].close();
  }
});

test("open_path opens files, folders and the folder that holds a file", async () => {
  const video = path.join(saves, "my vídeo [720p].mp4");
  const gone = path.join(saves, "gone.mp4");
  const inner = path.join(saves, "inner");
  const cases = [
    // [arguments, what the default handler is given]
    [{ path: video, select: false, play: true }, [video]],
    [{ path: inner, select: false, play: true }, [inner]],
    [{ path: video, select: false, play: null }, [saves]],
    [{ path: video, select: false }, [saves]],
    [{ path: inner, select: false }, [inner]],
    [{ path: gone, select: false, play: true }, []],
    [{ path: gone, select: true }, []],
    [{ path: `${video}\u0000`, select: false, play: true }, []],
    [{ path: "", select: false }, []],
  ];
  for (const [args, expected] of cases) {
    const opened = await openedBy(async () => {
      assert.deepEqual(await app.invoke("open_path", args), { ok: null });
    }, expected);
    assert.deepEqual(opened, expected, JSON.stringify(args));
  }
  assert.equal(
    (await app.invoke("open_path", { path: video })).err,
    "invalid args `select` for command `open_path`: command open_path missing required key select",
  );
});

test("open_path with select shows the item in the file manager, else opens its folder", async () => {
  const video = path.join(saves, "my vídeo [720p].mp4");
  const inner = path.join(saves, "inner");
  const shown = path.join(app.dirs.root, "shown");
  const fileManager = await desktop.startFileManager(shown);
  const record = () => (fs.existsSync(shown) ? fs.readFileSync(shown, "utf8").split("\n").filter(Boolean) : []);
  try {
    for (const [target, play] of [[video, false], [inner, false], [inner, true]]) {
      const before = record().length;
      const opened = await openedBy(async () => {
        await app.invoke("open_path", { path: target, select: true, play });
        await waitFor(() => record().length > before, { what: "the file manager to be asked" });
      }, []);
      assert.deepEqual(opened, [], "nothing else opens");
      const [method, uri] = record()[before].split(" ");
      assert.deepEqual([method, pathOf(uri)], ["ShowItems", target]);
    }
  } finally {
    await fileManager.stop();
  }
  // With no file manager on the bus, the folder that holds the file opens.
  const opened = await openedBy(async () => {
    await app.invoke("open_path", { path: video, select: true });
  }, [saves]);
  assert.deepEqual(opened, [saves]);
});

test("clipboard_link answers only a link, trimmed and cut at a zero character", async () => {
  assert.deepEqual(await app.invoke("clipboard_link"), { ok: null }, "an empty clipboard");
  const setClipboard = desktop.setClipboard;
  const cases = [
    ["  https://youtu.be/aqz-KE-bpKQ \n", "https://youtu.be/aqz-KE-bpKQ"],
    ["\u00a0\u2003https://www.youtube.com/watch?v=aqz-KE-bpKQ&t=10\u3000", "https://www.youtube.com/watch?v=aqz-KE-bpKQ&t=10"],
    ["https://www.youtube.com/playlist?list=PLx0sYbCqOb8TBPRdmBHs5Iftvv9TPboYG", "https://www.youtube.com/playlist?list=PLx0sYbCqOb8TBPRdmBHs5Iftvv9TPboYG"],
    ["https://youtu.be/aqz-KE-bpKQ\u0000 and more", "https://youtu.be/aqz-KE-bpKQ"],
    ["not a link\u0000https://youtu.be/aqz-KE-bpKQ", null],
    ["https://example.com/watch?v=aqz-KE-bpKQ", null],
    ["just some words", null],
    ["", null],
  ];
  for (const [text, expected] of cases) {
    await setClipboard(text);
    assert.deepEqual(await app.invoke("clipboard_link"), { ok: expected }, JSON.stringify(text));
  }
  const png = fs.readFileSync(new URL("../../ui/icon.png", import.meta.url));
  await setClipboard(png, "image/png");
  assert.deepEqual(await app.invoke("clipboard_link"), { ok: null }, "an image");
});

test("choose_folder opens the dialog at the saved folder and keeps the window live", async () => {
  const pick = () =>
    app.eval(`
      window.pick = { done: false };
      window.tarnwick.invoke("choose_folder").then(
        (ok) => { window.pick = { done: true, ok }; },
        (err) => { window.pick = { done: true, err }; });`);
  const dialog = async () => {
    const found = await xdotool("search", "--sync", "--name", "^Save videos to$");
    return found.stdout.trim().split("\n")[0];
  };

  await pick();
  let id = await dialog();
  // The window and its commands go on while the dialog is open.
  assert.equal((await app.invoke("get_state")).ok.settings.folder, saves);
  assert.deepEqual(await app.eval("return window.pick;"), { done: false });
  await desktop.screenshot("desktop-folder-dialog");
  await xdotool("windowactivate", "--sync", id);
  await xdotool("key", "--clearmodifiers", "Escape");
  assert.deepEqual(
    await waitFor(() => app.eval("return window.pick.done ? window.pick : undefined;"), { what: "the cancel" }),
    { done: true, ok: null },
  );

  await pick();
  id = await dialog();
  await xdotool("windowactivate", "--sync", id);
  await xdotool("key", "--clearmodifiers", "Return");
  assert.deepEqual(
    await waitFor(() => app.eval("return window.pick.done ? window.pick : undefined;"), { what: "the choice" }),
    { done: true, ok: saves },
  );
});
