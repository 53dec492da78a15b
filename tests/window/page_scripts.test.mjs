// Video titles in the world's scripts, in the real window with the page's own
// font list (as the shell sets it on this system): each script's letters are
// drawn as letters, not as the empty boxes of a font that lacks them, and
// emoji in colour among letters that keep their font.

import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { answerFiles, answeringEngine, readPng, savedVideos, startDesktop, unreachableVideo, waitFor, pageHelpers, watch } from "./harness.mjs";

// Two different letters of each script and a title written in it. Arabic,
// Hebrew, Greek, Georgian and Armenian come with DejaVu; the rest need the
// fonts that scripts/install-deps adds.
const scripts = [
  { script: "Japanese", letters: ["あ", "語"], title: "東京の夜を歩く・ひとり旅", channel: "旅のチャンネル" },
  { script: "Korean", letters: ["한", "글"], title: "서울 야경 산책 브이로그", channel: "서울 채널" },
  { script: "Chinese (Simplified)", letters: ["汉", "语"], title: "北京小吃大全，一天吃遍", channel: "美食频道" },
  { script: "Chinese (Traditional)", letters: ["漢", "語"], title: "台北夜市美食攻略", channel: "臺灣頻道" },
  { script: "Hindi", letters: ["क", "ख"], title: "घर पर पनीर टिक्का बनाना सीखें", channel: "रसोई घर" },
  { script: "Bengali", letters: ["ক", "খ"], title: "সেরা বাংলা গান ২০২৪", channel: "বাংলা সংগীত" },
  { script: "Tamil", letters: ["க", "ங"], title: "தமிழ் பாடல்கள் தொகுப்பு", channel: "தமிழ் இசை" },
  { script: "Telugu", letters: ["క", "ఖ"], title: "తెలుగు పాటలు కొత్తవి", channel: "తెలుగు సంగీతం" },
  { script: "Thai", letters: ["ก", "ข"], title: "เที่ยวกรุงเทพ กินอะไรดี", channel: "ช่องเที่ยวไทย" },
  { script: "Burmese", letters: ["က", "ခ"], title: "မြန်မာ သီချင်း အသစ်များ", channel: "မြန်မာ ဂီတ" },
  { script: "Khmer", letters: ["ក", "ខ"], title: "ចម្រៀងខ្មែរ ពិរោះៗ", channel: "តន្ត្រីខ្មែរ" },
  { script: "Arabic", letters: ["ع", "ب"], title: "رحلة إلى القاهرة القديمة", channel: "قناة السفر" },
  { script: "Hebrew", letters: ["א", "ש"], title: "טיול בירושלים העתיקה", channel: "ערוץ טיולים" },
  { script: "Greek", letters: ["α", "λ"], title: "Ταξίδι στην Αθήνα", channel: "Ελληνικό κανάλι" },
  { script: "Georgian", letters: ["ა", "ბ"], title: "მოგზაურობა თბილისში", channel: "ქართული არხი" },
  { script: "Armenian", letters: ["ա", "բ"], title: "Ճամփորդություն Երևանում", channel: "Հայկական ալիք" },
  { script: "Ethiopic", letters: ["ሀ", "ለ"], title: "አዲስ የአማርኛ ዘፈን ስብስብ", channel: "የኢትዮጵያ ሙዚቃ" },
  { script: "Tibetan", letters: ["ཀ", "ཁ"], title: "བོད་ཀྱི་གཞས་གསར་པ།", channel: "བོད་ཀྱི་གླུ་དབྱངས།" },
];

// A title with emoji, and the parts of it that are drawn in colour and
// those that stay text: DejaVu Sans has 😂 and 🐱 in outline and lacks 🔥;
// a heart, digits, # and * are text unless U+FE0F asks for an emoji.
const emojiTitle = "Laugh 😂 cat 🐱 heart ❤ fire 🔥 love ❤️ #1 2* ©";
const emojiParts = [
  { part: "😂", colour: true },
  { part: "🐱", colour: true },
  { part: "🔥", colour: true },
  { part: "❤️", colour: true },
  { part: "Laugh", colour: false },
  { part: "cat", colour: false },
  { part: "❤", colour: false },
  { part: "#1 2*", colour: false },
  { part: "©", colour: false },
];

const idOf = (i) => `script${String(i).padStart(5, "0")}`;
const japanese = scripts.find((s) => s.script === "Japanese");
const hindi = scripts.find((s) => s.script === "Hindi");

let desktop;
let app;
let saved;
before(async () => {
  desktop = await startDesktop({ windowManager: true });
  saved = savedVideos([...scripts, { title: emojiTitle, channel: "Emoji Channel" }].map((s, i) =>
    ({ name: `${s.title} [720p].mp4`, title: s.title, channel: s.channel, size: 1048576 * (i + 1), video: idOf(i) })));
  app = await desktop.launch({
    engine: answeringEngine,
    settings: { folder: saved.saves, clipboard: false },
    files: {
      "config/Tarnwick/history.json": saved.history,
      ...answerFiles({
        jaVideo0001: unreachableVideo({ id: "jaVideo0001", title: japanese.title, channel: japanese.channel }),
        hiVideo0001: unreachableVideo({ id: "hiVideo0001", title: hindi.title, channel: hindi.channel }),
      }),
    },
  });
});
after(async () => {
  await app?.close();
  await desktop?.stop();
  saved?.remove();
});

const { click, texts } = pageHelpers(() => app, () => desktop);

// Draws each letter alone on a canvas in the computed font of the element
// `css` and answers, per letter, how many pixels it inked and whether its
// drawing equals that of the first letter or of a code point no font has
// (what a missing letter looks like in that font). A font that lacks a
// script draws all its letters as the same box.
function drawings(css, letters) {
  return app.driver.executeScript(`
    const s = getComputedStyle(document.querySelector(arguments[0]));
    const font = [s.fontStyle, s.fontWeight, s.fontSize, s.fontFamily].join(" ");
    const draw = (text) => {
      const canvas = document.createElement("canvas");
      canvas.width = 96;
      canvas.height = 64;
      const g = canvas.getContext("2d");
      g.font = font;
      g.fillStyle = "#000";
      g.textBaseline = "middle";
      g.fillText(text, 16, 32);
      const alpha = g.getImageData(0, 0, canvas.width, canvas.height).data.filter((_, i) => i % 4 === 3);
      return alpha.join(",");
    };
    const box = draw("\\u0378");
    const first = draw(arguments[1][0]);
    return { font, letters: arguments[1].map((letter) => {
      const d = draw(letter);
      return { letter, ink: d.split(",").filter((a) => a !== "0").length, sameAsFirst: d === first, sameAsBox: d === box };
    }) };`, css, letters);
}

function assertLetters(script, drawn) {
  const [a, b] = drawn.letters;
  const where = `${script} in ${drawn.font}`;
  assert.ok(a.ink > 0 && b.ink > 0, `${where}: nothing drawn`);
  assert.equal(b.sameAsFirst, false, `${where}: ${a.letter} and ${b.letter} drawn alike`);
  assert.equal(a.sameAsBox || b.sameAsBox, false, `${where}: drawn as a missing letter`);
}

test("History titles in every script are drawn as letters", async () => {
  await click('.nav[data-page="history"]');
  await waitFor(async () => (await texts("#hList .row .row-title")).length === scripts.length + 1, { what: "the rows" });
  assert.deepEqual((await texts("#hList .row .row-title")).slice(0, scripts.length), scripts.map((s) => s.title));
  for (const [i, s] of scripts.entries()) {
    assertLetters(s.script, await drawings(`#hList .row[data-i="${i}"] .row-title`, s.letters));
    assertLetters(`${s.script} (channel)`, await drawings(`#hList .row[data-i="${i}"] .status > span`, s.letters));
  }
  // Three views of the list: its top, the rows from the seventh on, and the last ones.
  for (const [name, i, block] of [["top", 0, "end"], ["middle", 6, "start"], ["end", scripts.length - 1, "end"]]) {
    await app.driver.executeScript(
      "document.querySelector(`#hList .row[data-i=\"${arguments[0]}\"]`).scrollIntoView({ block: arguments[1] })", i, block);
    await app.screenshot(`scripts-history-${name}`);
  }
});

test("a Japanese and a Hindi title found on the Download page are drawn as letters", async () => {
  await click('.nav[data-page="home"]');
  for (const [s, id] of [[japanese, "jaVideo0001"], [hindi, "hiVideo0001"]]) {
    assert.equal(await app.eval("return await look(arguments[0])", watch(id)), true);
    assert.deepEqual(await texts("#found .ftitle"), [s.title]);
    assertLetters(`${s.script} (found title)`, await drawings("#found .ftitle", s.letters));
    await app.screenshot(`scripts-found-${s.script.toLowerCase()}`);
  }
});

// How many pixels of `box` are strongly coloured: the page's text is a dark
// grey-blue and its backgrounds pale tints, so a glyph drawn as text has
// none, and a colour emoji (all of them yellow, orange or red in part) many.
function colouredPixels(png, box) {
  let count = 0;
  for (let y = Math.floor(box.top); y < Math.ceil(box.bottom); ++y) {
    for (let x = Math.floor(box.left); x < Math.ceil(box.right); ++x) {
      const [r, g, b] = png.at(x, y);
      const max = Math.max(r, g, b);
      if (max >= 90 && max - Math.min(r, g, b) >= max / 2) {
        count += 1;
      }
    }
  }
  return count;
}

test("emoji in a title are drawn in colour, and the text around them in the text font", async () => {
  // The rows drawn before are marked, so that only the new ones count.
  await app.driver.executeScript("for (const r of document.querySelectorAll('#hList .row')) r.dataset.old = ''");
  await click('.nav[data-page="history"]');
  const row = `#hList .row[data-i="${scripts.length}"]:not([data-old]) .row-title`;
  await waitFor(async () => (await texts(row))[0] === emojiTitle, { what: "the emoji row" });
  // In view, and risen: a row appears after a delay of its own.
  await app.eval(`const row = document.querySelector(arguments[0]).closest(".row");
    row.scrollIntoView({ block: "center" });
    await Promise.all(row.getAnimations().map((a) => a.finished));`, row);
  // Each part where it stands in the title, and its width in the title's
  // font and in the text font alone (as elements of their own in the title,
  // whose widths are not rounded to pixels as a part's box is).
  const parts = await app.driver.executeScript(`
    const el = document.querySelector(arguments[0]);
    const scale = devicePixelRatio;
    const width = (part, family) => {
      const probe = document.createElement("span");
      probe.style.fontFamily = family;
      probe.textContent = part;
      el.append(probe);
      const w = probe.getBoundingClientRect().width;
      probe.remove();
      return w;
    };
    return arguments[1].map((part) => {
      const at = el.firstChild.data.indexOf(part);
      const range = document.createRange();
      range.setStart(el.firstChild, at);
      range.setEnd(el.firstChild, at + part.length);
      const r = range.getBoundingClientRect();
      return { at, width: width(part, ""), textWidth: width(part, "sans-serif"),
        box: { left: r.left * scale, right: r.right * scale, top: r.top * scale, bottom: r.bottom * scale } };
    });`, row, emojiParts.map((p) => p.part));
  const png = readPng(fs.readFileSync(await app.screenshot("scripts-emoji")));
  for (const [i, { part, colour }] of emojiParts.entries()) {
    const got = parts[i];
    assert.ok(got.at >= 0 && got.box.right > got.box.left, `${part}: not in the title`);
    const coloured = colouredPixels(png, got.box);
    if (colour) {
      assert.ok(coloured >= 30, `${part}: ${coloured} coloured pixels, not drawn in colour`);
    } else {
      assert.equal(coloured, 0, `${part}: drawn in colour`);
      assert.ok(Math.abs(got.width - got.textWidth) < 0.01, `${part}: ${got.width}px wide, in the text font ${got.textWidth}px`);
    }
  }
});
