// The window itself, on a desktop with a window manager: its size, limits,
// title and focus, moving, maximizing and resizing it with the real pointer,
// its background, minimizing and closing it.

import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { readPng, sleep, startDesktop, waitFor } from "./harness.mjs";

let desktop;
let app;
const xdotool = (...args) => desktop.xdotool(...args);

before(async () => {
  desktop = await startDesktop({ windowManager: true });
  app = await desktop.launch();
});
after(async () => {
  await app?.close();
  await desktop?.stop();
});

// Moves the real pointer in small paced steps, as a hand would.
async function drag(from, to) {
  await xdotool("mousemove", from.x, from.y);
  await xdotool("mousedown", 1);
  const steps = 8;
  for (let i = 1; i <= steps; ++i) {
    await sleep(50);
    await xdotool(
      "mousemove",
      Math.round(from.x + ((to.x - from.x) * i) / steps),
      Math.round(from.y + ((to.y - from.y) * i) / steps),
    );
  }
  await sleep(50);
  await xdotool("mouseup", 1);
}

const rect = () => app.driver.manage().window().getRect();

test("the window opens at 1040 × 700, centred and focused, with the program's title", async () => {
  assert.equal(await app.driver.executeScript("return document.hasFocus()"), true);
  assert.deepEqual(await app.driver.executeScript("return [innerWidth, innerHeight]"), [1040, 700]);
  // The screen is 1280 × 1024.
  assert.deepEqual(await rect(), { x: 120, y: 162, width: 1040, height: 700 });
  const found = await xdotool("search", "--name", "^Tarnwick 1\\.0\\.1 — by ");
  const names = await Promise.all(
    found.stdout.trim().split("\n").filter(Boolean).map(async (id) => (await xdotool("getwindowname", id)).stdout.trim()),
  );
  assert.deepEqual(names, ["Tarnwick 1.0.1 \u2014 by Tarnwick Labs"]);
});

test("the window never sets up GTK's GL, which the page is not drawn with", async () => {
  // Probing whether it could composite would load a GLX driver into the
  // program (Mesa and LLVM without a GPU) before the page's process starts.
  // GDK works out its visuals with GLX once per display and keeps them on
  // the root window: the program already running here has done that, so a
  // GLX driver in the next one can only come from such a probe.
  const visuals = await desktop.run("xprop", ["-root", "GDK_VISUALS"]);
  assert.match(visuals.stdout, /^GDK_VISUALS\(INTEGER\) = \d+, \d+$/m);
  const own = await desktop.launch();
  try {
    const pid = own.pid();
    assert.ok(pid, "the program runs");
    await waitFor(() => own.driver.executeScript("return document.readyState === 'complete'"), {
      what: "the page to load",
    });
    const maps = fs.readFileSync(`/proc/${pid}/maps`, "utf8");
    assert.match(maps, /\/libwebkit2gtk-4\.1\.so/, "the maps are the program's");
    assert.doesNotMatch(maps, /\/libGLX_\w+\.so/);
  } finally {
    await own.close();
  }
});

test("the view's own background is the page colour", async () => {
  // Wherever the page paints nothing (before it has loaded, too) the view's
  // own background shows, so the window never flashes white. The page's
  // parts leave the layout, so that nothing of them can linger in a shot.
  // A first shot in a colour of the test's own proves the shots follow the
  // change.
  const blank = (background) =>
    app.eval(`
      let style = document.getElementById("testBlank");
      if (!style) {
        style = document.createElement("style");
        style.id = "testBlank";
        document.head.append(style);
      }
      style.textContent = "html, body { background: " + arguments[0] + " !important; }" +
        " body > * { display: none !important; }";`, background);
  const points = [[500, 400], [4, 4], [1035, 695], [150, 600]];
  let control;
  let shot;
  try {
    await blank("rgb(255, 0, 0)");
    control = readPng(fs.readFileSync(await app.screenshot("window-background-control")));
    await blank("transparent");
    shot = readPng(fs.readFileSync(await app.screenshot("window-background")));
  } finally {
    await app.eval(`document.getElementById("testBlank")?.remove();`);
  }
  for (const [x, y] of points) {
    assert.deepEqual(control.at(x, y).slice(0, 3), [255, 0, 0], `control at ${x},${y}`);
    assert.deepEqual(shot.at(x, y).slice(0, 3), [0xf4, 0xf5, 0xfd], `view background at ${x},${y}`);
  }
});

test("the page's font lists lose only the families this system lacks, and the text looks the same", async () => {
  // The lists as the style sheet writes them, and as the page uses them,
  // and the families the sheet defines itself, which are never lacking.
  const { lists, defined } = await app.driver.executeScript(`
    const rules = Array.from(document.styleSheets).flatMap((s) => Array.from(s.cssRules));
    const root = rules.find((r) => r.selectorText === ":root" && r.style.getPropertyValue("--font-ui"));
    const used = getComputedStyle(document.documentElement);
    return {
      lists: ["--font-ui", "--font-emoji"].map((name) => ({
        name, written: root.style.getPropertyValue(name).trim(), used: used.getPropertyValue(name).trim() })),
      defined: rules.filter((r) => r instanceof CSSFontFaceRule)
        .map((r) => r.style.getPropertyValue("font-family").replace(/^"(.*)"$/, "$1").toLowerCase()),
    };`);
  const split = (list) => list.split(",").map((item) => item.trim());
  // fontconfig's own tools as the oracle: the families the configuration
  // makes of a name, up to the last one it binds strongly, and whether any
  // of them has a font here.
  const families = new Set((await desktop.run("fc-list", [":", "family"])).stdout
    .split(/[\n,]/).map((family) => family.trim().toLowerCase()).filter(Boolean));
  const findable = async (family) => {
    const escaped = family.replace(/([\\:,-])/g, "\\$1");
    const line = (await desktop.run("fc-pattern", ["-c", escaped, "family"])).stdout;
    const values = Array.from(line.matchAll(/"([^"]*)"\((\w)\)/g), (m) => ({ family: m[1], strong: m[2] === "s" }));
    const last = values.map((v) => v.strong).lastIndexOf(true);
    return values.slice(0, last < 0 ? values.length : last + 1).some((v) => families.has(v.family.toLowerCase()));
  };
  for (const { name, written, used } of lists) {
    const expected = [];
    for (const item of split(written)) {
      const asked = item === "system-ui" ? item : /^"(.*)"$/.exec(item)?.[1];
      if (asked === undefined || defined.includes(asked.toLowerCase()) || (await findable(asked))) {
        expected.push(item);
      }
    }
    assert.deepEqual(split(used), expected, name);
  }
  assert.ok(split(lists[0].used).length < split(lists[0].written).length,
    "this machine has none of the page's first choices");

  // Texts in each list as written and as used, at the page's sizes and
  // weights, take the same room.
  const widths = await app.driver.executeScript(`
    const out = [];
    for (const { written, used, text } of arguments[0]) {
      for (const font of ["400 14px", "600 11.5px", "700 16px", "800 34px"]) {
        const spans = [written, used].map((family) => {
          const span = document.createElement("span");
          span.style.cssText = "position:absolute;white-space:nowrap;font:" + font + " " + family;
          span.textContent = text;
          document.body.append(span);
          return span;
        });
        out.push(spans.map((span) => span.getBoundingClientRect().width));
        spans.forEach((span) => span.remove());
      }
    }
    return out;`, lists.map((l, i) => ({ ...l, text: i === 0 ? "Paste a link. Get the video. 1080p · 12.5 MB ✓ Done…" : "✨🎬" })));
  for (const [written, used] of widths) {
    assert.ok(written > 0);
    assert.equal(used, written);
  }
});

test("a press on a drag region moves the window; one on an unmarked child does not", async () => {
  await app.eval(`
    const region = document.createElement("div");
    region.id = "testRegion";
    region.setAttribute("data-drag-region", "");
    region.style.cssText = "position:fixed;left:300px;top:100px;width:300px;height:60px;z-index:99999;background:#ccd";
    const child = document.createElement("button");
    child.id = "testChild";
    child.textContent = "not a handle";
    child.style.cssText = "position:absolute;left:200px;top:10px";
    region.append(child);
    document.body.append(region);
    window.presses = [];
    for (const type of ["mousedown", "mouseup"]) {
      window.addEventListener(type, () => window.presses.push(type), true);
    }`);
  const start = await rect();

  await drag({ x: start.x + 310 + 200, y: start.y + 100 + 20 }, { x: start.x + 410 + 200, y: start.y + 160 + 20 });
  await sleep(200);
  assert.deepEqual(await rect(), start, "the child carries no marking");

  await drag({ x: start.x + 320, y: start.y + 120 }, { x: start.x + 420, y: start.y + 180 });
  const moved = await waitFor(async () => {
    const now = await rect();
    return now.x !== start.x ? now : undefined;
  }, { what: "the window to move" });
  assert.deepEqual(moved, { x: start.x + 100, y: start.y + 60, width: 1040, height: 700 });
  // The window manager holds the pointer during the move; the page still
  // hears the press end, so it does not go on treating moves as a drag.
  assert.deepEqual(await app.eval("return window.presses;"), [
    "mousedown", "mouseup", // on the child
    "mousedown", "mouseup", // on the region
  ]);
  await app.eval("document.getElementById('testRegion').remove();");
});

test("a double press on a drag region maximizes the window, and another restores it", async () => {
  await app.eval(`
    const region = document.createElement("div");
    region.id = "testRegion";
    region.setAttribute("data-drag-region", "");
    region.style.cssText = "position:fixed;left:300px;top:0;width:300px;height:40px;z-index:99999";
    document.body.append(region);`);
  const start = await rect();
  const doublePress = async () => {
    const now = await rect();
    await xdotool("mousemove", now.x + 400, now.y + 20);
    await xdotool("click", "--repeat", 2, "--delay", 80, 1);
  };
  await doublePress();
  await waitFor(async () => (await rect()).width === 1280, { what: "the window to maximize" });
  assert.deepEqual(await rect(), { x: 0, y: 0, width: 1280, height: 1024 });
  await doublePress();
  await waitFor(async () => (await rect()).width === start.width, { what: "the window to restore" });
  assert.deepEqual(await rect(), start);
  assert.equal(await app.eval("return getSelection().type;"), "None", "presses select nothing");
  await desktop.screenshot("window-on-the-desktop");
  await app.eval("document.getElementById('testRegion').remove();");
});

test("the right edge resizes the window, and it never gets smaller than 820 × 560", async () => {
  // Room on the right for the pointer.
  await app.driver.manage().window().setRect({ x: 40, y: 40 });
  await waitFor(async () => (await rect()).x === 40, { what: "the window to move" });
  const start = await rect();
  await drag(
    { x: start.x + start.width - 2, y: start.y + 300 },
    { x: start.x + start.width + 78, y: start.y + 300 },
  );
  const wider = await waitFor(async () => {
    const now = await rect();
    return now.width === start.width + 80 ? now : undefined;
  }, { what: "the window to widen by the pointer's way" });
  assert.deepEqual(wider, { ...start, width: start.width + 80 });

  await app.driver.manage().window().setRect({ width: 400, height: 300 });
  const smallest = await waitFor(async () => {
    const now = await rect();
    return now.width !== wider.width ? now : undefined;
  }, { what: "the window to shrink" });
  assert.deepEqual([smallest.width, smallest.height], [820, 560]);
  assert.deepEqual(await app.driver.executeScript("return [innerWidth, innerHeight]"), [820, 560]);
});

test("minimize hides the window, and close ends the program", async () => {
  const own = await desktop.launch();
  const pid = own.pid();
  assert.ok(pid, "the program runs");
  assert.equal(await own.eval("return await window.tarnwick.window('minimize');"), null);
  await waitFor(() => own.driver.executeScript("return document.visibilityState === 'hidden'"), {
    what: "the window to be minimized",
  });
  // The window may be gone before the driver hears back from the script.
  await own.driver.executeScript("window.tarnwick.window('close');").catch(() => {});
  await waitFor(() => {
    try {
      return fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].startsWith("Z");
    } catch {
      return true;
    }
  }, { what: "the program to end" });
  await own.close();
});

test("without its test switch the program lets no WebDriver session drive it", async () => {
  await assert.rejects(desktop.launch({ args: [] }), /no session with the program/);
  await assert.rejects(desktop.launch({ args: ["--automatio"] }), /no session with the program/);
});
