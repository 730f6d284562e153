// The UI in headless Chromium against the real `quellon` in loopback mode.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { stat } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { buildSuiteUi, eventually, launchBrowser, shootSchemes, startQuellon, uiDir, unreachableBackend } from "./support.mjs";

const documentPolicy = (port) =>
  `default-src 'self'; script-src http://127.0.0.1:${port}/assets/ http://localhost:${port}/assets/; ` +
  `style-src 'self' 'unsafe-inline'; connect-src 'self' ws://127.0.0.1:${port} ${unreachableBackend}; ` +
  `img-src 'self' data: blob:; media-src 'self' blob:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'`;

/** Opens one window's page and records what the browser complained about. */
async function openWindow(browser, app, label) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  // The main view also asks the account server, which is not there. The
  // page names its icon, and a build without an update key does not ask the
  // updater, so neither fails.
  const wanted = (url) => new URL(url).origin !== unreachableBackend;
  // What the page says when the bridge turns its hello away.
  const refusals = [];
  page.on("console", (msg) => {
    if (msg.type() === "error" && !msg.text().startsWith("Failed to load resource")) problems.push(`console: ${msg.text()}`);
    if (msg.type() === "warning" && msg.text().startsWith("the event connection was refused")) refusals.push(msg.text());
  });
  page.on("response", (res) => {
    if (res.status() >= 400 && wanted(res.url())) problems.push(`${res.status()} for ${res.url()}`);
  });
  page.on("requestfailed", (req) => {
    if (wanted(req.url())) problems.push(`failed: ${req.url()}`);
  });
  // The messages the page sent on its event sockets, each named by its
  // first line ("hello", or the command of a call), and whether each socket
  // has closed (what it sent before is reported before its close).
  const sent = [];
  const sockets = [];
  page.on("websocket", (ws) => {
    const socket = { closed: false };
    sockets.push(socket);
    ws.on("framesent", ({ payload }) => {
      const head = JSON.parse(String(payload).split("\n")[0]);
      sent.push("call" in head ? head.cmd : "secret" in head ? "hello" : "emit");
    });
    ws.on("close", () => (socket.closed = true));
  });
  const response = await page.goto(app.pageUrl(label));
  return { page, response, problems, refusals, sent, sockets };
}

describe("the built UI through the loopback bridge", () => {
  let app;
  let browser;

  before(async () => {
    const dist = join(uiDir, "dist");
    assert.ok(existsSync(join(dist, "index.html")), "ui/dist is missing: run `npm run build` first");
    app = await startQuellon({ uiFolder: dist });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test("hands its address over in a private file", async () => {
    assert.equal((await stat(app.infoFile)).mode & 0o777, 0o600);
    assert.match(app.info.secret, /^[0-9a-f]{64}$/);
    assert.equal(app.info.pid, app.pid);
    assert.ok(Number.isInteger(app.info.port) && app.info.port > 0);
  });

  test("opens the main window's page under the strict policy and starts the main view", async () => {
    const { page, response, problems } = await openWindow(browser, app, "main");
    const headers = response.headers();
    assert.equal(response.status(), 200);
    assert.equal(headers["content-security-policy"], documentPolicy(app.info.port));
    assert.equal(headers["access-control-allow-origin"], undefined);

    await page.locator('[data-view="main"]').waitFor();
    assert.equal(await page.title(), "Quellon");
    assert.equal(await page.getAttribute("html", "lang"), "ja");
    // the secret is gone from the address bar
    assert.equal(page.url(), `${app.origin}/?window=main`);

    const calls = await eventually(
      async () => {
        const journal = await app.journal();
        const mine = journal.filter((e) => e.window === "main" && ["get_data_dir", "load_settings"].includes(e.command));
        return new Set(mine.map((e) => e.command)).size === 2 ? mine : undefined;
      },
      { what: "get_data_dir and load_settings in the journal" },
    );
    assert.ok(calls.every((e) => e.status === 200), JSON.stringify(calls));
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("the shell facade in the browser, against quellon", () => {
  let app;
  let browser;
  let suiteUi;

  before(async () => {
    suiteUi = await buildSuiteUi();
    app = await startQuellon({ uiFolder: suiteUi.outDir });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await suiteUi?.remove();
  });

  const shellOf = async (page) => {
    await page.waitForFunction(() => window.__quellon_shell !== undefined);
  };

  test("each window label shows its view; a page of a window that is not open is refused and says so", async () => {
    // Only "main" is open here; views.test.mjs opens the others first.
    const expected = { main: "main", "mini-recording": "mini", "meeting-prompt": "prompt", "dictation-overlay": "dictation" };
    for (const [label, view] of Object.entries(expected)) {
      const { page, problems, refusals, sent, sockets } = await openWindow(browser, app, label);
      if (label === "main") {
        await page.locator(`[data-view="${view}"]`).waitFor();
        // Nothing marks the end of the main view's first calls; a short look
        // lets a fault show (a slow machine can only make it miss one, not fail).
        await page.waitForTimeout(200);
        assert.deepEqual(problems, [], label);
      } else {
        // The refusal answers the page's hello: the page gives its view up
        // for a card that says the window is not open, leaves nothing
        // unhandled, and none of its calls reaches the program.
        const card = page.locator('[data-severed="unopened"]');
        await card.waitFor();
        assert.equal(await card.getByRole("heading").textContent(), "このウィンドウは開いていません。", label);
        assert.equal(await page.locator(`[data-view="${view}"]`).count(), 0, label);
        assert.equal(await page.getByRole("button").count(), 0, label);
        assert.deepEqual(refusals, ["the event connection was refused: unknown window"], label);
        // Its hello was all it sent: no call went out behind it.
        await eventually(async () => (sockets.length > 0 && sockets.every((s) => s.closed)) || undefined, {
          what: `${label}: its event socket closed`,
        });
        assert.deepEqual(sent, ["hello"], label);
        if (label === "mini-recording") await shootSchemes(page, "window-not-open");
        // Nothing marks the end of what the page would still send; a short
        // look lets a late call or error show.
        await page.waitForTimeout(200);
        assert.deepEqual(problems, [], `${label}: ${problems.join("; ")}`);
        assert.deepEqual((await app.journal()).filter((e) => e.window === label), [], label);
      }
      await page.close();
    }
  });

  test("invoke answers results and rejects with the message text", async () => {
    const { page } = await openWindow(browser, app, "main");
    await shellOf(page);
    const answers = await page.evaluate(async () => {
      const shell = window.__quellon_shell;
      const settle = (p) => p.then((value) => ({ ok: value }), (err) => ({ err }));
      return {
        dataDir: await settle(shell.invoke("get_data_dir")),
        unknown: await settle(shell.invoke("Get_data_dir")),
        label: shell.getCurrentWindow().label,
      };
    });
    assert.equal(answers.dataDir.ok, app.dataDir);
    assert.equal(typeof answers.unknown.err, "string");
    assert.match(answers.unknown.err, /Get_data_dir/);
    assert.equal(answers.label, "main");
    await page.close();
  });

  test("shell operations reach the headless shell, within each window's grants", async () => {
    await app.control("POST", "/test/dialog-answers", [true, "/tmp/会議.m4a"]);
    const main = (await openWindow(browser, app, "main")).page;
    await shellOf(main);
    const asked = main.evaluate(async () => {
      const shell = window.__quellon_shell;
      const settle = (p) => p.then((value) => ({ ok: value ?? null }), (err) => ({ err }));
      return {
        ask: await settle(
          shell.ask("今すぐアップデートしますか？", { title: "アップデート", kind: "info", okLabel: "アップデート", cancelLabel: "あとで" }),
        ),
        open: await settle(shell.open({ filters: [{ name: "音声・動画ファイル", extensions: ["wav", "m4a"] }] })),
        confirm: await settle(shell.confirm("削除しますか？")),
        version: await settle(shell.getVersion()),
        hide: await settle(shell.getCurrentWindow().hide()),
        close: await settle(shell.getCurrentWindow().close()),
      };
    });
    // Nothing queued any more: the question is asked in the page, and its
    // cancel answers it.
    const dialog = main.getByRole("dialog", { name: "削除しますか？" });
    await dialog.getByRole("button", { name: "キャンセル" }).click();
    const answers = await asked;
    assert.deepEqual(answers.ask, { ok: true });
    assert.deepEqual(answers.open, { ok: "/tmp/会議.m4a" });
    assert.deepEqual(answers.confirm, { ok: false });
    assert.deepEqual(answers.version, { ok: "0.4.100" });
    // the main window may not hide or close itself through the shell
    assert.equal(typeof answers.hide.err, "string");
    assert.equal(typeof answers.close.err, "string");
    const windows = await app.control("GET", "/test/windows");
    assert.equal(windows.find((w) => w.label === "main")?.visible, true);

    await main.close();
  });

  test("a listener receives an event the backend emits", async () => {
    const { page } = await openWindow(browser, app, "main");
    await shellOf(page);
    await page.evaluate(async () => {
      window.__got = [];
      await window.__quellon_shell.listen("recording-state", (e) => window.__got.push(e));
    });
    const payload = { recording: true, startedAt: 1700000000000, source: "mic", numSpeakers: 2, note: "会議" };
    // The socket's introduction may still be on its way; send until it lands.
    const got = await eventually(async () => {
      await app.control("POST", "/test/emit", { event: "recording-state", payload });
      const seen = await page.evaluate(() => window.__got);
      return seen.length > 0 ? seen : undefined;
    });
    assert.deepEqual(got[0], { event: "recording-state", payload });
    await page.close();
  });

  test("pages reach each other with emit and emitTo", async () => {
    // A window has one live page, so the pages are those of two windows: the
    // backend opens the recording bar's window for the bar's page.
    await app.control("POST", "/ipc/open_mini_recording", {});
    const pages = [];
    for (const label of ["main", "mini-recording"]) {
      const { page } = await openWindow(browser, app, label);
      await shellOf(page);
      await page.evaluate(async () => {
        window.__got = [];
        for (const name of ["mini-stop-clicked", "mini-num-speakers-changed", "tray-action"]) {
          await window.__quellon_shell.listen(name, (e) => window.__got.push([e.event, e.payload]));
        }
      });
      pages.push(page);
    }
    const [main, bar] = pages;
    const seen = (page) => page.evaluate(() => window.__got);
    const heard = (page, name, times) => async () => ((await seen(page)).filter(([e]) => e === name).length >= times) || undefined;

    // A broadcast reaches every window's page, the sender's too. The other
    // page's socket may still be introducing itself, so send until both heard it.
    await eventually(async () => {
      await main.evaluate(() => window.__quellon_shell.emit("mini-stop-clicked"));
      for (const page of pages) if (!(await heard(page, "mini-stop-clicked", 1)())) return undefined;
      return true;
    });
    for (const page of pages) assert.deepEqual((await seen(page))[0], ["mini-stop-clicked", null]);
    const count = async (page) => (await seen(page)).filter(([e]) => e === "mini-stop-clicked").length;
    const before = await Promise.all(pages.map(count));

    // Directed at one window: only its page hears it, once. The bridge passes
    // one page's events on in the order it sent them, so a last broadcast of
    // the same sender, heard by both, closes the count: whatever was wrongly
    // passed on came before it.
    await bar.evaluate(() => window.__quellon_shell.emitTo("main", "mini-num-speakers-changed", 4));
    await bar.evaluate(() => window.__quellon_shell.emitTo("main", "mini-num-speakers-changed", 5));
    await main.evaluate(() => window.__quellon_shell.emitTo("mini-recording", "tray-action", "stop"));
    await main.evaluate(() => window.__quellon_shell.emit("mini-stop-clicked"));
    await bar.evaluate(() => window.__quellon_shell.emit("mini-stop-clicked"));
    for (const [i, page] of pages.entries()) await eventually(heard(page, "mini-stop-clicked", before[i] + 2));
    const others = async (page) => (await seen(page)).filter(([e]) => e !== "mini-stop-clicked");
    assert.deepEqual(await others(main), [
      ["mini-num-speakers-changed", 4],
      ["mini-num-speakers-changed", 5],
    ]);
    assert.deepEqual(await others(bar), [["tray-action", "stop"]]);
    for (const page of pages) await page.close();
    await app.control("POST", "/ipc/close_mini_recording", {});
  });
});
