// Browser mode as a user meets it: `quellon --headless` serving the UI to a
// browser tab, restarted on the same data folder.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { promisify } from "node:util";
import { meetingFixture, startStandin } from "../../tests/standins/standin.mjs";
import { eventually, processingAt, readMarks, shootSchemes, shotsDir, startQuellon, suiteHooks } from "./support.mjs";

async function openMain(browser, app) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.setViewportSize({ width: 960, height: 680 });
  await page.goto(app.pageUrl("main"));
  await page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
  return { page, problems };
}

/** The first run done and what's new seen: no dialog over the window. */
async function windowFree(scratch) {
  await mkdir(join(scratch, "data"), { recursive: true, mode: 0o700 });
  await writeFile(join(scratch, "data", "settings.json"), JSON.stringify({ default_participants: "山田" }));
  await writeFile(join(scratch, "data", "ui_marks.json"), JSON.stringify({ quellon_seen_version: "999.0.0" }));
}

describe("browser mode", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  test("after a restart on the same data folder neither the first-run question nor what's new comes back", async () => {
    const dataDir = await mkdtemp(join(tmpdir(), "quellon-e2e-marks-"));
    try {
      const first = await startQuellon({ uiFolder: suiteUi.outDir, dataDir });
      try {
        const { page, problems } = await openMain(browser, first);
        const welcome = page.getByRole("dialog", { name: "Quellonへようこそ" });
        await welcome.getByRole("button", { name: "あとで設定する" }).click();
        await welcome.waitFor({ state: "detached" });
        // What's new counts as seen with the first run.
        await eventually(
          async () => {
            const marks = await readMarks(first);
            return marks.quellon_onboarded === "1" && typeof marks.quellon_seen_version === "string";
          },
          { what: "the first-run and what's-new marks" },
        );
        await page.close();
        assert.deepEqual(problems, []);
      } finally {
        await first.stop();
      }

      // Another port, so another origin with storage of its own.
      const second = await startQuellon({ uiFolder: suiteUi.outDir, dataDir });
      try {
        assert.notEqual(second.origin, first.origin);
        const { page, problems } = await openMain(browser, second);
        // The start decides on both dialogs before the meetings are shown.
        await page.getByText("打ち合わせを開始").waitFor();
        assert.equal(await page.getByRole("dialog", { name: "Quellonへようこそ" }).count(), 0);
        assert.equal(await page.getByRole("dialog", { name: "Quellonが進化しました" }).count(), 0);
        assert.equal(await page.evaluate(() => localStorage.getItem("quellon_onboarded")), null);
        await page.close();
        assert.deepEqual(problems, []);
      } finally {
        await second.stop();
      }
    } finally {
      await rm(dataDir, { recursive: true, force: true });
    }
  });
  test("a link opens its web address in a new tab of the browser, and revealing a file is refused with its text", async () => {
    const app = await startQuellon({ uiFolder: suiteUi.outDir, env: async (scratch) => (await windowFree(scratch), {}) });
    // The new tab's page is answered here: nothing leaves this machine.
    await browser.context.route("https://quellon.app/**", (route) => route.fulfill({ contentType: "text/plain", body: "changelog" }));
    try {
      const { page, problems } = await openMain(browser, app);
      const opened = browser.context.waitForEvent("page");
      await page.evaluate(() => window.__quellon_shell.openUrl("https://quellon.app/changelog"));
      const tab = await opened;
      // The tab opens at the click and goes to the address once the backend accepted it.
      await tab.waitForURL("https://quellon.app/changelog");
      // Opened without a handle back to the application's page.
      assert.equal(await tab.evaluate(() => window.opener), null);
      await tab.close();
      const refused = await page.evaluate(() =>
        window.__quellon_shell.revealItemInDir("/tmp/a.wav").then(
          () => "done",
          (err) => String(err?.message ?? err),
        ),
      );
      assert.equal(refused, "ファイルの場所を開けませんでした");
      await page.close();
      assert.deepEqual(problems, []);
    } finally {
      await browser.context.unroute("https://quellon.app/**");
      await app.stop();
    }
  });
  test("a file chosen in the page is handed to the application, imported and transcribed", async () => {
    const standin = await startStandin();
    const app = await startQuellon({
      uiFolder: suiteUi.outDir,
      env: async (scratch) => (await windowFree(scratch), processingAt(standin)),
    });
    const folder = await mkdtemp(join(tmpdir(), "quellon-e2e-choice-"));
    try {
      // A few seconds of sound in a format the import converts.
      const chosen = join(folder, "定例会議.m4a");
      await promisify(execFile)("ffmpeg", ["-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=4",
        "-ac", "1", "-ar", "16000", "-c:a", "aac", chosen]);
      const { page, problems } = await openMain(browser, app);
      await page.getByTestId("import-empty-state").waitFor();
      if (shotsDir) await shootSchemes(page, "browsermode-import", { finish: "all" });
      const choosing = page.waitForEvent("filechooser");
      await page.getByRole("button", { name: "音声ファイルを選択" }).click();
      await (await choosing).setFiles(chosen);

      const readMeetings = async () => JSON.parse(await readFile(join(app.dataDir, "meetings.json"), "utf8"));
      const done = await eventually(
        async () => {
          const m = (await readMeetings())[0];
          return m?.status === "done" ? m : undefined;
        },
        { what: "the chosen file's meeting transcribed and summarised" },
      );
      // Imported as the desktop's chooser would: under the file's own name,
      // from the copy the application keeps in its data folder.
      assert.equal(done.title, "定例会議");
      assert.match(done.audioPath, /\/output\/upload_[0-9a-f]{32}\.m4a$/);
      assert.ok(done.audioPath.startsWith(app.dataDir));
      assert.deepEqual(await readFile(done.audioPath), await readFile(chosen));
      assert.equal((await stat(done.audioPath)).mode & 0o777, 0o600);
      assert.ok(done.transcriptPath && done.summaryMarkdown);
      assert.deepEqual(
        done.participants.map((p) => p.originalName),
        [...new Set(meetingFixture().utterances.map((u) => u.label))],
      );
      const transcribed = (await app.journal()).find((e) => e.command === "transcribe_only");
      assert.equal(transcribed?.args.audioPath, done.audioPath);
      // The meeting is in the list and shown done.
      await page.locator('.meeting-detail[data-status="done"]').first().waitFor();
      await page.close();
      assert.deepEqual(problems, []);
    } finally {
      await app.stop();
      await standin.stop();
      await rm(folder, { recursive: true, force: true });
    }
  });
});
