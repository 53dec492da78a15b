// Texts written right to left, in the real window: wherever the page shows
// a title, channel or list name (History rows, job rows, the found card of
// a video and of a list), a History date in the user's locale, or what the
// user types into the search and link boxes, the text takes its direction
// from its first strong letter, shows its first word at its start and is cut
// at its own end; left-to-right texts stay as they were, and the page around
// them stays left to right. Measured in the laid-out page: the computed
// direction and where each word of the text lies against its element, or in
// a box, where its ink lies in a screenshot.

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  answerFiles, answeringEngine, readPng, run, savedVideos, startDesktop, unreachableVideo, waitFor, pageHelpers, watch,
} from "./harness.mjs";

// Each text, its direction, some of its words in the order they are read
// (they must lie on the line in that order, leftward for right to left),
// and whether it is too long for one line.
const arabicLong = "رحلة طويلة إلى الجبال العالية في شمال البلاد مع الأصدقاء والعائلة في فصل الربيع الجميل " +
  "حيث الزهور والأنهار والطيور والشلالات والغابات الخضراء الواسعة والقرى القديمة الهادئة";
const latinLong = "A walk through the old town at night with friends and family in the beautiful spring " +
  "where flowers, rivers, birds, waterfalls and wide green forests meet quiet old villages";
const texts = {
  arabicLong: { text: arabicLong, dir: "rtl", words: ["رحلة", "طويلة", "الجبال"], long: true },
  arabicMixed: { text: "رحلة إلى الجبال الجزء 2 (4K) جولة كاملة", dir: "rtl", words: ["رحلة", "الجزء", "2", "(4K)", "جولة", "كاملة"] },
  hebrew: { text: "טיול בירושלים העתיקה חלק 3 (HD)", dir: "rtl", words: ["טיול", "העתיקה", "3", "(HD)"] },
  persian: { text: "سفر به اصفهان و شیراز ۱۴۰۲", dir: "rtl", words: ["سفر", "اصفهان", "شیراز", "۱۴۰۲"] },
  digitsFirst: { text: "2024 رحلة إلى الجبال", dir: "rtl", words: ["2024", "رحلة", "الجبال"] },
  latinLong: { text: latinLong, dir: "ltr", words: ["A", "walk", "through"], long: true },
  latinFirst: { text: "Vlog: رحلة إلى الجبال with friends", dir: "ltr", words: ["Vlog:", "رحلة", "friends"] },
  arabicChannel: { text: "قناة السفر والرحلات", dir: "rtl", words: ["قناة", "السفر", "والرحلات"] },
  latinChannel: { text: "Travel Channel", dir: "ltr", words: ["Travel", "Channel"] },
  // 14 November 2023 in the medium style of a locale: day, month, year.
  persianDate: { text: "۲۳ آبان ۱۴۰۲", dir: "rtl", words: ["۲۳", "آبان", "۱۴۰۲"] },
  hebrewDate: { text: "14 בנוב׳ 2023", dir: "rtl", words: ["14", "בנוב׳", "2023"] },
  latinDate: { text: "Nov 14, 2023", dir: "ltr", words: ["Nov", "14,", "2023"] },
};
// History entries and list items: a title and its channel.
const videos = [
  ["arabicLong", "arabicChannel"], ["arabicMixed", "arabicChannel"], ["hebrew", "latinChannel"],
  ["persian", "arabicChannel"], ["digitsFirst", "latinChannel"], ["latinLong", "latinChannel"],
  ["latinFirst", "arabicChannel"],
];
const idOf = (i) => `rtl${String(i).padStart(8, "0")}`;

let desktop;
let app;
let saved;
before(async () => {
  desktop = await startDesktop({ windowManager: true });
  saved = savedVideos(videos.map(([title, channel], i) =>
    ({ title: texts[title].text, channel: texts[channel].text, video: idOf(i) })));
  app = await desktop.launch({
    engine: answeringEngine,
    settings: { folder: saved.saves, clipboard: false, parallel: 1 },
    files: {
      "config/Tarnwick/history.json": saved.history,
      ...answerFiles({
        arabicLong1: unreachableVideo({ id: "arabicLong1", title: arabicLong, channel: texts.arabicChannel.text }),
        arabicMixd1: unreachableVideo({ id: "arabicMixd1", title: texts.arabicMixed.text, channel: texts.arabicChannel.text }),
        latinLong01: unreachableVideo({ id: "latinLong01", title: latinLong, channel: texts.latinChannel.text }),
        PLrtl: {
          _type: "playlist", title: texts.digitsFirst.text, channel: texts.arabicChannel.text,
          entries: videos.map(([title], i) => ({ id: idOf(i), title: texts[title].text, duration: 61 })),
        },
      }),
      // The jobs of the list's videos stay at their look-up, their rows shown.
      ...Object.fromEntries(videos.map((_, i) => [`answers/${idOf(i)}.wait`, ""])),
    },
  });
});
after(async () => {
  await app?.close();
  await desktop?.stop();
  saved?.remove();
});

const { click } = pageHelpers(() => app, () => desktop);

// Where the element `css` and the words of its text lie: its computed
// direction, its box, the left edge of its parent's content (the page's
// column), the whole text and each word (its first occurrence).
function layout(target, css, words) {
  return target.driver.executeScript(`
    const el = document.querySelector(arguments[0]);
    if (!el || el.childNodes.length !== 1 || el.firstChild.nodeType !== Node.TEXT_NODE) {
      return null;
    }
    const node = el.firstChild;
    const span = (from, to) => {
      const range = document.createRange();
      range.setStart(node, from);
      range.setEnd(node, to);
      const r = range.getBoundingClientRect();
      return { left: r.left, right: r.right };
    };
    const box = el.getBoundingClientRect();
    const parent = el.parentElement;
    return {
      text: node.data,
      direction: getComputedStyle(el).direction,
      box: { left: box.left, right: box.right },
      column: parent.getBoundingClientRect().left + parseFloat(getComputedStyle(parent).paddingLeft),
      whole: span(0, node.data.length),
      words: arguments[1].map((w) => {
        const at = node.data.indexOf(w);
        return at < 0 ? null : span(at, at + w.length);
      }),
    };`, css, words);
}

// Checks the text shown by `css` against its case of `texts`. With `flush`,
// a text that fits begins at the left edge of its column, as the page's
// rows do; with `wraps`, a long text takes more lines instead of being cut.
// `on`: the program that shows it.
async function assertReads(css, key, { flush = false, wraps = false, on = app } = {}) {
  const want = texts[key];
  const got = await layout(on, css, want.words);
  const where = `${key} in ${css}`;
  assert.ok(got, `${where}: no element with its text alone`);
  assert.equal(got.text, want.text, where);
  const rtl = want.dir === "rtl";
  const centres = got.words.map((w, i) => {
    assert.ok(w, `${where}: ${want.words[i]} not found`);
    return (w.left + w.right) / 2;
  });
  for (let i = 1; i < centres.length; ++i) {
    assert.ok(rtl ? centres[i] < centres[i - 1] : centres[i] > centres[i - 1],
      `${where}: "${want.words[i]}" is not ${rtl ? "left" : "right"} of "${want.words[i - 1]}" (${centres})`);
  }
  assert.equal(got.direction, want.dir, `${where}: direction`);
  // The first word is shown, at the start edge of the element.
  const first = got.words[0];
  const tolerance = 1;
  assert.ok(first.left >= got.box.left - tolerance && first.right <= got.box.right + tolerance,
    `${where}: first word at ${first.left}..${first.right} outside ${got.box.left}..${got.box.right}`);
  const start = rtl ? got.box.right - first.right : first.left - got.box.left;
  assert.ok(Math.abs(start) <= tolerance, `${where}: first word ${start}px from the start edge`);
  if (want.long && !wraps) {
    // Cut at its end: what does not fit runs past the end edge, where the
    // ellipsis stands.
    const past = rtl ? got.box.left - got.whole.left : got.whole.right - got.box.right;
    assert.ok(past > 10, `${where}: does not run past its end edge (${past}px)`);
  }
  if (flush && !want.long) {
    assert.ok(Math.abs(got.whole.left - got.column) <= tolerance,
      `${where}: text begins ${got.whole.left - got.column}px right of its column`);
  }
}

test("History rows: each title and channel reads in its own direction", async () => {
  await click('.nav[data-page="history"]');
  await waitFor(() => app.driver.executeScript("return document.querySelectorAll('#hList .row').length === arguments[0]", videos.length),
    { what: "the history rows" });
  for (const [i, [title, channel]] of videos.entries()) {
    await assertReads(`#hList .row[data-i="${i}"] .row-title`, title, { flush: true });
    await assertReads(`#hList .row[data-i="${i}"] .status > :first-child`, channel);
  }
  await app.screenshot("directions-history");
});

test("the found card of a video and of a list: title, channel and items read in their own direction", async () => {
  await click('.nav[data-page="home"]');
  for (const [id, title, channel] of [
    ["arabicLong1", "arabicLong", "arabicChannel"], ["arabicMixd1", "arabicMixed", "arabicChannel"],
    ["latinLong01", "latinLong", "latinChannel"],
  ]) {
    assert.equal(await app.eval("return await look(arguments[0])", watch(id)), true);
    await assertReads("#found .ftitle", title, { flush: true, wraps: true });
    await assertReads("#found .fchan", channel, { flush: true });
    await app.screenshot(`directions-found-${title}`);
  }
  assert.equal(await app.eval("return await look(arguments[0])", "https://www.youtube.com/playlist?list=PLrtl"), true);
  await assertReads("#found .lcard .ftitle", "digitsFirst", { flush: true });
  await assertReads("#found .lcard .fchan > *", "arabicChannel");
  for (const [i, [title]] of videos.entries()) {
    await assertReads(`#found .item:nth-child(${i + 1}) .ititle`, title);
  }
  await app.screenshot("directions-found-list");
});

test("job rows: each title reads in its own direction", async () => {
  await click('.nav[data-page="home"]');
  assert.equal(await app.eval("return await look(arguments[0])", "https://www.youtube.com/playlist?list=PLrtl"), true);
  await app.eval("await downloadFound()");
  await waitFor(() => app.driver.executeScript("return document.querySelectorAll('#jobs .row').length === arguments[0]", videos.length),
    { what: "the job rows" });
  // Jobs are listed newest first; the list's videos were queued in order.
  const ids = await app.driver.executeScript("return Array.from(document.querySelectorAll('#jobs .row'), (r) => r.id).reverse()");
  for (const [i, [title]] of videos.entries()) {
    await assertReads(`#${ids[i]} .row-title`, title, { flush: true });
  }
  await app.screenshot("directions-jobs");
});

// The History date of each locale, which the page formats in the locale the
// program was started with: compiled here from the system's locale sources,
// since a locale the C library cannot load leaves the page in English.
const dateLocales = [
  { locale: "fa_IR", date: "persianDate" },
  { locale: "he_IL", date: "hebrewDate" },
  { locale: null, date: "latinDate" },
];

test("History dates read in the direction of the user's locale", async () => {
  const locales = fs.mkdtempSync(path.join(os.tmpdir(), "twk-locales-"));
  const one = savedVideos([{ title: texts.latinChannel.text, channel: texts.arabicChannel.text, at: 1699963200 }]);
  try {
    for (const { locale, date } of dateLocales) {
      // Noon of the day in UTC.
      const env = { TZ: "UTC" };
      if (locale) {
        const made = await run("localedef", ["-i", locale, "-f", "UTF-8", path.join(locales, `${locale}.UTF-8`)]);
        assert.equal(made.code, 0, `localedef could not compile ${locale}: ${made.stderr}`);
        Object.assign(env, { LOCPATH: locales, LANG: `${locale}.UTF-8`, LC_ALL: `${locale}.UTF-8` });
      }
      const local = await desktop.launch({
        env, settings: { folder: one.saves, clipboard: false }, files: { "config/Tarnwick/history.json": one.history },
      });
      try {
        await pageHelpers(() => local, () => desktop).click('.nav[data-page="history"]');
        await waitFor(() => local.driver.executeScript("return document.querySelectorAll('#hList .row').length === 1"),
          { what: "the history row" });
        await assertReads("#hList .row .status > :last-child", date, { on: local });
        await local.screenshot(`directions-date-${locale ?? "C"}`);
      } finally {
        await local.close();
      }
    }
  } finally {
    one.remove();
    fs.rmSync(locales, { recursive: true, force: true });
  }
});

// Where the ink of the text in the box `css` lies, from a screenshot: its
// leftmost and rightmost column darker than the white box (the faint edge
// of a thin stroke counts), and the edges of the box's content.
async function inkIn(css, name) {
  const box = await app.driver.executeScript(`
    const el = document.querySelector(arguments[0]);
    const r = el.getBoundingClientRect();
    const s = getComputedStyle(el);
    const scale = devicePixelRatio;
    return {
      left: (r.left + parseFloat(s.borderLeftWidth) + parseFloat(s.paddingLeft)) * scale,
      right: (r.right - parseFloat(s.borderRightWidth) - parseFloat(s.paddingRight)) * scale,
      top: r.top * scale, bottom: r.bottom * scale,
    };`, css);
  const png = readPng(fs.readFileSync(await app.screenshot(name)));
  let left = Infinity;
  let right = -Infinity;
  for (let y = Math.ceil(box.top) + 2; y < Math.floor(box.bottom) - 2; ++y) {
    for (let x = Math.floor(box.left); x < Math.ceil(box.right); ++x) {
      if (Math.max(...png.at(x, y).slice(0, 3)) < 200) {
        left = Math.min(left, x);
        right = Math.max(right, x + 1);
      }
    }
  }
  return { left, right, box };
}

// Text typed into a box, in two steps: the first words, then the rest. A
// right-to-left text keeps its first words at the right edge and grows
// leftward; a left-to-right one, a link with Arabic words in it too, keeps
// them at the left edge and grows rightward.
const typed = [
  { css: "#hSearch", page: "history", first: "الجزء", rest: " 2 (4K)", dir: "rtl" },
  { css: "#hSearch", page: "history", first: "walk", rest: " through", dir: "ltr" },
  { css: "#link", page: "home", first: "الجزء", rest: " 2 (4K)", dir: "rtl" },
  { css: "#link", page: "home", first: "https://www.youtube.com/results?search_query=", rest: "الجزء", dir: "ltr" },
];

test("the search box and the link box: typed text reads in its own direction", async () => {
  for (const [i, { css, page, first, rest, dir }] of typed.entries()) {
    const where = `"${first}${rest}" typed into ${css}`;
    await click(`.nav[data-page="${page}"]`);
    await click(css);
    const box = await app.driver.findElement({ css });
    await box.clear();
    await box.sendKeys(first);
    const before = await inkIn(css, `directions-typed-${i}-first`);
    await box.sendKeys(rest);
    const after = await inkIn(css, `directions-typed-${i}`);
    assert.equal(await app.driver.executeScript("return document.querySelector(arguments[0]).value", css), first + rest,
      `${where}: not what the box holds`);
    // The caret, a column wide, may stand at either end of the ink.
    const tolerance = 3;
    const rtl = dir === "rtl";
    const [start, end] = rtl ? ["right", "left"] : ["left", "right"];
    const grown = rtl ? before.left - after.left : after.right - before.right;
    assert.ok(Math.abs(after[start] - before[start]) <= tolerance && grown > 10,
      `${where}: the first words, at ${before.left}..${before.right}, do not stay at the ${start} ` +
      `while the rest is added at their ${end} (the whole at ${after.left}..${after.right})`);
    const fromEdge = rtl ? after.box.right - after.right : after.left - after.box.left;
    assert.ok(fromEdge >= -tolerance && fromEdge <= tolerance,
      `${where}: the text stands ${fromEdge}px from the box's ${start} edge (${after.box.left}..${after.box.right})`);
    assert.equal(await app.driver.executeScript("return document.querySelector(arguments[0]).matches(arguments[1])",
      css, `:dir(${dir})`), true, `${where}: not :dir(${dir})`);
    await box.clear();
  }
});
