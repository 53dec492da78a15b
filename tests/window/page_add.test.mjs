// A link handed to the program at start (TWK_ADD, with TWK_AUTO or without)
// reaches the real page as an "add" event: looked up as a pasted link, and
// with a height other than 0 downloaded at that height to "✓ Done"; also
// when the page starts later than the event is sent.

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  answerFiles, answerFormat, answeringEngine, serveClips, startDesktop, startMediaHost, videoAnswer, waitFor,
  pageHelpers, sleep, watch,
} from "./harness.mjs";

let desktop;
let host;
let answers;
let app;
let saves;

before(async () => {
  desktop = await startDesktop({ windowManager: true });
  host = await startMediaHost();
  const { muxed, video, audio } = await serveClips(host, ["muxed", "video", "audio"]);
  // Offered at 720 and 360: a height of 360 picks the muxed stream.
  const twoHeights = (id, title) => videoAnswer({
    id, title,
    formats: [
      answerFormat({ id: "18", url: host.url("/muxed"), size: muxed.length, height: 360, vcodec: "avc1.42001E", acodec: "mp4a.40.2" }),
      answerFormat({ id: "136", url: host.url("/video"), size: video.length, height: 720, vcodec: "avc1.64001f" }),
      answerFormat({ id: "140", url: host.url("/audio"), size: audio.length, acodec: "mp4a.40.2", ext: "m4a" }),
    ],
  });
  answers = answerFiles({
    addedClip01: twoHeights("addedClip01", "Added at start"),
    addedClip02: twoHeights("addedClip02", "Second of the list"),
    PLaddedTwo: {
      _type: "playlist", title: "Added list", channel: "Loopback Channel",
      entries: [{ id: "addedClip01", title: "Added at start", duration: 2 }, { id: "addedClip02", title: "Second of the list", duration: 2 }],
    },
  });
  saves = fs.mkdtempSync(path.join(os.tmpdir(), "twk-saves-"));
});
after(async () => {
  await app?.close();
  await host?.stop();
  await desktop?.stop();
  if (saves) {
    fs.rmSync(saves, { recursive: true, force: true });
  }
});

const { find, texts, text, shows } = pageHelpers(() => app, () => desktop);
const records = () =>
  app.driver.executeScript("return Array.from(jobs.values(), (r) => ({ video: r.video, p: r.p, state: r.state }))");

async function start(env) {
  await app?.close();
  app = await desktop.launch({
    engine: answeringEngine, env: { SSL_CERT_FILE: host.caFile, ...env }, files: answers,
    settings: { clipboard: false, quality: 1080, parallel: 2, folder: saves },
  });
}

const looked = (id) => app.engineCalls().filter((c) => c.endsWith(`=${id}`)).length;

for (const [name, env, queued] of [
  ["a video with TWK_AUTO=360 is downloaded at 360p", { TWK_AUTO: "360", TWK_ADD: watch("addedClip01") },
    [["addedClip01", 360, "360p"]]],
  ["a list with TWK_AUTO=+720 has all its items downloaded at 720p", {
    TWK_AUTO: "+720", TWK_ADD: "https://www.youtube.com/playlist?list=PLaddedTwo",
  }, [["addedClip02", 720, "720p"], ["addedClip01", 720, "720p"]]],
]) {
  test(name, async () => {
    await start(env);
    const done = await waitFor(async () => {
      const rows = await records();
      return rows.length === queued.length && rows.every((r) => r.state === "done") && rows;
    }, { what: "the queued jobs to be done", timeout: 90000 });
    assert.deepEqual(
      done.map((r) => [r.video, r.p]).sort(),
      queued.map(([video, p]) => [video, p]).sort(),
    );
    assert.deepEqual(
      await texts("#jobs .row .status > :first-child"),
      queued.map(() => "✓ Done"),
    );
    assert.deepEqual(
      (await texts("#jobs .row .status > :nth-child(2)")).map((t) => t.split(" · ")[0]),
      queued.map(([, , label]) => label),
    );
    // Queued from the found card, which a successful download empties.
    assert.equal(await find("#link").getAttribute("value"), "");
    assert.equal(await text("#linkGo"), "Paste");
    assert.equal(looked(env.TWK_ADD.split("=").pop()), 1, "looked up once, as a pasted link");
  });
}

for (const [name, auto] of [["without TWK_AUTO", undefined], ["with TWK_AUTO=0", "0"]]) {
  test(`a video ${name} is only looked up`, async () => {
    await start(auto === undefined ? { TWK_ADD: watch("addedClip02") } : { TWK_ADD: watch("addedClip02"), TWK_AUTO: auto });
    await waitFor(async () => (await text("#found .ftitle")) === "Second of the list", {
      what: "the card", timeout: 60000,
    });
    assert.equal(await find("#link").getAttribute("value"), watch("addedClip02"));
    // A download would have been asked for by now, in the same turn as the card.
    assert.deepEqual(await app.driver.executeScript("return [jobs.size, queuing]"), [0, false]);
    assert.equal(await shows("#jobsHead"), false);
    assert.equal(await text("#dl"), "Download 720p", "the preferred height of the settings");
  });
}

test("a link handed over at start is looked up when the page's process was held for 4 s at its start", async () => {
  // The event goes out 2.5 s after the window is made, while the page is
  // still held: the program keeps it until the page listens.
  const hold = desktop.holdNewPages(4000);
  try {
    await start({ TWK_ADD: watch("addedClip01") });
  } finally {
    await hold.stop();
  }
  assert.equal(hold.held.length, 1, "the page process was held at its start");
  await waitFor(async () => (await text("#found .ftitle")) === "Added at start", {
    what: "the card of the link handed over", timeout: 60000,
  });
  assert.equal(await find("#link").getAttribute("value"), watch("addedClip01"));
  assert.equal(looked("addedClip01"), 1, "looked up once");
  // Loaded again, the page is not handed the link a second time.
  await app.reload();
  await sleep(3000);
  assert.equal(await find("#link").getAttribute("value"), "");
  assert.equal(looked("addedClip01"), 1, "still looked up once");
});

test("an empty TWK_ADD looks up the empty text and shows its error", async () => {
  await start({ TWK_ADD: "", TWK_AUTO: "360" });
  const expected = (await app.invoke("look_up", { url: "" })).err;
  assert.ok(expected);
  await waitFor(async () => (await text("#linkMsg")) === expected, { what: "the look-up's error", timeout: 60000 });
  assert.equal(await find("#link").getAttribute("value"), "");
  assert.equal(await find("#found").getAttribute("innerHTML"), "");
  assert.equal(await shows("#jobsHead"), false);
});
