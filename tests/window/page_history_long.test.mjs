// The History page with the longest history the program keeps, 3,000
// entries, their pictures served by a loopback host under the image host's
// name: "Show more" adds rows after those shown, pictures are fetched only
// for rows that come near the view, and the search finds entries far down.

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { run, startDesktop, startMediaHost, waitFor, pageHelpers } from "./harness.mjs";

const count = 3000;
const channels = ["Alpine Films", "Kitchen Notes", "Night Drives", "Studio Five", "The Long Walk", "Math Hour"];
// Eleven characters of the video site's alphabet, different for each entry.
const idOf = (i) => `long${String(i).padStart(5, "0")}_A`;
let desktop;
let host;
let app;
let root;

before(async () => {
  desktop = await startDesktop({ windowManager: true });
  host = await startMediaHost({ names: ["i.ytimg.com"] });
  root = fs.mkdtempSync(path.join(os.tmpdir(), "twk-long-"));
  const made = await run("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x180", "-frames:v", "1",
    path.join(root, "still.jpg")]);
  assert.equal(made.code, 0, made.stderr);
  const still = fs.readFileSync(path.join(root, "still.jpg"));
  const saves = path.join(root, "saves");
  fs.mkdirSync(saves);
  const entries = Array.from({ length: count }, (_, i) => {
    const file = path.join(saves, `Video ${i} [720p].mp4`);
    fs.writeFileSync(file, "");
    host.serve(`/vi/${idOf(i)}/mqdefault.jpg`, still);
    return {
      at: 1760000000 - i * 3600, channel: channels[i % channels.length], file, quality: "720p", size: 1048576 + i,
      title: `Video ${i}: a walk by the river`, video: idOf(i),
    };
  });
  app = await desktop.launch({
    acceptInsecureCerts: true,
    env: { https_proxy: host.proxyUrl },
    settings: { folder: saves, clipboard: false },
    files: { "config/Tarnwick/history.json": JSON.stringify(entries) },
  });
});
after(async () => {
  await app?.close();
  await host?.stop();
  await desktop?.stop();
  if (root) {
    fs.rmSync(root, { recursive: true, force: true });
  }
});

const { click, texts } = pageHelpers(() => app, () => desktop);
const rowCount = () => app.driver.executeScript("return document.querySelectorAll('#hList .row').length");
const waitRows = (n) => waitFor(async () => (await rowCount()) === n, { what: `${n} history rows` });
const fetched = () => new Set(host.requests.filter((r) => r.path.startsWith("/vi/")).map((r) => r.path.split("/")[2]));

async function search(words) {
  await app.driver.executeScript(
    "const box = document.getElementById('hSearch'); box.value = arguments[0]; box.dispatchEvent(new InputEvent('input', { bubbles: true }));",
    words);
}

test("Show more adds 100 rows at a time after the rows shown, up to all 3,000, and fetches pictures only near the view", async () => {
  await click('.nav[data-page="history"]');
  await waitRows(60);
  for (let shown = 60; shown < count; shown += 100) {
    await app.driver.executeScript("window.__rows = Array.from(document.querySelectorAll('#hList .row'))");
    await click("#hList .more");
    await waitRows(Math.min(shown + 100, count));
    assert.equal(await app.driver.executeScript(
      "const rows = document.querySelectorAll('#hList .row'); return window.__rows.every((r, i) => rows[i] === r)"), true,
    `the ${shown} rows shown stay as they were`);
  }
  assert.deepEqual(await texts("#hList .more"), []);
  assert.equal((await texts("#hList .row .row-title")).at(-1), `Video ${count - 1}: a walk by the river`);
  // However the rows are grouped, they follow one another 10 pixels apart,
  // in history order.
  const spacing = await app.driver.executeScript(`
    const rows = Array.from(document.querySelectorAll('#hList .row'));
    const gaps = new Set();
    let order = true;
    rows.slice(1).forEach((row, k) => {
      // Layout positions: the last rows may still be rising into place.
      gaps.add(row.offsetTop - rows[k].offsetTop - rows[k].offsetHeight);
      order = order && Number(row.dataset.i) === k + 1;
    });
    return { gaps: Array.from(gaps), order };`);
  assert.deepEqual(spacing, { gaps: [10], order: true });

  // Each press scrolled its button into view: the rows in between never
  // came near the view, and their pictures were not fetched.
  const seen = fetched();
  assert.ok(seen.size < count / 2, `${seen.size} pictures fetched for ${count} rows`);
  assert.equal(seen.has(idOf(100)), false);
  await app.driver.executeScript("document.querySelector('#hList .row[data-i=\"100\"]').scrollIntoView({ block: 'center' })");
  await waitFor(() => fetched().has(idOf(100)), { what: "the picture of the row in view to be fetched" });
  await waitFor(() => app.driver.executeScript(
    "const img = document.querySelector('#hList .row[data-i=\"100\"] img'); return img.complete && img.naturalWidth > 0"), {
    what: "the picture to show",
  });
});

test("the search finds entries anywhere in 3,000, and Show more goes on within what it found", async () => {
  // Showing the page again loads the history afresh, 60 rows at first.
  await click('.nav[data-page="home"]');
  await click('.nav[data-page="history"]');
  await waitRows(60);
  await search("  math HOUR ");
  await waitFor(async () => (await texts("#hList .row .status > span:first-child")).every((c) => c === "Math Hour"), {
    what: "the search to apply",
  });
  await waitRows(60);
  for (const rows of [160, 260, 360, 460, 500]) {
    await click("#hList .more");
    await waitRows(rows);
  }
  assert.deepEqual(await texts("#hList .more"), [], "500 entries match");
  const positions = await app.driver.executeScript("return Array.from(document.querySelectorAll('#hList .row'), (r) => Number(r.dataset.i))");
  assert.deepEqual(positions, Array.from({ length: 500 }, (_, k) => k * 6 + 5));

  await search("video 2999:");
  await waitRows(1);
  assert.deepEqual(await texts("#hList .row .row-title"), ["Video 2999: a walk by the river"]);
  // The search never changes how many rows are shown.
  await search("");
  await waitRows(560);
});
