// A storm of job events in the real window: a list of 200 videos whose
// every look-up fails, queued at once, so that some 400 events come within
// a second or two. Every row ends "failed" with the program's text, no row
// ever goes back to an earlier state, and a listener of the page receives
// every event once and in each job's order, as the program's event log
// wrote them.

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { answerFiles, answeringEngine, startDesktop, waitFor, pageHelpers } from "./harness.mjs";

const count = 200;
const idOf = (i) => `storm${String(i).padStart(6, "0")}`;
let desktop;
let app;
let saves;
let log;

before(async () => {
  desktop = await startDesktop({ windowManager: true });
  saves = fs.mkdtempSync(path.join(os.tmpdir(), "twk-saves-"));
  log = path.join(saves, "events.log");
  const list = {
    _type: "playlist", title: "Nothing of this plays", channel: "Storm",
    entries: Array.from({ length: count }, (_, i) => ({ id: idOf(i), title: `Gone ${i}`, duration: 60 })),
  };
  app = await desktop.launch({
    engine: answeringEngine,
    env: { TWK_LOG: log },
    settings: { parallel: 5, clipboard: false, folder: saves },
    files: answerFiles({ PLstorm: list }),
  });
});
after(async () => {
  await app?.close();
  await desktop?.stop();
  if (saves) {
    fs.rmSync(saves, { recursive: true, force: true });
  }
});

const { click, text, pasteLink } = pageHelpers(() => app, () => desktop);

test("200 jobs that fail at once: every row ends failed, in order, and every event reaches a listener once", async () => {
  await pasteLink("https://www.youtube.com/playlist?list=PLstorm");
  await waitFor(async () => (await text("#found .ftitle")) === "Nothing of this plays", { what: "the list" });
  // A second listener beside the page's own, and every state each row is
  // drawn in, in order.
  await app.driver.executeScript(`
    window.__heard = [];
    window.tarnwick.listen("twk", (payload) => window.__heard.push(payload));
    window.__drawn = new Map();
    const note = () => {
      for (const row of document.querySelectorAll("#jobs .row")) {
        const states = window.__drawn.get(row.id) ?? [];
        if (states[states.length - 1] !== row.dataset.s) {
          window.__drawn.set(row.id, [...states, row.dataset.s]);
        }
      }
    };
    window.__watch = new MutationObserver(note);
    window.__watch.observe(document.getElementById("jobs"), { childList: true, subtree: true, attributes: true });`);
  await click("#dl");
  const rows = () =>
    app.driver.executeScript("return Array.from(document.querySelectorAll('#jobs .row'), (r) => [r.dataset.s, r.querySelector('.status').textContent])");
  await waitFor(async () => {
    const now = await rows();
    return now.length === count && now.every(([s]) => s === "failed");
  }, { what: `${count} failed rows`, timeout: 120000 });
  assert.deepEqual(new Set((await rows()).map(([, line]) => line)), new Set(["This video is not available any more."]));
  assert.equal(await text("#jobsLine"), "", "nothing runs and nothing is done");

  // The log is written before each event is sent; once the rows have all
  // failed, every event has been logged.
  const logged = fs.readFileSync(log, "utf8").split("\n").filter(Boolean)
    .map((line) => JSON.parse(line.slice(line.indexOf(" ") + 1))).filter((e) => e.type === "job");
  const heard = await waitFor(async () => {
    const now = await app.driver.executeScript("return window.__heard.filter((e) => e.type === 'job')");
    return now.length >= logged.length && now;
  }, { what: "every logged event at the listener" });
  assert.equal(heard.length, logged.length, "no event twice");
  const byJob = (events) => {
    const jobs = new Map();
    for (const e of events) {
      jobs.set(e.id, [...(jobs.get(e.id) ?? []), e]);
    }
    return jobs;
  };
  const heardByJob = byJob(heard);
  const loggedByJob = byJob(logged);
  assert.equal(loggedByJob.size, count);
  for (const [id, events] of loggedByJob) {
    assert.deepEqual(heardByJob.get(id), events, `the events of job ${id}`);
  }

  const order = ["wait", "reading", "failed"];
  const drawn = await app.driver.executeScript("window.__watch.disconnect(); return Array.from(window.__drawn.values())");
  assert.equal(drawn.length, count);
  for (const states of drawn) {
    const ranks = states.map((s) => order.indexOf(s));
    assert.ok(ranks.every((r, i) => r >= 0 && (i === 0 || r > ranks[i - 1])), `drawn as ${states}`);
    assert.equal(states[states.length - 1], "failed");
  }
});
