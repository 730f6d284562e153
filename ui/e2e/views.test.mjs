// Every window's view through the real `quellon` over the loopback bridge,
// with the built UI as the program serves it. A page may speak only for a
// window that exists, so each test first has the backend open its window:
// the floating recorder by command, the meeting prompt by the meeting
// detector (fed a running "zoom" and a faster clock).
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { eventually, launchBrowser, startQuellon, uiDir, zoomRunning } from "./support.mjs";

async function openPage(browser, app, label, viewport) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const problems = [];
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  page.on("console", (msg) => {
    if (msg.type() === "error" && !msg.text().startsWith("Failed to load resource")) problems.push(`console: ${msg.text()}`);
  });
  await page.goto(app.pageUrl(label));
  return { page, problems };
}

describe("each window's view in the real application", () => {
  let app;
  let browser;

  before(async () => {
    assert.ok(existsSync(join(uiDir, "dist", "index.html")), "ui/dist is missing: run `npm run build` first");
    app = await startQuellon({
      uiFolder: join(uiDir, "dist"),
      env: zoomRunning,
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  const journalOf = async (label, command) =>
    (await app.journal()).filter((e) => e.window === label && e.command === command);
  const called = (label, command) =>
    eventually(async () => {
      const calls = await journalOf(label, command);
      return calls.length > 0 ? calls : undefined;
    }, { what: `${command} from ${label}` });
  const windowOpen = (label) =>
    eventually(async () => (await app.control("GET", "/test/windows")).some((w) => w.label === label) || undefined, {
      what: `window ${label}`,
    });

  test("main shows the frame: title bar, sidebar and the stored projects", async () => {
    const { page, problems } = await openPage(browser, app, "main");
    await page.locator('[data-testid="app-frame"]').waitFor();
    assert.equal(await page.locator(".app-titlebar__name").textContent(), "Quellon");
    await page.getByRole("navigation", { name: "サイドバー" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "ホーム" }).getAttribute("aria-current"), "page");
    for (const command of ["load_meetings", "load_folders"]) assert.equal((await called("main", command))[0].status, 200);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("mini-recording follows the recording state, steps the speaker count and goes back", async () => {
    await app.control("POST", "/ipc/open_mini_recording", {});
    await windowOpen("mini-recording");
    const { page, problems } = await openPage(browser, app, "mini-recording", { width: 432, height: 104 });
    await page.locator('[data-view="mini"]').waitFor();
    await called("mini-recording", "get_recording_state");
    const payload = { recording: true, startedAt: Date.now() - 65_000, source: "mic", numSpeakers: 4 };
    await eventually(async () => {
      await app.control("POST", "/ipc/notify_recording_state", { payload });
      return (await page.getByTitle("話者人数").textContent()) === "4人" || undefined;
    }, { what: "the recording state in the floating recorder" });
    assert.match(await page.getByRole("timer").textContent(), /^01:0\d$/);
    assert.ok(await page.getByTitle("対面").isVisible());

    await page.getByTitle("話者人数").click();
    await page.getByRole("button", { name: "人数を増やす" }).click();
    assert.equal(await page.getByTitle("閉じる").textContent(), "5人");

    await page.getByRole("button", { name: "メイン画面に戻る" }).click();
    await called("mini-recording", "show_main_window");
    await eventually(async () => {
      const mini = (await app.control("GET", "/test/windows")).find((w) => w.label === "mini-recording");
      return mini?.visible === false || undefined;
    }, { what: "the floating recorder hiding itself" });
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("meeting-prompt asks about the detected meeting and logs its close", async () => {
    await windowOpen("meeting-prompt");
    const { page, problems } = await openPage(browser, app, "meeting-prompt", { width: 520, height: 108 });
    await page.getByText("Zoom で会議が始まったようです").waitFor();
    await page.getByText("録音しますか？").waitFor();
    await page.getByRole("button", { name: "閉じる" }).click();
    const logged = await called("meeting-prompt", "log_meeting_prompt_event");
    assert.equal(logged.length, 1);
    assert.equal(logged[0].status, 200);
    await eventually(async () => !(await app.control("GET", "/test/windows")).some((w) => w.label === "meeting-prompt") || undefined, {
      what: "the prompt closing itself",
    });
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("dictation-overlay shows what dictation does and hides again", async () => {
    // Switched on in the settings and offered by the server: the overlay window opens.
    await app.control("POST", "/ipc/dictation_set_enabled", { enabled: true });
    await app.control("POST", "/ipc/dictation_set_active", { active: true, serverFlag: true });
    const windows = await app.control("GET", "/test/windows");
    assert.ok(windows.some((w) => w.label === "dictation-overlay"), JSON.stringify(windows));
    const { page, problems } = await openPage(browser, app, "dictation-overlay", { width: 440, height: 120 });
    const card = page.getByRole("status");
    await card.waitFor({ state: "attached" });
    await eventually(async () => {
      await app.control("POST", "/test/emit", { event: "dictation-overlay", payload: { state: "listening", app: "メール" } });
      return (await card.getAttribute("data-state")) === "listening" || undefined;
    }, { what: "the listening card" });
    assert.equal(await card.textContent(), "聞いていますメール に入れます");
    await app.control("POST", "/test/emit", { event: "dictation-overlay", payload: { state: "cancelled" } });
    await eventually(async () => (await card.getAttribute("data-state")) === "hidden" || undefined, {
      what: "the card hiding after 取り消しました",
    });
    assert.deepEqual(problems, []);
    await page.close();
  });
});
