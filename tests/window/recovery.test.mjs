// The window brings its page back when the page's process ends: killed,
// crashed or out of memory, the program goes on and so must its window.
// The automation session ends with the page's process; a second session
// attaches to the running program to look at the page that came back.
// Times here are lower bounds, which hold however busy the machine is; the
// only upper ones are caps on a hang.

import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { ended, readPng, sleep, startDesktop, waitFor } from "./harness.mjs";

let desktop;
before(async () => {
  desktop = await startDesktop({ windowManager: true });
});
after(() => desktop?.stop());

const hang = 60000;
// The window's pauses before it tries the page again, one per end in a row.
const pauses = [250, 1000, 4000];
// How long a page runs after it loaded before its next end counts as the
// first in a row again.
const ranAWhile = 10000;

const question = {
  labels: [
    "The window stopped working",
    "Its page ended 4 times in a row. Downloads go on in the background. " +
      "Try again to show it, or close Tarnwick, which stops its downloads.",
  ],
  buttons: ["Close Tarnwick", "Try Again"],
};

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

// The windows on the desktop named exactly `title`.
async function windowNamed(title) {
  const found = await desktop.run("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`]);
  return found.stdout.trim().split("\n").filter(Boolean);
}

// What the program `pid` did after its page process `page` ended: started
// another ("page"), asked ("question", once the question has the keyboard)
// or ended ("ended").
async function outcome(app, pid, page) {
  return waitFor(async () => {
    if (ended(pid)) {
      return "ended";
    }
    const next = app.pageProcess();
    if (next !== undefined && next !== page) {
      return "page";
    }
    const [asking] = await windowNamed("Tarnwick");
    if (asking !== undefined && (await desktop.xdotool("getactivewindow")).stdout.trim() === asking) {
      return "question";
    }
    return undefined;
  }, { what: "the program to bring the page back, ask or end", timeout: hang });
}

// Kills the page's process: what the program did, and how long after the
// kill that was seen (no earlier than it happened). The page answers through
// its bridge first, so the program has no load of it under way. A new page
// is awaited until it has loaded: WebKit ends the whole program when a page
// process dies before it has told WebKit who it is, which one that loaded a
// page did long before.
async function endPage(app, pid) {
  assert.equal((await app.invoke("get_state")).ok?.app, "Tarnwick", "the page answers before it ends");
  const page = app.pageProcess();
  assert.ok(page, "the program has a page process");
  const killed = performance.now();
  process.kill(page, "SIGKILL");
  const next = await outcome(app, pid, page);
  const after = performance.now() - killed;
  if (next === "page") {
    await app.attach();
  }
  return { next, after };
}

// Ends the page three times in a row: each time the window tries it again,
// no sooner than that end's pause, and asks nothing.
async function endThreeTimes(app, pid) {
  for (const [i, pause] of pauses.entries()) {
    const { next, after } = await endPage(app, pid);
    assert.equal(next, "page", `the page is tried again after ${i + 1} ends in a row`);
    assert.deepEqual(await windowNamed("Tarnwick"), [], `no question after ${i + 1} ends in a row`);
    assert.ok(after >= pause, `the try after end ${i + 1} waits its ${pause} ms (came after ${after} ms)`);
  }
}

// What the program `pid` did once its question was answered: brought the
// page back ("page") or ended ("ended").
async function answered(app, pid) {
  return waitFor(() => (ended(pid) ? "ended" : app.pageProcess() !== undefined && "page"), {
    what: "the program to bring the page back or end",
    timeout: hang,
  });
}

// Ends the page four times in a row: the last end brings the question.
async function endUntilAsked(app, pid) {
  await endThreeTimes(app, pid);
  assert.equal((await endPage(app, pid)).next, "question", "the fourth end in a row brings the question");
}

// Answers the question by pressing `key`, `way` of trying again: the page
// comes back with its bridge, and the question is gone.
async function tryAgainBy(app, pid, way, key) {
  await desktop.press(key);
  assert.equal(await answered(app, pid), "page", `${way} brings a new page process`);
  await app.attach();
  assert.equal((await app.invoke("get_state")).ok?.app, "Tarnwick", `the bridge answers after ${way}`);
  assert.deepEqual(await windowNamed("Tarnwick"), [], `no question after ${way}`);
}

// The question's words, once the accessibility bus has them.
async function questionWords() {
  return waitFor(async () => {
    const dialogs = await desktop.dialogs();
    return dialogs.length > 0 && dialogs;
  }, { what: "the question on the accessibility bus", timeout: hang });
}

test("a killed page process leaves the window showing the page again, painted, with its bridge and events", async () => {
  const app = await desktop.launch();
  try {
    const rect = await app.driver.manage().window().getRect();
    await app.eval(`location.hash = "moved"; window.testMarker = true;`);
    // Under Xvfb the window shows a page a while after it has loaded: the
    // strip to compare with is one that painting no longer changes.
    let last = [];
    const before = await waitFor(async () => {
      const now = await screenStrip(app, "recovery-before", rect);
      const settled = differing(now, last) === 0 && new Set(now).size > 20;
      last = now;
      return settled && now;
    }, { what: "the page to be painted before the kill", timeout: hang, interval: 500 });

    assert.equal((await endPage(app, app.pid())).next, "page");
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
      timeout: hang,
    });
  } finally {
    await app.close();
  }
});

test("a page that keeps ending is tried a few times, each after its pause, then the window asks in plain words: Try Again brings it back, Close ends the program", async () => {
  const app = await desktop.launch({ accessibility: true });
  try {
    const pid = app.pid();
    await endUntilAsked(app, pid);
    assert.deepEqual(await questionWords(), [question]);
    await sleep(6000);
    assert.equal(app.pageProcess(), undefined, "no new page process while the window asks");
    await desktop.screenshot("recovery-question");

    // Try Again is the question's default.
    await tryAgainBy(app, pid, "Try Again", "Return");

    // Try Again started the count afresh: three more ends are tried again.
    await endUntilAsked(app, pid);
    assert.deepEqual(await questionWords(), [question]);
    await desktop.press("shift+Tab", "Return");
    await waitFor(() => ended(pid), { what: "Close to end the program", timeout: hang });
  } finally {
    await app.close();
  }
});

test("closing the question with Escape or the window manager tries again as Try Again does, and the program goes on", async () => {
  const app = await desktop.launch();
  try {
    const pid = app.pid();
    // Openbox closes the focused window on Alt+F4, as a user's desktop does.
    for (const [way, key] of [["Escape", "Escape"], ["the window manager's close", "alt+F4"]]) {
      await endUntilAsked(app, pid);
      await tryAgainBy(app, pid, way, key);
    }
    assert.equal(ended(pid), false, "the program runs on");
  } finally {
    await app.close();
  }
});

test("a page that ran a while after it loaded counts its end as the first in a row: the window tries again instead of asking", async () => {
  const app = await desktop.launch();
  try {
    const pid = app.pid();
    await endThreeTimes(app, pid);
    // The page had loaded before its bridge answered.
    assert.equal((await app.invoke("get_state")).ok?.app, "Tarnwick");
    await sleep(ranAWhile + 1000);
    const { next, after } = await endPage(app, pid);
    assert.equal(next, "page", "the fourth end, after the page ran a while, is tried again");
    assert.ok(after >= pauses[0], `after the first end's pause (came after ${after} ms)`);
    assert.deepEqual(await windowNamed("Tarnwick"), [], "no question");
  } finally {
    await app.close();
  }
});
