// The window's own keys, pressed on the real keyboard of the desktop
// (xdotool): WebDriver's key actions go straight to the page and never
// through GTK's key handling, where the window's keys live.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, beforeEach, test } from "node:test";
import { startDesktop, waitFor } from "./harness.mjs";

let desktop;
let app;
const xdotool = (...args) => desktop.xdotool(...args);
const press = (...keys) => desktop.press(...keys);

before(async () => {
  desktop = await startDesktop({ windowManager: true });
  // Print to File writes into the documents folder.
  app = await desktop.launch({
    files: { "config/user-dirs.dirs": 'XDG_DOCUMENTS_DIR="$HOME/Documents"\n', "home/Documents/.keep": "" },
  });
});
after(async () => {
  await app?.close();
  await desktop?.stop();
});

// Every test starts on the download page with an empty link box that has
// the keyboard, and a marker that only this document carries.
beforeEach(async () => {
  await app.ready();
  await app.eval(`
    const box = document.getElementById("link");
    box.value = "";
    box.dispatchEvent(new Event("input"));
    box.focus();
    window.testMarker = true;`);
});

const marked = () => app.driver.executeScript("return window.testMarker === true");
const boxValue = () => app.driver.executeScript("return document.getElementById('link').value");

// A key pressed after the ones under test: once the page has it, the keys
// before it are done with, in the page and in the window.
async function settle() {
  const before = await boxValue();
  await press("z");
  await waitFor(async () => (await boxValue()) === before + "z", { what: "the page to take a later key" });
  await app.invoke("get_state");
}

test("F5, Ctrl+R and the hard reloads reload the page, and the bridge answers after", async () => {
  for (const keys of ["F5", "ctrl+r", "shift+F5", "ctrl+F5", "ctrl+shift+r"]) {
    await app.eval(`document.getElementById("link").value = "typed before " + arguments[0];`, keys);
    await press(keys);
    await waitFor(async () => !(await marked().catch(() => true)), { what: `${keys} to reload the page` });
    await app.ready();
    const page = await app.eval(`return {
      url: location.href,
      navigation: performance.getEntriesByType("navigation")[0].type,
      box: document.getElementById("link").value,
      button: document.getElementById("linkGo").textContent,
    };`);
    assert.deepEqual(
      page,
      { url: "twk://app/index.html", navigation: "reload", box: "", button: "Paste" },
      keys,
    );
    const state = await app.invoke("get_state");
    assert.equal(typeof state.ok, "object", `${keys}: the bridge answers (${JSON.stringify(state)})`);
    await app.eval(`document.getElementById("link").focus(); window.testMarker = true;`);
  }
});

test("F5 and Ctrl+R reload the page after a script or a link moved it to a place within itself", async () => {
  const moves = [
    ["location.hash", `location.hash = "x";`],
    ["a link to #y", `const a = document.createElement("a"); a.href = "#y"; document.body.append(a); a.click();`],
  ];
  for (const [how, script] of moves) {
    for (const keys of ["F5", "ctrl+r"]) {
      const what = `${keys} after ${how}`;
      await app.eval(script);
      await waitFor(async () => (await app.eval("return location.hash;")) !== "", { what: `${how} to change the address` });
      await press(keys);
      await waitFor(async () => !(await marked().catch(() => true)), { what: `${what} to reload the page` });
      await app.ready();
      const page = await app.eval(`return {
        page: location.origin + location.pathname,
        navigation: performance.getEntriesByType("navigation")[0].type,
      };`);
      assert.deepEqual(page, { page: "twk://app/index.html", navigation: "reload" }, what);
      const state = await app.invoke("get_state");
      assert.equal(typeof state.ok, "object", `${what}: the bridge answers (${JSON.stringify(state)})`);
      await app.eval(`document.getElementById("link").focus(); window.testMarker = true;`);
    }
  }
});

test("with a Cyrillic layout chosen, Ctrl and the key that carries R in the other layout reloads", async () => {
  // Russian first, so it is the layout in use; the R key types "к" in it.
  await desktop.run("setxkbmap", ["-layout", "ru,us"]);
  try {
    await press("Cyrillic_ka");
    await waitFor(async () => (await boxValue()) === "к", { what: "the key to type its Cyrillic letter" });
    assert.equal(await marked(), true, "a plain letter does not reload");
    await press("ctrl+Cyrillic_ka");
    await waitFor(async () => !(await marked().catch(() => true)), { what: "Ctrl+к to reload the page" });
  } finally {
    await desktop.run("setxkbmap", ["-layout", "us"]);
  }
  await app.ready();
  assert.equal(await boxValue(), "");
});

test("the link box keeps its own keys: typing, Ctrl+A and Backspace", async () => {
  await xdotool("type", "--delay", 20, "youtu.be/abc");
  await waitFor(async () => (await boxValue()) === "youtu.be/abc", { what: "the typed text" });
  await press("ctrl+a");
  await waitFor(
    () => app.driver.executeScript("const b = document.getElementById('link'); return b.selectionStart === 0 && b.selectionEnd === b.value.length"),
    { what: "Ctrl+A to select the box's text" },
  );
  await press("BackSpace");
  await waitFor(async () => (await boxValue()) === "", { what: "Backspace to clear the selection" });
  assert.equal(await app.driver.executeScript("return document.getElementById('linkGo').textContent"), "Paste");
  assert.equal(await marked(), true, "the page was not reloaded");
});

test("a reload key that the page takes for itself does not reload it", async () => {
  await app.eval(`
    window.testKeys = [];
    window.addEventListener("keydown", (e) => {
      window.testKeys.push(e.key);
      if (e.key === "F5") {
        e.preventDefault();
      }
    }, true);`);
  await press("F5");
  await settle();
  assert.deepEqual(await app.eval("return window.testKeys;"), ["F5", "z"]);
  assert.equal(await marked(), true);
});

test("no key or Ctrl+wheel zooms the page", async () => {
  const measure = () =>
    app.eval(`
      const title = document.querySelector(".hero-title").getBoundingClientRect();
      return { ratio: devicePixelRatio, scale: visualViewport.scale, width: innerWidth, height: innerHeight,
               title: [title.x, title.y, title.width, title.height] };`);
  const start = await measure();
  assert.deepEqual([start.width, start.height, start.ratio, start.scale], [1040, 700, 1, 1]);
  await app.eval(`
    window.testWheels = [];
    window.addEventListener("wheel", (e) => window.testWheels.push(e.ctrlKey), { passive: true });`);
  for (const keys of ["ctrl+plus", "ctrl+equal", "ctrl+shift+equal", "ctrl+KP_Add", "ctrl+minus", "ctrl+KP_Subtract", "ctrl+0"]) {
    await press(keys);
    await settle();
    assert.deepEqual(await measure(), start, keys);
  }
  const rect = await app.driver.manage().window().getRect();
  await xdotool("mousemove", rect.x + 700, rect.y + 500);
  await xdotool("keydown", "ctrl");
  try {
    await xdotool("click", "--repeat", 3, 4);
    await xdotool("click", "--repeat", 3, 5);
  } finally {
    await xdotool("keyup", "ctrl");
  }
  await waitFor(async () => (await app.eval("return window.testWheels.length;")) === 6, { what: "the wheel to reach the page" });
  assert.deepEqual(await app.eval("return window.testWheels;"), [true, true, true, true, true, true]);
  await settle();
  assert.deepEqual(await measure(), start, "Ctrl+wheel");
  assert.equal(await marked(), true);
});

const windowsNamed = async (name) => (await xdotool("search", "--name", name)).stdout.trim().split("\n").filter(Boolean);

// Waits for the one window named `name` to have the keyboard.
async function focusedWindow(name) {
  const [id] = await waitFor(async () => {
    const found = await windowsNamed(name);
    return found.length === 1 ? found : undefined;
  }, { what: `the window ${name}` });
  await waitFor(async () => (await xdotool("getactivewindow")).stdout.trim() === id, { what: `${name} to take the keyboard` });
  return id;
}

// In the print dialog: the one printer here is Print to File; choose it and
// print.
async function printToFile() {
  await focusedWindow("^Print$");
  await press("Down");
  await press("Return");
  await waitFor(async () => (await windowsNamed("^Print$")).length === 0, { what: "the print dialog to close" });
}

test("Ctrl+P opens the print dialog over the window, and Print to File prints the page", async () => {
  const output = path.join(app.dirs.home, "Documents", "output.pdf");

  await press("ctrl+p");
  await focusedWindow("^Print$");
  await desktop.screenshot("keys-print-dialog");
  await press("Escape");
  await waitFor(async () => (await windowsNamed("^Print$")).length === 0, { what: "Escape to close the dialog" });
  assert.equal(fs.existsSync(output), false, "nothing printed");
  assert.equal(await marked(), true);

  await press("ctrl+p");
  await printToFile();
  const pdf = await waitFor(() => {
    const bytes = fs.existsSync(output) ? fs.readFileSync(output) : Buffer.alloc(0);
    return bytes.includes("%%EOF") ? bytes : undefined;
  }, { what: "the printed file" });
  assert.equal(pdf.subarray(0, 5).toString(), "%PDF-");
  assert.match(pdf.toString("latin1"), /\/Title \(Tarnwick\)/);
  assert.equal(pdf.toString("latin1").match(/\/Type \/Page\b/g)?.length, 1, "one page");
  assert.equal(await marked(), true);
  assert.equal(await app.driver.executeScript("return document.hasFocus()"), true, "the window has the keyboard back");
});

test("a print that fails says why, and the page goes on", async () => {
  // The documents folder lies under a file, so the printed file cannot be made.
  const own = await desktop.launch({
    files: { "config/user-dirs.dirs": 'XDG_DOCUMENTS_DIR="$HOME/notes/Documents"\n', "home/notes": "a file" },
  });
  try {
    await own.eval("window.testMarker = true;");
    await press("ctrl+p");
    await printToFile();
    await focusedWindow("^Printing failed$");
    await desktop.screenshot("keys-print-failed");
    await press("Return");
    await waitFor(async () => (await windowsNamed("^Printing failed$")).length === 0, { what: "the message to close" });
    assert.equal(await own.eval("return window.testMarker === true && location.href;"), "twk://app/index.html");
  } finally {
    await own.close();
  }
});
