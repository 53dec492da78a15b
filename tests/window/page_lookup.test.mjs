// The Download page's link form and found card in the real window: the
// page's formatting functions, look-ups through a fake engine (one that
// waits, one that fails), the quality choice, playlist ticks and the engine
// banner.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  By, Key, answerFiles, answerFormat, answeringEngine, processesWith, sleep, startDesktop, startMediaHost, videoAnswer,
  waitFor, pageHelpers, watch,
} from "./harness.mjs";

const dead = "https://127.0.0.1:9/none";
// Video-only streams at these heights and one audio stream; nothing is
// downloaded from them here.
function videoAt(id, title, heights, fps = 30) {
  return videoAnswer({
    id, title,
    formats: [
      answerFormat({ id: "140", url: dead, size: 48576, acodec: "mp4a.40.2", ext: "m4a" }),
      ...heights.map((height, i) =>
        answerFormat({ id: String(300 + i), url: dead, size: 1000000 * (i + 1), height, vcodec: "avc1.64001f", fps })),
    ],
  });
}

const playlist = (title, entries) => ({ _type: "playlist", title, channel: "List Channel", entries });
const entry = (id, title, duration = 61) => ({ id, title, duration });

const answers = {
  raceFirst01: videoAt("raceFirst01", "The first link", [720]),
  raceSecnd02: videoAt("raceSecnd02", "The second link", [720]),
  lowPrefer03: videoAt("lowPrefer03", "Offered 1080 and 720", [1080, 720], 60),
  highOnly004: videoAt("highOnly004", "Offered 2160, 1440 and 720", [2160, 1440, 720]),
  PLthreeItems: playlist("Three <b>items</b>", [
    entry("listItem001", "One"), entry("listItem002", "Two"), entry("listItem003", "[Private video]"),
    entry("listItem004", "Four & more"),
  ]),
  PLoneItem: playlist("Just one", [entry("listItem005", "Alone")]),
};

let desktop;
let app;
let xdotool;
before(async () => {
  desktop = await startDesktop({ windowManager: true });
  xdotool = desktop.xdotool;
  // A zone eleven hours behind UTC, where many times fall on another day
  // than in UTC (the machine's own zone).
  app = await desktop.launch({
    engine: answeringEngine, settings: { quality: 240 }, files: answerFiles(answers), env: { TZ: "Pacific/Pago_Pago" },
  });
});
after(async () => {
  await app?.close();
  await desktop?.stop();
});

const find = (css) => app.driver.findElement(By.css(css));
// Texts are read from the DOM: WebKitWebDriver counts the cards that rose
// into view as not displayed.
const textOf = async (el) => (await el.getAttribute("textContent")).replace(/\u00a0/g, " ").trim();
const text = async (css) => textOf(await find(css));
const texts = async (css) => Promise.all((await app.driver.findElements(By.css(css))).map(textOf));
const click = async (css) => (await find(css)).click();
const shows = async (css) => !(await (await find(css)).getProperty("hidden"));
const waitText = (css, wanted, what = css) =>
  waitFor(async () => {
    const els = await app.driver.findElements(By.css(css));
    return els.length > 0 && (await textOf(els[0])) === wanted;
  }, { what: `${what} to read ${JSON.stringify(wanted)}` });
const pressed = async (css) => {
  const out = [];
  for (const b of await app.driver.findElements(By.css(css))) {
    if ((await b.getAttribute("class")).split(" ").includes("on")) {
      out.push(await b.getAttribute("data-p"));
    }
  }
  return out;
};

const { pasteLink } = pageHelpers(() => app, () => desktop);

async function clearBox() {
  if (await shows("#linkClear")) {
    await click("#linkClear");
  }
  await waitText("#linkGo", "Paste");
}

test("size, clock, left, tag, dateText and esc give the texts of their tables", async () => {
  const cases = {
    size: [[0, ""], [null, ""], [1, "1 KB"], [1048575, "1024 KB"], [1048576, "1.0 MB"], [10485759, "10.0 MB"],
      [10485760, "10 MB"], [1073741823, "1024 MB"], [1073741824, "1.00 GB"]],
    clock: [[0, "0:00"], [null, "0:00"], [59.5, "1:00"], [65, "1:05"], [3599.6, "1:00:00"], [3600, "1:00:00"],
      [3725, "1:02:05"]],
    left: [[0, ""], [0.5, ""], [59.2, "60 s left"], [60, "1 min left"], [61, "2 min left"], [3599, "60 min left"],
      [3600, "1.0 h left"]],
    tag: [[4320, "8K"], [2160, "4K"], [1440, "2K"], [1080, "Full HD"], [720, "HD"], [480, ""], [1081, ""]],
    // Dates in the program's zone (UTC-11) and in English: 10:59:59 UTC on
    // Nov 15 is still Nov 14 there, 11:00 UTC its midnight.
    dateText: [[0, ""], [-1, ""], [null, ""], ["x", ""], [1700045999, "Nov 14, 2023"], [1700046000, "Nov 15, 2023"],
      [1700136000, "Nov 16, 2023"], [253402300799, "Dec 31, 9999"], [253402300800, ""]],
    esc: [[`<b title="x">Tom & Jerry's</b>`, "&lt;b title=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/b&gt;"],
      [null, ""], [0, "0"]],
  };
  const got = await app.eval(
    "const c = arguments[0]; const out = {};" +
      "for (const [f, rows] of Object.entries(c)) { out[f] = rows.map(([v]) => window[f](v)); } return out;",
    cases,
  );
  for (const [f, rows] of Object.entries(cases)) {
    assert.deepEqual(got[f], rows.map(([, t]) => t), f);
  }
});

test("a job's status line follows its record", async () => {
  const cases = [
    [{ state: "done", quality: "720p", size: 1048576, seconds: 0.3 }, "✓ Done720p · 1.0 MB · in 1 s"],
    [{ state: "done", quality: "1080p60", size: 2048, seconds: 75 }, "✓ Done1080p60 · 2 KB · in 1:15"],
    [{ state: "done", quality: "360p", size: 2048, seconds: 0 }, "✓ Done360p · 2 KB"],
    [{ state: "downloading", got: 0, total: 0 }, "0%0 MB of "],
    [{ state: "downloading", got: 524288, total: 1048576, speed: 2048, eta: 61 }, "50%512 KB of 1.0 MB2 KB/s2 min left"],
    [{ state: "downloading", got: 1048576, total: 1048576 }, "99%1.0 MB of 1.0 MB"],
    [{ state: "wait" }, "Waiting for its turn"],
    [{ state: "reading" }, "Getting the video…"],
    [{ state: "joining" }, "Finishing…"],
    [{ state: "cancelled" }, "Cancelled"],
    [{ state: "failed", error: "<b>Gone</b>" }, "<b>Gone</b>"],
  ];
  const got = await app.eval(
    "return arguments[0].map(([r]) => { const d = document.createElement('div'); d.innerHTML = jobStatus(r); return d.textContent; });",
    cases,
  );
  assert.deepEqual(got, cases.map(([, t]) => t));
});

test("Paste with nothing on the clipboard asks for a link, and a failed look-up shows its text", async () => {
  await desktop.setClipboard("just some words");
  await click("#linkGo");
  await waitText("#linkMsg", "Copy the link of a YouTube video first, then press Paste.");
  assert.equal(await app.driver.switchTo().activeElement().getAttribute("id"), "link");

  // The failure is the program's text, shown as it came.
  const answer = await app.invoke("look_up", { url: watch("goneVideo01") });
  assert.ok(answer.err);
  await pasteLink(watch("goneVideo01"));
  await waitText("#linkMsg", answer.err);
  assert.equal(await text("#linkGo"), "Get video");
  assert.equal(await find("#found").getAttribute("innerHTML"), "");
  await clearBox();
  assert.equal(await text("#linkMsg"), "");
});

test("a second paste while the first look-up runs shows only the second result", async () => {
  const wait = path.join(app.dirs.root, "answers", "raceFirst01.wait");
  fs.writeFileSync(wait, "");
  await pasteLink(watch("raceFirst01"));
  await waitText("#linkGo", "Finding…", "the busy link button");
  assert.equal(await find("#linkGo").isEnabled(), false);
  assert.equal(await find("#linkForm").getAttribute("class"), "linkbar busy");
  assert.equal((await app.driver.findElements(By.css("#found .ph"))).length > 0, true, "the loading card");

  await pasteLink(watch("raceSecnd02"));
  await waitText("#found .ftitle", "The second link");
  const firstRuns = () => app.engineCalls().filter((c) => c.includes("raceFirst01")).length;
  assert.equal(firstRuns(), 1);
  fs.rmSync(wait);
  // The first answer now comes back late; the card keeps the second one.
  await waitFor(() => processesWith("raceFirst01").length === 0, { what: "the first look-up's engine to end" });
  for (let i = 0; i < 10; ++i) {
    assert.equal(await text("#found .ftitle"), "The second link");
    assert.equal(await find("#link").getAttribute("value"), watch("raceSecnd02"));
    await sleep(100);
  }
  await clearBox();
});

test("the quality nearest below the preferred one is chosen, the lowest when all are above", async () => {
  // Preferred 240 (the settings file), offered 1080p60 and 720p60: 720.
  await pasteLink(watch("lowPrefer03"));
  await waitText("#found .ftitle", "Offered 1080 and 720");
  assert.deepEqual(await texts("#found .choice b"), ["1080p60", "720p60"]);
  assert.deepEqual(await texts("#found .choice small"), ["Full HD · 1.0 MB", "HD · 2.0 MB"]);
  assert.deepEqual(await pressed("#found .choice"), ["720"]);
  assert.equal(await text("#dl"), "Download 720p");

  // Choosing 1080 moves the marking, the button's label and the setting.
  await click('#found .choice[data-p="1080"]');
  assert.deepEqual(await pressed("#found .choice"), ["1080"]);
  assert.equal(await find('#found .choice[data-p="1080"]').getAttribute("aria-pressed"), "true");
  assert.equal(await text("#dl"), "Download 1080p");
  await waitFor(async () => (await app.invoke("get_state")).ok.settings.quality === 1080, {
    what: "the quality setting to be saved",
  });

  // Preferred 1080, offered 2160, 1440 and 720: 720.
  await pasteLink(watch("highOnly004"));
  await waitText("#found .ftitle", "Offered 2160, 1440 and 720");
  assert.deepEqual(await pressed("#found .choice"), ["720"]);
  assert.equal(await text("#dl"), "Download 720p");
  await clearBox();
  assert.equal(await find("#found").getAttribute("innerHTML"), "");
  assert.equal(await shows("#steps"), true, "the step cards are back");
});

test("a playlist's ticks drive its Download button and Select none / Select all", async () => {
  await pasteLink("https://www.youtube.com/playlist?list=PLthreeItems");
  await waitText("#found .ftitle", "Three <b>items</b>", "the list title, as text");
  assert.equal(await text("#found .fchan"), "3 videos · List Channel");
  assert.deepEqual(await texts("#found .ititle"), ["One", "Two", "Four & more"]);
  assert.deepEqual(await texts("#found .choice b"), ["2160p", "1440p", "1080p", "720p", "480p", "360p"]);
  assert.deepEqual(await texts("#found .choice small"), ["4K", "2K", "Full HD", "HD", "", ""]);
  assert.deepEqual(await pressed("#found .choice"), ["1080"]);
  assert.equal(await text("#found .fnote"), "Videos without this quality come in their best one.");

  const state = async () => ({
    dl: await text("#dl"),
    enabled: await find("#dl").isEnabled(),
    all: await text("#allBtn"),
    ticks: await Promise.all((await app.driver.findElements(By.css("#found .item input"))).map((b) => b.isSelected())),
  });
  assert.deepEqual(await state(), { dl: "Download 3 videos", enabled: true, all: "Select none", ticks: [true, true, true] });
  // A press anywhere on a row toggles its box.
  await click('#found .item:nth-child(2) .ititle');
  assert.deepEqual(await state(), { dl: "Download 2 videos", enabled: true, all: "Select none", ticks: [true, false, true] });
  await click("#allBtn");
  assert.deepEqual(await state(), { dl: "Download 0 videos", enabled: false, all: "Select all", ticks: [false, false, false] });
  await click('#found .item:nth-child(3) input');
  assert.deepEqual(await state(), { dl: "Download 1 video", enabled: true, all: "Select none", ticks: [false, false, true] });
  await click('#found .item:nth-child(3) input');
  await click("#allBtn");
  assert.deepEqual(await state(), { dl: "Download 3 videos", enabled: true, all: "Select none", ticks: [true, true, true] });
  // A height press marks it and is saved; the label keeps counting videos.
  await click('#found .choice[data-p="480"]');
  assert.deepEqual(await pressed("#found .choice"), ["480"]);
  assert.equal(await text("#dl"), "Download 3 videos");
  await waitFor(async () => (await app.invoke("get_state")).ok.settings.quality === 480, { what: "quality 480 saved" });

  await pasteLink("https://www.youtube.com/playlist?list=PLoneItem");
  await waitText("#found .ftitle", "Just one");
  assert.equal(await text("#found .fchan"), "1 video · List Channel");
  assert.equal(await text("#dl"), "Download 1 video");
  await clearBox();
});
