// Video texts written right to left, in the real window: wherever the page
// shows a title, channel or list name (History rows, job rows, the found
// card of a video and of a list), the text takes its direction from its
// first strong letter, shows its first word at its start and is cut at its
// own end; left-to-right texts stay as they were, and the page around them
// stays left to right. Measured in the laid-out page: the computed
// direction and where each word of the text lies against its element.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { answerFiles, answeringEngine, savedVideos, startDesktop, unreachableVideo, waitFor, pageHelpers, watch } from "./harness.mjs";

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
function layout(css, words) {
  return app.driver.executeScript(`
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
async function assertReads(css, key, { flush = false, wraps = false } = {}) {
  const want = texts[key];
  const got = await layout(css, want.words);
  const where = `${key} in ${css}`;
  assert.ok(got, `${where}: no element with its text alone`);
  assert.equal(got.text, want.text, where);
  assert.equal(got.direction, want.dir, `${where}: direction`);
  const rtl = want.dir === "rtl";
  const centres = got.words.map((w, i) => {
    assert.ok(w, `${where}: ${want.words[i]} not found`);
    return (w.left + w.right) / 2;
  });
  for (let i = 1; i < centres.length; ++i) {
    assert.ok(rtl ? centres[i] < centres[i - 1] : centres[i] > centres[i - 1],
      `${where}: "${want.words[i]}" is not ${rtl ? "left" : "right"} of "${want.words[i - 1]}" (${centres})`);
  }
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
