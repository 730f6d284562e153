// Browser mode as a user meets it: `quellon --headless` serving the UI to a
// browser tab, restarted on the same data folder.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { eventually, readMarks, startQuellon, suiteHooks } from "./support.mjs";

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
    const app = await startQuellon({
      uiFolder: suiteUi.outDir,
      env: async (scratch) => {
        await mkdir(join(scratch, "data"), { recursive: true, mode: 0o700 });
        await writeFile(join(scratch, "data", "settings.json"), JSON.stringify({ default_participants: "山田" }));
        // What's new already seen: no dialog over the window.
        await writeFile(join(scratch, "data", "ui_marks.json"), JSON.stringify({ quellon_seen_version: "999.0.0" }));
        return {};
      },
    });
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
});
