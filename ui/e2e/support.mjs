// What the browser suite needs around a test: the `quellon` program in
// loopback mode with a temporary data folder, headless Chromium from the
// system, a build of the UI for the suite, and the bridge's test controls.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

export const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const buildDir = process.env.QUELLON_BUILD_DIR || resolve(uiDir, "..", "build");
export const programPath = join(buildDir, "bin", "quellon");
export const chromiumPath = "/usr/bin/chromium";

/** A loopback address where nothing listens (the discard port). */
export const unreachableBackend = "http://127.0.0.1:9";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** An error that ends an `eventually` at once instead of being retried. */
export const finalError = (message) => Object.assign(new Error(message), { final: true });

/**
 * How long a test waits for something a program it started will do: only a
 * bound against a hang, since a loaded machine may take many seconds for any
 * step. Every wait ends as soon as the thing happens, and at once when a
 * `quellon` the test started has exited on its own (`eventually`, `settled`,
 * and the pages' own waits, see launchBrowser).
 */
export const programWaitMs = 180_000;

/** How long a test waits for a program it started to come up (a bound against a hang only). */
export const programStartMs = programWaitMs;

// The `quellon`s this test file started and has not stopped yet, and what
// wants to hear when one of them exits on its own.
const programs = new Set();
const exitWatchers = new Set();

/** A program of `programs` that exited without being asked to; null while none has. */
function exitedOnItsOwn() {
  for (const program of programs) if (program.exit && !program.ending) return program;
  return null;
}

/** The error that ends a wait for `what` because `program` exited on its own. */
function exitError(program, what) {
  const output = program.output();
  const tail = output.length > 4000 ? `…${output.slice(-4000)}` : output;
  return finalError(`quellon exited (${JSON.stringify(program.exit)}) while waiting for ${what}: ${tail}`);
}

/** `promise`, unless a program the test started exits on its own first: then an error naming the exit. */
async function unlessExited(promise, what) {
  const gone = exitedOnItsOwn();
  if (gone) throw exitError(gone, what);
  let watcher;
  const exit = new Promise((_, reject) => {
    watcher = (program) => reject(exitError(program, what));
    exitWatchers.add(watcher);
  });
  // The loser of the race may still settle later; nobody listens then.
  promise.catch(() => {});
  try {
    return await Promise.race([promise, exit]);
  } finally {
    exitWatchers.delete(watcher);
  }
}

/**
 * Polls `probe` until it returns something other than undefined. An error the
 * probe throws is retried, but one made by `finalError` ends the wait at once,
 * and so does the exit of a `quellon` the test started (unless the test asked
 * it to end).
 */
export async function eventually(probe, { timeoutMs = programWaitMs, intervalMs = 50, what = "condition" } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false) return value;
    } catch (err) {
      if (err?.final) throw err;
      last = err;
    }
    const gone = exitedOnItsOwn();
    if (gone) throw exitError(gone, what);
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await sleep(intervalMs);
  }
}

/**
 * Waits until the page's finite animations and transitions (an entrance, a
 * fade-in) have ended, for a look or a measurement taken after them; endless
 * ones (a pulsing dot) are left running. `transitions: false` waits for
 * keyframe animations only, for a view that moves something on every frame
 * (a level meter) through a transition.
 *
 * It waits for the motions under way, each to its end (or until a newer one
 * on the same element and property replaced it), then looks again for motions
 * that started meanwhile on other elements. A motion that keeps restarting on
 * the same element and property, like a countdown bar that moves a little on
 * every tick, is not waited for again: the page is never still around it, so
 * waiting for a moment with nothing running would hang on a busy machine.
 */
export async function settled(page, { timeoutMs = programWaitMs, transitions = true } = {}) {
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
  const motions = page.evaluate(
    async ({ withTransitions, timeoutMs }) => {
      const nextFrame = () => new Promise((done) => requestAnimationFrame(() => done()));
      const what = (a) => a.transitionProperty ?? a.animationName ?? a.id ?? "animation";
      const whereOf = (a) => {
        const target = a.effect?.target;
        if (!target) return "(no element)";
        return `${target.tagName.toLowerCase()}${target.className ? `.${String(target.className).trim().replace(/\s+/g, ".")}` : ""}${a.effect.pseudoElement ?? ""}`;
      };
      // What was waited for: element (and pseudo-element) → properties and names.
      const waited = new Map();
      const keyOf = (a) => [a.effect?.target ?? null, `${a.effect?.pseudoElement ?? ""} ${what(a)}`];
      const deadline = performance.now() + timeoutMs;
      for (;;) {
        const moving = document
          .getAnimations()
          .filter((a) => withTransitions || !(a instanceof CSSTransition))
          .filter((a) => a.playState === "running" && a.effect?.getComputedTiming().iterations !== Infinity)
          .filter((a) => {
            const [target, name] = keyOf(a);
            return !waited.get(target)?.has(name);
          });
        if (moving.length === 0) return;
        for (const a of moving) {
          const [target, name] = keyOf(a);
          if (!waited.has(target)) waited.set(target, new Set());
          waited.get(target).add(name);
        }
        // A replaced or cancelled motion rejects `finished`: it has ended too.
        const ended = Promise.allSettled(moving.map((a) => a.finished));
        const left = deadline - performance.now();
        const late = await Promise.race([
          ended.then(() => false),
          new Promise((done) => setTimeout(() => done(true), Math.max(0, left))),
        ]);
        if (late) {
          const still = moving.filter((a) => a.playState === "running").map((a) => `${whereOf(a)} ${what(a)}`);
          throw new Error(`animations still running after ${timeoutMs} ms: ${still.join(", ")}`);
        }
        await nextFrame();
      }
    },
    { withTransitions: transitions, timeoutMs },
  );
  await unlessExited(motions, "the page's animations to end");
}

// Children still running when the test process goes away are killed with it.
const running = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

/** The folders a program of one test keeps to itself, below its scratch folder. */
const ownFolders = (scratch, dataDir) => ({
  QUELLON_DATA_DIR: dataDir,
  HOME: join(scratch, "home"),
  XDG_CONFIG_HOME: join(scratch, "config"),
  XDG_DATA_HOME: join(scratch, "share"),
  XDG_RUNTIME_DIR: scratch,
  QUELLON_DEV_ROOT: join(scratch, "root"),
});

/**
 * Starts `quellon --headless --bridge-info FILE` (with `--ui-dir` when given)
 * on a fresh data folder and waits until it has written FILE. `env` adds
 * variables; a function receives the scratch folder first (for files it names).
 * `dataDir` names a data folder of the test's own, kept across starts.
 */
export async function startQuellon({ uiFolder, env: extraEnv, dataDir: ownDataDir } = {}) {
  if (!existsSync(programPath)) {
    throw new Error(`${programPath} is missing: build the C++ tree first (QUELLON_BUILD_DIR picks another build folder)`);
  }
  const scratch = await mkdtemp(join(tmpdir(), "quellon-e2e-"));
  const dataDir = ownDataDir ?? join(scratch, "data");
  const infoFile = join(scratch, "bridge.json");
  const args = ["--headless", "--bridge-info", infoFile];
  if (uiFolder) args.push("--ui-dir", uiFolder);
  // Each program its own user folders: launch at login, and the socket that
  // makes a second launch hand over to the first.
  const env = {
    // The account server the main view asks at start: unless a test names
    // one, a loopback port where nothing listens, so no page reaches outside
    // this machine.
    QUELLON_BACKEND_URL: unreachableBackend,
    ...process.env,
    ...ownFolders(scratch, dataDir),
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  Object.assign(env, typeof extraEnv === "function" ? await extraEnv(scratch) : extraEnv);
  const child = spawn(programPath, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  running.add(child);
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));
  // `ending` once the test asked it to end: its exit is then no surprise.
  const program = { exit: null, ending: false, output: () => output };
  programs.add(program);
  exited.then((how) => {
    program.exit = how;
    if (!program.ending) for (const watcher of [...exitWatchers]) watcher(program);
  });

  // Long: a loaded machine may take many seconds to start it; an exit ends
  // the wait at once.
  const info = await eventually(
    async () => (existsSync(infoFile) ? JSON.parse(await readFile(infoFile, "utf8")) : undefined),
    { timeoutMs: programStartMs, what: "the bridge info file" },
  ).catch(async (err) => {
    program.ending = true;
    child.kill("SIGKILL");
    await exited;
    programs.delete(program);
    running.delete(child);
    await rm(scratch, { recursive: true, force: true });
    throw err;
  });

  const origin = `http://127.0.0.1:${info.port}`;
  const headers = { "X-Quellon-Secret": info.secret, "X-Quellon-Window": "main" };
  return {
    info,
    origin,
    dataDir,
    infoFile,
    pid: child.pid,
    output: () => output,
    /** The address a window with this label opens. */
    pageUrl: (label) => `${origin}/?window=${encodeURIComponent(label)}#secret=${info.secret}`,
    async control(method, path, body) {
      const res = await fetch(origin + path, {
        method,
        headers: { ...headers, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
      return text === "" ? null : JSON.parse(text);
    },
    journal() {
      return this.control("GET", "/test/journal");
    },
    /**
     * Every call the program was handed that the journal still keeps, in the
     * order it took them: the journal's, and those not yet answered (status 0).
     */
    async calls() {
      // A call leaves the unanswered for the journal at once: read in this
      // order, none is missed, and one answered between the reads is kept once.
      const unanswered = await this.control("GET", "/test/unanswered");
      const answered = await this.journal();
      const seen = new Set(answered.map((e) => e.call));
      return [...answered, ...unanswered.filter((e) => !seen.has(e.call))].sort((a, b) => a.call - b.call);
    },
    /** Ctrl+C in the program's terminal: SIGINT, then its exit ({ code, signal }). */
    async interrupt() {
      program.ending = true;
      child.kill("SIGINT");
      return exited;
    },
    async stop() {
      const before = program.exit;
      program.ending = true;
      if (!before) {
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await exited;
        clearTimeout(timer);
      }
      programs.delete(program);
      running.delete(child);
      await rm(scratch, { recursive: true, force: true });
      return before ?? (await exited);
    },
  };
}

/** Headless Chromium from the system, on a fresh profile; never a downloaded browser. */
export async function launchBrowser() {
  const profile = await mkdtemp(join(tmpdir(), "quellon-e2e-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  // The pages' own waits (a locator's, a navigation, a function's) are waits
  // for what the program will do: as long as `eventually`'s. A program that
  // exits on its own closes the pages, which ends their waits at once with
  // the exit as the reason.
  context.setDefaultTimeout(programWaitMs);
  const closePages = (program) => {
    const reason = exitError(program, "the page").message;
    for (const page of context.pages()) page.close({ reason }).catch(() => {});
  };
  exitWatchers.add(closePages);
  return {
    context,
    async close() {
      exitWatchers.delete(closePages);
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// The pages beside the main one that some browser tests open.
const scenePages = { dictionaryScenes: "src/dictionary/scenes.html", sharingScenes: "src/sharing/scenes.html" };

/**
 * The UI in the suite's own mode (the page exposes the shell facade), with
 * the scene pages beside the main one, in a temporary folder named after
 * `label`. `npm run e2e` builds it once for all files and names its folder in
 * QUELLON_E2E_UI, which is then handed out (and left for the runner to
 * remove); a file run on its own builds its own.
 */
export async function buildSuiteUi({ label = "ui" } = {}) {
  const shared = process.env.QUELLON_E2E_UI;
  if (shared) return { outDir: shared, remove: async () => {} };
  const { build } = await import("vite");
  const outDir = await mkdtemp(join(tmpdir(), `quellon-e2e-${label}-`));
  const input = { index: resolve(uiDir, "index.html") };
  for (const [name, file] of Object.entries(scenePages)) input[name] = resolve(uiDir, file);
  await build({ root: uiDir, mode: "e2e", logLevel: "warn", build: { outDir, emptyOutDir: true, rollupOptions: { input } } });
  return { outDir, remove: () => rm(outDir, { recursive: true, force: true }) };
}

/** The marks the pages keep in the data folder (`ui_marks.json`); none while it does not exist. */
export async function readMarks(app) {
  const file = join(app.dataDir, "ui_marks.json");
  return existsSync(file) ? JSON.parse(await readFile(file, "utf8")) : {};
}

/** Writes each record as `<name>.json` into the data folder; `options` go to writeFile (a mode, say). */
export async function writeRecords(data, records, options) {
  for (const [name, value] of Object.entries(records)) await writeFile(join(data, `${name}.json`), JSON.stringify(value), options);
}

/**
 * Registers, in the enclosing describe block, the hooks that build the suite's
 * UI and launch one browser before its tests and close both after them;
 * `ready(suiteUi, browser)` receives the two once they are up.
 */
export function suiteHooks(ready) {
  let suiteUi;
  let browser;
  before(async () => {
    suiteUi = await buildSuiteUi();
    browser = await launchBrowser();
    ready(suiteUi, browser);
  });
  after(async () => {
    await browser?.close();
    await suiteUi?.remove();
  });
}

/**
 * A second launch with a deep link, as the desktop does: it hands the link to
 * the running `app` and ends. `extraEnv` adds variables.
 */
export async function openDeepLink(app, url, extraEnv = {}) {
  const env = { ...process.env, ...ownFolders(dirname(app.infoFile), app.dataDir), ...extraEnv };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(programPath, ["--headless", url], { env, stdio: "ignore" });
  const how = await new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));
  assert.deepEqual(how, { code: 0, signal: null }, "the second launch hands the link over and ends");
}

/**
 * `quellon` on the suite's UI with its settings already written, so that no
 * first-run step covers the window; `extra` adds variables.
 */
export const startOnboarded = (suiteUi, extra = {}) =>
  startQuellon({
    uiFolder: suiteUi.outDir,
    env: async (scratch) => {
      const data = join(scratch, "data");
      await mkdir(data, { recursive: true, mode: 0o700 });
      await writeFile(join(data, "settings.json"), JSON.stringify({ default_participants: "山田" }));
      return extra;
    },
  });

/** The folder screenshots go to (QUELLON_SHOTS_DIR); none are taken when it is unset. */
export const shotsDir = process.env.QUELLON_SHOTS_DIR || "";

/**
 * Saves `page` as `<stem>-<scheme>-<w>x<h>.png` in light and dark, at the main
 * window's size and its minimum, then puts it back to light at 960×680.
 * `finish`: "all" draws every animation at its end first, "finite" only those
 * that end (spinners keep turning); `prepare` runs at each size.
 */
export async function shootSchemes(page, stem, { finish = "none", prepare = async () => {} } = {}) {
  if (!shotsDir) return;
  await mkdir(shotsDir, { recursive: true });
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    if (finish === "all") await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
    if (finish === "finite") {
      await page.evaluate(() =>
        document.getAnimations().forEach((a) => a.effect?.getComputedTiming().endTime !== Infinity && a.finish()),
      );
    }
    for (const [w, h] of [
      [960, 680],
      [760, 500],
    ]) {
      await page.setViewportSize({ width: w, height: h });
      await prepare();
      await page.screenshot({ path: join(shotsDir, `${stem}-${scheme}-${w}x${h}.png`) });
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: 960, height: 680 });
}

/** The settings that point `quellon` at the stand-in for processing and the account server, with processing waits scaled down (never the limits a step must finish within). */
export const processingAt = (standin) => ({
  QUELLON_PROCESSING_URL: standin.baseUrl,
  QUELLON_BACKEND_URL: standin.baseUrl,
  QUELLON_APP_TOKEN: "test-token-0123",
  QUELLON_TEST_PROCESSING_TIME_SCALE: "0.001",
});

/**
 * The main window past its first-run dialogs, with motion reduced, at
 * 960×680. `clock` installs a clock the test moves; `loaded` waits for the
 * meetings as well; `consoleErrors` counts console errors as problems.
 * `logs` collects every console line. `prepare(page)` runs before the page loads.
 */
export async function openPastFirstRun(browser, app, { clock = false, loaded = true, consoleErrors = false, prepare } = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  const logs = [];
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  page.on("console", (msg) => logs.push(msg.text()));
  if (consoleErrors) {
    page.on("console", (msg) => {
      if (msg.type() === "error" && !msg.text().startsWith("Failed to load resource")) problems.push(`console: ${msg.text()}`);
    });
  }
  await page.addInitScript(() => {
    localStorage.setItem("quellon_onboarded", "1");
    if (localStorage.getItem("quellon_seen_version") === null) localStorage.setItem("quellon_seen_version", "999.0.0");
  });
  if (clock) await page.clock.install();
  await prepare?.(page);
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.setViewportSize({ width: 960, height: 680 });
  await page.goto(app.pageUrl("main"));
  await page.locator(loaded ? '[data-view="main"][data-meetings-loaded="1"]' : '[data-view="main"]').waitFor();
  return { page, problems, logs };
}

/**
 * Stops the page's installed clock about where it stands: from then on its
 * time moves only when the test moves it. The clock runs on while the test
 * reads it and asks for the pause, and a pause before the clock's own time
 * is refused, so each refusal asks again a little further ahead.
 */
export async function pauseClock(page) {
  for (let ahead = 50; ; ahead *= 2) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ahead);
      return;
    } catch (err) {
      if (!String(err?.message).includes("to the past")) throw err;
    }
  }
}

/**
 * The environment in which the meeting detector sees a running "zoom" (and
 * so opens the prompt window) soon after start: an env function for startQuellon.
 */
export async function zoomRunning(scratch) {
  const clients = join(scratch, "audio-clients.json");
  const titles = join(scratch, "window-titles.json");
  await writeFile(clients, JSON.stringify([{ pid: 4242, binary: "zoom", input: true, output: true }]));
  await writeFile(titles, "[]");
  return {
    QUELLON_TEST_AUDIO_CLIENTS: clients,
    QUELLON_TEST_WINDOW_TITLES: titles,
    QUELLON_TEST_MICWATCH_TIME_SCALE: "0.01",
  };
}

/**
 * Runs in the page before its own scripts: keeps every timer and animation
 * frame the page still waits for, with where it was asked for, under
 * `__quellonTimers()`.
 */
export function watchTimers() {
  const live = new Map();
  const where = () => (new Error().stack ?? "").split("\n").slice(2, 5).join(" ← ");
  const { setTimeout: later, setInterval: every, clearTimeout, clearInterval, requestAnimationFrame, cancelAnimationFrame } = window;
  window.setTimeout = (fn, ms, ...args) => {
    let id = 0;
    id = later(
      (...a) => {
        live.delete(`t${id}`);
        if (typeof fn === "function") fn(...a);
      },
      ms,
      ...args,
    );
    live.set(`t${id}`, `timeout of ${ms ?? 0} ms from ${where()}`);
    return id;
  };
  window.setInterval = (fn, ms, ...args) => {
    const id = every(fn, ms, ...args);
    live.set(`t${id}`, `interval of ${ms ?? 0} ms from ${where()}`);
    return id;
  };
  // The two kinds share one pool of numbers, and either clear ends either.
  window.clearTimeout = (id) => {
    live.delete(`t${id}`);
    clearTimeout(id);
  };
  window.clearInterval = (id) => {
    live.delete(`t${id}`);
    clearInterval(id);
  };
  window.requestAnimationFrame = (fn) => {
    let id = 0;
    id = requestAnimationFrame((t) => {
      live.delete(`f${id}`);
      fn(t);
    });
    live.set(`f${id}`, `animation frame from ${where()}`);
    return id;
  };
  window.cancelAnimationFrame = (id) => {
    live.delete(`f${id}`);
    cancelAnimationFrame(id);
  };
  window.__quellonTimers = () => [...live.values()];
}
