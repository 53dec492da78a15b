// Letters whose marks stack above or below the line (Tibetan stacks, the
// vowels and tone marks of Burmese, Thai, Lao and Khmer) in every box that
// cuts its text: History and job rows, the found card of a video and of a
// list. Each box is drawn as it is and with its overflow let free; a pixel
// that differs is ink the box hid. And the room the boxes leave for the
// marks moves nothing: rows, boxes and text lie where they lie without it.
// A title cut after two lines shows nothing of its third at any width the
// window takes.

import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { answerFiles, answeringEngine, readPng, savedVideos, startDesktop, unreachableVideo, waitFor, pageHelpers, watch } from "./harness.mjs";

// Titles and channels short enough for one line, with the marks that reach
// furthest above and below the line in each script's font.
const scripts = [
  { script: "Tibetan", title: "བསྒྲུབས་པ། ཨོཾ་མ་ཎི་པདྨེ་ཧཱུྃ", channel: "སྒྲུབ་བརྒྱུད། བསྒྲུབས" },
  { script: "Burmese", title: "ကျွန်ုပ် အင်္ဂလိပ် ဗုဒ္ဓ", channel: "ကျွန်ုပ်တို့ ဂီတ" },
  { script: "Thai", title: "จี๊ด ญู ปิ๊ น้ำ", channel: "ช่องจี๊ด ฎู" },
  { script: "Lao", title: "ເຫຼົ້າ ກີ້ ຫຼູ່", channel: "ເຫຼົ້າ ປີ້" },
  { script: "Khmer", title: "ស្ត្រី ខ្ញុំ ញ៉ាំ", channel: "ង៉ែ ស្ត្រី" },
];
// A title cut after two lines, whose second line holds Tibetan stacks; and
// one that takes two lines until the card narrows.
const cutTitle = "Tibetan བསྒྲུབས ཀྵྨྱཱུ gypsy jump Ágÿ ".repeat(8);
const twoLines = "Two lines བསྒྲུབས until the card narrows, ÁÉÍ ÓÚ then three བསྒྲུབས";

const videoOf = (i) => `mark${String(i).padStart(7, "0")}`;
const itemOf = (i) => `item${String(i).padStart(7, "0")}`;

let desktop;
let app;
let saved;
before(async () => {
  desktop = await startDesktop({ windowManager: true });
  saved = savedVideos(scripts.map((s, i) => ({ title: s.title, channel: s.channel, video: videoOf(i) })));
  app = await desktop.launch({
    engine: answeringEngine,
    settings: { folder: saved.saves, clipboard: false, parallel: 1 },
    files: {
      "config/Tarnwick/history.json": saved.history,
      ...answerFiles({
        ...Object.fromEntries(scripts.map((s, i) => [videoOf(i), unreachableVideo({ id: videoOf(i), ...s })])),
        markCut0001: unreachableVideo({ id: "markCut0001", title: cutTitle, channel: "Latin" }),
        markTwo0001: unreachableVideo({ id: "markTwo0001", title: twoLines, channel: "Latin" }),
        PLcut: { _type: "playlist", title: cutTitle, channel: "Latin", entries: [{ id: itemOf(0), title: "One", duration: 61 }] },
        PLmarks: {
          _type: "playlist", title: scripts[0].title, channel: scripts[0].channel,
          entries: scripts.map((s, i) => ({ id: itemOf(i), title: s.title, duration: 61 })),
        },
      }),
      // The jobs of the list's videos stay at their look-up, their rows shown.
      ...Object.fromEntries(scripts.map((_, i) => [`answers/${itemOf(i)}.wait`, ""])),
    },
  });
});
after(async () => {
  await app?.close();
  await desktop?.stop();
  saved?.remove();
});

const { click } = pageHelpers(() => app, () => desktop);

const settled = () =>
  app.eval(`await Promise.all(document.getAnimations()
    .filter((a) => a.playState === "running" && a.effect.getComputedTiming().endTime !== Infinity)
    .map((a) => a.finished));`);

// The box that cuts the text of `css`: the element itself, or the one around
// it that clamps its lines.
const clipOf = `
  let clip = document.querySelector(arguments[0]);
  while (getComputedStyle(clip).overflow === "visible") clip = clip.parentElement;`;

// The pixels in the columns of the box that cuts the text of `css`, from 1em
// above its content to 1em below, that differ between the box as drawn and
// with its overflow let free, counted above its content, in it and below
// it. (Past its sides the last letter's ink may stand out a pixel, as any
// box cuts it.)
async function hiddenInk(css) {
  const area = await app.eval(`${clipOf}
    window.__marksClip = clip;
    clip.scrollIntoView({ block: "center" });
    const s = getComputedStyle(clip);
    const box = clip.getBoundingClientRect();
    const em = parseFloat(s.fontSize);
    const scale = devicePixelRatio;
    const top = box.top + parseFloat(s.paddingTop);
    const bottom = box.bottom - parseFloat(s.paddingBottom);
    return { left: Math.ceil(box.left * scale), right: Math.floor(box.right * scale),
      from: Math.floor((top - em) * scale), top: top * scale, bottom: bottom * scale, to: Math.ceil((bottom + em) * scale) };`,
    css);
  const drawn = readPng(fs.readFileSync(await app.screenshot("marks-drawn")));
  await app.eval("window.__marksClip.style.overflow = 'visible';");
  const free = readPng(fs.readFileSync(await app.screenshot("marks-free")));
  await app.eval("window.__marksClip.style.overflow = ''; delete window.__marksClip;");
  const ink = { above: 0, within: 0, below: 0 };
  for (let y = Math.max(0, area.from); y < Math.min(drawn.height, area.to); ++y) {
    for (let x = Math.max(0, area.left); x < Math.min(drawn.width, area.right); ++x) {
      if (drawn.at(x, y).some((v, i) => v !== free.at(x, y)[i])) {
        ink[y < area.top ? "above" : y >= area.bottom ? "below" : "within"] += 1;
      }
    }
  }
  return ink;
}

// Where the text of `css` lies with the room for marks and without it (as
// the page was before it left that room): the row, item or card it stands
// in, the content box (left, top, width, bottom) of the box that cuts it and
// its first line.
function placesWithAndWithout(css) {
  return app.eval(`${clipOf}
    const where = () => {
      const s = getComputedStyle(clip);
      const box = clip.getBoundingClientRect();
      const outer = clip.closest(".row, .item, .card").getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(clip);
      return {
        outer: [outer.left, outer.top, outer.width, outer.height],
        content: [box.left, box.top + parseFloat(s.paddingTop), box.width, box.bottom - parseFloat(s.paddingBottom)],
        text: Math.min(...Array.from(range.getClientRects(), (r) => r.top)),
      };
    };
    const room = where();
    document.documentElement.style.setProperty("--marks", "0px");
    const none = where();
    document.documentElement.style.removeProperty("--marks");
    return { room, none };`, css);
}

// Checks each case ({ place, script, css }) and answers what went wrong,
// one line each.
async function check(cases) {
  const wrong = [];
  for (const { place, script, css } of cases) {
    const where = `${script} in ${place}`;
    const ink = await hiddenInk(css);
    if (ink.above + ink.within + ink.below > 0) {
      wrong.push(`${where}: ${ink.above} px of ink hidden above the line, ${ink.below} below, ${ink.within} within`);
    }
    const { room, none } = await placesWithAndWithout(css);
    for (const part of ["outer", "content", "text"]) {
      if (JSON.stringify(room[part]) !== JSON.stringify(none[part])) {
        wrong.push(`${where}: ${part} at ${room[part]}, without the room at ${none[part]}`);
      }
    }
  }
  return wrong;
}

test("History rows: titles and channels keep the marks above and below their letters", async () => {
  await click('.nav[data-page="history"]');
  await waitFor(() => app.driver.executeScript("return document.querySelectorAll('#hList .row').length === arguments[0]", scripts.length),
    { what: "the history rows" });
  await settled();
  const wrong = await check(scripts.flatMap(({ script }, i) => [
    { place: "a History title", script, css: `#hList .row[data-i="${i}"] .row-title` },
    { place: "a History channel", script, css: `#hList .row[data-i="${i}"] .status > :first-child` },
  ]));
  await app.eval("document.querySelector('#hList').scrollIntoView()");
  await app.screenshot("marks-history");
  assert.deepEqual(wrong, []);
});

test("the found card of a video: its title and channel keep their marks, and a cut title shows no third line", async () => {
  await click('.nav[data-page="home"]');
  const wrong = [];
  for (const [i, { script }] of scripts.entries()) {
    assert.equal(await app.eval("return await look(arguments[0])", watch(videoOf(i))), true);
    await settled();
    wrong.push(...await check([
      { place: "the found title", script, css: "#found .ftitle" },
      { place: "the found channel", script, css: "#found .fchan" },
    ]));
    await app.screenshot(`marks-found-${script.toLowerCase()}`);
  }
  // Cut after two lines: the second line's stacks are whole, and the top
  // of the third does not show in the room below the second.
  assert.equal(await app.eval("return await look(arguments[0])", watch("markCut0001")), true);
  await settled();
  wrong.push(...await check([{ place: "the found title cut after two lines", script: "Tibetan", css: "#found .ftitle" }]));
  await app.screenshot("marks-found-cut");
  // A title of two lines that the narrowed card cuts.
  assert.equal(await app.eval("return await look(arguments[0])", watch("markTwo0001")), true);
  await settled();
  wrong.push(...await check([{ place: "a found title of two lines", script: "Tibetan", css: "#found .ftitle" }]));
  await app.eval("document.querySelector('#found').style.width = '600px'");
  wrong.push(...await check([{ place: "a found title cut when the card narrowed", script: "Tibetan", css: "#found .ftitle" }]));
  await app.screenshot("marks-found-narrowed");
  await app.eval("document.querySelector('#found').style.width = ''");
  assert.deepEqual(wrong, []);
});

test("a list's card and its jobs: list title, channel, item titles and job titles keep their marks", async () => {
  await click('.nav[data-page="home"]');
  assert.equal(await app.eval("return await look(arguments[0])", "https://www.youtube.com/playlist?list=PLmarks"), true);
  await settled();
  const wrong = await check([
    { place: "the list's title", script: scripts[0].script, css: "#found .lcard .ftitle" },
    { place: "the list's channel line", script: scripts[0].script, css: "#found .lcard .fchan" },
    ...scripts.map(({ script }, i) => ({ place: "a list item", script, css: `#found .item:nth-child(${i + 1}) .ititle` })),
  ]);
  await app.screenshot("marks-list");
  await app.eval("await downloadFound()");
  await waitFor(() => app.driver.executeScript("return document.querySelectorAll('#jobs .row').length === arguments[0]", scripts.length),
    { what: "the job rows" });
  await settled();
  // Jobs are listed newest first; the list's videos were queued in order.
  const ids = await app.driver.executeScript("return Array.from(document.querySelectorAll('#jobs .row'), (r) => r.id).reverse()");
  wrong.push(...await check(scripts.map(({ script }, i) => ({ place: "a job title", script, css: `#${ids[i]} .row-title` }))));
  await app.screenshot("marks-jobs");
  assert.deepEqual(wrong, []);
});

// Where the lines of the cut title of `card` lie against its clip box:
// whether it is marked cut, how many lines start inside the box (two, the
// second ending in its ellipsis), and the later lines that start inside it.
const linesOfCutTitle = (card) =>
  app.eval(`
    const clip = document.querySelector(arguments[0] + " .fclamp");
    const box = clip.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(clip.querySelector(".ftitle"));
    const lh = parseFloat(getComputedStyle(clip).lineHeight);
    const tops = [...new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top - box.top)))].sort((a, b) => a - b);
    return { cut: clip.classList.contains("cut"), shown: tops.filter((t) => t < box.height).length,
      laterInside: tops.filter((t) => t - tops[0] > 1.5 * lh && t < box.height) };`, card);

test("a title cut after two lines shows nothing of its later lines as the window widens, maximizes, restores and narrows", async () => {
  await click('.nav[data-page="home"]');
  const windowWidth = async () => (await app.driver.manage().window().getRect()).width;
  // Each step ends once the page has the window's new width and has drawn it.
  const toWidth = async (width, change) => {
    await change();
    await waitFor(() => app.driver.executeScript("return innerWidth === arguments[0]", width), { what: `the page at ${width} px` });
    await app.painted();
  };
  const resize = (width) => toWidth(width, () => app.driver.manage().window().setRect({ width, height: 700 }));
  const cards = [
    { name: "video", css: "#found .fcard", link: watch("markCut0001") },
    { name: "list", css: "#found .lcard", link: "https://www.youtube.com/playlist?list=PLcut" },
  ];
  const wrong = [];
  for (const { name, css, link } of cards) {
    const lookUp = async () => {
      assert.equal(await app.eval("return await look(arguments[0])", link), true);
      await settled();
    };
    const steps = [
      ["at 1040 px", () => resize(1040).then(lookUp)],
      ["widened to 1100 px", () => resize(1100)],
      ["widened to 1240 px", () => resize(1240)],
      ["maximized with the title bar's button", () => toWidth(1280, () => click("#wMax"))],
      ["restored with the title bar's button", () => toWidth(1240, () => click("#wMax"))],
      ["narrowed to 860 px", () => resize(860)],
      ["widened to 1240 px again", () => resize(1240)],
      ["drawn anew at 1240 px", lookUp],
    ];
    for (const [step, run] of steps) {
      await run();
      const lines = await linesOfCutTitle(css);
      const where = `the ${name} card's title ${step} (window ${await windowWidth()} px)`;
      if (!lines.cut || lines.shown !== 2) {
        wrong.push(`${where}: ${lines.shown} lines shown, ${lines.cut ? "" : "not "}marked cut`);
      }
      if (lines.laterInside.length > 0) {
        wrong.push(`${where}: a later line starts ${lines.laterInside.join(", ")} px into the clip box`);
      }
    }
    await app.screenshot(`marks-cut-${name}-widened`);
  }
  await resize(1040);
  assert.deepEqual(wrong, []);
});
