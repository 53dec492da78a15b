// Downloads driven through the real page: a link pasted, a quality picked,
// the job followed to "✓ Done" from a loopback HTTPS media host, the file
// played and shown, a waiting and a stalled job, the close question, a
// cancelled job, a failed one tried again, and "Clear finished".

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  By, Key, answerFiles, answerFormat, answeringEngine, ended, serveClips, run, startDesktop, startMediaHost, videoAnswer,
  waitFor, pageHelpers, watch,
} from "./harness.mjs";

let desktop;
let host;
let app;
let saves;
let shownRecord;
let fileManager;


before(async () => {
  desktop = await startDesktop({ windowManager: true });
  host = await startMediaHost();
  const { muxed, video, audio } = await serveClips(host, ["muxed", "video", "audio"]);
  host.serve("/stalls", muxed, { hold: true });
  const muxedAt = (url) => [answerFormat({ id: "18", url, size: muxed.length, height: 360, vcodec: "avc1.42001E", acodec: "mp4a.40.2" })];
  const answers = {
    muxedVideo1: videoAnswer({ id: "muxedVideo1", title: "A muxed <clip>", formats: muxedAt(host.url("/muxed")) }),
    stallVideo1: videoAnswer({ id: "stallVideo1", title: "A clip that stalls", formats: muxedAt(host.url("/stalls")) }),
    PLtwoClips: {
      _type: "playlist", title: "Two clips", channel: "Loopback Channel",
      entries: [{ id: "muxedVideo1", title: "A muxed <clip>", duration: 2 }, { id: "joinedVideo", title: "Video and audio apart", duration: 2 }],
    },
    joinedVideo: videoAnswer({
      id: "joinedVideo", title: "Video and audio apart",
      formats: [
        answerFormat({ id: "136", url: host.url("/video"), size: video.length, height: 720, vcodec: "avc1.64001f" }),
        answerFormat({ id: "140", url: host.url("/audio"), size: audio.length, acodec: "mp4a.40.2", ext: "m4a" }),
      ],
    }),
  };
  saves = path.join(fs.mkdtempSync(path.join(process.env.TMPDIR ?? "/tmp", "twk-saves-")), "saves");
  app = await desktop.launch({
    engine: answeringEngine,
    handlers: true,
    env: { SSL_CERT_FILE: host.caFile },
    files: answerFiles(answers),
    settings: { parallel: 1, quality: 1080, folder: saves },
  });
  shownRecord = path.join(app.dirs.root, "shown");
  fileManager = await desktop.startFileManager(shownRecord);
});
after(async () => {
  await fileManager?.stop();
  await app?.close();
  await host?.stop();
  await desktop?.stop();
  if (saves) {
    fs.rmSync(path.dirname(saves), { recursive: true, force: true });
  }
});

const { find, click, texts, text, shows, pasteLink, question } = pageHelpers(() => app, () => desktop);
// and WebKitWebDriver counts the cards that rose into view as not displayed.
const waitText = (css, wanted, what = css) =>
  waitFor(async () => (await text(css)) === wanted, { what: `${what} to read ${JSON.stringify(wanted)}`, timeout: 60000 });
const rowState = (id) =>
  app.driver.executeScript("const r = document.getElementById(arguments[0]); return r ? r.dataset.s : null;", `j${id}`);
const waitState = (id, state) =>
  waitFor(async () => (await rowState(id)) === state, { what: `job ${id} to be ${state}`, timeout: 60000 });
const rowIds = () =>
  app.driver.executeScript("return Array.from(document.querySelectorAll('#jobs .row'), (r) => Number(r.id.slice(1)))");
const lines = (file) => (fs.existsSync(file) ? fs.readFileSync(file, "utf8").split("\n").filter(Boolean) : []);
const pathOf = (line) => (line.startsWith("file://") ? decodeURIComponent(new URL(line).pathname) : line);

// Pastes a link, waits for its card and presses its Download button; the
// new job's id.
async function downloadLink(id, title, p) {
  const before = new Set(await rowIds());
  await pasteLink(watch(id));
  await waitText("#found .ftitle", title);
  if (p) {
    await click(`#found .choice[data-p="${p}"]`);
  }
  await click("#dl");
  const ids = await waitFor(async () => {
    const now = (await rowIds()).filter((x) => !before.has(x));
    return now.length === 1 ? now : undefined;
  }, { what: "the new job's row" });
  // A successful Download empties the link box.
  await waitText("#linkGo", "Paste");
  assert.equal(await find("#link").getAttribute("value"), "");
  return ids[0];
}

async function streamsOf(file) {
  const probe = await run("ffprobe", ["-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file]);
  return probe.stdout.trim().split("\n").join(",");
}

test("a pasted video downloads to ✓ Done, then plays and shows in its folder", async () => {
  const id = await downloadLink("muxedVideo1", "A muxed <clip>");
  await waitState(id, "done");
  const status = await texts(`#j${id} .status > *`);
  assert.equal(status[0], "✓ Done");
  assert.match(status[1], /^360p · \d+ KB · in (\d+ s|\d+:\d\d)$/);
  assert.equal(await text(`#j${id} .row-title`), "A muxed <clip>");
  assert.equal(await text("#jobsLine"), "1 done");
  assert.equal(await shows("#clearDone"), true);

  const files = fs.readdirSync(saves).filter((f) => f.endsWith(".mp4"));
  assert.equal(files.length, 1, files.join(", "));
  const file = path.join(saves, files[0]);
  assert.equal(await streamsOf(file), "video,audio");

  const opened = app.opened().length;
  await click(`#j${id} button[data-act="play"]`);
  await waitFor(() => app.opened().slice(opened).some((l) => pathOf(l) === file), { what: "the file to be played" });
  const shown = lines(shownRecord).length;
  await click(`#j${id} button[data-act="show"]`);
  await waitFor(() => lines(shownRecord).length > shown, { what: "the file manager to be asked" });
  const [method, uri] = lines(shownRecord)[shown].split(" ");
  assert.deepEqual([method, pathOf(uri)], ["ShowItems", file]);

  const before = app.opened().length;
  await click("#openFolder2");
  await waitFor(() => app.opened().slice(before).some((l) => pathOf(l) === saves), { what: "the save folder to open" });
  await click(`#j${id} button[data-act="remove"]`);
  assert.deepEqual(await rowIds(), []);
  assert.equal(await shows("#jobsHead"), false);
  assert.equal(await shows("#steps"), true, "the step cards are back");
});

test("separate video and audio streams are joined into one file", async () => {
  const id = await downloadLink("joinedVideo", "Video and audio apart", 720);
  await waitState(id, "done");
  assert.match((await texts(`#j${id} .status > *`))[1], /^720p · /);
  const files = fs.readdirSync(saves).filter((f) => f.includes("Video and audio apart"));
  assert.equal(files.length, 1, files.join(", "));
  assert.equal(await streamsOf(path.join(saves, files[0])), "video,audio");
});

test("a waiting and a stalled job: screenshots, the close question, Cancel and Clear finished", async () => {
  const stalled = await downloadLink("stallVideo1", "A clip that stalls");
  await waitState(stalled, "downloading");
  const status = await texts(`#j${stalled} .status > *`);
  assert.match(status[0], /^\d+%$/);
  assert.match(status[1], / of \d+ KB$/);
  assert.equal((await texts(`#j${stalled} .bar i`)).length, 1);
  // One video at a time: the next one waits for its turn.
  const waiting = await downloadLink("muxedVideo1", "A muxed <clip>");
  assert.equal(await rowState(waiting), "wait");
  assert.deepEqual(await texts(`#j${waiting} .status > *`), ["Waiting for its turn"]);
  assert.equal((await texts(`#j${waiting} .bar`)).length, 0);
  assert.deepEqual((await rowIds()).slice(0, 2), [waiting, stalled]);
  assert.match(await text("#jobsLine"), /^2 running · \d+ done$/);

  // A found video above the running ones, at the wide and the narrow width.
  await pasteLink(watch("joinedVideo"));
  await waitText("#found .ftitle", "Video and audio apart");
  const rect = await app.driver.manage().window().getRect();
  await app.screenshot("page-download-1040");
  await app.driver.manage().window().setRect({ width: 860, height: 700 });
  await waitFor(async () => (await app.driver.executeScript("return innerWidth")) === 860, { what: "the narrow window" });
  await app.screenshot("page-download-860");
  await app.driver.manage().window().setRect({ width: rect.width, height: rect.height });

  // Close while busy asks, and Cancel keeps the window.
  await click("#wClose");
  const asked = await question();
  assert.equal(await asked.getText(), "Videos are still downloading. Quit anyway?");
  await asked.dismiss();
  assert.equal((await app.invoke("get_state")).ok.app, "Tarnwick");

  await click(`#j${stalled} button[data-act="cancel"]`);
  await waitState(stalled, "cancelled");
  assert.deepEqual(await texts(`#j${stalled} .status > *`), ["Cancelled"]);
  const acts = await app.driver.executeScript(
    "return Array.from(document.querySelectorAll(arguments[0]), (b) => b.title)", `#j${stalled} .acts button`);
  assert.deepEqual(acts, ["Try again", "Remove from list"]);
  // The slot is free: the waiting job runs to its end.
  await waitState(waiting, "done");

  await click("#clearDone");
  assert.deepEqual(await rowIds(), []);
  assert.equal(await shows("#jobsHead"), false);
});

test("a job that failed is tried again from its row", async () => {
  // A file where the save folder should be: the job cannot save.
  const kept = saves + ".kept";
  fs.renameSync(saves, kept);
  fs.writeFileSync(saves, "in the way");
  const failed = await downloadLink("muxedVideo1", "A muxed <clip>");
  await waitState(failed, "failed");
  assert.match(await text(`#j${failed} .status .bad`), /save folder.*Not a directory/);
  assert.match(await text("#jobsLine"), /^$/);

  fs.rmSync(saves);
  fs.renameSync(kept, saves);
  await click(`#j${failed} button[data-act="retry"]`);
  const again = await waitFor(async () => {
    const ids = await rowIds();
    return ids.length === 1 && ids[0] !== failed ? ids[0] : undefined;
  }, { what: "the retried job to replace the failed one" });
  await waitState(again, "done");
  assert.equal(await text(`#j${again} .row-title`), "A muxed <clip>");
});

test("the ticked videos of a list are queued in list order", async () => {
  await pasteLink("https://www.youtube.com/playlist?list=PLtwoClips");
  await waitText("#found .ftitle", "Two clips");
  assert.equal(await text("#dl"), "Download 2 videos");
  await click("#dl");
  await waitText("#linkGo", "Paste");
  const ids = await waitFor(async () => {
    const now = await rowIds();
    return now.length === 3 ? now : undefined;
  }, { what: "two new rows" });
  assert.equal(ids[0], ids[1] + 1, "the newest first");
  assert.deepEqual(await texts("#jobs .row .row-title"), ["Video and audio apart", "A muxed <clip>", "A muxed <clip>"]);
  await waitState(ids[0], "done");
  await waitState(ids[1], "done");
  assert.equal(await text("#jobsLine"), "3 done");
});

test("Close with only finished jobs asks nothing and ends the program", async () => {
  const pid = app.pid();
  assert.ok(pid);
  // The window goes while the driver's click is still answering.
  await click("#wClose").catch(() => {});
  await waitFor(() => ended(pid), { what: "the program to end" });
});
