// Browser mode as a user meets it: `quellon --headless` serving the UI to a
// browser tab, restarted on the same data folder.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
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
        await eventually(async () => (await readMarks(first)).quellon_onboarded === "1", { what: "the first-run mark" });
        assert.ok((await readMarks(first)).quellon_seen_version, "what's new counts as seen");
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
});
