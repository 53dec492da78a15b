// Video titles in the world's scripts, in the real window with the page's own
// font list (as the shell sets it on this system): each script's letters are
// drawn as letters, not as the empty boxes of a font that lacks them.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { answerFiles, answerFormat, answeringEngine, startDesktop, videoAnswer, waitFor, pageHelpers, watch } from "./harness.mjs";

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
];

const idOf = (i) => `script${String(i).padStart(5, "0")}`;
const dead = "https://127.0.0.1:9/none";
const found = (id, title, channel) => videoAnswer({
  id, title, channel,
  formats: [
    answerFormat({ id: "140", url: dead, size: 48576, acodec: "mp4a.40.2", ext: "m4a" }),
    answerFormat({ id: "300", url: dead, size: 1000000, height: 720, vcodec: "avc1.64001f" }),
  ],
});
const japanese = scripts.find((s) => s.script === "Japanese");
const hindi = scripts.find((s) => s.script === "Hindi");

let desktop;
let app;
let saves;
before(async () => {
  desktop = await startDesktop({ windowManager: true });
  saves = fs.mkdtempSync(path.join(process.env.TMPDIR ?? "/tmp", "twk-saves-"));
  const entries = scripts.map((s, i) => {
    const file = path.join(saves, `${s.title} [720p].mp4`);
    fs.writeFileSync(file, "");
    return { at: 1700000000 - i * 86400, channel: s.channel, file, quality: "720p", size: 1048576 * (i + 1), title: s.title, video: idOf(i) };
  });
  app = await desktop.launch({
    engine: answeringEngine,
    settings: { folder: saves, clipboard: false },
    files: {
      "config/Tarnwick/history.json": JSON.stringify(entries),
      ...answerFiles({
        jaVideo0001: found("jaVideo0001", japanese.title, japanese.channel),
        hiVideo0001: found("hiVideo0001", hindi.title, hindi.channel),
      }),
    },
  });
});
after(async () => {
  await app?.close();
  await desktop?.stop();
  if (saves) {
    fs.rmSync(saves, { recursive: true, force: true });
  }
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
  await waitFor(async () => (await texts("#hList .row .row-title")).length === scripts.length, { what: "the rows" });
  assert.deepEqual(await texts("#hList .row .row-title"), scripts.map((s) => s.title));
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
