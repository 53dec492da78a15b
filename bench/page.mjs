// The page under load, in the real window under Xvfb (driven through
// WebKitWebDriver with the window tests' harness), for the program and, when
// PEER names one, another build of it, taking turns:
//   history  3,000 planted entries with their pictures served from a loopback
//            host: the time of each "Show more" press from the press to the
//            painted frame, the web process's memory with all shown, how
//            many pictures were fetched, and the time of each keystroke of a
//            search with 60 and with all 3,000 rows shown
//   storm    a list of 200 videos that all fail at their look-up, queued at
//            once: the largest gap between the page's frames from the press
//            of Download until every row reads "failed"
// Run by bench/page.sh, which names the programs.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { answerFiles, answeringEngine, run, sleep, startDesktop, startMediaHost, waitFor } from "../tests/window/harness.mjs";

const programs = [["program", process.env.BIN]];
if (process.env.PEER) {
  programs.push(["peer", process.env.PEER]);
}
const parts = (process.env.PARTS ?? "history storm").split(/\s+/).filter(Boolean);
const runs = Number(process.env.RUNS ?? 3);
// GTK's animations on ("full") or off ("reduced", which WebKitGTK turns into
// prefers-reduced-motion: reduce), or both in turn.
const motions = (process.env.MOTION ?? "full").split(/\s+/).filter(Boolean);
for (const motion of motions) {
  if (!["full", "reduced"].includes(motion)) {
    throw new Error(`MOTION names "full" and/or "reduced", not "${motion}"`);
  }
}
const entries = Number(process.env.ENTRIES ?? 3000);

// The machine's load, which the figures depend on: other work on the
// same cores delays every frame.
const load = () => fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
const SETTLE_MS = 12000;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
const ms = (x) => `${Math.round(x)} ms`;

// Video ids as the site makes them: 11 characters of [A-Za-z0-9_-].
const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const idOf = (i) => Array.from({ length: 11 }, (_, k) => ALPHABET[(i * 7919 + k * 104729 + k * k * i) % 64]).join("");
const WORDS = ["mountain", "river", "night", "drive", "guitar", "lesson", "cooking", "pasta", "travel", "vlog",
  "review", "camera", "live", "concert", "tutorial", "math", "history", "ocean", "city", "walk"];
const CHANNELS = ["Alpine Films", "Kitchen Notes", "Night Drives", "Studio Five", "The Long Walk", "Math Hour"];

function plantHistory(saves) {
  return Array.from({ length: entries }, (_, i) => {
    const words = [0, 1, 2, 3].map((k) => WORDS[(i * (k + 3) + k * 7) % WORDS.length]).join(" ");
    const file = path.join(saves, `Video ${i} ${words} [1080p].mp4`);
    // Every tenth file has been moved away since.
    if (i % 10 !== 9) {
      fs.writeFileSync(file, "");
    }
    return {
      at: 1760000000 - i * 3600, channel: CHANNELS[i % CHANNELS.length], file, quality: "1080p",
      size: 50000000 + i * 12345, title: `Video ${i}: ${words}`, video: idOf(i),
    };
  });
}

// In the page: the time from each press or keystroke to the end of the
// frame that shows its effect, and every frame's time while asked.
const RECORDER = `
  window.__bench = { marks: [], frames: [], fetched: 0 };
  const mark = (e) => {
    const t0 = performance.now();
    requestAnimationFrame(() => setTimeout(() => window.__bench.marks.push(performance.now() - t0), 0));
  };
  document.addEventListener("click", mark, true);
  document.addEventListener("input", mark, true);
  window.__benchFrames = (until) => new Promise((resolve) => {
    const tick = (t) => {
      window.__bench.frames.push(t);
      if (until()) {
        resolve(window.__bench.frames);
      } else {
        requestAnimationFrame(tick);
      }
    };
    requestAnimationFrame(tick);
  });`;

function webProcesses(pid) {
  const children = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) {
      continue;
    }
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      if (ppid === pid && comm.startsWith("WebKitWebProces")) {
        children.push(Number(name));
      }
    } catch {}
  }
  return children;
}

function memoryOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const rss = Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
  const hwm = Number(/VmHWM:\s+(\d+)/.exec(status)[1]) / 1024;
  return { rss, hwm };
}

async function historyPart(desktop, name, binary, motion) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "twk-bench-page-"));
  const saves = path.join(root, "saves");
  fs.mkdirSync(saves);
  const history = plantHistory(saves);
  const host = await startMediaHost({ names: ["i.ytimg.com"] });
  const still = path.join(root, "still.jpg");
  await run("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x180", "-frames:v", "1", "-q:v", "4", still]);
  const jpeg = fs.readFileSync(still);
  for (const e of history) {
    host.serve(`/vi/${e.video}/mqdefault.jpg`, jpeg);
  }
  const fetched = () => host.requests.filter((r) => r.path.startsWith("/vi/")).length;
  const app = await desktop.launch({
    program: binary,
    animations: motion === "full",
    acceptInsecureCerts: true,
    env: { https_proxy: host.proxyUrl },
    settings: { folder: saves, clipboard: false },
    files: { "config/Tarnwick/history.json": JSON.stringify(history) },
  });
  const rows = () => app.driver.executeScript("return document.querySelectorAll('#hList .row').length");
  const nextMark = async (count) => {
    const marks = await waitFor(async () => {
      const m = await app.driver.executeScript("return window.__bench.marks");
      return m.length >= count && m;
    }, { what: "the frame after the press" });
    return marks[count - 1];
  };
  const result = { name, presses: [] };
  try {
    await app.driver.executeScript(RECORDER);
    await app.driver.executeScript("document.querySelector('.nav[data-page=\"history\"]').click()");
    await waitFor(async () => (await rows()) === Math.min(60, entries), { what: "the first rows" });
    // The first rows' share, measured as the total is: after the page has
    // been left alone long enough for the engine to collect the garbage of
    // making the rows and give freed memory back (a few seconds leave the
    // total some 30 MB apart from one run to the next).
    await sleep(SETTLE_MS);
    result.memory60 = memoryOf(webProcesses(app.pid())[0]);
    let marks = 1;
    for (let shown = 60; shown < entries; shown += 100) {
      // The user scrolls down to the button, looks, and presses it.
      await app.driver.executeScript("document.querySelector('#hList .more').scrollIntoView({ block: 'end' })");
      await sleep(700);
      await app.driver.executeScript("document.querySelector('#hList .more').click()");
      marks += 1;
      const took = await nextMark(marks);
      await waitFor(async () => (await rows()) === Math.min(shown + 100, entries), { what: `${shown + 100} rows` });
      result.presses.push(took);
    }
    await sleep(SETTLE_MS);
    const [web] = webProcesses(app.pid());
    result.memory = memoryOf(web);
    result.fetched = fetched();
    result.rows = await rows();

    // A search typed letter by letter with all rows shown, then with 60.
    const typeSearch = async () => {
      const times = [];
      for (const letter of "river") {
        await app.driver.executeScript(
          "const box = document.getElementById('hSearch'); box.value += arguments[0]; box.dispatchEvent(new InputEvent('input', { bubbles: true }));",
          letter);
        marks += 1;
        times.push(await nextMark(marks));
      }
      await app.driver.executeScript(
        "const box = document.getElementById('hSearch'); box.value = ''; box.dispatchEvent(new InputEvent('input', { bubbles: true }));");
      marks += 1;
      times.push(await nextMark(marks));
      return times;
    };
    result.searchAll = await typeSearch();
    // Showing the page again loads the history afresh with 60 rows.
    await app.driver.executeScript("document.querySelector('.nav[data-page=\"history\"]').click()");
    marks += 1;
    await nextMark(marks);
    await waitFor(async () => (await rows()) === 60, { what: "60 rows again" });
    result.search60 = await typeSearch();
    result.fetchedEnd = fetched();
  } finally {
    await app.close();
    await host.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
  return result;
}

async function stormPart(desktop, name, binary, motion) {
  const saves = fs.mkdtempSync(path.join(os.tmpdir(), "twk-bench-storm-"));
  const count = 200;
  const list = {
    _type: "playlist", title: "A list that fails", channel: "Storm",
    entries: Array.from({ length: count }, (_, i) => ({ id: `storm${String(i).padStart(6, "0")}`, title: `Item ${i}`, duration: 60 })),
  };
  const app = await desktop.launch({
    program: binary,
    engine: answeringEngine,
    animations: motion === "full",
    settings: { folder: saves, clipboard: false, parallel: 5 },
    files: answerFiles({ PLstorm: list }),
  });
  try {
    await app.driver.executeScript(RECORDER);
    await app.eval("await look('https://www.youtube.com/playlist?list=PLstorm')");
    const started = await app.driver.executeScript(`
      window.__stormEnd = window.__benchFrames(() =>
        document.querySelectorAll('#jobs .row[data-s="failed"]').length === ${count});
      const t = performance.now();
      document.getElementById("dl").click();
      return t;`);
    const frames = await app.eval("return await window.__stormEnd");
    const after = frames.filter((t) => t >= started);
    const gaps = after.map((t, i) => t - (i ? after[i - 1] : started));
    const gap = Math.max(0, ...gaps);
    const states = await app.driver.executeScript("return Array.from(document.querySelectorAll('#jobs .row'), (r) => r.dataset.s)");
    return {
      name, gap, gaps, frames: after.length, took: after[after.length - 1] - started,
      failed: states.filter((s) => s === "failed").length, rows: states.length,
    };
  } finally {
    await app.close();
    fs.rmSync(saves, { recursive: true, force: true });
  }
}

const desktop = await startDesktop({ windowManager: true });
try {
  for (const motion of motions) {
    if (parts.includes("history")) {
      for (const [name, binary] of programs) {
        const r = await historyPart(desktop, name, binary, motion);
        const who = `history ${name} (motion ${motion})`;
        console.log(`${who}: load average ${load()}`);
        const p = r.presses;
        console.log(`${who}: ${r.rows} rows; Show more press to painted frame: median ${ms(median(p))}, ` +
          `largest ${ms(Math.max(...p))} (${p.map(Math.round).join(" ")})`);
        console.log(`${who}: web process ${Math.round(r.memory.rss)} MB resident (peak ${Math.round(r.memory.hwm)} MB) ` +
          `with all shown, ${Math.round(r.memory60.rss)} MB with the first 60; ` +
          `${Math.round(((r.memory.rss - r.memory60.rss) * 1024) / (r.rows - 60))} KB a row beyond them; ` +
          `pictures fetched ${r.fetched} of ${r.rows} (after the searches ${r.fetchedEnd})`);
        console.log(`${who}: search keystrokes with all shown ${r.searchAll.map(Math.round).join(" ")} ms; ` +
          `with 60 shown ${r.search60.map(Math.round).join(" ")} ms`);
      }
    }
    if (parts.includes("storm")) {
      for (let i = 0; i < runs; ++i) {
        for (const [name, binary] of programs) {
          const r = await stormPart(desktop, name, binary, motion);
          console.log(`storm ${name} (motion ${motion}): largest gap between frames ${ms(r.gap)} (${r.gaps.map(Math.round).join(" ")}); ` +
            `${r.frames} frames in ${ms(r.took)}; ${r.failed} of ${r.rows} rows failed; load average ${load()}`);
        }
      }
    }
  }
} finally {
  await desktop.stop();
}
