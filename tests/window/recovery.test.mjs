// The window brings its page back when the page's process ends: killed,
// crashed or out of memory, the program goes on and so must its window.
// The automation session ends with the page's process; a second session
// attaches to the running program to look at the page that came back.

import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { readPng, run, sleep, startDesktop, waitFor } from "./harness.mjs";

let desktop;
before(async () => {
  desktop = await startDesktop({ windowManager: true });
});
after(() => desktop?.stop());

// The window's title bar and side navigation as the X screen shows them:
// what a user sees, whoever draws it.
async function screenStrip(app, name, rect) {
  const png = readPng(fs.readFileSync(await desktop.screenshot(name)));
  const pixels = [];
  for (let y = rect.y; y < rect.y + rect.height; y += 2) {
    for (let x = rect.x; x < rect.x + 184; x += 2) {
      pixels.push(png.at(x, y).slice(0, 3).join(","));
    }
  }
  return pixels;
}

const differing = (a, b) => a.filter((pixel, i) => pixel !== b[i]).length;

// Kills the page's process and waits for the program to start another, and
// for that one to settle: WebKit ends the whole program when a page process
// dies before it has told WebKit who it is.
async function killPage(app) {
  const page = app.pageProcess();
  assert.ok(page, "the program has a page process");
  process.kill(page, "SIGKILL");
  await waitFor(() => {
    const next = app.pageProcess();
    return next !== undefined && next !== page;
  }, { what: "a new page process", timeout: 15000 });
  await sleep(1000);
}

// The one window named exactly `title` on the desktop, if any.
async function windowNamed(title) {
  const found = await desktop.run("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`]);
  return found.stdout.trim().split("\n").filter(Boolean);
}

test("a killed page process leaves the window showing the page again, painted, with its bridge and events", async () => {
  const app = await desktop.launch();
  try {
    const rect = await app.driver.manage().window().getRect();
    await app.eval(`location.hash = "moved"; window.testMarker = true;`);
    // Under Xvfb the window shows a page about a second after it has loaded.
    await sleep(1500);
    const before = await screenStrip(app, "recovery-before", rect);
    assert.ok(new Set(before).size > 20, "the page is painted before the kill");

    await killPage(app);
    await app.attach();
    const page = await app.eval(`return { url: location.href, marker: window.testMarker === true };`);
    assert.deepEqual(page, { url: "twk://app/index.html", marker: false }, "the page loaded afresh");
    const state = await app.invoke("get_state");
    assert.equal(state.ok?.app, "Tarnwick", `the bridge answers (${JSON.stringify(state)})`);
    // An engine repair offline ends in an "engine" event: events reach the new page.
    const event = await app.eval(`
      return await new Promise((resolve) => {
        window.tarnwick.listen("twk", (e) => { if (e.type === "engine") resolve(e.state); });
        window.tarnwick.invoke("repair_engine").catch(() => {});
      });`);
    assert.ok(["downloading", "error", "ready", "updating"].includes(event), `an engine event (${event})`);

    await waitFor(async () => differing(await screenStrip(app, "recovery-after", rect), before) < before.length / 100, {
      what: "the X screen to show the title bar and navigation as before the kill",
      timeout: 15000,
    });
  } finally {
    await app.close();
  }
});

test("a page that keeps ending is tried a few times, then the window asks: Try Again brings it back, Close ends the program", async () => {
  const app = await desktop.launch();
  try {
    const pid = app.pid();
    for (let end = 1; end <= 3; end++) {
      await killPage(app);
      assert.deepEqual(await windowNamed("Tarnwick"), [], `no question after ${end} ends in a row`);
    }
    const last = app.pageProcess();
    process.kill(last, "SIGKILL");
    await waitFor(async () => (await windowNamed("Tarnwick")).length === 1, { what: "the window's question" });
    await sleep(6000);
    assert.equal(app.pageProcess(), undefined, "no new page process while the window asks");
    await desktop.screenshot("recovery-question");

    // Try Again is the question's default.
    await desktop.press("Return");
    await waitFor(() => app.pageProcess() !== undefined, { what: "a new page process after Try Again" });
    await sleep(1000);
    await app.attach();
    assert.equal((await app.invoke("get_state")).ok?.app, "Tarnwick", "the bridge answers after Try Again");
    assert.deepEqual(await windowNamed("Tarnwick"), []);

    // Try Again started the count afresh: three more ends are tried again.
    for (let end = 1; end <= 3; end++) {
      await killPage(app);
    }
    process.kill(app.pageProcess(), "SIGKILL");
    await waitFor(async () => (await windowNamed("Tarnwick")).length === 1, { what: "the question again" });
    await desktop.press("shift+Tab", "Return");
    await waitFor(() => !fs.existsSync(`/proc/${pid}`) || /\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8")), {
      what: "Close to end the program",
    });
  } finally {
    await app.close();
  }
});
