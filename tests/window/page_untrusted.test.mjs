// What reaches the page from outside the program, in the real window: the
// video site's texts through the engine, a history and settings planted on
// disk. Long unbroken texts stay inside their boxes at every width the
// window can have, and pictures, dates and sizes are shown only when they
// make sense.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { answerFiles, answerFormat, answeringEngine, startDesktop, videoAnswer, waitFor, watch } from "./harness.mjs";

// 3,000 characters without a space.
const unbroken = (word) => word.repeat(Math.ceil(3000 / word.length)).slice(0, 3000);
const longTitle = unbroken("Title");
const longChannel = unbroken("Channel");
const longId = "longText001";

const picture = (id) => `https://i.ytimg.com/vi/${id}/mqdefault.jpg`;
// One history entry per row: its video id, time and size, and what the row
// must show of them.
const rows = [
  { video: "aqz-KE-bpKQ", at: 1700000000, size: 5242880, picture: picture("aqz-KE-bpKQ"), size_text: "5.0 MB", dated: true },
  { video: "..", at: 1e20, size: 1e300, picture: null, size_text: null, dated: false },
  { at: -86400, size: -5, picture: null, size_text: null, dated: false },
  { video: "../../x/y/z", at: "1700000000", size: 1.5, picture: null, size_text: null, dated: true },
  { video: "aqz-KE-bpKQ?", at: null, size: "big", picture: null, size_text: null, dated: false },
  { video: "aqz KE bpKQ", at: 8.64e15, size: 2 ** 60, picture: null, size_text: null, dated: false },
  { video: "a%2F.%2F..x", at: 1e9, size: 1024, picture: null, size_text: "1 KB", dated: true },
  { video: 12345678901, at: 1e9, size: 0, picture: null, size_text: null, dated: true },
  { video: "Zz_-09azAZ_", at: 1e9, size: 1073741824, picture: picture("Zz_-09azAZ_"), size_text: "1.00 GB", dated: true },
  { video: "Zz_-09azAZ", at: 1e9, size: 1024, picture: null, size_text: "1 KB", dated: true },
  { video: "Zz_-09azAZ_x", at: 1e9, size: 1024, picture: null, size_text: "1 KB", dated: true },
];

let desktop;
let app;
before(async () => {
  desktop = await startDesktop({ windowManager: true });
  const history = [
    {
      file: `/nowhere/${longTitle}.mp4`, title: longTitle, channel: longChannel, quality: "720p",
      size: 1048576, at: 1700000000, video: longId,
    },
    ...rows.map((r, i) => ({
      file: `/nowhere/${i}.mp4`, title: `Row ${i}`, channel: "Planted", quality: "720p",
      ...(r.video === undefined ? {} : { video: r.video }), at: r.at, size: r.size,
    })),
  ];
  app = await desktop.launch({
    engine: answeringEngine,
    settings: { folder: `/${unbroken("folder")}` },
    files: {
      "config/Tarnwick/history.json": JSON.stringify(history),
      ...answerFiles({
        [longId]: videoAnswer({
          id: longId, title: longTitle, channel: longChannel,
          formats: [answerFormat({ id: "18", url: "https://127.0.0.1:9/x", size: 1000, height: 360, vcodec: "avc1.42001E", acodec: "mp4a.40.2" })],
        }),
      }),
    },
  });
});
after(async () => {
  await app?.close();
  await desktop?.stop();
});

const show = (page) => app.eval("document.querySelector(`.nav[data-page='${arguments[0]}']`).click();", page);

// How far the main area scrolls sideways, and the boxes of the shown page
// that reach past its right edge or whose text runs out of them unclipped.
const overflow = () =>
  app.eval(`
    const main = document.querySelector(".main");
    const right = main.getBoundingClientRect().left + main.clientWidth;
    const out = Array.from(document.querySelectorAll("section.page.on *")).filter((e) => {
      if (e.getClientRects().length === 0) {
        return false;
      }
      const spills = e.clientWidth > 0 && e.scrollWidth > e.clientWidth + 1 &&
        getComputedStyle(e).overflowX === "visible";
      return spills || e.getBoundingClientRect().right > right + 0.5;
    }).map((e) => e.tagName.toLowerCase() + "." + Array.from(e.classList).join("."));
    return { sideways: main.scrollWidth - main.clientWidth, out: Array.from(new Set(out)) };`);

test("long unbroken titles, channels and paths stay inside their boxes at every width from 820 to 1280", async () => {
  await app.eval(`
    document.getElementById("link").value = arguments[0];
    document.getElementById("linkForm").requestSubmit();`, watch(longId));
  await waitFor(() => app.eval("return document.querySelector('#found .ftitle') !== null;"), { what: "the found card" });
  for (const width of [820, 900, 901, 1040, 1280]) {
    await app.driver.manage().window().setRect({ width, height: 700 });
    await waitFor(() => app.eval("return window.innerWidth === arguments[0];", width), { what: `a width of ${width}` });
    for (const page of ["home", "history", "settings"]) {
      await show(page);
      if (page === "history") {
        await waitFor(() => app.eval("return document.querySelectorAll('#hList .row').length > 0;"), { what: "the history" });
      }
      assert.deepEqual(await overflow(), { sideways: 0, out: [] }, `${page} at ${width} px`);
      if (width === 820) {
        await app.screenshot(`untrusted-long-${page}`);
      }
    }
  }
});

test("pictures come only from an 11-character video id; implausible dates and sizes show nothing", async () => {
  await show("history");
  const shown = await waitFor(() =>
    app.eval(`
      const rows = Array.from(document.querySelectorAll("#hList .row")).slice(1);
      return rows.length === arguments[0] ? rows.map((row) => ({
        picture: row.querySelector(".pic img")?.getAttribute("src") ?? null,
        status: Array.from(row.querySelectorAll(".status span"), (s) => s.textContent),
      })) : undefined;`, rows.length), { what: "the planted rows" });
  const every = await app.eval(
    "return Array.from(document.querySelectorAll('img'), (img) => img.src).filter((src) => !src.startsWith('twk://app/'));",
  );
  for (const src of every) {
    assert.match(src, /^https:\/\/i\.ytimg\.com\/vi\/[A-Za-z0-9_-]{11}\/mqdefault\.jpg$/, `a picture from ${src}`);
  }
  rows.forEach((row, i) => {
    const { picture: src, status } = shown[i];
    const name = `row ${i} (${JSON.stringify(row.video)}, ${row.at}, ${row.size})`;
    assert.equal(src, row.picture, name);
    // Channel, then quality and size, then the date when there is one.
    assert.equal(status[0], "Planted", name);
    assert.equal(status[1], row.size_text === null ? "720p · " : `720p · ${row.size_text}`, name);
    const date = status.slice(2).filter((s) => s !== "File moved or deleted");
    assert.equal(date.length, row.dated ? 1 : 0, `${name}: ${date}`);
    for (const text of status) {
      assert.doesNotMatch(text, /Invalid|NaN|Infinity|e\+/, name);
    }
  });
});
