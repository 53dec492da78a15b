// Job events against the page's own records in the real window: events
// that come before the download's answer (the page's receipt of the answer
// is held back while the program runs the job), events after a reload of
// the page, and Close answered OK while a job and its engine run.

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  answerFiles, answerFormat, answeringEngine, ended, serveClips, processesWith, startDesktop, startMediaHost,
  videoAnswer, waitFor, pageHelpers, watch,
} from "./harness.mjs";

let desktop;
let host;
let app;
let saves;

before(async () => {
  desktop = await startDesktop({ windowManager: true });
  host = await startMediaHost();
  const { muxed } = await serveClips(host, ["muxed"]);
  host.serve("/stalls", muxed, { hold: true });
  saves = fs.mkdtempSync(path.join(os.tmpdir(), "twk-saves-"));
  const muxedAt = (url) => [answerFormat({ id: "18", url, size: muxed.length, height: 360, vcodec: "avc1.42001E", acodec: "mp4a.40.2" })];
  app = await desktop.launch({
    engine: answeringEngine,
    env: { SSL_CERT_FILE: host.caFile },
    settings: { parallel: 3, clipboard: false, folder: saves },
    files: answerFiles({
      quickClip01: videoAnswer({ id: "quickClip01", title: "A quick clip", formats: muxedAt(host.url("/muxed")) }),
      stallClip01: videoAnswer({ id: "stallClip01", title: "A clip that stalls", formats: muxedAt(host.url("/stalls")) }),
      stallClip02: videoAnswer({ id: "stallClip02", title: "Another clip that stalls", formats: muxedAt(host.url("/stalls")) }),
      heldRead001: videoAnswer({ id: "heldRead001", title: "Read slowly", formats: muxedAt(host.url("/muxed")) }),
      PLheldRead: { _type: "playlist", title: "One slow item", entries: [{ id: "heldRead001", title: "Read slowly", duration: 2 }] },
    }),
  });
});
after(async () => {
  await app?.close();
  await host?.stop();
  await desktop?.stop();
  if (saves) {
    fs.rmSync(saves, { recursive: true, force: true });
  }
});

const { click, texts, text, shows, pasteLink, question } = pageHelpers(() => app, () => desktop);
const waitText = (css, wanted) =>
  waitFor(async () => (await text(css)) === wanted, { what: `${css} to read ${JSON.stringify(wanted)}`, timeout: 60000 });
const rows = () =>
  app.driver.executeScript("return Array.from(document.querySelectorAll('#jobs .row'), (r) => [Number(r.id.slice(1)), r.dataset.s])");
// The page's job records: [id, state, whether it has a video].
const records = () => app.driver.executeScript("return Array.from(jobs.values(), (r) => [r.id, r.state, 'video' in r])");

// From now on the page receives the answers of "download" only when the
// test lets them go; the program has answered and runs the job meanwhile.
// Every state a job row is drawn in is noted.
const holdDownloadAnswers = () =>
  app.driver.executeScript(`
    const handler = window.webkit.messageHandlers.tarnwick;
    const post = Object.getPrototypeOf(handler).postMessage;
    window.__held = [];
    handler.postMessage = function (text) {
      const answer = post.call(this, text);
      if (JSON.parse(text).name !== "download") {
        return answer;
      }
      return answer.then((value) => new Promise((resolve) => window.__held.push(() => resolve(value))));
    };
    window.__drawn = [];
    window.__watch = new MutationObserver(() => {
      for (const r of document.querySelectorAll("#jobs .row")) {
        window.__drawn.push(r.dataset.s);
      }
    });
    window.__watch.observe(document.getElementById("jobs"), { childList: true, subtree: true });`);
const letAnswersGo = () => app.driver.executeScript("for (const go of window.__held.splice(0)) go();");
const stopHolding = () =>
  app.driver.executeScript(
    "delete window.webkit.messageHandlers.tarnwick.postMessage; window.__watch.disconnect();",
  );

test("events that come before the download's answer decide the state its row starts in", async () => {
  await holdDownloadAnswers();
  let stalled;
  try {
    // Events up to "done", and a job still downloading.
    for (const [video, title, state, line] of [
      ["quickClip01", "A quick clip", "done", "1 done"],
      ["stallClip01", "A clip that stalls", "downloading", "1 running · 1 done"],
    ]) {
      await pasteLink(watch(video));
      await waitText("#found .ftitle", title);
      await click("#dl");
      const [id] = await waitFor(async () => (await records()).find((r) => r[1] === state && !r[2]), {
        what: `a ${state} record without its answer`, timeout: 60000,
      });
      // Stored, counted, not drawn; the card stays until the answer comes.
      // The head is drawn at the frame after the record changes.
      await waitText("#jobsLine", line);
      assert.equal((await rows()).some(([row]) => row === id), false);
      assert.equal(await shows("#jobsHead"), true);
      assert.equal(await text("#found .ftitle"), title);

      await app.driver.executeScript("window.__drawn = [];");
      await letAnswersGo();
      await waitFor(async () => (await rows()).some(([row, s]) => row === id && s === state), {
        what: `the row of job ${id} in ${state}`,
      });
      assert.equal(await text(`#j${id} .row-title`), title);
      assert.equal(await text("#linkGo"), "Paste", "the answer cleared the link box");
      const drawn = await app.driver.executeScript("return window.__drawn");
      assert.equal(drawn.includes("wait"), false, `drawn as ${drawn}`);
      stalled = id;
    }
    assert.match((await texts(`#j${stalled} .status > *`))[0], /^\d+%$/);
    await click(`#j${stalled} button[data-act="cancel"]`);
    await waitFor(async () => (await rows()).some(([row, s]) => row === stalled && s === "cancelled"), {
      what: "the stalled job to be cancelled",
    });
  } finally {
    await stopHolding();
  }
});

test("after a reload the running jobs' events are counted without rows; Close asks, and OK ends everything", async () => {
  // A job downloading (its progress comes every moment) and one whose
  // engine is still reading the video.
  const reading = path.join(app.dirs.root, "answers", "heldRead001.wait");
  fs.writeFileSync(reading, "");
  await pasteLink(watch("stallClip02"));
  await waitText("#found .ftitle", "Another clip that stalls");
  await click("#dl");
  await pasteLink("https://www.youtube.com/playlist?list=PLheldRead");
  await waitText("#found .ftitle", "One slow item");
  await click("#dl");
  await waitFor(async () => {
    const states = (await rows()).map(([, s]) => s);
    return states.includes("downloading") && states.includes("reading");
  }, { what: "one job downloading and one reading" });
  const engines = await waitFor(() => processesWith("heldRead001").length > 0 && processesWith("heldRead001"), {
    what: "the job's engine",
  });

  await app.reload();
  // The reading job sends nothing more; the downloading one is counted.
  await waitText("#jobsLine", "1 running");
  assert.equal(await shows("#jobsHead"), true);
  assert.deepEqual(await rows(), []);
  assert.deepEqual((await records()).map(([, s, video]) => [s, video]), [["downloading", false]]);
  assert.equal(await shows("#steps"), false, "the hero is small while records exist");

  await click("#wClose");
  let asked = await question();
  assert.equal(await asked.getText(), "Videos are still downloading. Quit anyway?");
  await asked.dismiss();
  assert.equal((await app.invoke("get_state")).ok.app, "Tarnwick", "Cancel keeps the window");

  const pid = app.pid();
  assert.ok(pid);
  await click("#wClose");
  asked = await question();
  // The window goes while the driver's answer is still on its way.
  await asked.accept().catch(() => {});
  await waitFor(() => ended(pid), { what: "the program to end" });
  // The engines die with the program, each as the system gets to it; one
  // the job started after `engines` was taken may end a moment later.
  await waitFor(() => engines.every(ended) && processesWith("heldRead001").length === 0, {
    what: "every engine of the job to end",
  });
});
