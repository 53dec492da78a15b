'use strict';

// The window shell injects `tarnwick` before this script runs; it is the page's
// only road to the program.
const bridge = window.tarnwick;

const $ = (id) => document.getElementById(id);

function invoke(name, args) {
  return bridge.invoke(name, args);
}

// The bridge rejects with the program's text; anything else is shown as text too.
function errText(e) {
  if (typeof e === 'string') {
    return e;
  }
  if (e && typeof e.message === 'string') {
    return e.message;
  }
  return String(e);
}

function str(v) {
  return v === undefined || v === null ? '' : String(v);
}

function win(op) {
  return bridge.window(op).catch(() => {});
}

// Commands whose answers the page ignores; their failures show nothing.
function fire(name, args) {
  invoke(name, args).catch(() => {});
}

// ---- Page state ----------------------------------------------------------

const state = { settings: {}, site: '' };
const jobs = new Map();
const RUNNING = ['wait', 'reading', 'downloading', 'joining'];
let found = null;
let quality = 1080;
let lookNo = 0;
let lastClip = '';
let history = [];
let shown = 60;
// Per entry of `history`: its title, a blank and its channel in lower case,
// what the search looks in (null for an element that is no entry).
let haystacks = [];
// Positions in `history` of the entries that match the search, in order.
let matching = [];
let mode = 'paste';

const LIST_P = [2160, 1440, 1080, 720, 480, 360];
const IMG_HOST = 'https://i.ytimg.com';
const SHORT_LINK = 'https://youtu.be/';

function busy() {
  for (const r of jobs.values()) {
    if (RUNNING.includes(r.state)) {
      return true;
    }
  }
  return false;
}

// ---- Formatting ----------------------------------------------------------

// Texts of a video (titles, channels, list names) and dates in the user's
// locale are drawn with dir="auto", as are the link and search boxes: each
// reads in the direction of its first strong letter, and a video's text is
// cut at its own end, inside a page that stays left to right.
const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function esc(v) {
  if (v === undefined || v === null) {
    return '';
  }
  return String(v).replace(/[&<>"']/g, (c) => ESC[c]);
}

// A byte count that a file can have; anything else is not shown.
function plausibleBytes(v) {
  const b = Number(v);
  return Number.isSafeInteger(b) && b > 0 ? b : 0;
}

function size(bytes) {
  const b = plausibleBytes(bytes);
  if (!b) {
    return '';
  }
  if (b < 1048576) {
    return Math.ceil(b / 1024) + ' KB';
  }
  if (b < 1073741824) {
    return (b / 1048576).toFixed(b < 10485760 ? 1 : 0) + ' MB';
  }
  return (b / 1073741824).toFixed(2) + ' GB';
}

function clock(seconds) {
  const t = Math.max(0, Math.floor((Number(seconds) || 0) + 0.5));
  const h = Math.floor(t / 3600);
  const m = Math.floor(t / 60) % 60;
  const s = String(t % 60).padStart(2, '0');
  return h ? h + ':' + String(m).padStart(2, '0') + ':' + s : m + ':' + s;
}

function left(seconds) {
  const s = Number(seconds) || 0;
  if (s < 1) {
    return '';
  }
  if (s < 60) {
    return Math.ceil(s) + ' s left';
  }
  if (s < 3600) {
    return Math.ceil(s / 60) + ' min left';
  }
  return (s / 3600).toFixed(1) + ' h left';
}

function tag(p) {
  switch (Number(p)) {
    case 4320: return '8K';
    case 2160: return '4K';
    case 1440: return '2K';
    case 1080: return 'Full HD';
    case 720: return 'HD';
    default: return '';
  }
}

// A video id as the site makes them; anything else names no picture.
function videoId(id) {
  return typeof id === 'string' && /^[A-Za-z0-9_-]{11}$/.test(id) ? id : '';
}

// One formatter serves every date: toLocaleDateString makes a formatter of
// its own at each call, which cost each history row some 50 KB that the
// engine held long after.
const DATE_FORMAT = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium' });

// The date of a time in seconds after 1970, up to the end of the year 9999.
function dateText(seconds) {
  const t = Number(seconds);
  if (!(t > 0 && t <= 253402300799)) {
    return '';
  }
  return DATE_FORMAT.format(new Date(t * 1000));
}

// Without a usable id the block shows its placeholder.
function pic(id, duration) {
  const d = Number(duration) || 0;
  const video = videoId(id);
  const img = video ? '<img loading="lazy" alt="" src="' + esc(IMG_HOST + '/vi/' + video + '/mqdefault.jpg') + '">' : '';
  return '<div class="pic">' + img + (d ? '<span class="dur">' + esc(clock(d)) + '</span>' : '') + '</div>';
}

// Pictures fade in over their placeholder once they have loaded.
document.addEventListener('load', (e) => {
  if (e.target instanceof HTMLImageElement) {
    e.target.classList.add('ok');
  }
}, true);

const ICON = {
  down: '<svg class="ic" viewBox="0 0 24 24" aria-hidden="true"><path d="M12 4v13M6.5 11.5 12 17l5.5-5.5"/></svg>',
  clip: '<svg class="ic" viewBox="0 0 24 24" aria-hidden="true"><rect x="8.5" y="2.8" width="7" height="3.8" rx="1"/>' +
    '<path d="M15.5 4.7h2a2 2 0 0 1 2 2v12.5a2 2 0 0 1-2 2h-11a2 2 0 0 1-2-2V6.7a2 2 0 0 1 2-2h2"/></svg>',
  cross: '<svg class="ic" viewBox="0 0 24 24" aria-hidden="true"><path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/></svg>',
  play: '<svg class="ic" viewBox="0 0 24 24" aria-hidden="true"><path d="M7.5 5v14l11.5-7z"/></svg>',
  folder: '<svg class="ic" viewBox="0 0 24 24" aria-hidden="true"><path d="M3.5 7.5a2 2 0 0 1 2-2h3.8l2 2.2h7.2a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z"/></svg>',
  again: '<svg class="ic" viewBox="0 0 24 24" aria-hidden="true"><path d="M19.5 11a7.5 7.5 0 0 0-13.7-3.6L4.5 9"/>' +
    '<path d="M4.5 4.5V9H9"/><path d="M4.5 13a7.5 7.5 0 0 0 13.7 3.6l1.3-1.6"/><path d="M19.5 19.5V15H15"/></svg>',
};

function iconButton(act, label, icon, danger) {
  return '<button class="ibtn' + (danger ? ' danger' : '') + '" type="button" data-act="' + act + '" title="' +
    label + '" aria-label="' + label + '">' + icon + '</button>';
}

// ---- Toasts --------------------------------------------------------------

function toast(text, kind) {
  const box = document.createElement('div');
  box.className = kind === 'err' ? 'toast err' : 'toast';
  box.textContent = text;
  $('toasts').append(box);
  setTimeout(() => {
    box.classList.add('out');
    setTimeout(() => box.remove(), 300);
  }, 4500);
}

// ---- Navigation and the window -------------------------------------------

function go(page) {
  for (const b of document.querySelectorAll('.nav[data-page]')) {
    b.classList.toggle('on', b.dataset.page === page);
  }
  for (const s of document.querySelectorAll('section.page')) {
    s.classList.toggle('on', s.id === 'page-' + page);
  }
  if (page === 'history') {
    loadHistory();
  }
}

for (const b of document.querySelectorAll('.nav[data-page]')) {
  b.addEventListener('click', () => go(b.dataset.page));
}
$('helpBtn').addEventListener('click', () => fire('open_url', { url: state.site + '/#help' }));

$('wMin').addEventListener('click', () => win('minimize'));
$('wMax').addEventListener('click', () => win('toggle_maximize'));
$('wClose').addEventListener('click', () => {
  if (busy() && !confirm('Videos are still downloading. Quit anyway?')) {
    return;
  }
  win('close');
});

document.addEventListener('contextmenu', (e) => {
  if (!(e.target instanceof HTMLInputElement)) {
    e.preventDefault();
  }
});

// Only the link box takes a drop, and only as text: anywhere else a dropped
// link would replace the page, or run in it as a script, and a file would
// open in its place. Files come as "Files", or as a text/uri-list that names
// file: addresses or that the web view keeps from the page, as it does file
// paths; the list can be read only on the drop.
function carriesFiles(e) {
  const types = Array.from((e.dataTransfer && e.dataTransfer.types) || []);
  if (types.includes('Files')) {
    return true;
  }
  if (e.type !== 'drop' || !types.includes('text/uri-list')) {
    return false;
  }
  const list = e.dataTransfer.getData('text/uri-list');
  return !list.trim() || list.split('\n').some((line) => /^\s*file:/i.test(line));
}
function dropsInLinkBox(e) {
  return e.target === $('link') && !carriesFiles(e);
}
for (const type of ['dragenter', 'dragover']) {
  document.addEventListener(type, (e) => {
    if (!dropsInLinkBox(e)) {
      e.preventDefault();
      e.dataTransfer.dropEffect = 'none';
    }
  });
}
document.addEventListener('drop', (e) => {
  if (!dropsInLinkBox(e)) {
    e.preventDefault();
  }
});

// ---- Motion ----------------------------------------------------------------

// Every frame of this layered, blurred page costs the web view a lot of CPU,
// and the decorations (background circles, gradient text, link-bar border,
// button sheen) move so slowly that a few frames a second look the same as the
// display's rate. Their CSS animations therefore stay paused and this clock
// seeks them. In a window without the focus the decorations stand still, and
// the progress bars and their numbers move once a second.
const DECOR = new Set(['drift1', 'drift2', 'drift3', 'shimmer', 'linkflow', 'sheen']);
const FLOW = new Set(['flow']);
const DECOR_MS = 250;
const AWAY_MS = 1000;
const reducedMotion = window.matchMedia('(prefers-reduced-motion: reduce)');
const staleRows = new Set();
let away = false;
let motionTimer = 0;

function seek(names) {
  const now = document.timeline.currentTime;
  for (const a of document.getAnimations()) {
    if (names.has(a.animationName) && a.playState === 'paused') {
      a.currentTime = now;
    }
  }
}

function motionTick() {
  if (away) {
    flushRows();
  }
  if (!reducedMotion.matches) {
    seek(away ? FLOW : DECOR);
  }
}

function syncMotion() {
  away = !document.hasFocus();
  document.documentElement.classList.toggle('away', away);
  clearInterval(motionTimer);
  motionTimer = 0;
  if (!away) {
    flushRows();
  }
  if (away || !reducedMotion.matches) {
    motionTimer = setInterval(motionTick, away ? AWAY_MS : DECOR_MS);
    motionTick();
  }
}

window.addEventListener('blur', (e) => {
  if (e.target === window) {
    syncMotion();
  }
});
window.addEventListener('focus', (e) => {
  if (e.target !== window) {
    return;
  }
  syncMotion();
  setTimeout(catchClip, 80);
});
reducedMotion.addEventListener('change', syncMotion);

// ---- Events ----------------------------------------------------------------

function onEvent(m) {
  if (!m || typeof m !== 'object') {
    return;
  }
  switch (m.type) {
    case 'job':
      onJob(m);
      break;
    case 'engine':
      onEngine(m);
      break;
    case 'update':
      if (m.state === 'ready') {
        showUpdate(m.version);
      }
      break;
    case 'add':
      onAdd(m);
      break;
    default:
      break;
  }
}

function onJob(m) {
  const id = Number(m.id);
  if (!Number.isFinite(id)) {
    return;
  }
  const rec = Object.assign({}, jobs.get(id));
  for (const k of Object.keys(m)) {
    if (k !== 'type') {
      rec[k] = m[k];
    }
  }
  rec.id = id;
  jobs.set(id, rec);
  jobChanged(id);
}

async function onAdd(m) {
  const ok = await look(m.url);
  const auto = m.auto;
  if (ok === true && typeof auto === 'number' && auto !== 0 && found) {
    quality = auto;
    await downloadFound();
  }
}

// ---- Link form and look-up -------------------------------------------------

function setMode(m) {
  mode = m;
  const goBtn = $('linkGo');
  goBtn.disabled = m === 'busy';
  if (m === 'paste') {
    goBtn.innerHTML = ICON.clip + '<span>Paste</span>';
  } else if (m === 'go') {
    goBtn.innerHTML = ICON.down + '<span>Get video</span>';
  } else {
    goBtn.innerHTML = '<span class="spin" aria-hidden="true"></span><span>Finding…</span>';
  }
  $('linkClear').hidden = m === 'paste';
  $('linkForm').classList.toggle('busy', m === 'busy');
}

function clearLink() {
  lookNo += 1;
  $('link').value = '';
  found = null;
  $('linkMsg').textContent = '';
  setMode('paste');
  renderFound();
  $('link').focus();
}

// Resolves true when the look-up gave a result, false when it failed, and
// null when a newer look-up or the clear button made its answer stale.
async function look(text) {
  const no = ++lookNo;
  const url = str(text).trim();
  $('link').value = url;
  lastClip = url;
  found = null;
  $('linkMsg').textContent = '';
  setMode('busy');
  renderLoading();
  let answer = null;
  let error = null;
  try {
    answer = await invoke('look_up', { url });
  } catch (e) {
    error = errText(e);
  }
  if (no !== lookNo) {
    return null;
  }
  const ok = error === null && !!answer && typeof answer === 'object';
  if (ok) {
    found = answer;
    const want = Number(state.settings.quality) || 1080;
    if (answer.kind === 'list') {
      quality = want;
      answer.off = new Set();
    } else {
      const qs = Array.isArray(answer.qualities) ? answer.qualities : [];
      const q = qs.find((x) => Number(x.p) <= want) || qs[qs.length - 1];
      if (q) {
        quality = Number(q.p);
      }
    }
  } else {
    $('linkMsg').textContent = error === null ? '' : error;
  }
  setMode('go');
  renderFound();
  return ok;
}

$('link').addEventListener('input', () => setMode($('link').value.trim() ? 'go' : 'paste'));
$('link').addEventListener('paste', () => {
  setTimeout(() => {
    const text = $('link').value.trim();
    if (text) {
      look(text);
    }
  }, 0);
});
$('linkClear').addEventListener('click', clearLink);
$('linkForm').addEventListener('submit', async (e) => {
  e.preventDefault();
  const text = $('link').value.trim();
  if (text) {
    look(text);
    return;
  }
  let link = null;
  try {
    link = await invoke('clipboard_link');
  } catch (err) {
    link = null;
  }
  if (typeof link === 'string' && link) {
    look(link);
  } else {
    $('linkMsg').textContent = 'Copy the link of a YouTube video first, then press Paste.';
    $('link').focus();
  }
});

// ---- Found area ------------------------------------------------------------

function heroState() {
  const compact = mode === 'busy' || !!found || jobs.size > 0;
  $('hero').classList.toggle('small', compact);
  $('steps').hidden = compact;
}

function renderLoading() {
  $('found').innerHTML = '<div class="card fcard" aria-busy="true"><div class="pic ph"></div><div class="fbody">' +
    '<div class="ph ph-l1"></div><div class="ph ph-l2"></div><div class="choices">' +
    '<div class="ph ph-q"></div>'.repeat(4) + '</div></div></div>';
  heroState();
}

function choiceButton(p, label, line) {
  const on = Number(p) === quality;
  return '<button class="choice' + (on ? ' on' : '') + '" type="button" data-p="' + esc(p) + '" aria-pressed="' + on +
    '"><b>' + label + '</b><small>' + (line || '&nbsp;') + '</small></button>';
}

function videosText(n) {
  return n + (n === 1 ? ' video' : ' videos');
}

// Whether the found title is cut after its second line (styles.css says
// what `cut` does) changes with the window's width.
const titleSizes = new ResizeObserver((seen) => seen.forEach((s) => markCut(s.target)));

function markCut(box) {
  // Measured without the float, which is then made afresh: WebKit keeps a
  // float's shape at the width it was first laid out at, and a wider title
  // would lay its third line beside the old shape, inside the clip.
  box.classList.remove('cut');
  const range = document.createRange();
  range.selectNodeContents(box);
  let top = Infinity;
  let last = -Infinity;
  for (const r of range.getClientRects()) {
    top = Math.min(top, r.top);
    last = Math.max(last, r.top);
  }
  // A second line's top lies a line below the first's, a third's two:
  // halfway tells them apart, whatever a fallback font moves a line.
  box.classList.toggle('cut', last - top > 1.5 * parseFloat(getComputedStyle(box).lineHeight));
}

function renderFound() {
  const area = $('found');
  const f = found;
  if (!f) {
    area.innerHTML = '';
  } else if (f.kind === 'list') {
    const items = Array.isArray(f.items) ? f.items : [];
    const rows = items.map((it, i) => '<label class="item"><input type="checkbox" data-i="' + i + '"' +
      (f.off.has(i) ? '' : ' checked') + '>' + pic(it.id, it.duration) + '<span class="ititle" dir="auto" title="' +
      esc(it.title) + '">' + esc(it.title) + '</span></label>').join('');
    const choices = LIST_P.map((p) => choiceButton(p, p + 'p', tag(p))).join('');
    area.innerHTML = '<div class="card lcard"><div class="lhead"><div><div class="fclamp"><div class="ftitle" dir="auto">' +
      esc(f.title) + '</div></div><div class="muted fchan">' + videosText(items.length) +
      (f.channel ? ' · <span dir="auto">' + esc(f.channel) + '</span>' : '') +
      '</div></div><button id="allBtn" class="btn sm" type="button"></button></div><div class="items">' + rows +
      '</div><div class="choices">' + choices + '</div><div class="factions"><button id="dl" ' +
      'class="btn lg primary" type="button">' + ICON.down + '<span></span></button><span class="muted fnote">' +
      'Videos without this quality come in their best one.</span></div></div>';
    syncList();
  } else {
    const qs = Array.isArray(f.qualities) ? f.qualities : [];
    const choices = qs.map((q) => {
      const fps = Number(q.fps) > 45 ? esc(q.fps) : '';
      const line = [tag(q.p), size(q.size)].filter(Boolean).map(esc).join(' · ');
      return choiceButton(q.p, esc(q.p) + 'p' + fps, line);
    }).join('');
    area.innerHTML = '<div class="card fcard">' + pic(f.id, f.duration) + '<div class="fbody"><div class="fclamp">' +
      '<div class="ftitle" dir="auto">' + esc(f.title) + '</div></div><div class="muted fchan" dir="auto">' +
      esc(f.channel) + '</div><div class="choices">' + choices + '</div><div class="factions">' +
      '<button id="dl" class="btn lg primary" type="button">' + ICON.down + '<span></span></button></div></div></div>';
    $('dl').lastElementChild.textContent = 'Download ' + quality + 'p';
  }
  titleSizes.disconnect();
  const title = area.querySelector('.fclamp');
  if (title) {
    titleSizes.observe(title);
  }
  heroState();
}

function ticked() {
  const items = Array.isArray(found.items) ? found.items : [];
  return items.filter((_, i) => !found.off.has(i));
}

// Download label, its disabled state and the select button follow the ticks.
function syncList() {
  const n = ticked().length;
  const dl = $('dl');
  dl.lastElementChild.textContent = 'Download ' + videosText(n);
  dl.disabled = n === 0;
  $('allBtn').textContent = n > 0 ? 'Select none' : 'Select all';
}

function chooseQuality(p) {
  quality = p;
  for (const b of $('found').querySelectorAll('.choice')) {
    const on = Number(b.dataset.p) === p;
    b.classList.toggle('on', on);
    b.setAttribute('aria-pressed', String(on));
  }
  if (found && found.kind !== 'list') {
    $('dl').lastElementChild.textContent = 'Download ' + quality + 'p';
  }
  invoke('save_settings', { patch: { quality: p } }).then((s) => {
    if (s && typeof s === 'object') {
      state.settings = s;
    }
  }, () => {});
}

$('found').addEventListener('click', (e) => {
  const choice = e.target.closest('.choice');
  if (choice) {
    chooseQuality(Number(choice.dataset.p));
    return;
  }
  if (e.target.closest('#dl')) {
    downloadFound();
    return;
  }
  if (e.target.closest('#allBtn') && found && found.kind === 'list') {
    const count = Array.isArray(found.items) ? found.items.length : 0;
    found.off = ticked().length > 0 ? new Set(Array.from({ length: count }, (_, i) => i)) : new Set();
    for (const box of $('found').querySelectorAll('.item input')) {
      box.checked = !found.off.has(Number(box.dataset.i));
    }
    syncList();
  }
});

$('found').addEventListener('change', (e) => {
  const box = e.target;
  if (!(box instanceof HTMLInputElement) || !found || found.kind !== 'list') {
    return;
  }
  const i = Number(box.dataset.i);
  if (box.checked) {
    found.off.delete(i);
  } else {
    found.off.add(i);
  }
  syncList();
});

let queuing = false;

async function downloadFound() {
  const f = found;
  if (!f || queuing) {
    return;
  }
  const list = f.kind === 'list' ? ticked() : [{ id: f.id, title: f.title, duration: f.duration }];
  if (list.length === 0) {
    return;
  }
  queuing = true;
  const ok = await download(list, quality);
  queuing = false;
  if (ok && found === f) {
    clearLink();
  }
}

// ---- Long lists ------------------------------------------------------------

// Rows are made a frame's share at a time: hundreds at once (a list queued
// whole, a long history) would hold up the page for a second. Rows that
// exist already go in place at once; the first share covers what can be
// seen, and the rest follow in the next frames, in order.
const FRAME_SHARE_MS = 12;
const fills = new Map();

// Runs `fn` at the next frame; a hidden page gets no frames, so at the
// latest a second later. Answers what cancels it.
function nextFrame(fn) {
  const run = () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    fn();
  };
  const frame = requestAnimationFrame(run);
  const timer = setTimeout(run, AWAY_MS);
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

// Puts a row for each item into `list`, in order: `row(item)` answers a
// row's HTML, or a row element to reuse, or nothing. Each share of rows goes
// to `put(rows)` (a fragment), or to the end of the list. With `more`, the
// items join those still waiting; otherwise they replace them.
function fillList(list, items, row, put, more) {
  const pending = fills.get(list);
  if (pending && more) {
    pending.items.push(...items);
    return;
  }
  if (pending) {
    pending.cancel();
  }
  const job = { items: items.slice(), next: 0, cancel: () => {} };
  fills.set(list, job);
  const step = () => {
    const until = performance.now() + FRAME_SHARE_MS;
    const part = document.createDocumentFragment();
    const made = document.createElement('template');
    while (job.next < job.items.length && performance.now() < until) {
      let html = '';
      for (let n = 0; n < 8 && job.next < job.items.length;) {
        const r = row(job.items[job.next++]);
        if (typeof r === 'string') {
          html += r;
          n += 1;
        } else if (r) {
          made.innerHTML = html;
          html = '';
          part.append(made.content, r);
        }
      }
      made.innerHTML = html;
      part.append(made.content);
    }
    if (put) {
      put(part);
    } else {
      list.append(part);
    }
    if (job.next < job.items.length) {
      job.cancel = nextFrame(step);
    } else {
      fills.delete(list);
    }
  };
  step();
}

// ---- Jobs ------------------------------------------------------------------

async function download(list, p) {
  let ids;
  try {
    ids = await invoke('download', { items: list.map((x) => ({ video: x.id, title: x.title })), p });
  } catch (e) {
    toast(errText(e), 'err');
    return false;
  }
  (Array.isArray(ids) ? ids : []).forEach((id, i) => {
    const x = list[i];
    if (!x) {
      return;
    }
    const key = Number(id);
    jobs.set(key, Object.assign({ state: 'wait' }, jobs.get(key),
      { id: key, video: x.id, title: x.title, duration: x.duration, p }));
  });
  renderJobs();
  return true;
}

function jobStatus(r) {
  switch (r.state) {
    case 'wait':
      return '<span>Waiting for its turn</span>';
    case 'reading':
      return '<span>Getting the video…</span>';
    case 'downloading': {
      const got = Number(r.got) || 0;
      const total = Number(r.total) || 0;
      const pct = total ? Math.min(99, Math.floor(got * 100 / total)) : 0;
      const parts = ['<b class="pct">' + pct + '%</b>', '<span>' + esc(size(got) || '0 MB') + ' of ' +
        esc(size(total)) + '</span>'];
      if (Number(r.speed)) {
        parts.push('<span>' + esc(size(r.speed)) + '/s</span>');
      }
      const rest = left(r.eta || 0);
      if (rest) {
        parts.push('<span>' + esc(rest) + '</span>');
      }
      return parts.join('');
    }
    case 'joining':
      return '<span>Finishing…</span>';
    case 'done': {
      let text = esc(r.quality) + ' · ' + esc(size(r.size));
      const s = Number(r.seconds) || 0;
      if (s) {
        text += ' · in ' + (s < 60 ? Math.max(1, Math.round(s)) + ' s' : clock(s));
      }
      return '<span class="ok">✓ Done</span><span>' + text + '</span>';
    }
    case 'cancelled':
      return '<span>Cancelled</span>';
    default:
      return '<span class="bad">' + esc(r.error) + '</span>';
  }
}

function barWidth(r) {
  const got = Number(r.got) || 0;
  const total = Number(r.total) || 0;
  return total ? Math.min(100, Math.max(0, got * 100 / total)) : 0;
}

function jobBar(r) {
  if (r.state === 'downloading') {
    return '<div class="bar"><i style="width:' + barWidth(r) + '%"></i></div>';
  }
  if (r.state === 'reading' || r.state === 'joining') {
    return '<div class="bar ind"><i></i></div>';
  }
  return '';
}

function jobActions(r) {
  if (RUNNING.includes(r.state)) {
    return iconButton('cancel', 'Cancel', ICON.cross, true);
  }
  if (r.state === 'done') {
    return iconButton('play', 'Play', ICON.play) + iconButton('show', 'Show in folder', ICON.folder) +
      iconButton('remove', 'Remove from list', ICON.cross, true);
  }
  return iconButton('retry', 'Try again', ICON.again) + iconButton('remove', 'Remove from list', ICON.cross, true);
}

function jobRow(r, rise) {
  return '<div class="row' + (rise ? '' : ' still') + '" id="j' + r.id + '" data-s="' + esc(r.state) + '">' +
    pic(r.video, r.duration) + '<div class="row-main"><div class="row-title" dir="auto" title="' + esc(r.title) + '">' +
    esc(r.title) + '</div><div class="status">' + jobStatus(r) + '</div>' + jobBar(r) + '</div>' +
    '<div class="acts">' + jobActions(r) + '</div></div>';
}

function renderHead() {
  let running = 0;
  let done = 0;
  let ended = 0;
  for (const r of jobs.values()) {
    if (RUNNING.includes(r.state)) {
      running += 1;
    } else {
      ended += 1;
    }
    if (r.state === 'done') {
      done += 1;
    }
  }
  $('jobsHead').hidden = jobs.size === 0;
  $('jobsLine').textContent = [running ? running + ' running' : '', done ? done + ' done' : '']
    .filter(Boolean).join(' · ');
  $('clearDone').hidden = ended === 0;
}

function renderJobs() {
  const changed = new Set(changedJobs);
  changedJobs.clear();
  const list = $('jobs');
  const drawn = new Map(Array.from(list.children, (el) => [el.id, el]));
  const ids = Array.from(jobs.values()).filter((r) => r.video).sort((a, b) => b.id - a.id).map((r) => r.id);
  list.replaceChildren();
  // A row still showing its job's state is kept; the others are drawn from
  // their records as they are when their turn comes.
  fillList(list, ids, (id) => {
    const r = jobs.get(id);
    const row = drawn.get('j' + id);
    if (!r) {
      return null;
    }
    if (row && row.dataset.s === r.state && !changed.has(id)) {
      row.classList.add('still');
      if (r.state === 'downloading') {
        updateProgress(row, r);
      }
      return row;
    }
    return jobRow(r, !row);
  });
  renderHead();
  heroState();
}

// Job events change their records at once and the rows once a frame: a
// storm of events (a list whose every video fails within a second) then
// costs one redraw a frame, not one per event.
const changedJobs = new Set();
let cancelJobFrame = null;

function jobChanged(id) {
  changedJobs.add(id);
  if (!cancelJobFrame) {
    cancelJobFrame = nextFrame(drawChangedJobs);
  }
}

function drawChangedJobs() {
  cancelJobFrame = null;
  let head = false;
  let hero = false;
  // Rows that do not fit into this frame's share wait for the next frame,
  // in the order their jobs changed.
  const until = performance.now() + FRAME_SHARE_MS;
  for (const id of changedJobs) {
    if (performance.now() > until) {
      break;
    }
    changedJobs.delete(id);
    const r = jobs.get(id);
    if (!r) {
      continue;
    }
    const drawn = redrawJob(r);
    head = head || drawn !== 'progress';
    hero = hero || drawn === 'none';
  }
  if (changedJobs.size) {
    cancelJobFrame = nextFrame(drawChangedJobs);
  }
  if (head) {
    renderHead();
  }
  if (hero) {
    heroState();
  }
}

// Redraws the row of a job: 'progress' when only its progress changed,
// 'row' when it was drawn afresh, 'none' when the job has no row (its
// download answer is still on the way), which the list head still counts.
function redrawJob(r) {
  const row = $('j' + r.id);
  if (!row) {
    return 'none';
  }
  if (row.dataset.s === 'downloading' && r.state === 'downloading') {
    if (away) {
      staleRows.add(r.id);
    } else {
      updateProgress(row, r);
    }
    return 'progress';
  }
  staleRows.delete(r.id);
  row.outerHTML = jobRow(r, false);
  return 'row';
}

function updateProgress(row, r) {
  row.querySelector('.status').innerHTML = jobStatus(r);
  const fill = row.querySelector('.bar i');
  if (fill) {
    fill.style.width = barWidth(r) + '%';
  }
}

function flushRows() {
  for (const id of staleRows) {
    const row = $('j' + id);
    const r = jobs.get(id);
    if (row && r && row.dataset.s === 'downloading' && r.state === 'downloading') {
      updateProgress(row, r);
    }
  }
  staleRows.clear();
}

$('jobs').addEventListener('click', (e) => {
  const btn = e.target.closest('button[data-act]');
  const row = btn && btn.closest('.row');
  if (!row) {
    return;
  }
  const id = Number(row.id.slice(1));
  const r = jobs.get(id);
  if (!r) {
    return;
  }
  switch (btn.dataset.act) {
    case 'cancel':
      btn.disabled = true;
      fire('cancel', { ids: [id] });
      break;
    case 'play':
      fire('open_path', { path: r.file, select: false, play: true });
      break;
    case 'show':
      fire('open_path', { path: r.file, select: true });
      break;
    case 'remove':
      jobs.delete(id);
      renderJobs();
      break;
    case 'retry':
      btn.disabled = true;
      download([{ id: r.video, title: r.title, duration: r.duration }], r.p).then((ok) => {
        if (ok) {
          jobs.delete(id);
          renderJobs();
        } else {
          btn.disabled = false;
        }
      });
      break;
    default:
      break;
  }
});

$('clearDone').addEventListener('click', () => {
  for (const [id, r] of Array.from(jobs)) {
    if (!RUNNING.includes(r.state)) {
      jobs.delete(id);
    }
  }
  renderJobs();
});
$('openFolder2').addEventListener('click', () => fire('open_path', { path: state.settings.folder, select: false }));

// ---- Clipboard catch ---------------------------------------------------------

async function catchClip() {
  if (state.settings.clipboard !== true || $('link').value.trim() || !$('page-home').classList.contains('on')) {
    return;
  }
  let link = null;
  try {
    link = await invoke('clipboard_link');
  } catch (e) {
    return;
  }
  if (typeof link === 'string' && link && link !== lastClip && !$('link').value.trim()) {
    look(link);
  }
}

// ---- Engine and update banners -------------------------------------------------

function onEngine(m) {
  const pct = Math.min(100, Math.max(0, Number(m.pct) || 0));
  if (m.state === 'downloading') {
    $('engSpin').hidden = false;
    $('engTitle').textContent = 'Getting ready for the first time';
    $('engTxt').textContent = 'Downloading the engine, once only… ' + Math.floor(pct) + '%';
    $('engRetry').hidden = true;
  } else if (m.state === 'error') {
    $('engSpin').hidden = true;
    $('engTitle').textContent = 'The engine could not be downloaded';
    $('engTxt').textContent = 'Check your internet connection.';
    $('engRetry').hidden = false;
  } else {
    $('engBar').hidden = true;
    $('engRetry').hidden = true;
    return;
  }
  $('engFill').style.width = pct + '%';
  $('engBar').hidden = false;
}

function showUpdate(version) {
  $('updTitle').textContent = 'Version ' + str(version) + ' is ready';
  $('updBanner').hidden = false;
}

$('engRetry').addEventListener('click', () => repair());
$('updBtn').addEventListener('click', () => {
  if (busy() && !confirm('Videos are still downloading. Restart anyway?')) {
    return;
  }
  fire('install_update');
});

// ---- History -------------------------------------------------------------------

async function loadHistory() {
  let list;
  try {
    list = await invoke('history_list');
  } catch (e) {
    return;
  }
  history = Array.isArray(list) ? list : [];
  haystacks = history.map((e) => (e && typeof e === 'object' ? (str(e.title) + ' ' + str(e.channel)).toLowerCase() : null));
  shown = 60;
  renderHistory();
}

function historyRow(e, i, n) {
  const gone = !e.exists;
  const date = dateText(e.at);
  const channel = esc(e.channel);
  const own = (t) => '<span dir="auto">' + t + '</span>';
  const items = ['<span>' + esc(e.quality) + ' · ' + esc(size(e.size)) + '</span>'];
  if (channel) {
    items.unshift(own(channel));
  }
  if (date) {
    items.push(own(esc(date)));
  }
  if (gone) {
    items.push('<span class="bad">File moved or deleted</span>');
  }
  const acts = (gone ? iconButton('again', 'Download again', ICON.again)
    : iconButton('play', 'Play', ICON.play) + iconButton('show', 'Show in folder', ICON.folder)) +
    iconButton('remove', 'Remove from history', ICON.cross, true);
  return '<div class="row' + (gone ? ' gone' : '') + '" data-i="' + i + '" style="animation-delay:' +
    Math.min(n, 8) * 25 + 'ms">' + pic(e.video) + '<div class="row-main"><div class="row-title" dir="auto" title="' +
    esc(e.file) + '">' + esc(e.title) + '</div><div class="status">' + items.join('') + '</div></div>' +
    '<div class="acts">' + acts + '</div></div>';
}

// "Show more" follows the rows while more entries match than are shown.
function syncMore() {
  const list = $('hList');
  const more = moreButton(list);
  if (matching.length <= shown) {
    more?.remove();
  } else if (!more) {
    list.insertAdjacentHTML('beforeend', '<button class="btn ghost more" type="button" data-act="more">Show more</button>');
  }
}

function renderHistory() {
  const q = $('hSearch').value.trim().toLowerCase();
  matching = [];
  haystacks.forEach((text, i) => {
    if (text !== null && (!q || text.includes(q))) {
      matching.push(i);
    }
  });
  $('hEmpty').hidden = history.length !== 0;
  $('hList').replaceChildren();
  syncMore();
  drawHistoryRows(0, shown, false);
}

// The next rows join those shown, which stay as they are: redrawing
// thousands of rows for each press would take seconds.
function showMore() {
  const from = shown;
  shown += 100;
  syncMore();
  drawHistoryRows(from, shown, true);
}

function drawHistoryRows(from, to, more) {
  const list = $('hList');
  const rows = [];
  for (let n = from; n < Math.min(to, matching.length); ++n) {
    rows.push(n);
  }
  fillList(list, rows, (n) => historyRow(history[matching[n]], matching[n], n), putHistoryRows, more);
}

function moreButton(list) {
  const last = list.lastElementChild;
  return last && last.classList.contains('more') ? last : null;
}

// History rows sit in blocks of 100 before "Show more": the web view lays
// out every row of a block it lays out, so rows added to one long list
// would cost more with each press, and in blocks they cost the same.
const BLOCK_ROWS = 100;

function putHistoryRows(part) {
  const list = $('hList');
  const more = moreButton(list);
  const rows = Array.from(part.children);
  let block = more ? more.previousElementSibling : list.lastElementChild;
  for (let n = 0; n < rows.length;) {
    if (!block || block.childElementCount >= BLOCK_ROWS) {
      block = document.createElement('div');
      block.className = 'rows';
      list.insertBefore(block, more);
    }
    const room = BLOCK_ROWS - block.childElementCount;
    block.append(...rows.slice(n, n + room));
    n += room;
  }
}

$('hSearch').addEventListener('input', renderHistory);
$('hList').addEventListener('click', async (ev) => {
  const btn = ev.target.closest('button[data-act]');
  if (!btn) {
    return;
  }
  if (btn.dataset.act === 'more') {
    showMore();
    return;
  }
  const row = btn.closest('.row');
  const e = row && history[Number(row.dataset.i)];
  if (!e) {
    return;
  }
  switch (btn.dataset.act) {
    case 'play':
      fire('open_path', { path: e.file, select: false, play: true });
      break;
    case 'show':
      fire('open_path', { path: e.file, select: true });
      break;
    case 'again':
      go('home');
      look(SHORT_LINK + str(e.video));
      break;
    case 'remove':
      try {
        await invoke('history_remove', { file: e.file });
      } catch (err) {
        return;
      }
      loadHistory();
      break;
    default:
      break;
  }
});
$('hClear').addEventListener('click', async () => {
  if (!confirm('Clear the history? Your videos are not deleted.')) {
    return;
  }
  try {
    await invoke('history_clear');
  } catch (e) {
    return;
  }
  loadHistory();
});

// ---- Settings ----------------------------------------------------------------

function renderSettings() {
  const s = state.settings;
  $('setFolder').textContent = str(s.folder);
  $('clip').checked = s.clipboard === true;
  for (const key of ['parallel', 'connections']) {
    for (const b of $(key).querySelectorAll('button')) {
      const on = Number(b.dataset.v) === s[key];
      b.classList.toggle('on', on);
      b.setAttribute('aria-pressed', String(on));
    }
  }
}

async function patch(key, value) {
  try {
    const s = await invoke('save_settings', { patch: { [key]: value } });
    if (s && typeof s === 'object') {
      state.settings = s;
    }
  } catch (e) {
    // The controls fall back to the settings the program last answered.
  }
  renderSettings();
}

for (const key of ['parallel', 'connections']) {
  $(key).addEventListener('click', (e) => {
    const b = e.target.closest('button[data-v]');
    if (b) {
      patch(key, Number(b.dataset.v));
    }
  });
}
$('clip').addEventListener('change', () => patch('clipboard', $('clip').checked));
$('openFolder').addEventListener('click', () => fire('open_path', { path: state.settings.folder, select: false }));
$('changeFolder').addEventListener('click', async () => {
  let folder = null;
  try {
    folder = await invoke('choose_folder');
  } catch (e) {
    return;
  }
  if (typeof folder === 'string' && folder) {
    patch('folder', folder);
  }
});

async function repair() {
  $('repair').disabled = true;
  $('engRetry').hidden = true;
  try {
    await invoke('repair_engine');
    $('engState').textContent = 'Up to date.';
  } catch (e) {
    toast(errText(e), 'err');
  }
  $('repair').disabled = false;
}
$('repair').addEventListener('click', () => repair());

async function checkUpdates() {
  const btn = $('updCheck');
  btn.disabled = true;
  let r = null;
  try {
    r = await invoke('check_update');
  } catch (e) {
    r = null;
  }
  const st = r && typeof r === 'object' ? r.state : null;
  if (st === 'ready') {
    $('updTxt').textContent = 'Version ' + r.ready + ' is ready. Restart to install it.';
  } else if (st === 'latest') {
    $('updTxt').textContent = 'You have the latest version.';
  } else {
    $('updTxt').textContent = "Couldn't check right now. Try again later.";
  }
  btn.disabled = false;
}
$('updCheck').addEventListener('click', checkUpdates);

// ---- Start-up ------------------------------------------------------------------

bridge.listen('twk', onEvent);
syncMotion();

async function start() {
  try {
    const answer = await invoke('get_state');
    if (answer && typeof answer === 'object') {
      Object.assign(state, answer);
    }
  } catch (e) {
    toast(errText(e), 'err');
  }
  if (!state.settings || typeof state.settings !== 'object') {
    state.settings = {};
  }
  $('ver').textContent = str(state.version);
  if (typeof state.update_ready === 'string' && state.update_ready) {
    showUpdate(state.update_ready);
  }
  renderSettings();
  if (state.start_page) {
    go(state.start_page);
  } else {
    catchClip();
  }
}

start();
