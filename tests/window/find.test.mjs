// Find on the page: the window's own find bar, opened and driven with keys
// pressed on the desktop's keyboard (xdotool), as keys.test.mjs does. The
// page sees the current match as its selection; the screen shows every
// match's colour.

import assert from "node:assert/strict";
import { after, before, beforeEach, test } from "node:test";
import fs from "node:fs";
import { readPng, startDesktop, waitFor } from "./harness.mjs";

let desktop;
let app;
const xdotool = (...args) => desktop.xdotool(...args);
const press = (...keys) => desktop.press(...keys);
const type = (text) => xdotool("type", "--delay", 20, text);

before(async () => {
  desktop = await startDesktop({ windowManager: true });
  app = await desktop.launch();
});
after(async () => {
  await app?.close();
  await desktop?.stop();
});

// What the find bar should mark for `word`: each match in shown text, in
// the page's order, as its text, the element it lies in, where it starts and
// its box on the page. The bar's own marks live in a highlight registry that
// its script world fills; the page's world sees that registry only as it was
// when the page first looked, until the page's copy is collected, so the
// marks are checked where they show: the current one as the page's
// selection, all of them on the screen.
const matchesOf = (word) =>
  app.driver.executeScript(`
    const pattern = new RegExp(arguments[0], "giu");
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node; (node = walker.nextNode());) {
      const element = node.parentElement;
      if (element.closest("script, style") || !element.checkVisibility({ visibilityProperty: true })) {
        continue;
      }
      for (const match of node.data.matchAll(pattern)) {
        const range = new Range();
        range.setStart(node, match.index);
        range.setEnd(node, match.index + match[0].length);
        const b = range.getBoundingClientRect();
        found.push({ text: match[0], in: element.id, at: match.index,
                     box: [b.x, b.y, b.width, b.height].map(Math.round) });
      }
    }
    return found;`, word);

// The page's selection, where the bar puts its current match.
const current = () =>
  app.driver.executeScript(`
    if (getSelection().rangeCount === 0 || getSelection().isCollapsed) { return null; }
    const r = getSelection().getRangeAt(0);
    return { text: r.toString(), in: r.startContainer.parentElement.id, at: r.startOffset };`);
const waitCurrent = (wanted, what) =>
  waitFor(async () => {
    const now = await current();
    return now?.in === wanted.in && now?.at === wanted.at && now.text === wanted.text;
  }, { what });

// Every test starts with the bar closed, nothing selected, the keyboard in
// an empty link box and a line with a word three times over.
beforeEach(async () => {
  await app.ready();
  await press("Escape");
  await app.eval(`
    const box = document.getElementById("link");
    box.value = "";
    box.dispatchEvent(new Event("input"));
    getSelection().removeAllRanges();
    box.blur();
    box.focus();
    window.testMarker = true;
    if (!document.getElementById("testLine")) {
      const line = document.createElement("p");
      line.id = "testLine";
      line.style.cssText = "position: fixed; left: 300px; top: 560px; user-select: text; -webkit-user-select: text;";
      line.textContent = "quux one, Quux two, QUUX three";
      document.body.append(line);
    }`);
});

const boxValue = () => app.driver.executeScript("return document.getElementById('link').value");
const selected = () => app.driver.executeScript("return getSelection().toString()");
// Where the selected match lies on the page, to tell one match from another.
const selectedAt = () =>
  app.driver.executeScript(`
    if (getSelection().rangeCount === 0) { return ""; }
    const r = getSelection().getRangeAt(0).getBoundingClientRect();
    return [r.x, r.y, r.width, r.height].map(Math.round).join(",");`);
const waitSelected = (text, what) => waitFor(async () => (await selected()) === text, { what });

// The page has the keys first and hands on those it leaves, so typing must
// wait for the bar to have the keyboard; the page then no longer has it.
async function openBar(keys) {
  await press(keys);
  await waitFor(async () => !(await app.driver.executeScript("return document.hasFocus()")), {
    what: `${keys} to give the keyboard to the find bar`,
  });
}

// Types into the link box: passes only once the keyboard is the page's.
async function typeInBox(text) {
  const before = await boxValue();
  await type(text);
  await waitFor(async () => (await boxValue()) === before + text, { what: `"${text}" to land in the link box` });
}

test("Ctrl+F opens the bar with the keyboard; typing finds without case, and a missing word selects nothing", async () => {
  await openBar("ctrl+f");
  await type("quux");
  await waitSelected("quux", "typing to find the word");
  await desktop.screenshot("find-bar-matches");
  assert.equal(await boxValue(), "", "the typing went to the bar, not the page");

  // The word grows into one the page does not hold.
  await type("board");
  await waitSelected("", "a missing word to leave nothing selected");
  await desktop.screenshot("find-bar-no-matches");
  assert.equal(await boxValue(), "");

  await press("BackSpace", "BackSpace", "BackSpace", "BackSpace", "BackSpace");
  await waitSelected("quux", "the shorter word to be found again");
  assert.equal(await app.eval("return window.testMarker === true;"), true);
});

test("F3 and Enter go to the next match, Shift+F3 and Shift+Enter back, and the matches wrap around", async () => {
  await openBar("ctrl+f");
  await type("quux");
  await waitSelected("quux", "the first match");
  for (const [forward, back] of [["F3", "shift+F3"], ["Return", "shift+Return"]]) {
    const first = await selectedAt();
    const seen = [first];
    // Forward until the first match comes round again.
    for (;;) {
      const from = seen.at(-1);
      await press(forward);
      const at = await waitFor(async () => {
        const now = await selectedAt();
        // Between two matches the page may briefly have none selected.
        return now !== from && now !== "" ? now : undefined;
      }, { what: `${forward} to move to another match` });
      assert.match(await selected(), /^quux$/i, forward);
      if (at === first) {
        break;
      }
      assert.equal(seen.includes(at), false, `${forward} reaches each match once before wrapping`);
      seen.push(at);
    }
    assert.equal(seen.length, 3, "three matches");
    // Back from the first goes round to the last, then to the one before.
    for (const expected of [seen.at(-1), seen.at(-2)]) {
      await press(back);
      await waitFor(async () => (await selectedAt()) === expected, { what: `${back} to go to the previous match` });
    }
    await press(forward, forward);
    await waitFor(async () => (await selectedAt()) === first, { what: `${forward} back to the first match` });
  }
  assert.equal(await boxValue(), "");
});

test("Escape closes the bar and gives the keyboard back to the page", async () => {
  await openBar("ctrl+f");
  await type("quux");
  await waitSelected("quux", "the word to be found");
  await press("Escape");
  await typeInBox("abc");
  await desktop.screenshot("find-bar-closed");
});

test("F3 with the bar closed opens it; Ctrl+F in the open bar selects its text, so typing replaces it", async () => {
  await openBar("F3");
  await type("quux");
  await waitSelected("quux", "F3 to open the bar");
  await press("ctrl+f");
  await type("two");
  await waitSelected("two", "the new word to replace the old one");
  assert.equal(await boxValue(), "");
});

test("a page that takes Ctrl+F or F3 for itself keeps the keyboard", async () => {
  await app.eval(`
    window.testKeys = [];
    window.addEventListener("keydown", (e) => {
      if (!window.testKeys) {
        return;
      }
      window.testKeys.push(e.key);
      if (e.key === "F3" || (e.ctrlKey && e.key === "f")) {
        e.preventDefault();
      }
    }, true);`);
  try {
    await press("ctrl+f");
    await press("F3");
    await typeInBox("z");
    assert.deepEqual(await app.eval("return window.testKeys;"), ["Control", "f", "F3", "z"]);
  } finally {
    await app.eval("window.testKeys = null;");
  }
});

test("a reload closes the bar", async () => {
  await openBar("ctrl+f");
  await type("quux");
  await waitSelected("quux", "the word to be found");
  await press("F5");
  await waitFor(async () => !(await app.eval("return window.testMarker === true;").catch(() => true)), {
    what: "F5 in the bar to reload the page",
  });
  await app.ready();
  await app.eval(`document.getElementById("link").focus();`);
  await typeInBox("abc");
});

// Which highlight colour a match's box shows on the screen.
function colourIn(png, [x, y, width, height]) {
  const counts = { yellow: 0, orange: 0 };
  for (let j = y; j < y + height; ++j) {
    for (let i = x; i < x + width; ++i) {
      const [r, g, b] = png.at(i, j);
      if (r > 220 && g > 220 && b < 80) {
        ++counts.yellow;
      } else if (r > 200 && g > 100 && g < 180 && b < 100) {
        ++counts.orange;
      }
    }
  }
  // The letters cover part of the box; the page's own colours none of it.
  const area = width * height;
  return counts.yellow > area / 4 ? "yellow" : counts.orange > area / 4 ? "orange" : "neither";
}

test("the page's own text, which cannot be selected, shows its matches: all yellow, the current one orange", async () => {
  const matches = await matchesOf("paste");
  assert.ok(matches.length > 1, "the page shows the word more than once");
  await openBar("ctrl+f");
  await type("paste");
  await waitCurrent(matches[0], "typing to make the first match current");
  const expected = matches.map((m, i) => (i === 0 ? "orange" : "yellow"));
  await screenShows(matches, expected, "find-bar-highlights");
  assert.equal(await boxValue(), "");
});

// Waits until the screen shows `colours` ("orange", "yellow", "neither") in
// the boxes of `matches`. The window shows what the view drew a moment ago.
async function screenShows(matches, colours, name) {
  // The page begins at the window's corner.
  const shell = (await xdotool("getactivewindow", "getwindowgeometry", "--shell")).stdout;
  const [x, y] = ["X", "Y"].map((n) => Number(shell.match(new RegExp(`^${n}=(\\d+)$`, "m"))[1]));
  await waitFor(async () => {
    const png = readPng(fs.readFileSync(await desktop.screenshot(name)));
    const now = matches.map(({ box: [left, top, width, height] }) => colourIn(png, [left + x, top + y, width, height]));
    return now.join() === colours.join();
  }, { what: `the matches on the screen to show ${colours.join(", ")}` });
}

test("hidden text, scripts and styles hold no matches; F3 moves the current one; a changed page is searched again; Escape clears the marks", async () => {
  await app.eval(`
    const hidden = document.createElement("div");
    hidden.id = "testHidden";
    hidden.innerHTML = '<p style="display: none">quux</p><p style="visibility: hidden">quux</p>' +
                       '<style>/* quux */</style><script type="text/plain">quux</script>';
    document.body.append(hidden);`);
  try {
    const line = await matchesOf("quux");
    assert.deepEqual(line.map((m) => [m.text, m.in, m.at]), [["quux", "testLine", 0], ["Quux", "testLine", 10], ["QUUX", "testLine", 20]]);
    await openBar("ctrl+f");
    await type("quux");
    await waitCurrent(line[0], "typing to make the first match current");
    // F3 steps through the three shown matches and comes round to the
    // first: the hidden ones, after them on the page, are no matches.
    for (const next of [line[1], line[2], line[0]]) {
      await press("F3");
      await waitCurrent(next, `F3 to make ${next.text} at ${next.at} current`);
    }

    await app.eval(`document.getElementById("testLine").textContent = "quux quux";`);
    const changed = await matchesOf("quux");
    assert.deepEqual(changed.map((m) => [m.in, m.at]), [["testLine", 0], ["testLine", 5]]);
    // Searched again on the next step: two matches, so the second and then
    // round to the first.
    for (const next of [changed[1], changed[0]]) {
      await press("F3");
      await waitCurrent(next, `F3 in the changed line to make the match at ${next.at} current`);
    }

    await press("Escape");
    await screenShows(changed, ["neither", "neither"], "find-bar-cleared");
    await typeInBox("abc");
  } finally {
    await app.eval(`
      document.getElementById("testHidden").remove();
      document.getElementById("testLine").textContent = "quux one, Quux two, QUUX three";`);
  }
});
