// The recording flow's wiring in the real main window over the loopback
// bridge: the sidebar's button opens the source choice, the choice asks the
// microphone guidance and starts the capture through the backend.
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { buildSuiteUi, eventually, launchBrowser, startQuellon } from "./support.mjs";

describe("recording from the main window", () => {
  let app;
  let browser;
  let suiteUi;

  before(async () => {
    suiteUi = await buildSuiteUi();
    app = await startQuellon({
      uiFolder: suiteUi.outDir,
      env: async (scratch) => {
        // Onboarding done: the window is free.
        const data = join(scratch, "data");
        await mkdir(data, { recursive: true, mode: 0o700 });
        await writeFile(join(data, "settings.json"), JSON.stringify({ default_participants: "山田" }));
        return {};
      },
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await suiteUi?.remove();
  });

  test("新しい打ち合わせ → source choice → start_recording", async () => {
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (err) => problems.push(err.message));
    await page.addInitScript(() => window.localStorage.setItem("quellon_seen_version", "9.9.9"));
    await page.goto(app.pageUrl("main"));
    await page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
    await page.getByRole("button", { name: "新しい打ち合わせ" }).click();
    await page.getByRole("dialog", { name: "打ち合わせの種類" }).waitFor();
    await page.getByRole("button", { name: /対面の打ち合わせ/ }).click();
    const start = await eventually(
      async () => (await app.journal()).find((e) => e.window === "main" && e.command === "start_recording"),
      { what: "start_recording", timeoutMs: 15000 },
    );
    const main = (await app.journal()).filter((e) => e.window === "main").map((e) => e.command);
    assert.ok(main.indexOf("mic_permission_status") < main.indexOf("start_recording"), main.join(" "));
    assert.ok(JSON.stringify(start).includes('"audioSource":"mic"'), JSON.stringify(start));
    assert.equal(await page.getByRole("dialog", { name: "打ち合わせの種類" }).count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
