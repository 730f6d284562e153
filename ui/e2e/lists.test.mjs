// The meeting lists, the search, projects, the tasks view and the calendar
// through the real `quellon`, with meetings.json, folders.json and the
// transcript and summary files laid out in the data folder before it starts.
// With QUELLON_SHOTS_DIR set, the views are also photographed at both window
// sizes in both colour schemes.
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { buildSuiteUi, eventually, launchBrowser, settled, startQuellon, writeRecords } from "./support.mjs";

const shotsDir = process.env.QUELLON_SHOTS_DIR || "";

const DAY = 86_400_000;
const atLocal = (daysAgo, h, mi = 0) => {
  const d = new Date();
  d.setDate(d.getDate() - daysAgo);
  d.setHours(h, mi, 0, 0);
  return d.getTime();
};
const dateText = (ms) => new Date(ms).toISOString();
const lines = (n, text) => Array.from({ length: n }, (_, i) => `${text} ${i + 1}`).join("\n");

const TASK_SUMMARY = [
  "## 要約",
  "見積もりと日程を確認した。",
  "## 決定事項",
  "- 価格は据え置く",
  "- 次回は来週火曜",
  "## アクションアイテム",
  "- [ ] **山田** 見積もりを送る",
  "- [ ] **田中** 議事録を共有する",
  "- [x] **山田** 会場を予約する",
].join("\n");

function seed(data) {
  const out = join(data, "output");
  const today = atLocal(0, 10, 0);
  const yesterday = atLocal(1, 15, 30);
  const older = atLocal(9, 9, 5);
  const meetings = [
    {
      id: String(today),
      title: "営業定例",
      date: dateText(today),
      duration: "0:45:00",
      audioPath: "",
      status: "done",
      participants: [],
      recordingType: "online",
      folderId: "f1",
      summaryMarkdown: TASK_SUMMARY,
      summaryPath: join(out, "summary_today.md"),
    },
    {
      id: String(yesterday),
      title: "採用面接",
      date: dateText(yesterday),
      duration: "0:30:00",
      audioPath: "",
      status: "done",
      participants: [],
      recordingType: "offline",
    },
    {
      id: String(older),
      title: "録音 9:05",
      date: dateText(older),
      duration: "1:10:00",
      audioPath: "",
      status: "done",
      participants: [],
      summaryMarkdown: `## 要約\n${lines(150, "合意した事項")}`,
      transcriptPath: join(out, "transcript_older.txt"),
      folderId: "f1",
    },
    {
      id: String(older - 3 * DAY),
      title: "定例の前準備",
      date: dateText(older - 3 * DAY),
      duration: "0:20:00",
      audioPath: "",
      status: "error",
      errorMessage: "timeout",
      participants: [],
    },
  ];
  return {
    meetings,
    files: {
      "transcript_older.txt": lines(100, "SPEAKER_00: 合意の確認です"),
      "summary_today.md": TASK_SUMMARY,
    },
  };
}

describe("meeting lists, search, projects, tasks and calendar in the real application", () => {
  let app;
  let browser;
  let ui;
  let seeded;

  before(async () => {
    ui = await buildSuiteUi();
    app = await startQuellon({
      uiFolder: ui.outDir,
      env: async (scratch) => {
        const data = join(scratch, "data");
        await mkdir(join(data, "output"), { recursive: true, mode: 0o700 });
        seeded = seed(data);
        await writeRecords(
          data,
          {
            meetings: seeded.meetings,
            folders: [
              { id: "f1", name: "A社 営業" },
              { id: "f2", name: "採用" },
            ],
            settings: { default_participants: "山田" },
          },
          { mode: 0o600 },
        );
        for (const [name, text] of Object.entries(seeded.files)) await writeFile(join(data, "output", name), text, { mode: 0o600 });
        return { QUELLON_PROCESSING_URL: "http://127.0.0.1:9", DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(scratch, "no-bus")}` };
      },
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await ui?.remove();
  });

  async function openMain({ width = 960, height = 680, scheme = "light" } = {}) {
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
    await page.addInitScript(() => window.localStorage.setItem("quellon_seen_version", "0.4.87"));
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    await page.setViewportSize({ width, height });
    await page.goto(app.pageUrl("main"));
    await page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
    return { page, problems };
  }

  const readMeetings = async () => JSON.parse(await readFile(join(app.dataDir, "meetings.json"), "utf8"));

  test("the list groups meetings under today, yesterday and older days", async () => {
    const { page, problems } = await openMain();
    await page.locator(".meeting-row").first().waitFor();
    const headings = await page.locator(".meeting-day h3").allTextContents();
    assert.match(headings[0], /^今日 — \d+月\d+日 [日月火水木金土]曜日$/);
    assert.match(headings[1], /^昨日 — /);
    assert.match(headings[2], /^\d+月\d+日 [日月火水木金土]曜日$/);
    assert.equal(await page.locator(".meeting-list__stats").textContent(), "4件 · 2時間45分");
    const older = page.locator(`.meeting-row[data-meeting-id="${seeded.meetings[2].id}"]`);
    assert.equal(await older.locator(".meeting-row__title").textContent(), "録音 9:05 — タイトル未設定");
    assert.equal(await page.locator(`.meeting-row[data-meeting-id="${seeded.meetings[3].id}"] .status-badge`).textContent(), "失敗 — 再試行");
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("150 summary and 100 transcript hits show 200+件; a hit opens its meeting", async () => {
    const { page, problems } = await openMain();
    await page.getByPlaceholder("議事録を検索").fill("合意");
    await page.locator(".search-results__count").waitFor();
    assert.equal(await page.locator(".search-results__count").textContent(), "200+件");
    assert.equal(await page.locator('.search-hit[data-source="summary"]').count(), 150);
    assert.equal(await page.locator('.search-hit[data-source="transcript"]').count(), 50);
    assert.equal(await page.locator(".search-hit mark").first().textContent(), "合意");
    assert.equal(await page.locator(".search-hit__meta").first().textContent(), "要約 · 録音 9:05 · A社 営業");
    const reads = (await app.journal()).filter((e) => e.window === "main" && e.command === "read_transcript");
    assert.equal(reads.length, 1);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a meeting is filed under a project by dragging it onto the sidebar and from the right-click menu", async () => {
    const { page, problems } = await openMain();
    const yesterdayId = seeded.meetings[1].id;
    const errorId = seeded.meetings[3].id;
    await page
      .locator(`.meeting-row[data-meeting-id="${yesterdayId}"]`)
      .dragTo(page.getByRole("navigation", { name: "サイドバー" }).getByRole("button", { name: /採用/ }).first());
    await eventually(async () => (await readMeetings()).find((m) => m.id === yesterdayId)?.folderId === "f2" || undefined, {
      what: "the dragged meeting saved under 採用",
    });
    await page.locator(`.meeting-row[data-meeting-id="${errorId}"]`).click({ button: "right" });
    const menu = page.getByRole("menu", { name: "プロジェクトに移動" });
    await menu.getByRole("menuitem", { name: "A社 営業" }).click();
    await eventually(async () => (await readMeetings()).find((m) => m.id === errorId)?.folderId === "f1" || undefined, {
      what: "the moved meeting saved under A社 営業",
    });
    assert.equal(await menu.count(), 0);
    assert.equal(
      await page.locator(`.meeting-row[data-meeting-id="${errorId}"] .meeting-row__meta`).textContent(),
      "20分 · A社 営業",
    );
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a project shows its promises and decisions, and closing one writes the summary file", async () => {
    const { page, problems } = await openMain();
    await page.getByRole("navigation", { name: "サイドバー" }).getByRole("button", { name: /A社 営業/ }).first().click();
    const view = page.locator('[data-testid="project-view"]');
    await view.waitFor();
    const promises = view.getByRole("region", { name: "開いている約束" });
    assert.deepEqual(await promises.locator(".promise__title").allTextContents(), ["見積もりを送る", "議事録を共有する"]);
    assert.deepEqual(await view.getByRole("region", { name: "決定・合意" }).locator(".decision__text").allTextContents(), [
      "価格は据え置く",
      "次回は来週火曜",
    ]);
    await promises.getByRole("button", { name: "完了にする" }).nth(1).click();
    const file = join(app.dataDir, "output", "summary_today.md");
    await eventually(async () => (await readFile(file, "utf8")).includes("- [x] **田中** 議事録を共有する") || undefined, {
      what: "the promise ticked in the summary file",
    });
    await eventually(
      async () =>
        (await readMeetings()).find((m) => m.id === seeded.meetings[0].id)?.summaryMarkdown.includes("- [x] **田中** 議事録を共有する") ||
        undefined,
      { what: "the promise ticked in the meeting record" },
    );
    assert.deepEqual(await promises.locator(".promise__title").allTextContents(), ["見積もりを送る"]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("completing a task writes the summary file, and undo restores it", async () => {
    const { page, problems } = await openMain();
    await page.getByRole("navigation", { name: "サイドバー" }).getByRole("button", { name: "タスク" }).click();
    const view = page.locator('[data-testid="tasks-view"]');
    await view.waitFor();
    assert.equal(await view.locator(".task-row").count(), 1);
    const file = join(app.dataDir, "output", "summary_today.md");
    const before = await readFile(file, "utf8");
    const record = (await readMeetings()).find((m) => m.id === seeded.meetings[0].id).summaryMarkdown;
    await view.getByRole("button", { name: "完了にする" }).click();
    await eventually(async () => (await readFile(file, "utf8")).includes("- [x] **山田** 見積もりを送る") || undefined, {
      what: "the task ticked in the summary file",
    });
    await view.getByRole("status").getByText("タスクを完了しました").waitFor();
    await view.getByRole("button", { name: "取り消す" }).click();
    await eventually(async () => (await readFile(file, "utf8")) === before || undefined, { what: "the summary file restored" });
    await eventually(async () => (await readMeetings()).find((m) => m.id === seeded.meetings[0].id)?.summaryMarkdown === record || undefined, {
      what: "the meeting record restored",
    });
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("the calendar shows this month's meetings and the week's blocks", async () => {
    const { page, problems } = await openMain();
    await page.getByRole("navigation", { name: "サイドバー" }).getByRole("button", { name: "カレンダー" }).click();
    const view = page.locator('[data-testid="calendar-view"]');
    await view.waitFor();
    assert.equal(await view.getByRole("gridcell").count(), 42);
    assert.equal(await view.locator(".cal-cell.is-today .cal-entry").first().getAttribute("title"), "営業定例");
    await view.getByRole("tab", { name: "週" }).click();
    await view.getByTitle("営業定例 (10:00〜)").waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  // Registered only when screenshots are asked for, so that a normal run
  // lists no skipped test.
  if (shotsDir) test("screenshots of the list, a project, the tasks and the calendar", async () => {
    await mkdir(shotsDir, { recursive: true });
    for (const scheme of ["light", "dark"]) {
      for (const [width, height] of [
        [960, 680],
        [760, 500],
      ]) {
        const tag = `${scheme}-${width}`;
        const { page } = await openMain({ width, height, scheme });
        const nav = page.getByRole("navigation", { name: "サイドバー" });
        await page.locator(".meeting-row").first().waitFor();
        await page.screenshot({ path: join(shotsDir, `list-${tag}.png`) });
        await page.getByPlaceholder("議事録を検索").fill("合意");
        await page.locator(".search-results__count").waitFor();
        await page.screenshot({ path: join(shotsDir, `search-${tag}.png`) });
        await page.getByRole("button", { name: "検索をクリア" }).click();
        await page.locator(".meeting-row").first().click({ button: "right" });
        await page.screenshot({ path: join(shotsDir, `menu-${tag}.png`) });
        await page.mouse.click(5, height - 5);
        await nav.getByRole("button", { name: /A社 営業/ }).first().click();
        await page.locator('[data-testid="project-view"]').waitFor();
        await page.screenshot({ path: join(shotsDir, `project-${tag}.png`) });
        await page.getByRole("button", { name: /前回の続き/ }).click();
        await page.getByRole("dialog", { name: "前回の続き" }).waitFor();
        await settled(page); // the card's entrance
        await page.screenshot({ path: join(shotsDir, `digest-${tag}.png`) });
        await page.keyboard.press("Escape");
        await nav.getByRole("button", { name: "タスク" }).click();
        await page.locator('[data-testid="tasks-view"]').waitFor();
        await page.getByRole("button", { name: /絞り込み/ }).click();
        await page.screenshot({ path: join(shotsDir, `tasks-${tag}.png`) });
        await page.mouse.click(5, height - 5);
        await nav.getByRole("button", { name: "カレンダー" }).click();
        await page.locator('[data-testid="calendar-view"]').waitFor();
        await page.screenshot({ path: join(shotsDir, `month-${tag}.png`) });
        await page.getByRole("tab", { name: "週" }).click();
        await page.screenshot({ path: join(shotsDir, `week-${tag}.png`) });
        await page.close();
      }
    }
  });
});
