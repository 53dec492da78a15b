// The update banner and "Restart & update" in the real window: the window
// program built with the test release key finds a release that a loopback
// host publishes with a manifest signed here, and starts its installer, a
// script that records its arguments.

import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  answerFiles, answerFormat, answeringEngine, ended, startDesktop, startMediaHost, testKeyProgram, videoAnswer,
  waitFor, pageHelpers, watch,
} from "./harness.mjs";

// The key pair of the test builds: an Ed25519 key from the same 32-byte
// seed as the updater's own tests.
const releaseKey = crypto.createPrivateKey({
  key: Buffer.concat([Buffer.from("302e020100300506032b657004220420", "hex"), Buffer.from("Tarnwick headless test key seed.")]),
  format: "der",
  type: "pkcs8",
});

let desktop;
let host;
let app;
let marks;

before(async () => {
  desktop = await startDesktop({ windowManager: true });
  host = await startMediaHost();
  // A download that stalls keeps a job running.
  host.serve("/stalls", Buffer.alloc(500000, 1), { hold: true });
  marks = fs.mkdtempSync(path.join(os.tmpdir(), "twk-installer-"));
});
after(async () => {
  await app?.close();
  await host?.stop();
  await desktop?.stop();
  fs.rmSync(marks, { recursive: true, force: true });
});

const { find, click, text, shows, pasteLink, question } = pageHelpers(() => app, () => desktop);

function launch() {
  return desktop.launch({
    program: testKeyProgram,
    engine: answeringEngine,
    settings: { clipboard: false },
    env: { SSL_CERT_FILE: host.caFile, TWK_UPDATE_URL: host.url("/latest.json") },
    files: answerFiles({
      stallVideo1: videoAnswer({
        id: "stallVideo1", title: "A clip that stalls",
        formats: [answerFormat({ id: "18", url: host.url("/stalls"), size: 500000, height: 360, vcodec: "avc1.42001E", acodec: "mp4a.40.2" })],
      }),
    }),
  });
}

// Publishes `version` with a signed manifest; its installer writes its
// arguments to the file `record` under `marks`. The file's path.
function publish(version, record) {
  const file = path.join(marks, record);
  const installer = Buffer.from(`#!/bin/sh\nprintf '%s\\n' "$@" > '${file}.tmp' && mv '${file}.tmp' '${file}'\n`);
  const sha256 = crypto.createHash("sha256").update(installer).digest("hex");
  const sig = crypto.sign(null, Buffer.from(`twk-release|${version}|${sha256}`), releaseKey).toString("base64");
  host.serve("/setup", installer);
  host.serve("/latest.json", Buffer.from(JSON.stringify({ version, url: host.url("/setup"), sha256, sig, notes: "Faster." })));
  return file;
}

test("the signing key is the one the test program is built with", () => {
  // CTest passes the key; a run by hand reads it where the build sets it.
  const built = process.env.TWK_TEST_RELEASE_KEY ??
    /set\(TWK_TEST_RELEASE_KEY "([^"]+)"\)/.exec(fs.readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8"))[1];
  const spki = crypto.createPublicKey(releaseKey).export({ format: "der", type: "spki" });
  assert.equal(spki.subarray(spki.length - 32).toString("base64"), built);
});

let installed;

test("a newer version found by Check for updates shows its banner, also after a reload", async () => {
  app = await launch();
  assert.equal(await shows("#updBanner"), false);
  installed = publish("1.0.2", "busy");
  await click('.nav[data-page="settings"]');
  await click("#updCheck");
  await waitFor(async () => (await text("#updTxt")) === "Version 1.0.2 is ready. Restart to install it.", {
    what: "the ready line", timeout: 60000,
  });
  assert.equal(await find("#updCheck").isEnabled(), true);
  // The page started before the update was ready: the "update" event showed it.
  await click('.nav[data-page="home"]');
  assert.equal(await shows("#updBanner"), true);
  assert.equal(await text("#updTitle"), "Version 1.0.2 is ready");
  assert.equal(await text("#updBtn"), "Restart & update");
  await app.screenshot("page-update-banner");

  // A fresh page learns it from get_state.
  await app.reload();
  await waitFor(() => shows("#updBanner"), { what: "the banner after the reload" });
  assert.equal(await text("#updTitle"), "Version 1.0.2 is ready");
  assert.equal(fs.existsSync(installed), false, "nothing installed without being asked");
});

test("Restart & update while a video downloads asks first: Cancel changes nothing, OK installs and ends", async () => {
  await pasteLink(watch("stallVideo1"));
  await waitFor(async () => (await text("#found .ftitle")) === "A clip that stalls", { what: "the card" });
  await click("#dl");
  const row = async () =>
    app.driver.executeScript("const r = document.querySelector('#jobs .row'); return r ? r.dataset.s : null");
  await waitFor(async () => (await row()) === "downloading", { what: "the job to download" });
  const pid = app.pid();
  assert.ok(pid);

  await click("#updBtn");
  let asked = await question();
  assert.equal(await asked.getText(), "Videos are still downloading. Restart anyway?");
  await asked.dismiss();
  assert.equal((await app.invoke("get_state")).ok.update_ready, "1.0.2", "the program goes on");
  assert.equal(await row(), "downloading");
  assert.equal(await shows("#updBanner"), true);
  assert.equal(fs.existsSync(installed), false);

  await click("#updBtn");
  asked = await question();
  assert.equal(await asked.getText(), "Videos are still downloading. Restart anyway?");
  await asked.accept();
  await waitFor(() => fs.existsSync(installed), { what: "the installer to run" });
  assert.equal(fs.readFileSync(installed, "utf8"), "/S\n");
  await waitFor(() => ended(pid), { what: "the program to end" });
  await app.close();
});

test("Restart & update with nothing running installs at once and ends", async () => {
  app = await launch();
  const record = publish("v1.0.3", "idle");
  // The check finds it without the Settings page; the event shows the banner.
  assert.equal((await app.invoke("check_update")).ok.state, "ready");
  await waitFor(() => shows("#updBanner"), { what: "the banner" });
  assert.equal(await text("#updTitle"), "Version v1.0.3 is ready");
  const pid = app.pid();
  assert.ok(pid);
  // No question: one would hold the installation until it was answered.
  // The window may go while the driver's click is still answering.
  await click("#updBtn").catch(() => {});
  await waitFor(() => fs.existsSync(record), { what: "the installer to run" });
  assert.equal(fs.readFileSync(record, "utf8"), "/S\n");
  await waitFor(() => ended(pid), { what: "the program to end" });
});
