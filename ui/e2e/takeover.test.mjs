// The main window opened in two tabs: the one opened last is where the user
// works, and the program keeps it the window's only live page. The tab it
// replaced says so, makes no call, no save and runs no timer, so it never
// writes its own stale list of meetings over the other tab's work; its
// button takes the window back, and the other tab then stops in turn.
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { describe, test } from "node:test";
import { eventually, openPastFirstRun, shootSchemes, startQuellon, suiteHooks, watchTimers, writeRecords } from "./support.mjs";

const meeting = (n) => ({
  id: String(1765000000000 + n),
  title: `会議 ${n}`,
  date: "2026-12-0" + n,
  duration: "12:00",
  audioPath: "",
  status: "done",
  summaryMarkdown: `## 概要\n会議 ${n} の要約。`,
  participants: [],
});

const REPLACED = "Quellon は別のタブで開いています。";

const readTitles = async (app) => JSON.parse(await readFile(join(app.dataDir, "meetings.json"), "utf8")).map((m) => m.title);

/** Deletes meeting `n` from the menu of its detail, as the user does. */
async function deleteMeeting(page, n) {
  const { id } = meeting(n);
  await page.getByRole("button", { name: "ホーム" }).click();
  await page.locator(`[data-meeting-id="${id}"]`).first().click();
  await page.locator(`.meeting-detail[data-meeting-id="${id}"]`).waitFor();
  await page.getByRole("button", { name: "その他の操作" }).click();
  await page.getByRole("menuitem", { name: "議事録を削除…" }).click();
  const dialog = page.getByRole("dialog", { name: "この議事録を削除しますか？" });
  await dialog.getByRole("button", { name: "削除する" }).click();
  await page.locator(".meeting-detail").waitFor({ state: "detached" });
}

/** The panel of a tab that another tab replaced. */
const replacedPanel = (page) => page.getByRole("region", { name: REPLACED });

/** From now on, every call the page tries to make (none should go out). */
const countAttempts = (page) =>
  page.evaluate(() => {
    const transport = window.__quellon_shell.currentTransport();
    const invoke = transport.invoke.bind(transport);
    window.__attempts = [];
    transport.invoke = (cmd, args) => {
      window.__attempts.push(cmd);
      return invoke(cmd, args);
    };
  });

const pageIdOf = (page) => page.evaluate(() => window.__quellon_shell.currentTransport().bridgeAddress().page);

describe("the main window in two tabs", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  test("the newest tab takes the window; the one it replaced stops, says so, and takes it back with its button", async (t) => {
    const app = await startQuellon({
      uiFolder: suiteUi.outDir,
      env: async (scratch) => {
        const data = join(scratch, "data");
        await mkdir(data, { recursive: true, mode: 0o700 });
        await writeRecords(data, { meetings: [1, 2, 3].map(meeting), settings: { default_participants: "山田" } }, { mode: 0o600 });
        await writeFile(join(data, "ui_marks.json"), JSON.stringify({ quellon_onboarded: "1", quellon_seen_version: "999.0.0" }));
        return { DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(scratch, "no-bus")}` };
      },
    });
    t.after(() => app.stop());
    const saves = async (page) => (await app.journal()).filter((e) => e.command === "save_meetings" && e.page === page);

    // Tab A deletes 会議 1.
    const a = await openPastFirstRun(browser, app, { prepare: (page) => page.addInitScript(watchTimers) });
    const pageA = await pageIdOf(a.page);
    await deleteMeeting(a.page, 1);
    await eventually(async () => ((await readTitles(app)).includes("会議 1") ? undefined : true), { what: "会議 1 gone from meetings.json" });
    // The journal keeps a call once it is answered, which may come a moment
    // after the file it wrote is in place.
    const savedByA = await eventually(async () => (await saves(pageA)).length || undefined, { what: "tab A's save in the journal" });

    // A working window keeps timers of its own.
    const running = await a.page.evaluate(() => window.__quellonTimers());
    assert.ok(running.some((w) => w.startsWith("interval")), JSON.stringify(running));

    // Tab B opens and takes the window: A gives its views up for the panel.
    const b = await openPastFirstRun(browser, app);
    await replacedPanel(a.page).waitFor();
    await countAttempts(a.page);
    assert.equal(await a.page.locator('[data-view="main"]').count(), 0);
    await a.page.getByText("同じ議事録を両方から書き換えないよう、このタブは止めています。").waitFor();
    await shootSchemes(a.page, "takeover-replaced");

    // A runs no timer any more.
    const left = await eventually(
      async () => ((await a.page.evaluate(() => window.__quellonTimers())).length === 0 ? [] : undefined),
      { what: "the replaced tab's last timer to end" },
    ).catch(() => a.page.evaluate(() => window.__quellonTimers()));
    assert.deepEqual(left, [], "timers still running on the replaced tab");

    // B's socket drops and comes back as the same page, still the live one;
    // then B deletes 会議 2.
    await app.control("POST", "/test/interrupt-events", {});
    await deleteMeeting(b.page, 2);
    await eventually(async () => ((await readTitles(app)).includes("会議 2") ? undefined : true), { what: "会議 2 gone from meetings.json" });
    assert.deepEqual(await readTitles(app), ["会議 3"]);
    // Nothing of A went out, nor reached the program.
    assert.deepEqual(await a.page.evaluate(() => window.__attempts), []);
    assert.equal((await saves(pageA)).length, savedByA);
    await replacedPanel(a.page).waitFor();

    // A's button takes the window back: A is a working window again, and B stops.
    await a.page.getByRole("button", { name: "このタブで使う" }).click();
    await a.page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
    await replacedPanel(b.page).waitFor();
    assert.equal(await b.page.locator('[data-view="main"]').count(), 0);
    const pageA2 = await pageIdOf(a.page);
    assert.notEqual(pageA2, pageA);
    await a.page.locator(`[data-meeting-id="${meeting(3).id}"]`).first().waitFor();
    for (const n of [1, 2]) assert.equal(await a.page.locator(`[data-meeting-id="${meeting(n).id}"]`).count(), 0);
    assert.deepEqual(await readTitles(app), ["会議 3"]);
    assert.deepEqual([...a.problems, ...b.problems], []);
    await a.page.close();
    await b.page.close();
  });
});
