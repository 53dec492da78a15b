// The engine banner and its "Try again", and the clipboard catch, in the
// real window: the engine's source, reached through a proxy on loopback,
// stalls and then fails, and focus moved between the window and another one.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  By, answerFiles, answerFormat, answeringEngine, startDesktop, startMediaHost, videoAnswer, waitFor,
  pageHelpers, watch,
} from "./harness.mjs";

let desktop;
let host;
let app;
let other;
const video = (id) => videoAnswer({
  id, title: `Caught ${id}`,
  formats: [answerFormat({ id: "18", url: "https://127.0.0.1:9/x", size: 1000, height: 360, vcodec: "avc1.42001E", acodec: "mp4a.40.2" })],
});
const ids = ["clipStart01", "clipSecond2", "clipThird03"];

before(async () => {
  desktop = await startDesktop({ windowManager: true });
  // The engine's real sources, reached through a proxy as on a network.
  host = await startMediaHost({ names: ["github.com", "dl.tarnwick.app"] });
  host.serve("/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS", Buffer.alloc(4000, 0x61), { hold: true });
  // A link on the clipboard before the program starts.
  await desktop.setClipboard(watch(ids[0]));
  app = await desktop.launch({
    engine: answeringEngine,
    settings: { clipboard: true },
    env: {
      SSL_CERT_FILE: host.caFile,
      https_proxy: host.proxyUrl,
      TWK_UPDATE_URL: host.url("/manifest.json"),
    },
    files: answerFiles(Object.fromEntries(ids.map((id) => [id, video(id)]))),
  });
  // Counts the page's clipboard checks as they start and end, so that the
  // test can wait for the one that a focus change starts.
  await app.driver.executeScript(`
    const check = catchClip;
    window.__checks = { started: 0, ended: 0 };
    window.catchClip = async () => {
      window.__checks.started += 1;
      try {
        await check();
      } finally {
        window.__checks.ended += 1;
      }
    };`);
});
after(async () => {
  other?.kill();
  await app?.close();
  await host?.stop();
  await desktop?.stop();
});

const { find, click, texts, text, shows, pasteLink } = pageHelpers(() => app, () => desktop);
const xdotool = (...args) => desktop.xdotool(...args);
const looked = (id) => app.engineCalls().filter((c) => c.endsWith(`watch?v=${id}`)).length;

async function windowOf(name) {
  const found = await waitFor(async () => {
    const r = await xdotool("search", "--onlyvisible", "--name", name);
    return r.code === 0 && r.stdout.trim() ? r.stdout.trim().split("\n")[0] : undefined;
  }, { what: `the window ${name}` });
  return found;
}

// Gives the focus to another window and back, as a user who went to copy a link.
async function goAwayAndBack() {
  if (!other) {
    other = spawn("xmessage", ["-name", "twkother", "-geometry", "200x80+0+900", "another window"], {
      env: { PATH: process.env.PATH, ...desktop.env }, stdio: "ignore",
    });
  }
  const away = await windowOf("^twkother$");
  const mine = await windowOf("^Tarnwick");
  const checks = () => app.driver.executeScript("return window.__checks");
  const before = await checks();
  await xdotool("windowactivate", "--sync", away);
  await waitFor(async () => !(await app.driver.executeScript("return document.hasFocus()")), { what: "the window to lose the focus" });
  await xdotool("windowactivate", "--sync", mine);
  // The page looks at the clipboard a moment after the focus came back;
  // what the test does next must not overtake that look.
  await waitFor(async () => {
    const now = await checks();
    return now.started > before.started && now.ended === now.started;
  }, { what: "the clipboard check after the focus came back" });
}

async function clearBox() {
  if (await shows("#linkClear")) {
    await click("#linkClear");
  }
}

test("the clipboard catch looks up a new link when the window comes back, and only then", async () => {
  // At start-up, with no start page.
  await waitFor(async () => (await text("#found .ftitle")) === `Caught ${ids[0]}`, { what: "the start-up catch" });
  assert.equal(await find("#link").getAttribute("value"), watch(ids[0]));
  // The link looked up last is not looked up again, with the card shown or
  // the box emptied.
  await goAwayAndBack();
  await clearBox();
  await goAwayAndBack();
  assert.equal(await find("#link").getAttribute("value"), "");
  // Text in the box: nothing is caught.
  await find("#link").then((box) => box.sendKeys("my own words"));
  await desktop.setClipboard(watch(ids[1]));
  await goAwayAndBack();
  assert.equal(await find("#link").getAttribute("value"), "my own words", JSON.stringify(app.engineCalls()));
  await clearBox();
  // Another page: nothing is caught.
  await click('.nav[data-page="history"]');
  await goAwayAndBack();
  // The setting off: nothing is caught.
  await click('.nav[data-page="settings"]');
  await click(".switch");
  await waitFor(async () => !(await find("#clip").isSelected()), { what: "the switch to go off" });
  await click('.nav[data-page="home"]');
  await goAwayAndBack();
  assert.equal(await find("#link").getAttribute("value"), "");

  // The setting on again, on the Download page with an empty box: caught.
  await click('.nav[data-page="settings"]');
  await click(".switch");
  await waitFor(() => find("#clip").then((c) => c.isSelected()), { what: "the switch to go on" });
  await click('.nav[data-page="home"]');
  await goAwayAndBack();
  await waitFor(async () => (await text("#found .ftitle")) === `Caught ${ids[1]}`, { what: "the second link's card" });
  assert.deepEqual([looked(ids[0]), looked(ids[1])], [1, 1], "each link was looked up once");
  await clearBox();
});

test("the engine banner follows a failed engine download, and Try again repairs it", async () => {
  const engine = path.join(app.dirs.data, "Tarnwick", "engine", "yt-dlp");
  const kept = fs.readFileSync(engine);
  fs.rmSync(engine);
  assert.equal(await shows("#engBar"), false);

  await click('.nav[data-page="settings"]');
  await click("#repair");
  await click('.nav[data-page="home"]');
  await waitFor(() => shows("#engBar"), { what: "the engine banner" });
  const banner = async () => ({
    title: await text("#engTitle"),
    line: await text("#engTxt"),
    spinner: await shows("#engSpin"),
    retry: await shows("#engRetry"),
    bar: await app.driver.executeScript("return document.getElementById('engFill').style.width"),
  });
  assert.deepEqual(await banner(), {
    title: "Getting ready for the first time", line: "Downloading the engine, once only… 0%", spinner: true,
    retry: false, bar: "0%",
  });
  assert.equal(await app.driver.executeScript("return document.getElementById('repair').disabled"), true);

  // The source stops answering, the mirror has nothing.
  host.release("/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS");
  await waitFor(() => shows("#engRetry"), { what: "Try again" });
  assert.deepEqual(await banner(), {
    title: "The engine could not be downloaded", line: "Check your internet connection.", spinner: false,
    retry: true, bar: "0%",
  });
  const toasts = await texts("#toasts .toast.err");
  assert.equal(toasts.length, 1);
  assert.notEqual(toasts[0], "");
  assert.equal(await find("#repair").isEnabled(), true);

  // The engine is back (as if a source had answered): Try again repairs.
  fs.writeFileSync(engine, kept, { mode: 0o755 });
  await click("#engRetry");
  await waitFor(async () => !(await shows("#engBar")), { what: "the banner to go" });
  assert.equal(await shows("#engRetry"), false);
  await waitFor(async () => (await text("#engState")) === "Up to date.", { what: "the engine line" });
});

test("a first start offline shows the engine banner also when the page's process was held at its start", async () => {
  // The engine check fails while the page is held; its "error" waits for
  // the page to listen.
  const hold = desktop.holdNewPages(4000);
  let first;
  try {
    // The clipboard's link would be looked up, which checks the engine again.
    first = await desktop.launch({ engine: null, settings: { clipboard: false } });
  } finally {
    await hold.stop();
  }
  try {
    assert.equal(hold.held.length, 1, "the page process was held at its start");
    const retry = () => first.driver.findElement(By.css("#engRetry")).isDisplayed();
    await waitFor(retry, { what: "the engine banner's Try again" });
    assert.equal(
      await first.driver.findElement(By.css("#engTitle")).getText(),
      "The engine could not be downloaded",
    );
  } finally {
    await first.close();
  }
});

test("Check for updates says what the manifest told", async () => {
  await click('.nav[data-page="settings"]');
  assert.equal(await text("#updTxt"), "The app updates itself.");
  // This very version: nothing newer.
  host.serve("/manifest.json", Buffer.from(JSON.stringify({ version: "1.0.1" })));
  await click("#updCheck");
  await waitFor(async () => (await text("#updTxt")) === "You have the latest version.", { what: "the latest-version line" });
  assert.equal(await find("#updCheck").isEnabled(), true);
  // No manifest at all.
  host.release("/manifest.json");
  await click("#updCheck");
  await waitFor(async () => (await text("#updTxt")) === "Couldn't check right now. Try again later.", {
    what: "the could-not-check line",
  });
  assert.equal(await shows("#updBanner"), false);
});
