// The meeting detail through the real `quellon` over the loopback bridge:
// meetings, transcripts and summaries laid out in the data folder before it
// starts, then opened from the list, read, corrected and annotated.
import assert from "node:assert/strict";
import { mkdir, readFile, stat, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { buildSuiteUi, eventually, launchBrowser, pauseClock, shootSchemes, startQuellon, unreachableBackend } from "./support.mjs";


const SUMMARY = [
  "## 概要",
  "新製品の議自録の形式と、来月の発表日程を決めた。**重要**な点は共有済み。",
  "",
  "## アクションアイテム",
  "- [ ] **田中** 発表資料の下書きを送る",
  "  金曜までに共有フォルダへ",
  "- [x] **佐藤** 会場を押さえる",
  "",
  "## 決定事項",
  "- 発表は来月の第2週",
  "- 議自録は毎回残す",
].join("\n");

const TRANSCRIPT = [
  "SPEAKER_00: では始めます。今日は議自録の形式を決めます。",
  "SPEAKER_01: 前回の議自録はどこにありますか",
  "SPEAKER_00: 共有フォルダにあります。",
  "SPEAKER_01: 発表は来月の第2週でどうでしょう",
].join("\n");

const NOW = Date.UTC(2026, 11, 10, 1, 30);
const RESEPARATE_ID = String(NOW - 4 * 86_400_000);

/** One second of 16 kHz mono 16-bit silence. */
function silentWav() {
  const samples = 16000;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(16000, 24);
  wav.writeUInt32LE(32000, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(samples * 2, 40);
  return wav;
}

/** The records, each with the files it names, written under `data`. */
async function layOut(data) {
  const out = join(data, "output");
  await mkdir(out, { recursive: true, mode: 0o700 });
  const transcriptPath = join(out, "transcript_20261210_103000.txt");
  const summaryPath = join(out, "summary_20261210_103000.md");
  await writeFile(transcriptPath, TRANSCRIPT);
  await writeFile(summaryPath, SUMMARY);
  // One second of silence kept as the capture helper's system spool.
  const failedWav = join(out, "meeting_20261209_090000.wav");
  await writeFile(join(out, "meeting_20261209_090000.sck-system.f32"), Buffer.alloc(16000 * 4));
  const keptWav = join(out, "meeting_20261206_103000.wav");
  await writeFile(keptWav, silentWav());
  const participants = [
    { id: "SPEAKER_00", name: "田中", originalName: "SPEAKER_00" },
    { id: "SPEAKER_01", name: "SPEAKER_01", originalName: "SPEAKER_01" },
  ];
  const meetings = [
    {
      id: String(NOW),
      title: "新製品の発表準備",
      date: new Date(NOW).toISOString(),
      duration: "32:10",
      status: "done",
      transcriptPath,
      summaryPath,
      summaryMarkdown: SUMMARY,
      participants,
    },
    {
      id: String(NOW - 86_400_000),
      title: "録音が保存できなかった会議",
      date: new Date(NOW - 86_400_000).toISOString(),
      status: "error",
      audioPath: failedWav,
      errorMessage: "録音を保存できませんでした。録音の生データは残っています",
      participants: [],
    },
    {
      id: String(NOW - 2 * 86_400_000),
      title: "アップロード中の会議",
      date: new Date(NOW - 2 * 86_400_000).toISOString(),
      status: "transcribing",
      participants: [],
    },
    {
      id: String(NOW - 3 * 86_400_000),
      title: "保留中の会議",
      date: new Date(NOW - 3 * 86_400_000).toISOString(),
      status: "pending",
      participants: [],
    },
    {
      id: RESEPARATE_ID,
      title: "一人にまとまった会議",
      date: new Date(NOW - 4 * 86_400_000).toISOString(),
      status: "done",
      audioPath: keptWav,
      transcriptPath,
      summaryPath,
      summaryMarkdown: "## 概要\n短い打ち合わせ。",
      participants: [{ id: "SPEAKER_00", name: "SPEAKER_00", originalName: "SPEAKER_00" }],
    },
  ];
  // Every stored record carries these members.
  const complete = meetings.map((m) => ({ duration: "", audioPath: "", ...m }));
  await writeFile(join(data, "meetings.json"), JSON.stringify(complete));
  // A user already past onboarding.
  await writeFile(join(data, "settings.json"), JSON.stringify({ default_participants: "田中" }));
  return { transcriptPath, summaryPath, failedWav, keptWav };
}

const shoot = (page, name, focus = null) =>
  shootSchemes(page, `detail-${name}`, {
    finish: "finite",
    prepare: async () => {
      if (focus) await focus.evaluate((el) => el.scrollIntoView({ block: "center" }));
    },
  });

describe("the meeting detail in the real application", () => {
  let suiteUi;
  let browser;
  let app;
  let files;
  let page;
  const problems = [];

  before(async () => {
    suiteUi = await buildSuiteUi();
    browser = await launchBrowser();
    app = await startQuellon({
      uiFolder: suiteUi.outDir,
      env: async (scratch) => {
        files = await layOut(join(scratch, "data"));
        // Processing started by a test goes to a loopback port where nothing listens.
        return {
          QUELLON_PROCESSING_URL: unreachableBackend,
          DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(scratch, "no-bus")}`,
        };
      },
    });
    page = await browser.context.newPage();
    page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
    await page.addInitScript(() => window.localStorage.setItem("quellon_seen_version", "0.4.87"));
    await page.setViewportSize({ width: 960, height: 680 });
    await page.goto(app.pageUrl("main"));
    await page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await suiteUi?.remove();
  });

  const readMeetings = async () => JSON.parse(await readFile(join(app.dataDir, "meetings.json"), "utf8"));
  const mainCalls = async (command) => (await app.journal()).filter((e) => e.window === "main" && e.command === command);
  const open = async (id) => {
    await page.getByRole("button", { name: "ホーム" }).click();
    await page.locator(`[data-meeting-id="${id}"]`).first().click();
    await page.locator(`.meeting-detail[data-meeting-id="${id}"]`).waitFor();
  };

  test("a finished meeting opens from the list; ticking an item writes the record and the summary file", async () => {
    await open(String(NOW));
    await page.getByRole("heading", { name: "新製品の発表準備" }).waitFor();
    assert.equal(await page.getByRole("tab", { selected: true }).textContent(), "アクションアイテム1");
    await shoot(page, "done-actions");

    await page.getByRole("checkbox", { name: /田中/ }).click();
    const ticked = SUMMARY.replace("- [ ] **田中**", "- [x] **田中**");
    await eventually(async () => (await readMeetings())[0].summaryMarkdown === ticked || undefined, {
      what: "the ticked item in meetings.json",
    });
    await eventually(async () => (await readFile(files.summaryPath, "utf8")) === ticked || undefined, {
      what: "the ticked item in the summary file",
    });
    assert.equal(await page.getByRole("checkbox", { name: /田中/ }).getAttribute("aria-checked"), "true");
  });

  test("a transcript row edit rewrites the file and the dictionary prompt registers the pair", async () => {
    await open(String(NOW));
    await page.getByRole("tab", { name: "AI要約" }).click();
    await page.getByRole("button", { name: "文字起こしを見る" }).click();
    const transcript = page.locator('[data-section="transcript"]');
    await transcript.getByText("では始めます。今日は議自録の形式を決めます。").waitFor();
    assert.equal(await transcript.getByTitle("クリックして話者を変更").first().textContent(), "田中");
    await shoot(page, "done-summary");
    await transcript.getByTitle("クリックして話者を変更").nth(1).click();
    const menu = page.getByRole("menu", { name: "話者を変更" });
    assert.deepEqual(await menu.getByRole("menuitem").allTextContents(), [
      "→ 田中(SPEAKER_00)",
      "＋ 新規話者として分離（この行だけ）",
      "キャンセル",
    ]);
    await shoot(page, "speaker-menu", menu);
    await menu.getByRole("menuitem", { name: "キャンセル" }).click();

    await transcript.getByText("では始めます。今日は議自録の形式を決めます。").click();
    const field = transcript.getByRole("textbox");
    await field.fill("では始めます。今日は議事録の形式を決めます。");
    await field.press("Enter");
    await eventually(
      async () =>
        (await readFile(files.transcriptPath, "utf8")) ===
          TRANSCRIPT.replaceAll("議自録", "議事録") || undefined,
      { what: "the corrected transcript file" },
    );
    const prompt = page.getByRole("group", { name: "辞書に登録" });
    assert.match(await prompt.textContent(), /議自録→議事録/);
    await shoot(page, "dictionary-prompt", prompt);
    await prompt.getByRole("button", { name: "登録" }).click();
    await page.getByText(/^登録しました。/).waitFor();
    const registered = await mainCalls("update_dictionary_term");
    assert.deepEqual(registered.map((c) => c.status), [200]);
    assert.equal((await mainCalls("count_term_occurrences")).length, 1);
    assert.ok((await readMeetings())[0].transcriptUpdatedAt > 0);
  });

  test("a search hit in a transcript opens the meeting on that line and flashes it", async () => {
    await page.getByRole("button", { name: "ホーム" }).click();
    await page.getByPlaceholder("議事録を検索").fill("第2週でどうでしょう");
    await page.locator('.search-hit[data-source="transcript"]').first().click();
    await page.locator(`.meeting-detail[data-meeting-id="${NOW}"]`).waitFor();
    const flashed = page.locator('[data-section="transcript"] .search-highlight-flash');
    await flashed.waitFor();
    assert.match(await flashed.textContent(), /発表は来月の第2週でどうでしょう/);
  });

  test("the memo saves a second after typing stops", async () => {
    await open(String(NOW));
    await page.getByRole("tab", { name: "メモ" }).click();
    const editor = page.locator(".notes-editor-content");
    await editor.click();
    await page.keyboard.type("次回までに見積もりを確認");
    await eventually(async () => ((await readMeetings())[0].notes ?? "").includes("次回までに見積もりを確認") || undefined, {
      what: "the memo in meetings.json",
    });
    await shoot(page, "done-memo");
  });

  test("upload progress and its estimate follow the emitted events", async () => {
    const id = String(NOW - 2 * 86_400_000);
    await open(id);
    // A transcription left running by an earlier start is repaired at load;
    // this one is set running again through the window's controller.
    const setStatus = (status) =>
      page.evaluate(
        ([meetingId, s]) => window.__quellon_lifecycle.change(meetingId, (m) => ({ ...m, status: s })),
        [id, status],
      );
    await setStatus("transcribing");
    await page.getByText("文字起こし…").waitFor();
    await app.control("POST", "/test/emit", { event: "upload-progress", payload: { meetingId: id, sent: 3, total: 12 } });
    await page.getByText("音声を送信中 3 / 12").waitFor();
    assert.equal(await page.getByRole("progressbar").getAttribute("aria-valuenow"), "25");
    await shoot(page, "transcribing");
    await setStatus("identifying");
    await page.getByText("話者判別…").waitFor();
    assert.equal(await page.getByRole("progressbar").count(), 0);
    await setStatus("recording");
    await page.getByText("録音中").waitFor();
    await shoot(page, "recording");
    await setStatus("error");
  });

  test("the remaining upload time is estimated from the progress events over the page's clock", async () => {
    const id = String(NOW - 2 * 86_400_000);
    const timed = await browser.context.newPage();
    try {
      await timed.clock.install();
      await timed.setViewportSize({ width: 960, height: 680 });
      await timed.goto(app.pageUrl("main"));
      await timed.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
      await timed.locator(`[data-meeting-id="${id}"]`).first().click();
      await timed.evaluate((meetingId) => window.__quellon_lifecycle.change(meetingId, (m) => ({ ...m, status: "transcribing" })), id);
      await timed.getByText("文字起こし…").waitFor();
      // The page's clock moves only when the test moves it: time running on
      // between the two events (a busy machine's round trips) would change
      // the estimate.
      await pauseClock(timed);
      const progress = (sent) =>
        app.control("POST", "/test/emit", { event: "upload-progress", payload: { meetingId: id, sent, total: 10 } });
      await progress(1);
      await timed.getByText("音声を送信中 1 / 10").waitFor();
      await timed.clock.fastForward(12_000);
      await progress(5);
      await timed.getByText("あと約 15 秒").waitFor();
      // Fewer sent than the reference (a restarted upload) starts the estimate again.
      await progress(0);
      await timed.getByText("音声を送信中 0 / 10").waitFor();
      assert.equal(await timed.getByText(/^あと約/).count(), 0);
    } finally {
      await timed.clock.resume();
      await timed.evaluate((meetingId) => window.__quellon_lifecycle.change(meetingId, (m) => ({ ...m, status: "error" })), id);
      await timed.close();
    }
    // A window has one live page: the suite's, which this one replaced, takes
    // the window back with its button.
    await page.getByRole("button", { name: "このタブで使う" }).click();
    await page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
  });

  test("a pending meeting says it waits", async () => {
    await open(String(NOW - 3 * 86_400_000));
    await page.getByText("文字起こしを保留しています").waitFor();
    await shoot(page, "pending");
  });

  test("separating the speakers again asks, sends the count with altDiarize and keeps the previous version", async () => {
    await open(RESEPARATE_ID);
    await page.getByText("話者が1人にまとまっています").waitFor();
    await page.getByRole("button", { name: "その他の操作" }).click();
    await page.getByRole("menuitem", { name: "話者を分け直す…" }).click();
    const panel = page.getByRole("region", { name: "話者を分け直す" });
    assert.equal(await panel.getByRole("radio", { checked: true }).textContent(), "2人");
    await panel.getByRole("radio", { name: "3人" }).click();
    await shoot(page, "reseparate");
    await app.control("POST", "/test/dialog-answers", { answers: [true] });
    await panel.getByRole("button", { name: "再分離する" }).click();
    const sent = await eventually(async () => {
      const calls = await mainCalls("transcribe_only");
      return calls.length > 0 ? calls[0].args : undefined;
    }, { what: "transcribe_only" });
    assert.equal(sent.altDiarize, true);
    assert.equal(sent.numSpeakers, 3);
    assert.equal(sent.audioPath, files.keptWav);
    const stored = (await readMeetings()).find((m) => m.id === RESEPARATE_ID);
    assert.equal(stored.previousVersion.transcriptPath, files.transcriptPath);
    assert.equal(stored.previousVersion.summaryMarkdown, "## 概要\n短い打ち合わせ。");
  });

  test("a failed recording with spools is restored and can then be retried", async () => {
    await open(String(NOW - 86_400_000));
    await page.getByText("録音の生データが残っています。録音を復元すると、議事録を作り直せます。").waitFor();
    await shoot(page, "error-spools");
    await page.getByRole("button", { name: "録音を復元する" }).click();
    await page.getByRole("button", { name: "文字起こしからリトライ" }).waitFor();
    assert.ok((await stat(files.failedWav)).size > 44);
    const stored = (await readMeetings()).find((m) => m.id === String(NOW - 86_400_000));
    assert.equal(stored.audioPath, files.failedWav);
  });

  test("deleting from the menu asks in the window and removes the meeting", async () => {
    const id = String(NOW - 3 * 86_400_000);
    await open(id);
    await page.getByRole("button", { name: "その他の操作" }).click();
    await page.getByRole("menuitem", { name: "議事録を削除…" }).click();
    const dialog = page.getByRole("dialog", { name: "この議事録を削除しますか？" });
    await dialog.getByText("削除すると元に戻せません。").waitFor();
    // It takes the keyboard on its harmless button: Enter does not delete.
    assert.equal(await dialog.evaluate((d) => d.contains(document.activeElement) && document.activeElement.textContent), "キャンセル");
    await shoot(page, "delete");
    await dialog.getByRole("button", { name: "削除する" }).click();
    await eventually(async () => !(await readMeetings()).some((m) => m.id === id) || undefined, {
      what: "the meeting gone from meetings.json",
    });
    await page.locator(".meeting-detail").waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
  });
});
