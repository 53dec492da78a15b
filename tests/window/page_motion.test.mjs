// Reduced motion in the real window (GTK's animations off, which WebKitGTK
// turns into prefers-reduced-motion: reduce): every animation and transition
// of the page takes a moment and runs once, and nothing else is given motion.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { answerFiles, answerFormat, answeringEngine, startDesktop, videoAnswer, waitFor, watch } from "./harness.mjs";

const dead = "https://127.0.0.1:9/none";
const video = "motionVid01";

let desktop;
let app;
let saves;
before(async () => {
  desktop = await startDesktop({ windowManager: true });
  saves = fs.mkdtempSync(path.join(process.env.TMPDIR ?? "/tmp", "twk-saves-"));
  const entries = [0, 1, 2].map((i) => {
    const file = path.join(saves, `Clip ${i} [720p].mp4`);
    fs.writeFileSync(file, "");
    return { at: 1700000000 - i * 86400, channel: "Motion", file, quality: "720p", size: 1048576, title: `Clip ${i}`, video: `motion${i}${"0".repeat(4)}` };
  });
  app = await desktop.launch({
    engine: answeringEngine,
    settings: { folder: saves, clipboard: false },
    files: {
      "config/Tarnwick/history.json": JSON.stringify(entries),
      [`answers/${video}.wait`]: "",
      ...answerFiles({
        [video]: videoAnswer({
          id: video, title: "Found",
          formats: [
            answerFormat({ id: "140", url: dead, size: 48576, acodec: "mp4a.40.2", ext: "m4a" }),
            answerFormat({ id: "300", url: dead, size: 1000000, height: 720, vcodec: "avc1.64001f" }),
          ],
        }),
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

// In the page: every element and its ::before and ::after, with the motion
// its computed style gives it; and the page's own rules that start motion
// (an animation's name, or a transition's properties), each with whether
// its selectors matched anything now. Answers what moves otherwise than for
// a moment once, the animation names seen, and the moving rules matched.
const SURVEY = `
  const MOMENT = "0.00001s";
  const wrong = [];
  const names = new Set();
  let transitions = 0;
  const what = (el, pseudo) => el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") +
    (el.classList.length ? "." + [...el.classList].join(".") : "") + (pseudo ?? "");
  for (const el of document.querySelectorAll("*")) {
    for (const pseudo of [null, "::before", "::after"]) {
      const s = getComputedStyle(el, pseudo);
      if (pseudo && s.content === "none") {
        continue;
      }
      const animated = s.animationName.split(", ").filter((n) => n !== "none");
      animated.forEach((n) => names.add(n));
      if (animated.length && (s.animationDuration !== MOMENT || s.animationIterationCount !== "1")) {
        wrong.push(what(el, pseudo) + ": " + s.animationName + " " + s.animationDuration + " x " + s.animationIterationCount);
      }
      const durations = s.transitionDuration.split(", ");
      if (durations.some((d) => d !== "0s" && d !== MOMENT)) {
        wrong.push(what(el, pseudo) + ": transition of " + s.transitionProperty + " in " + s.transitionDuration);
      }
      if (durations.includes(MOMENT) && s.transitionProperty === "all") {
        wrong.push(what(el, pseudo) + ": a transition of every property");
      }
      transitions += durations.includes(MOMENT) && s.transitionProperty !== "none" ? 1 : 0;
    }
  }
  const moving = [];
  const sheet = [...document.styleSheets].find((s) => s.href && s.href.endsWith("/styles.css"));
  const visit = (rules) => {
    for (const rule of rules) {
      if (rule.cssRules && !(rule instanceof CSSKeyframesRule)) {
        visit(rule.cssRules);
      } else if (rule instanceof CSSStyleRule) {
        const name = rule.style.getPropertyValue("animation-name");
        const property = rule.style.getPropertyValue("transition-property");
        if ((name && name !== "none") || (property && property !== "none")) {
          for (const selector of rule.selectorText.split(",").map((t) => t.trim())) {
            const element = selector.replace(/::(before|after)$/, "");
            moving.push({ selector, matched: document.querySelector(element) !== null });
          }
        }
      }
    }
  };
  visit(sheet.cssRules);
  const keyframes = [...sheet.cssRules].filter((r) => r instanceof CSSKeyframesRule).map((r) => r.name);
  return { wrong, names: [...names], keyframes, transitions, moving };`;

test("with reduced motion every animation and transition takes a moment and runs once", async () => {
  assert.equal(await app.driver.executeScript("return matchMedia('(prefers-reduced-motion: reduce)').matches"), true);
  // The page in as many states as move: history rows with their pictures,
  // the settings' controls, a look-up that waits (placeholders, spinner,
  // busy link bar), its card with a choice, and a toast.
  await app.driver.executeScript("document.querySelector('.nav[data-page=\"history\"]').click()");
  await waitFor(() => app.driver.executeScript("return document.querySelectorAll('#hList .row').length === 3"), { what: "the rows" });
  await app.driver.executeScript("document.querySelector('.nav[data-page=\"home\"]').click()");
  await app.driver.executeScript("window.__found = look(arguments[0])", watch(video));
  await waitFor(() => app.driver.executeScript("return document.querySelector('#found .ph') !== null"), { what: "the placeholders" });
  const waiting = await app.driver.executeScript(SURVEY);
  fs.rmSync(path.join(app.dirs.root, "answers", `${video}.wait`));
  assert.equal(await app.eval("return await window.__found"), true);
  await app.driver.executeScript("toast('A toast')");
  const found = await app.driver.executeScript(SURVEY);

  assert.deepEqual([...waiting.wrong, ...found.wrong], []);
  // Every animation the sheet has was seen, and every rule that moves
  // something matched an element in one state or the other: the survey saw
  // all there is.
  assert.deepEqual([...new Set([...waiting.names, ...found.names])].sort(), [...new Set(found.keyframes)].sort());
  const unmatched = found.moving.filter((m, i) => !m.matched && !waiting.moving[i].matched).map((m) => m.selector);
  assert.deepEqual(unmatched, []);
  assert.ok(found.transitions > 0);
});
