// Drives the real window program through WebKitWebDriver: a private X server
// and session bus per test file, and per program a private home with its own
// XDG folders, a fake engine and, when asked, fake desktop handlers.
//
//   import { test, after } from "node:test";
//   import { startDesktop } from "./harness.mjs";
//   const desktop = await startDesktop();
//   after(() => desktop.stop());
//   test("...", async () => {
//     const app = await desktop.launch({ env: { TWK_PAGE: "settings" } });
//     try { ... await app.invoke("get_state") ... } finally { await app.close(); }
//   });

import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";

const here = path.dirname(fileURLToPath(import.meta.url));
// CTest installs the package into the build tree (window_npm_ci).
const nodeModules =
  process.env.TWK_NODE_MODULES ?? path.resolve(here, "../../build/tests/window/npm/node_modules");
const require = createRequire(path.join(nodeModules, "index.js"));
const webdriver = require("selenium-webdriver");

export const { By, Key, until, Origin } = webdriver;

export const program = process.env.TWK_WINDOW_BIN ?? path.resolve(here, "../../build/src/main/tarnwick");
// The same program built with the test release key (TWK_TEST_RELEASE_KEY).
export const testKeyProgram =
  process.env.TWK_WINDOW_TESTKEY_BIN ?? path.resolve(here, "../../build/tests/window/tarnwick-testkey");
export const screenshotDir =
  process.env.TWK_SCREENSHOTS ?? path.resolve(here, "../../build/window-screenshots");
const fakeFileManagerBin = process.env.TWK_FAKE_FILE_MANAGER;
const dialogTextsBin =
  process.env.TWK_DIALOG_TEXTS ?? path.resolve(here, "../../build/tests/window/dialog_texts");

// Engine sources on a loopback port where nothing listens, and proxies to
// the same place: a test never reaches beyond this machine.
const offline = {
  https_proxy: "http://127.0.0.1:9",
  http_proxy: "http://127.0.0.1:9",
  no_proxy: "127.0.0.1,localhost",
};

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `check` until it returns a value other than undefined/false.
export async function waitFor(check, { timeout = 30000, interval = 50, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value !== undefined && value !== false && value !== null) {
      return value;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}`);
    }
    await sleep(interval);
  }
}

// The day number the program stamps into engine_checked.
export const today = () => String(Math.floor(Date.now() / 86400000));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Every process group this module started, so that none outlives a test
// process that ends early.
const groups = new Set();
process.on("exit", () => {
  for (const child of groups) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
  }
});
function track(child) {
  groups.add(child);
  child.once("exit", () => groups.delete(child));
  return child;
}

// Ends a process group that this module started.
async function endGroup(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return;
  }
  const ended = new Promise((resolve) => child.once("exit", resolve));
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {
    return;
  }
  const timer = setTimeout(() => {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
  }, 3000);
  await ended;
  clearTimeout(timer);
}

function readLine(stream) {
  return new Promise((resolve, reject) => {
    let buffer = "";
    const onData = (chunk) => {
      buffer += chunk;
      const newline = buffer.indexOf("\n");
      if (newline >= 0) {
        stream.off("data", onData);
        resolve(buffer.slice(0, newline));
      }
    };
    stream.setEncoding("utf8");
    stream.on("data", onData);
    stream.once("end", () => reject(new Error("stream ended before a line")));
  });
}

// An X server of its own: -displayfd picks a free display number without
// the race of guessing one, so test files can run at the same time.
async function startX() {
  const x = track(spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
    detached: true,
  }));
  let log = "";
  x.stderr.on("data", (d) => (log += d));
  const line = await Promise.race([
    readLine(x.stdio[3]),
    new Promise((_, reject) => x.once("exit", () => reject(new Error("Xvfb failed: " + log)))),
  ]);
  return { display: ":" + line.trim(), process: x };
}

// The services that the bus starts on request keep their sockets in a
// runtime folder of this desktop's own: the accessibility bus, which WebKit
// asks for, would otherwise take one fixed path under the user's home, and
// the desktops of test files that run at once would take it from each other.
async function startBus() {
  const runtime = fs.mkdtempSync(path.join(os.tmpdir(), "twk-bus-"));
  const bus = track(spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
    env: { ...process.env, XDG_RUNTIME_DIR: runtime },
    stdio: ["ignore", "pipe", "ignore"],
    detached: true,
  }));
  const address = (await readLine(bus.stdout)).trim();
  return { address, process: bus, runtime };
}

// A window manager (Openbox) makes the desktop behave as a user's does:
// it moves, resizes, maximizes and minimizes windows when they ask.
async function startWindowManager(env) {
  const marker = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "twk-wm-")), "started");
  const wm = track(spawn("openbox", ["--sm-disable", "--startup", `touch ${marker}`], {
    env: { PATH: process.env.PATH, HOME: path.dirname(marker), ...env },
    stdio: ["ignore", "ignore", "ignore"],
    detached: true,
  }));
  await waitFor(() => fs.existsSync(marker), { what: "the window manager to start", timeout: 20000 });
  fs.rmSync(path.dirname(marker), { recursive: true, force: true });
  return wm;
}

// A private desktop for one test file: an X server, a session bus and, with
// { windowManager: true }, a window manager. Without one, GTK moves and
// resizes windows itself and maximize and minimize do nothing.
export async function startDesktop({ windowManager = false } = {}) {
  const x = await startX();
  const bus = await startBus();
  const wm = windowManager
    ? await startWindowManager({ DISPLAY: x.display, DBUS_SESSION_BUS_ADDRESS: bus.address })
    : undefined;
  const desktop = {
    display: x.display,
    busAddress: bus.address,
    env: { DISPLAY: x.display, DBUS_SESSION_BUS_ADDRESS: bus.address },
    launch: (options) => launch(desktop, options),
    // Runs a helper program (xdotool, xclip, ...) against this desktop.
    run: (command, args, options = {}) => run(command, args, { ...options, env: desktop.env }),
    // xdotool on this desktop; press() types keys on its real keyboard.
    xdotool: (...args) => desktop.run("xdotool", args.map(String)),
    press: (...keys) => desktop.xdotool("key", "--clearmodifiers", ...keys),
    // The whole screen (dialogs and all) as a PNG under the screenshot folder.
    // Under Xvfb the window shows a page about a second after it has loaded;
    // app.screenshot renders the page itself and needs no such wait.
    screenshot: async (name) => {
      fs.mkdirSync(screenshotDir, { recursive: true });
      const file = path.join(screenshotDir, `${name}.png`);
      const grab = await run("ffmpeg", [
        "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x1024",
        "-i", x.display, "-frames:v", "1", file,
      ]);
      if (grab.code !== 0) {
        throw new Error("screen grab failed: " + grab.stderr);
      }
      return file;
    },
    // Puts `content` (a text or bytes) on the X clipboard as `type`, and
    // waits until the clipboard serves it (xclip takes the clipboard only
    // after its command has returned).
    setClipboard: async (content, type = "UTF8_STRING") => {
      const wanted = Buffer.from(content);
      await run("xclip", ["-selection", "clipboard", "-t", type], {
        env: desktop.env, input: wanted, serves: true,
      });
      await waitFor(async () => {
        const now = await run("xclip", ["-selection", "clipboard", "-o", "-t", type], { env: desktop.env });
        return now.code === 0 && now.bytes.equals(wanted);
      }, { what: "the clipboard to take the new content" });
    },
    // The words of every dialog of the programs on the accessibility bus
    // (started with { accessibility: true }): [{ labels, buttons }].
    dialogs: async () => {
      const read = await desktop.run(dialogTextsBin, []);
      if (read.code !== 0) {
        throw new Error("reading the dialogs failed: " + read.stderr);
      }
      return read.stdout.split("\n").filter(Boolean).map((line) => JSON.parse(line));
    },
    // A stand-in for the file manager's ShowItems on this desktop's bus.
    startFileManager: (record) => startFileManager(desktop, record),
    holdNewPages: (ms) => holdNewPages(x.display, ms),
    stop: async () => {
      if (wm) {
        await endGroup(wm);
      }
      await endGroup(bus.process);
      await endGroup(x.process);
      fs.rmSync(bus.runtime, { recursive: true, force: true });
    },
  };
  return desktop;
}

// Runs a program to its end: { code, stdout, stderr }. With { serves: true }
// its output is not read, for programs that leave a server behind (xclip).
export function run(command, args, { env = {}, input, serves = false } = {}) {
  return new Promise((resolve, reject) => {
    const output = serves ? "ignore" : "pipe";
    const child = spawn(command, args, {
      env: { PATH: process.env.PATH, ...env },
      stdio: [input === undefined ? "ignore" : "pipe", output, output],
    });
    const out = [];
    let stderr = "";
    child.stdout?.on("data", (d) => out.push(d));
    child.stderr?.on("data", (d) => (stderr += d));
    child.once("error", reject);
    // Programs that keep serving in the background (xclip) hold the pipes
    // open; the command's own exit is what counts.
    child.once("exit", (code) => {
      const bytes = Buffer.concat(out);
      resolve({ code, stdout: bytes.toString(), bytes, stderr });
    });
    if (input !== undefined) {
      child.stdin.end(input);
    }
  });
}

// Whether process `pid` has ended: gone, or a zombie that nobody reaped yet.
export function ended(pid) {
  try {
    return /^\d+ \(.*\) Z /s.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return true;
  }
}

// The live processes whose command line holds `word`.
export function processesWith(word) {
  return fs.readdirSync("/proc").filter((name) => {
    if (!/^\d+$/.test(name)) {
      return false;
    }
    try {
      return fs.readFileSync(`/proc/${name}/cmdline`, "utf8").includes(word) && !ended(name);
    } catch {
      return false;
    }
  }).map(Number);
}

// WebKit's page processes that show on X display `display`.
function pageProcessesOn(display) {
  return processesWith("WebKitWebProcess").filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`DISPLAY=${display}`);
    } catch {
      return false;
    }
  });
}

// Stops every page process that starts on `display` from now on, the moment
// it is seen, and lets it go on `ms` later: a page as slow to start as on a
// busy machine. `held` lists the processes held; `stop()` ends the watch.
function holdNewPages(display, ms) {
  const seen = new Set(pageProcessesOn(display));
  const held = [];
  let watching = true;
  const watch = (async () => {
    while (watching) {
      for (const pid of pageProcessesOn(display)) {
        if (seen.has(pid)) {
          continue;
        }
        seen.add(pid);
        try {
          process.kill(pid, "SIGSTOP");
          held.push(pid);
          setTimeout(() => {
            try {
              process.kill(pid, "SIGCONT");
            } catch {}
          }, ms);
        } catch {}
      }
      await new Promise((resolve) => setImmediate(resolve));
    }
  })();
  return {
    held,
    stop: async () => {
      watching = false;
      await watch;
    },
  };
}

async function startFileManager(desktop, record) {
  if (!fakeFileManagerBin) {
    throw new Error("TWK_FAKE_FILE_MANAGER is not set");
  }
  const child = track(spawn(fakeFileManagerBin, [record], {
    env: { PATH: process.env.PATH, ...desktop.env },
    stdio: ["ignore", "pipe", "inherit"],
    detached: true,
  }));
  const line = await readLine(child.stdout);
  if (line.trim() !== "ready") {
    throw new Error("fake file manager did not start: " + line);
  }
  return { stop: () => endGroup(child) };
}

const defaultEngine = `case "$1" in
  -U) exit 0 ;;
esac
exit 1
`;

// Installs a desktop entry that claims links, folders and files and records
// every address it is asked to open, one per line, in `record`, and the
// environment it was last started with in `record`.env.
function installRecorder(dirs, record) {
  const recorder = path.join(dirs.root, "recorder");
  fs.writeFileSync(
    recorder,
    `#!/bin/sh\nenv -0 > '${record}.env.$$' && mv '${record}.env.$$' '${record}.env'\n` +
      `for a in "$@"; do printf '%s\\n' "$a" >> '${record}'; done\n`,
    { mode: 0o755 },
  );
  const types = [
    "x-scheme-handler/https",
    "x-scheme-handler/http",
    "inode/directory",
    "video/mp4",
    "video/webm",
    "text/plain",
    "application/octet-stream",
    "application/x-zerosize",
  ];
  const apps = path.join(dirs.data, "applications");
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(
    path.join(apps, "twk-recorder.desktop"),
    "[Desktop Entry]\nType=Application\nName=Recorder\n" +
      `Exec=${recorder} %U\nMimeType=${types.join(";")};\nNoDisplay=true\n`,
  );
  fs.writeFileSync(
    path.join(dirs.config, "mimeapps.list"),
    "[Default Applications]\n" + types.map((t) => `${t}=twk-recorder.desktop\n`).join(""),
  );
}

// The direct children of process `pid`, from every one of its threads.
function childrenOf(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/task`).flatMap((task) =>
      fs.readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number),
    );
  } catch {
    return [];
  }
}

// A WebKitWebDriver listening on a free loopback port, with its output kept.
async function startDriver(env, args = []) {
  const port = await freePort();
  const child = track(spawn("WebKitWebDriver", [`--port=${port}`, ...args], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  }));
  let log = "";
  child.stdout.on("data", (d) => (log += d));
  child.stderr.on("data", (d) => (log += d));
  await waitFor(
    () =>
      new Promise((resolve) => {
        const socket = net.connect(port, "127.0.0.1", () => {
          socket.end();
          resolve(true);
        });
        socket.once("error", () => resolve(false));
      }),
    { what: "WebKitWebDriver to listen", timeout: 20000 },
  );
  return { process: child, port, log: () => log };
}

async function openSession(driver, capabilities) {
  const session = await new webdriver.Builder()
    .usingServer(`http://127.0.0.1:${driver.port}`)
    .withCapabilities(capabilities)
    .build();
  await session.manage().setTimeouts({ script: 60000 });
  return session;
}

// Starts the program under WebKitWebDriver.
//   env:       extra environment variables for the program
//   engine:    the body of the fake yt-dlp shell script (it logs its
//              arguments to app.engineCalls() first); null for none, as at
//              a first start
//   settings:  keys written into settings.json (engine_checked is today
//              unless given, so the start-up check runs nothing)
//   files:     { "config/Tarnwick/history.json": TEXT, ... }, written under
//              the private root before the program starts
//   handlers:  install the recording default handler (app.opened())
//   animations: leave GTK's animations on (off by default)
//   accessibility: let the program join the desktop's accessibility bus, so
//              that desktop.dialogs() reads its dialogs (off by default)
//   program:   the program to start (the harness's `program` unless given)
export async function launch(desktop, options = {}) {
  const binary = options.program ?? program;
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "twk-window-"));
  const dirs = {
    root,
    home: path.join(root, "home"),
    config: path.join(root, "config"),
    data: path.join(root, "data"),
    cache: path.join(root, "cache"),
    runtime: path.join(root, "runtime"),
  };
  for (const dir of Object.values(dirs)) {
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  }
  const appConfig = path.join(dirs.config, "Tarnwick");
  fs.mkdirSync(appConfig, { recursive: true });
  const settings = { engine_checked: today(), ...(options.settings ?? {}) };
  fs.writeFileSync(path.join(appConfig, "settings.json"), JSON.stringify(settings, null, 2));

  const engine = path.join(dirs.data, "Tarnwick", "engine", "yt-dlp");
  fs.mkdirSync(path.dirname(engine), { recursive: true });
  const calls = path.join(root, "engine-calls");
  if (options.engine !== null) {
    fs.writeFileSync(
      engine,
      `#!/bin/sh\nprintf '%s\\n' "$*" >> '${calls}'\n` + (options.engine ?? defaultEngine),
      { mode: 0o755 },
    );
  }

  if (!options.animations) {
    // WebKitGTK turns this into prefers-reduced-motion: reduce.
    fs.mkdirSync(path.join(dirs.config, "gtk-3.0"), { recursive: true });
    fs.writeFileSync(
      path.join(dirs.config, "gtk-3.0", "settings.ini"),
      "[Settings]\ngtk-enable-animations=0\n",
    );
  }
  for (const [name, content] of Object.entries(options.files ?? {})) {
    const file = path.join(root, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, content);
  }
  const record = path.join(root, "opened");
  if (options.handlers) {
    installRecorder(dirs, record);
  }

  const env = {
    PATH: process.env.PATH,
    LANG: "C.UTF-8",
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    XDG_DATA_DIRS: "/usr/local/share:/usr/share",
    NO_AT_BRIDGE: options.accessibility ? "0" : "1",
    ...offline,
    ...desktop.env,
    ...(options.env ?? {}),
  };
  const drivers = [await startDriver(env)];
  const log = () => drivers.map((d) => d.log()).join("");

  const app = {
    dirs,
    env,
    log,
    engineCalls: () => (fs.existsSync(calls) ? fs.readFileSync(calls, "utf8").split("\n").filter(Boolean) : []),
    opened: () => (fs.existsSync(record) ? fs.readFileSync(record, "utf8").split("\n").filter(Boolean) : []),
    // The environment of the handler's last start, as an object.
    openedEnvironment: () =>
      Object.fromEntries(
        fs
          .readFileSync(`${record}.env`, "utf8")
          .split("\0")
          .filter(Boolean)
          .map((entry) => [entry.slice(0, entry.indexOf("=")), entry.slice(entry.indexOf("=") + 1)]),
      ),
    driver: null,
    closed: false,
  };

  const capabilities = new webdriver.Capabilities();
  capabilities.set("browserName", "tarnwick");
  capabilities.set("webkitgtk:browserOptions", { binary, args: options.args ?? ["--automation"] });
  if (options.acceptInsecureCerts) {
    capabilities.set("acceptInsecureCerts", true);
  }
  try {
    app.driver = await openSession(drivers[0], capabilities);
  } catch (e) {
    await endGroup(drivers[0].process);
    fs.rmSync(root, { recursive: true, force: true });
    throw new Error(`no session with the program: ${e.message}\n${log()}`);
  }

  // The program's process: the driver's child.
  app.pid = () => {
    try {
      return childrenOf(drivers[0].process.pid).find(
        (child) => fs.readlinkSync(`/proc/${child}/exe`) === fs.realpathSync(binary),
      );
    } catch {}
    return undefined;
  };

  // The program's page process, WebKit's web process that shows the page.
  app.pageProcess = () =>
    childrenOf(app.pid()).find((child) => {
      try {
        return fs.readFileSync(`/proc/${child}/cmdline`, "utf8").includes("WebKitWebProcess");
      } catch {
        return false;
      }
    });

  // A new automation session with the running program, for when the page's
  // process has ended and taken the first one with it. It drives the program
  // through the remote inspector that the first driver opened in it.
  app.attach = async () => {
    const inspector = fs
      .readFileSync(`/proc/${app.pid()}/environ`, "utf8")
      .split("\0")
      .find((entry) => entry.startsWith("WEBKIT_INSPECTOR_SERVER="))
      ?.slice("WEBKIT_INSPECTOR_SERVER=".length);
    if (!inspector) {
      throw new Error("the program has no remote inspector to attach to");
    }
    // An earlier attached session ended with its page; its driver serves
    // nothing. The first driver stays: the program is its child.
    for (const stale of drivers.splice(1)) {
      await endGroup(stale.process);
    }
    const driver = await startDriver(env, [`--target=${inspector}`]);
    drivers.push(driver);
    const capabilities = new webdriver.Capabilities();
    capabilities.set("browserName", "tarnwick");
    app.driver = await openSession(driver, capabilities);
    await app.ready();
  };

  // Runs `script` in the page as the body of an async function; `args` are
  // its `arguments`. Returns what it returns.
  app.eval = (script, ...args) =>
    app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       Promise.resolve().then(async () => { ${script} }).then(
         (value) => done({ value }), (e) => done({ thrown: String(e) }));`,
      ...args,
    ).then((r) => {
      if (r && "thrown" in r) {
        throw new Error("script failed: " + r.thrown);
      }
      return r?.value;
    });

  // Invokes a command through the bridge: {ok: VALUE} or {err: TEXT}.
  app.invoke = (name, args) =>
    app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.tarnwick.invoke(arguments[0], arguments[1]).then(
         (ok) => done({ ok: ok === undefined ? null : ok }), (err) => done({ err }));`,
      name,
      args ?? {},
    );

  // Waits until the page has loaded from the program and the bridge is there.
  app.ready = () =>
    app.driver.wait(
      () =>
        app.driver.executeScript(
          "return document.readyState === 'complete' && typeof window.tarnwick === 'object'",
        ),
      30000,
    );

  // The web view's reload: the page starts afresh from the program's state.
  app.reload = async () => {
    await app.driver.navigate().refresh();
    await app.ready();
  };

  // Waits two frames, so what the page last changed has been painted.
  app.painted = () =>
    app.driver.executeAsyncScript(
      "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));",
    );

  app.screenshot = async (name) => {
    await app.painted();
    fs.mkdirSync(screenshotDir, { recursive: true });
    const file = path.join(screenshotDir, `${name}.png`);
    // Drawn without compositing, the view answers a screenshot only after
    // its next paint, and a page at rest never paints: an empty pixel that
    // blinks makes paints that change nothing on the screen.
    await app.driver.executeScript(`
      const blink = document.createElement("div");
      blink.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none";
      document.documentElement.append(blink);
      window.__twkBlink = { blink, timer: setInterval(() => blink.hidden = !blink.hidden, 30) };`);
    try {
      fs.writeFileSync(file, Buffer.from(await app.driver.takeScreenshot(), "base64"));
    } finally {
      await app.driver.executeScript(
        "clearInterval(window.__twkBlink.timer); window.__twkBlink.blink.remove(); delete window.__twkBlink;",
      );
    }
    return file;
  };

  app.close = async () => {
    if (app.closed) {
      return;
    }
    app.closed = true;
    try {
      await Promise.race([app.driver.quit(), sleep(10000)]);
    } catch {}
    for (const driver of drivers.reverse()) {
      await endGroup(driver.process);
    }
    if (!process.env.TWK_KEEP) {
      fs.rmSync(root, { recursive: true, force: true });
    }
  };

  try {
    await app.ready();
  } catch (e) {
    await app.close();
    throw e;
  }
  return app;
}

// Reads an 8-bit RGB or RGBA PNG (what screenshots are) into
// { width, height, at(x, y) -> [r, g, b, a] }.
export function readPng(bytes) {
  let offset = 8;
  let header;
  const data = [];
  while (offset < bytes.length) {
    const length = bytes.readUInt32BE(offset);
    const type = bytes.toString("latin1", offset + 4, offset + 8);
    const body = bytes.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], color: body[9], interlace: body[12] };
    } else if (type === "IDAT") {
      data.push(body);
    }
    offset += 12 + length;
  }
  if (!header || header.depth !== 8 || ![2, 6].includes(header.color) || header.interlace !== 0) {
    throw new Error("not an 8-bit RGB(A) PNG without interlacing");
  }
  const channels = header.color === 6 ? 4 : 3;
  const stride = header.width * channels;
  const raw = zlib.inflateSync(Buffer.concat(data));
  const pixels = Buffer.alloc(stride * header.height);
  for (let y = 0; y < header.height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; ++i) {
      const left = i >= channels ? pixels[y * stride + i - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + i] : 0;
      const corner = y > 0 && i >= channels ? pixels[(y - 1) * stride + i - channels] : 0;
      let value = line[i];
      if (filter === 1) value += left;
      else if (filter === 2) value += up;
      else if (filter === 3) value += (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - corner;
        const pa = Math.abs(p - left), pb = Math.abs(p - up), pc = Math.abs(p - corner);
        value += pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
      }
      pixels[y * stride + i] = value & 0xff;
    }
  }
  return {
    width: header.width,
    height: header.height,
    at: (x, y) => {
      const i = y * stride + x * channels;
      return [pixels[i], pixels[i + 1], pixels[i + 2], channels === 4 ? pixels[i + 3] : 255];
    },
  };
}

// ---- Pieces for the page tests ------------------------------------------

// One format of a fake engine answer, in the shape yt-dlp prints for "-J".
export function answerFormat({ id, url, size, height, vcodec = "none", acodec = "none", ext = "mp4", fps = 30 }) {
  return {
    format_id: id, url, protocol: "https", filesize: size, vcodec, acodec, ext, fps,
    height: height ?? null, width: height ? Math.round((height * 16) / 9) : null,
    format_note: height ? `${height}p` : "medium", tbr: 100, dynamic_range: "SDR",
  };
}

export function videoAnswer({ id, title, channel = "Loopback Channel", duration = 2, formats }) {
  return { id, title, channel, duration, live_status: "not_live", formats };
}

// The body of a fake yt-dlp that answers "-J" for the address in its last
// argument by the text after its last "=" (a video or a list id): with the
// file answers/ID.json under the program's private root, after waiting while
// answers/ID.wait exists; an id without an answer fails as yt-dlp does for a
// video that is gone. Pass the answers to launch() as
// files: answerFiles({ ID: answer }).
export const answeringEngine = `case "$1" in
  -U) exit 0 ;;
esac
for a; do last="$a"; done
id="\${last##*=}"
answers="$HOME/../answers"
while [ -e "$answers/$id.wait" ]; do sleep 0.05; done
if [ -f "$answers/$id.json" ]; then exec cat "$answers/$id.json"; fi
echo "ERROR: [youtube] $id: Video unavailable" >&2
exit 1
`;

export const answerFiles = (answers) =>
  Object.fromEntries(Object.entries(answers).map(([id, answer]) => [`answers/${id}.json`, JSON.stringify(answer)]));

// A small MP4 made with ffmpeg: `kind` "muxed" (H.264 and AAC in one plain
// file), "video" or "audio" (fragmented, as the video site serves them).
export async function makeClip(file, kind, seconds = 2) {
  const fragmented = ["-movflags", "frag_keyframe+empty_moov+default_base_moof"];
  const video = ["-f", "lavfi", "-i", `testsrc=size=320x240:rate=30`];
  const audio = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"];
  const h264 = ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "15"];
  const args = {
    muxed: [...video, ...audio, "-t", String(seconds), ...h264, "-c:a", "aac", "-shortest"],
    video: [...video, "-t", String(seconds), ...h264, ...fragmented, "-an"],
    audio: [...audio, "-t", String(seconds), "-c:a", "aac", ...fragmented, "-vn"],
  }[kind];
  const made = await run("ffmpeg", ["-nostdin", "-loglevel", "error", "-y", ...args, file]);
  if (made.code !== 0) {
    throw new Error("ffmpeg failed: " + made.stderr);
  }
  return fs.readFileSync(file);
}

// Makes the clips of `kinds` (see makeClip) and serves each as "/" + kind;
// answers the clips' bytes by kind.
export async function serveClips(host, kinds) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "twk-clips-"));
  const clips = {};
  try {
    for (const kind of kinds) {
      clips[kind] = await makeClip(path.join(folder, kind + (kind === "audio" ? ".m4a" : ".mp4")), kind);
      host.serve("/" + kind, clips[kind]);
    }
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
  return clips;
}

// The watch address of a video.
export const watch = (id) => `https://www.youtube.com/watch?v=${id}`;

// The answer for a video with an audio stream and a 720p stream on a port
// where nothing listens: for tests that find a video and download nothing.
export function unreachableVideo({ id, title, channel }) {
  const dead = "https://127.0.0.1:9/none";
  return videoAnswer({
    id, title, channel,
    formats: [
      answerFormat({ id: "140", url: dead, size: 48576, acodec: "mp4a.40.2", ext: "m4a" }),
      answerFormat({ id: "300", url: dead, size: 1000000, height: 720, vcodec: "avc1.64001f" }),
    ],
  });
}

// A folder of saved videos: an empty file for each entry of `entries`
// (title, channel, video and anything else a history entry holds; `name`
// the file's name, else its number) and the history that lists them, newest
// first, a day apart. Answers { saves, history, remove } with the
// history's text for files["config/Tarnwick/history.json"].
export function savedVideos(entries) {
  const saves = fs.mkdtempSync(path.join(os.tmpdir(), "twk-saves-"));
  const history = entries.map(({ name, ...entry }, i) => {
    const file = path.join(saves, name ?? `${i} [720p].mp4`);
    fs.writeFileSync(file, "");
    return { at: 1700000000 - i * 86400, quality: "720p", size: 1048576, ...entry, file };
  });
  return { saves, history: JSON.stringify(history), remove: () => fs.rmSync(saves, { recursive: true, force: true }) };
}

// A media host over HTTPS on 127.0.0.1 with a certificate made for it: it
// answers byte ranges with 206 and content-range, whole files with 200, and
// every answer carries a date. host.serve(path, bytes, { hold }) adds a file;
// with hold, every request for it but the one-byte probe sends a little of
// the body and then waits until host.release(path), after which it answers
// 404 (a host that stalled and then lost the file). Give the program
// SSL_CERT_FILE: host.caFile.
// `names`: host names the certificate also holds, for requests that reach
// the host through `proxyUrl` (an HTTP proxy that takes every CONNECT to
// this host), so that the program's real addresses can be served without
// redirecting it.
export async function startMediaHost({ names = [] } = {}) {
  const https = await import("node:https");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "twk-host-"));
  const key = path.join(dir, "key.pem");
  const cert = path.join(dir, "cert.pem");
  const made = await run("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
    "-subj", "/CN=127.0.0.1", "-addext", `subjectAltName=${["IP:127.0.0.1", ...names.map((n) => `DNS:${n}`)].join(",")}`,
  ]);
  if (made.code !== 0) {
    throw new Error("openssl failed: " + made.stderr);
  }
  const files = new Map();
  const held = new Map();
  const requests = [];
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    const name = new URL(req.url, "https://127.0.0.1").pathname;
    requests.push({ path: name, range: req.headers.range ?? "" });
    const file = files.get(name);
    if (!file || file.released) {
      res.writeHead(404, { "content-type": "text/plain" }).end("not found");
      return;
    }
    const body = file.bytes;
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? "");
    let first = 0;
    let last = body.length - 1;
    if (range) {
      first = Number(range[1]);
      last = range[2] === "" ? body.length - 1 : Math.min(Number(range[2]), body.length - 1);
      if (first > last) {
        res.writeHead(416, { "content-range": `bytes */${body.length}` }).end();
        return;
      }
    }
    const headers = { "content-type": "video/mp4", "content-length": last - first + 1, "accept-ranges": "bytes" };
    if (range) {
      headers["content-range"] = `bytes ${first}-${last}/${body.length}`;
    }
    res.writeHead(range ? 206 : 200, headers);
    if (file.hold && last > first) {
      res.write(body.subarray(first, Math.min(last + 1, first + 1000)));
      const waiting = held.get(name) ?? [];
      waiting.push(res);
      held.set(name, waiting);
      return;
    }
    res.end(body.subarray(first, last + 1));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  const net = await import("node:net");
  const http = await import("node:http");
  const proxy = http.createServer((req, res) => res.writeHead(405).end());
  const tunnels = new Set();
  proxy.on("connect", (req, client, head) => {
    const upstream = net.connect(port, "127.0.0.1", () => {
      client.write("HTTP/1.1 200 Connection established\r\n\r\n");
      upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    upstream.on("error", () => client.destroy());
    client.on("error", () => upstream.destroy());
    // Tunnels are not the server's connections any more: stop ends them.
    tunnels.add(client).add(upstream);
    client.on("close", () => tunnels.delete(client));
    upstream.on("close", () => tunnels.delete(upstream));
  });
  await new Promise((resolve) => proxy.listen(0, "127.0.0.1", resolve));
  const proxyPort = proxy.address().port;
  const endHeld = (name) => {
    for (const res of held.get(name) ?? []) {
      res.destroy();
    }
    held.delete(name);
  };
  return {
    caFile: cert,
    requests,
    url: (name) => `https://127.0.0.1:${port}${name}`,
    proxyUrl: `http://127.0.0.1:${proxyPort}`,
    serve: (name, bytes, { hold = false } = {}) => files.set(name, { bytes, hold, released: false }),
    release: (name) => {
      files.get(name).released = true;
      endHeld(name);
    },
    stop: async () => {
      for (const name of Array.from(held.keys())) {
        endHeld(name);
      }
      server.closeAllConnections();
      proxy.closeAllConnections();
      for (const socket of tunnels) {
        socket.destroy();
      }
      await new Promise((resolve) => server.close(resolve));
      await new Promise((resolve) => proxy.close(resolve));
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// What the page tests do to the page, for the program that `getApp` gives
// (set once the test file's program has started). Texts are read from the
// DOM in one step, since rows are redrawn under the driver's feet.
export function pageHelpers(getApp, getDesktop) {
  const find = (css) => getApp().driver.findElement(By.css(css));
  const texts = (css) =>
    getApp().driver.executeScript(
      "return Array.from(document.querySelectorAll(arguments[0]), (e) => e.textContent.replace(/\\u00a0/g, ' ').trim())",
      css,
    );
  // The driver works out where an element is, then presses and releases
  // there in later steps; an element still moving in (a page's entrance
  // ends only with the view's next frames, late on a busy machine) is
  // elsewhere by the press or the release, and the click is lost. So a
  // click waits until no finite animation moves the element or an ancestor.
  const untilAtRest = (element, what) =>
    waitFor(() => getApp().driver.executeScript(`
      const chain = [];
      for (let e = arguments[0]; e; e = e.parentElement) chain.push(e);
      return !document.getAnimations().some((a) => a.playState === "running" && !a.effect.pseudoElement &&
        chain.includes(a.effect.target) && a.effect.getComputedTiming().endTime !== Infinity);`, element),
    { what: `${what} to come to rest` });
  return {
    find,
    texts,
    click: async (css) => {
      const element = await find(css);
      await untilAtRest(element, css);
      await element.click();
    },
    text: async (css) => (await texts(css))[0],
    shows: (css) => getApp().driver.executeScript("return !document.querySelector(arguments[0]).hidden", css),
    // The confirmation dialog that the page opened.
    question: () =>
      waitFor(async () => {
        try {
          return await getApp().driver.switchTo().alert();
        } catch {
          return undefined;
        }
      }, { what: "the confirmation dialog" }),
    // Puts `link` on the clipboard and pastes it into the link box with the
    // keyboard (one Ctrl chord per call: the driver loses a second one).
    pasteLink: async (link) => {
      await getDesktop().setClipboard(link);
      const box = await find("#link");
      await untilAtRest(box, "the link box");
      await box.click();
      await box.sendKeys(Key.CONTROL, "a", Key.NULL);
      await box.sendKeys(Key.CONTROL, "v", Key.NULL);
    },
  };
}
