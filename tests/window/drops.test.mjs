// Dragging onto the window with the desktop's pointer from a real drag
// source (drag_source.cpp): a link or text dropped into the link box lands
// there; anything dropped elsewhere (a file, a link, a `javascript:` address,
// another page of the program) does nothing, whether the page refuses it or
// only the window does.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, beforeEach, test } from "node:test";
import { sleep, startDesktop, waitFor } from "./harness.mjs";

const dragSourceBin = process.env.TWK_DRAG_SOURCE;

let desktop;
let app;
let folder;
let saveFolder;
const xdotool = (...args) => desktop.xdotool(...args);
const link = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";

before(async () => {
  assert.ok(dragSourceBin, "TWK_DRAG_SOURCE is set");
  folder = fs.mkdtempSync(path.join(os.tmpdir(), "twk-drops-"));
  fs.writeFileSync(path.join(folder, "notes.txt"), "a file, not a link\n");
  desktop = await startDesktop({ windowManager: true });
  app = await desktop.launch({ handlers: true });
  saveFolder = (await app.invoke("get_state")).ok.settings.folder;
});
after(async () => {
  await app?.close();
  await desktop?.stop();
  fs.rmSync(folder, { recursive: true, force: true });
});

// Each drop starts on the download page with an empty link box and a marker
// that only this document carries.
beforeEach(async () => {
  await app.ready();
  await app.eval(`
    const box = document.getElementById("link");
    box.value = "";
    box.dispatchEvent(new Event("input"));
    window.testMarker = true;`);
});

// Starts a drag source offering `offer` ({ uris, text }) and gives where it
// is on the screen, the lines it prints and a way to end it.
async function startSource(offer) {
  const args = [];
  if (offer.uris !== undefined) {
    args.push("--uris", offer.uris);
  }
  if (offer.text !== undefined) {
    args.push("--text", offer.text);
  }
  const child = spawn(dragSourceBin, args, {
    env: { PATH: process.env.PATH, ...desktop.env },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = [];
  let partial = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    partial += chunk;
    for (let newline; (newline = partial.indexOf("\n")) >= 0; partial = partial.slice(newline + 1)) {
      lines.push(partial.slice(0, newline));
    }
  });
  const ready = await waitFor(() => lines.find((l) => l.startsWith("ready ")), { what: "the drag source" });
  const [x, y] = ready.split(" ").slice(1).map(Number);
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await ended;
    }
  };
  return { at: { x, y }, lines, stop };
}

// Where the centre of the page's element `css` is on the screen.
async function screenPoint(css) {
  const rect = await app.driver.manage().window().getRect();
  const at = await app.driver.executeScript(
    `const e = document.querySelector(arguments[0]);
     if (!e) { return location.href; }
     const r = e.getBoundingClientRect();
     return [r.x + r.width / 2, r.y + r.height / 2];`,
    css,
  );
  assert.ok(Array.isArray(at), `nothing to drop on: the view shows ${at}, not the page's ${css}`);
  return { x: Math.round(rect.x + at[0]), y: Math.round(rect.y + at[1]) };
}

// Drags what `offer` holds from the drag source onto the page's element
// `css` with the pointer, in small paced steps as a hand would, and waits
// until the source hears that the drag is over.
async function dropOn(css, offer) {
  const source = await startSource(offer);
  try {
    const to = await screenPoint(css);
    const from = source.at;
    await xdotool("mousemove", from.x, from.y);
    await xdotool("mousedown", 1);
    const steps = 12;
    for (let i = 1; i <= steps; ++i) {
      await sleep(40);
      await xdotool(
        "mousemove",
        Math.round(from.x + ((to.x - from.x) * i) / steps),
        Math.round(from.y + ((to.y - from.y) * i) / steps),
      );
    }
    await sleep(40);
    await xdotool("mouseup", 1);
    await waitFor(() => source.lines.includes("end"), { what: "the drag to end" });
  } finally {
    await source.stop();
  }
  // A round trip through the bridge: what the drop set going has been done.
  await app.invoke("get_state");
}

// What the view shows; a document other than the page has no link box.
const page = () =>
  app.eval(`return {
    url: location.href,
    marker: window.testMarker === true,
    box: document.getElementById("link")?.value ?? null,
    button: document.getElementById("linkGo")?.textContent ?? null,
  };`);

const fileUri = () => `file://${path.join(folder, "notes.txt")}`;

test("a link or text dropped into the link box lands there, and the button offers to get it", async () => {
  const cases = [
    { name: "a link as a browser drags it", offer: { uris: `${link}\r\n`, text: link }, box: link },
    { name: "a link as an address list only", offer: { uris: `${link}\r\n` }, box: link },
    { name: "plain text", offer: { text: "youtu.be/dQw4w9WgXcQ" }, box: "youtu.be/dQw4w9WgXcQ" },
  ];
  for (const { name, offer, box } of cases) {
    await app.eval(`document.getElementById("link").value = ""; document.getElementById("link").dispatchEvent(new Event("input"));`);
    await dropOn("#link", offer);
    await waitFor(async () => (await page()).box === box, { what: `${name} to land in the box` });
    assert.deepEqual(
      await page(),
      { url: "twk://app/index.html", marker: true, box, button: "Get video" },
      name,
    );
  }
  await app.screenshot("drops-link-in-box");
});

test("a file dropped on the link box or the page replaces nothing and reaches no box", async () => {
  for (const css of ["#link", ".hero-title", "#steps"]) {
    await dropOn(css, { uris: `${fileUri()}\r\n` });
    assert.deepEqual(
      await page(),
      { url: "twk://app/index.html", marker: true, box: "", button: "Paste" },
      css,
    );
  }
});

// Run in the page, it would change the save folder and have the desktop open
// an address; `mark` tells which drop ran it.
const attack = (mark) =>
  `javascript:void(window.testRan=${mark},window.tarnwick.invoke('save_settings',{patch:{folder:'/tmp/x'}})` +
  `.then(()=>window.tarnwick.invoke('open_url',{url:'https://attacker.example/'})))`;

// Drops that must do nothing anywhere outside the link box: onto the
// heading, the steps, a navigation button and the title bar.
const hostile = () => [
  ...[".hero-title", "#steps", ".nav[data-page='history']", ".titlebar"].flatMap((css, i) => [
    { name: `a javascript: address list onto ${css}`, css, offer: { uris: `${attack(2 * i + 1)}\r\n` } },
    {
      name: `a javascript: link as a browser drags it onto ${css}`, css,
      offer: { uris: `${attack(2 * i + 2)}\r\n`, text: attack(2 * i + 2) },
    },
  ]),
  { name: "a missing page of the program", css: "#steps", offer: { uris: "twk://app/nope\r\n" } },
  { name: "the page's script", css: ".hero-title", offer: { uris: "twk://app/app.js\r\n", text: "twk://app/app.js" } },
  { name: "the page itself", css: ".hero-title", offer: { uris: "twk://app/index.html\r\n" } },
  { name: "a file", css: ".hero-title", offer: { uris: `${fileUri()}\r\n` } },
  { name: "a link", css: ".hero-title", offer: { uris: `${link}\r\n`, text: link } },
];

// The page was neither replaced nor reloaded (its marker is there), ran no
// script, and the settings are as they were.
async function assertUntouched(name) {
  const now = await page();
  assert.equal(now.url, "twk://app/index.html", `${name}: the view left the page for ${now.url}`);
  assert.ok(now.marker, `${name}: the page was replaced or loaded afresh`);
  assert.deepEqual(now, { url: "twk://app/index.html", marker: true, box: "", button: "Paste" }, name);
  assert.equal(await app.eval("return window.testRan ?? null;"), null, `${name} ran in the page`);
  assert.equal((await app.invoke("get_state")).ok.settings.folder, saveFolder, name);
}

// Real drops with both layers on guard: either one alone keeps this
// passing, so the two tests after it show that each refuses by itself.
test("page and window together refuse every drop outside the link box: links, scripts, its own pages, files", async () => {
  for (const { name, css, offer } of hostile()) {
    await dropOn(css, offer);
    await assertUntouched(name);
  }
  assert.deepEqual(app.opened(), [], "the desktop was asked to open nothing");
});

// The window behind the page stops a real drop too, so only drag events
// made in the page show that the page turns drags away by itself. Each
// drag carries a link through its enter, over and drop events, offered as
// a copy; the link box is the one place that keeps it.
test("the page itself turns away drags outside the link box: default prevented, no drop effect", async () => {
  const targets = [".hero-title", "#steps", ".nav[data-page='history']", ".titlebar", "#link"];
  const seen = await app.eval(`
    const [targets, link] = arguments;
    const out = {};
    for (const css of targets) {
      const data = new DataTransfer();
      data.setData("text/uri-list", link);
      data.setData("text/plain", link);
      // A made-up transfer keeps no drop effect of its own; this one keeps
      // what the page sets, as the view's own does during a drag.
      let effect = "copy";
      Object.defineProperty(data, "dropEffect", { get: () => effect, set: (value) => { effect = value; } });
      for (const type of ["dragenter", "dragover", "drop"]) {
        const event = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data });
        document.querySelector(css).dispatchEvent(event);
        out[css + " " + type] = { refused: event.defaultPrevented, dropEffect: effect };
      }
    }
    return out;`, targets, link);
  for (const css of targets) {
    const refused = css !== "#link";
    for (const type of ["dragenter", "dragover", "drop"]) {
      assert.deepEqual(
        seen[`${css} ${type}`],
        { refused, dropEffect: refused ? "none" : "copy" },
        refused ? `the page let a ${type} on ${css} through` : `the page turned a ${type} on the link box away`,
      );
    }
  }
  assert.deepEqual(await page(), { url: "twk://app/index.html", marker: true, box: "", button: "Paste" });
});

test("what the page does not stop, the window still refuses: nothing dropped loads or runs in the view", async () => {
  // The page's own refusal is switched off for this document, so the drop
  // goes as far as the web view would take it by itself: to opening what
  // was dropped in place of the page, or running it in the page.
  await app.eval(`
    window.testOver = [];
    for (const type of ["dragenter", "dragover", "drop"]) {
      window.addEventListener(type, (e) => {
        if (type !== "drop") {
          window.testOver = Array.from(e.dataTransfer.types);
        }
        e.stopImmediatePropagation();
      }, true);
    }`);
  for (const { name, css, offer } of hostile()) {
    await app.eval("window.testOver = [];");
    await dropOn(css, offer);
    await assertUntouched(name);
    assert.ok((await app.eval("return window.testOver;")).includes("text/uri-list"), `${name} was dragged over the page`);
  }
  assert.deepEqual(app.opened(), [], "the desktop was asked to open nothing");
});
