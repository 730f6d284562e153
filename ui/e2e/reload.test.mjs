// A browser tab of the real `quellon` loaded again: it keeps the launch
// secret for itself (never in its address or history) and comes back as the
// same working window, a running recording included; a tab whose secret the
// program does not take, or that has none, says how to get back instead of
// showing an empty program.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { describe, test } from "node:test";
import { startPulse } from "./pulse.mjs";
import { openMain, startApp, startCall } from "./recordingSupport.mjs";
import { eventually, shootSchemes, suiteHooks } from "./support.mjs";

const SEVERED_LINE = "Quellon が表示したアドレスを開き直してください。";
const keptSecretKey = "quellon-bridge-secret";

const readMeetings = async (app) => JSON.parse(await readFile(join(app.dataDir, "meetings.json"), "utf8"));

/** Where the secret could show: the address, the history's entries and the navigation's own record. */
const addressesOf = (page) =>
  page.evaluate(() => [location.href, ...performance.getEntriesByType("navigation").map((e) => e.name), String(history.length)]);

describe("a browser tab loaded again", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  test("during a recording takes the recording up, and the reloaded tab stops and saves it", async (t) => {
    const pulse = await startPulse();
    t.after(() => pulse.stop());
    const app = await startApp(suiteUi, pulse.env);
    t.after(() => app.stop());
    const { page, problems } = await openMain(browser, app);
    await page.getByRole("button", { name: "新しい打ち合わせ" }).click();
    await page.getByRole("button", { name: /オンライン会議/ }).click();
    await startCall(app);
    const started = Date.now();
    await page.getByRole("button", { name: "録音を停止" }).waitFor();
    const record = await eventually(async () => (await readMeetings(app)).find((m) => m.status === "recording"), {
      what: "the running meeting's record",
    });

    await page.reload();
    await page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
    for (const address of await addressesOf(page)) assert.ok(!address.includes(app.info.secret), address);
    assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), keptSecretKey), app.info.secret);
    assert.equal(await page.evaluate((s) => JSON.stringify(localStorage).includes(s), app.info.secret), false);
    // The reloaded window shows the recording again; its record was not taken for an interrupted one.
    const stop = page.getByRole("button", { name: "録音を停止" });
    await stop.waitFor();
    assert.equal((await readMeetings(app)).find((m) => m.id === record.id)?.status, "recording");

    // A recording shorter than 30 s is not kept: stop this one once it is long enough.
    await page.waitForTimeout(Math.max(0, started + 31_500 - Date.now()));
    await stop.click();
    const dialog = page.getByRole("dialog", { name: "録音を停止" });
    await dialog.waitFor();
    await dialog.getByPlaceholder("例: 広告戦略MTG").fill("再読み込み後の会議");
    await dialog.getByRole("button", { name: "停止して保存" }).click();
    const saved = await eventually(
      async () => {
        const m = (await readMeetings(app)).find((x) => x.id === record.id);
        return m && m.status !== "recording" ? m : undefined;
      },
      { what: "the saved meeting" },
    );
    assert.equal(saved.title, "再読み込み後の会議");
    assert.notEqual(saved.status, "error", saved.errorMessage);
    assert.match(saved.duration, /^00:3\d$/);
    const stops = (await app.journal()).filter((e) => e.command === "stop_recording");
    assert.deepEqual(
      stops.map((e) => [e.window, e.status]),
      [["main", 200]],
    );
    assert.equal((await app.control("POST", "/ipc/get_recording_state", {})).recording, false);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("with a secret the program does not take, or none, says to open the address again and shows no list", async (t) => {
    const app = await startApp(suiteUi);
    t.after(() => app.stop());
    const { page } = await openMain(browser, app);
    // As after a restart of the program: the tab's kept secret is no longer its secret.
    await page.evaluate((k) => sessionStorage.setItem(k, "0".repeat(64)), keptSecretKey);
    await page.reload();
    const line = page.getByRole("alert");
    await line.waitFor();
    assert.equal(await line.textContent(), SEVERED_LINE);
    assert.equal(await page.locator("[data-view]").getAttribute("data-view"), "severed");
    assert.equal(await page.getByText("0件").count(), 0);
    // The refused secret is forgotten: loading again still says the same.
    assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), keptSecretKey), null);
    await page.reload();
    await line.waitFor();
    await shootSchemes(page, "reload-severed");

    // A tab opened at the address without its secret.
    const bare = await browser.context.newPage();
    await bare.goto(`${app.origin}/?window=main`);
    await bare.getByRole("alert").waitFor();
    assert.equal(await bare.getByRole("alert").textContent(), SEVERED_LINE);
    assert.equal(await bare.locator('[data-view="main"]').count(), 0);
    const asked = (await app.journal()).filter((e) => e.command === "load_meetings");
    assert.equal(asked.length, 1, "only the first, working load asked for the meetings");
    await bare.close();
    await page.close();
  });
});
