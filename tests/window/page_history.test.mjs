// The History and Settings pages in the real window: a history of 200
// entries with its search, "Show more", removal, clearing, a moved file
// with "Download again", and the settings controls.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key, answerFiles, answerFormat, answeringEngine, startDesktop, videoAnswer, waitFor, pageHelpers } from "./harness.mjs";

let desktop;
let app;
const channels = ["Alpha Films", "Beta Channel", "Gamma Loops"];
// The video ids of the entries, newest first; entry 3's file is gone.
const idOf = (i) => `hist${String(i).padStart(7, "0")}`;
const gone = 3;
// Entry 4 comes from a hostile site: its title, channel and file name hold
// markup that would run a script or make elements if it were not shown as text.
const hostile = 4;
const hostileTitle = `<img src=x onerror="window.twkRan = 'title'"><b>Bold</b> &amp; 'it' "clip"`;
const hostileChannel = `<script>window.twkRan = 'channel'</script><i>Chan</i>nel`;
const hostileFile = (saves) => path.join(saves, `Clip 4 "><img src=x onerror="window.twkRan='file'"> [720p].mp4`);

before(async () => {
  desktop = await startDesktop({ windowManager: true });
  const root = fs.mkdtempSync(path.join(process.env.TMPDIR ?? "/tmp", "twk-saves-"));
  const saves = path.join(root, "saves");
  fs.mkdirSync(saves);
  const entries = Array.from({ length: 200 }, (_, i) => {
    const file = i === hostile ? hostileFile(saves) : path.join(saves, `Clip ${i} [720p].mp4`);
    if (i !== gone) {
      fs.writeFileSync(file, "");
    }
    return {
      at: 1700000000 - i * 86400, channel: i === hostile ? hostileChannel : channels[i % 3], file, quality: "720p",
      size: 1048576 * (i + 1), title: i === hostile ? hostileTitle : `Clip number ${i}`, video: idOf(i),
    };
  });
  app = await desktop.launch({
    engine: answeringEngine,
    handlers: true,
    // Fourteen hours ahead of UTC: the entries' times (22:13 UTC) fall on
    // the next day there.
    env: { TZ: "Pacific/Kiritimati" },
    settings: { folder: saves, connections: 8, parallel: 2, clipboard: false },
    files: {
      "config/Tarnwick/history.json": JSON.stringify(entries),
      ...answerFiles({
        [idOf(gone)]: videoAnswer({
          id: idOf(gone), title: "Clip number 3, found again",
          formats: [answerFormat({ id: "18", url: "https://127.0.0.1:9/x", size: 1000, height: 360, vcodec: "avc1.42001E", acodec: "mp4a.40.2" })],
        }),
      }),
    },
  });
  app.saves = saves;
  app.savesRoot = root;
});
after(async () => {
  await app?.close();
  if (app?.savesRoot) {
    fs.rmSync(app.savesRoot, { recursive: true, force: true });
  }
  await desktop?.stop();
});

const { find, click, texts, text, shows, pasteLink } = pageHelpers(() => app, () => desktop);
const titles = () => texts("#hList .row .row-title");
const waitRows = (n) =>
  waitFor(async () => (await titles()).length === n, { what: `${n} history rows` });
const lines = (file) => (fs.existsSync(file) ? fs.readFileSync(file, "utf8").split("\n").filter(Boolean) : []);
const pathOf = (line) => (line.startsWith("file://") ? decodeURIComponent(new URL(line).pathname) : line);
const settingsFile = () => JSON.parse(fs.readFileSync(path.join(app.dirs.config, "Tarnwick", "settings.json"), "utf8"));
const storedHistory = () => JSON.parse(fs.readFileSync(path.join(app.dirs.config, "Tarnwick", "history.json"), "utf8"));

async function search(words) {
  const box = await find("#hSearch");
  await box.sendKeys(Key.CONTROL, "a", Key.NULL);
  await box.sendKeys(words || Key.BACK_SPACE);
}

async function question() {
  return waitFor(async () => {
    try {
      return await app.driver.switchTo().alert();
    } catch {
      return undefined;
    }
  }, { what: "the confirmation dialog" });
}

test("200 entries show 60, then 160, then all 200 with Show more", async () => {
  await click('.nav[data-page="history"]');
  await waitRows(60);
  assert.deepEqual((await titles()).slice(0, 2), ["Clip number 0", "Clip number 1"]);
  assert.deepEqual(await texts("#hList .more"), ["Show more"]);
  assert.equal(await shows("#hEmpty"), false);
  // A press adds rows after those shown, which stay the same elements.
  const kept = () => app.driver.executeScript(
    "const rows = document.querySelectorAll('#hList .row'); return window.__rows.every((r, i) => rows[i] === r)");
  await app.driver.executeScript("window.__rows = Array.from(document.querySelectorAll('#hList .row'))");
  await click("#hList .more");
  await waitRows(160);
  assert.equal(await kept(), true);
  await app.driver.executeScript("window.__rows = Array.from(document.querySelectorAll('#hList .row'))");
  await click("#hList .more");
  await waitRows(200);
  assert.equal(await kept(), true);
  assert.deepEqual(await texts("#hList .more"), []);
  assert.equal((await titles())[199], "Clip number 199");
});

test("a row shows channel, quality and size, date, and what can be done with its file", async () => {
  const row = (i) => `#hList .row[data-i="${i}"]`;
  const status = await texts(`${row(1)} .status > span`);
  assert.equal(status.length, 3);
  // Nov 13, 2023 22:13 UTC, in the user's zone.
  assert.deepEqual(status, ["Beta Channel", "720p · 2.0 MB", "Nov 14, 2023"]);
  const tooltip = await app.driver.executeScript(`return document.querySelector(arguments[0]).title`, `${row(1)} .row-title`);
  assert.equal(tooltip, path.join(app.saves, "Clip 1 [720p].mp4"));
  const acts = (i) => app.driver.executeScript(
    "return Array.from(document.querySelectorAll(arguments[0]), (b) => b.title)", `${row(i)} .acts button`);
  assert.deepEqual(await acts(1), ["Play", "Show in folder", "Remove from history"]);

  assert.equal(await app.driver.executeScript("return document.querySelector(arguments[0]).className", row(gone)), "row gone");
  assert.equal((await texts(`${row(gone)} .status > span`))[3], "File moved or deleted");
  assert.equal(await text(`${row(gone)} .status .bad`), "File moved or deleted");
  assert.deepEqual(await acts(gone), ["Download again", "Remove from history"]);

  const file = path.join(app.saves, "Clip 1 [720p].mp4");
  const opened = app.opened().length;
  await click(`${row(1)} button[data-act="play"]`);
  await waitFor(() => app.opened().slice(opened).some((l) => pathOf(l) === file), { what: "the file to be played" });
  // With no file manager on the bus, Show in folder opens the folder.
  await click(`${row(1)} button[data-act="show"]`);
  await waitFor(() => app.opened().slice(opened).some((l) => pathOf(l) === app.saves), { what: "the folder to open" });
});

test("a title, channel and file name that hold markup show as text", async () => {
  const row = `#hList .row[data-i="${hostile}"]`;
  await waitFor(() => app.driver.executeScript("return !!document.querySelector(arguments[0])", row), {
    what: "the row of the hostile entry",
  });
  const shown = await app.driver.executeScript(`
    const row = document.querySelector(arguments[0]);
    const title = row.querySelector(".row-title");
    const channel = row.querySelector(".status > span");
    return {
      title: title.textContent, channel: channel.textContent, tooltip: title.title,
      made: Array.from(row.querySelectorAll(".row-main *"), (e) => e.tagName.toLowerCase()),
      ran: window.twkRan ?? null,
    };`, row);
  assert.deepEqual(shown, {
    title: hostileTitle,
    channel: hostileChannel,
    tooltip: hostileFile(app.saves),
    made: ["div", "div", "span", "span", "span"],
    ran: null,
  });
  await app.screenshot("history-markup-as-text");
});

test("the search finds title and channel words, ignoring case and blanks", async () => {
  // Showing the page again loads the history afresh, 60 rows at first.
  await click('.nav[data-page="history"]');
  await waitRows(60);
  await search("  gAMMA loops ");
  await waitFor(async () => (await texts("#hList .row .status > span:first-child")).every((c) => c === "Gamma Loops"), {
    what: "the search to apply",
  });
  await waitRows(60);
  assert.deepEqual(await texts("#hList .more"), ["Show more"], "66 match: 60 shown");
  await click("#hList .more");
  await waitRows(66);
  await search("Clip number 19");
  await waitRows(11);
  await search("nothing like this");
  await waitRows(0);
  assert.equal(await shows("#hEmpty"), false, "an empty search is not an empty history");
  // Searching never changes how many rows are shown: 160 after one press.
  await search("");
  await waitRows(160);
});

test("removing an entry reloads the list with 60 rows", async () => {
  await search("");
  await click('.nav[data-page="history"]');
  await waitRows(60);
  await click("#hList .more");
  await waitRows(160);
  await click('#hList .row[data-i="100"] button[data-act="remove"]');
  await waitRows(60);
  assert.equal(storedHistory().length, 199);
  assert.ok(!storedHistory().some((e) => e.video === idOf(100)));
  assert.ok(fs.existsSync(path.join(app.saves, "Clip 100 [720p].mp4")), "the file stays");
});

test("Download again looks the video up on the Download page", async () => {
  await click(`#hList .row[data-i="${gone}"] button[data-act="again"]`);
  await waitFor(async () => (await text("#found .ftitle")) === "Clip number 3, found again", { what: "the found card" });
  assert.equal(await app.driver.executeScript("return document.querySelector('#page-home').classList.contains('on')"), true);
  assert.equal(await find("#link").getAttribute("value"), `https://youtu.be/${idOf(gone)}`);
  assert.ok(app.engineCalls().some((c) => c.endsWith(`watch?v=${idOf(gone)}`)));
});

test("Clear history asks first, and keeps the history on Cancel", async () => {
  await click('.nav[data-page="history"]');
  await waitRows(60);
  await click("#hClear");
  let dialog = await question();
  assert.equal(await dialog.getText(), "Clear the history? Your videos are not deleted.");
  await dialog.dismiss();
  assert.equal(storedHistory().length, 199);
  await click("#hClear");
  dialog = await question();
  await dialog.accept();
  await waitRows(0);
  assert.equal(await shows("#hEmpty"), true);
  assert.deepEqual(await texts("#hEmpty h2"), ["Nothing here yet"]);
  assert.ok(fs.existsSync(path.join(app.saves, "Clip 0 [720p].mp4")), "the videos stay");
});

test("the settings controls show and change the settings", async () => {
  await click('.nav[data-page="settings"]');
  const marked = (group) => app.driver.executeScript(
    "return Array.from(document.querySelectorAll(arguments[0]), (b) => [b.textContent, b.classList.contains('on'), b.getAttribute('aria-pressed')])",
    `#${group} button`);
  assert.equal(await text("#setFolder"), app.saves);
  // 8 connections is no offered value: no Speed button is marked.
  assert.deepEqual(await marked("connections"), [["Gentle", false, "false"], ["Fast", false, "false"], ["Maximum", false, "false"]]);
  assert.deepEqual((await marked("parallel")).map(([t, on]) => [t, on]), [["1", false], ["2", true], ["3", false], ["5", false]]);
  assert.equal(await find("#clip").isSelected(), false);

  await click('#connections button[data-v="16"]');
  await waitFor(async () => (await marked("connections"))[1][1], { what: "Fast to be marked" });
  assert.deepEqual(await marked("connections"), [["Gentle", false, "false"], ["Fast", true, "true"], ["Maximum", false, "false"]]);
  assert.equal(settingsFile().connections, 16);

  await click('#parallel button[data-v="5"]');
  await waitFor(async () => (await marked("parallel"))[3][1], {
    what: "5 to be marked",
  }).catch(async (e) => {
    throw new Error(`${e.message}: ${JSON.stringify(await marked("parallel"))} ${JSON.stringify(settingsFile())}`);
  });
  assert.deepEqual((await marked("parallel")).map(([, on]) => on), [false, false, false, true]);
  assert.equal(settingsFile().parallel, 5);

  await click(".switch");
  await waitFor(() => settingsFile().clipboard === true, { what: "the switch to be saved" });
  assert.equal(await find("#clip").isSelected(), true);

  const opened = app.opened().length;
  await click("#openFolder");
  await waitFor(() => app.opened().slice(opened).some((l) => pathOf(l) === app.saves), { what: "the folder to open" });
  assert.equal(await text("#ver"), "1.0.1");

  const help = `${(await app.invoke("get_state")).ok.site}/#help`;
  assert.match(help, /^https:\/\//);
  await click("#helpBtn");
  await waitFor(() => app.opened().slice(opened).includes(help), { what: "the help page to open" });
});

test("cancelling the folder dialog keeps the folder", async () => {
  await click('.nav[data-page="settings"]');
  await click("#changeFolder");
  const found = await desktop.xdotool("search", "--sync", "--name", "^Save videos to$");
  const dialog = found.stdout.trim().split("\n")[0];
  await desktop.xdotool("windowactivate", "--sync", dialog);
  await desktop.press("Escape");
  await waitFor(async () => (await desktop.xdotool("search", "--name", "^Save videos to$")).code !== 0, {
    what: "the dialog to close",
  });
  assert.equal(await text("#setFolder"), app.saves);
  assert.equal(settingsFile().folder, app.saves);
});
