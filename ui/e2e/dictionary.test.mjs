// The dictionary's screens over the real program: the banner above the
// minutes registers a pair through the backend and tells where it occurred,
// the settings editor saves with its removal list, the scan of past
// transcripts adopts a pair, and a dismissed pair stays hidden in both. With
// QUELLON_SHOTS_DIR set, the screens are also saved there as PNG files, in
// light and dark, at the main window's size and at its minimum.
import assert from "node:assert/strict";
import { mkdir, utimes, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { buildScenes, sceneUrl } from "./dictionaryScenes.mjs";
import { eventually, launchBrowser, settled, startQuellon, writeRecords } from "./support.mjs";

const shotsDir = process.env.QUELLON_SHOTS_DIR || null;

const times = (word, n) => Array(n).fill(word);

// Six transcripts over three months: ミーテング 3 times against ミーティング
// 12 times, クライアンド twice against クライアント 9 times, プロジェクド
// twice against プロジェクト 9 times, and two words the dictionary already
// corrects.
const transcripts = [
  ["transcript_20261001_100000.txt", "2026-10-01", ["田中: 今日のミーテングを始めます。", ...times("鈴木: ミーティングの資料です。", 4), "田中: ギジロクは後で送ります。"]],
  ["transcript_20261015_100000.txt", "2026-10-15", [...times("佐藤: クライアントから連絡がありました。", 4), "佐藤: クライアンドの件です。"]],
  ["transcript_20261102_100000.txt", "2026-11-02", ["田中: ミーテングの前に確認します。", ...times("鈴木: 次のミーティングで決めます。", 4), "鈴木: ミーティンクの時間です。"]],
  ["transcript_20261120_100000.txt", "2026-11-20", [...times("佐藤: プロジェクトの進み具合です。", 5), "佐藤: プロジェクドの件。", ...times("田中: クライアントに送ります。", 5)]],
  ["transcript_20261203_100000.txt", "2026-12-03", ["田中: ミーテングは以上です。", ...times("鈴木: ミーティングお疲れさまでした。", 4), "佐藤: クライアンドに連絡します。"]],
  ["transcript_20261210_100000.txt", "2026-12-10", [...times("佐藤: プロジェクトを進めます。", 4), "佐藤: プロジェクドの予定。", "田中: ギジロクを確認しました。"]],
];
const dictionary = {
  people: { たなか: "田中" },
  terms: { ミーティンク: "ミーティング", ギジロク: "議事録", くらいあんと: "クライアント", ぷろじぇくと: "プロジェクト" },
};

/** Writes the transcripts into the folder, each dated in its month. */
async function writeTranscripts(outputDir) {
  await mkdir(outputDir, { recursive: true });
  for (const [name, day, lines] of transcripts) {
    const path = join(outputDir, name);
    await writeFile(path, lines.join("\n") + "\n");
    const when = new Date(`${day}T12:00:00`);
    await utimes(path, when, when);
  }
}

/** Writes the transcripts and the dictionary through the program. */
async function seed(page) {
  await writeTranscripts(await page.evaluate(() => window.__quellon_shell.invoke("get_output_dir")));
  await page.evaluate((d) => window.__quellon_shell.invoke("save_dictionary", { dictionary: d }), dictionary);
}

const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__quellon_shell.invoke(c, a), [cmd, args]);

/** Elements that stick out of the window. */
function spills() {
  const out = [];
  const { innerWidth: w, innerHeight: h } = window;
  if (document.documentElement.scrollWidth > w) out.push(`page is ${document.documentElement.scrollWidth}px wide`);
  for (const el of document.querySelectorAll('[role="dialog"], .dict-card, .dict-banner, .dict-row, .dict-candidate, .dict-offer')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0) continue;
    const fixed = el.getAttribute("role") === "dialog";
    if (r.left < -0.5 || r.right > w + 0.5 || (fixed && (r.top < -0.5 || r.bottom > h + 0.5))) {
      out.push(`${el.className || el.getAttribute("role")} at ${Math.round(r.left)},${Math.round(r.top)}-${Math.round(r.right)},${Math.round(r.bottom)}`);
    }
    if (el.scrollWidth > el.clientWidth + 1 && !fixed) out.push(`${el.className} overflows its width`);
  }
  return out;
}

/** Each colour scheme at the main window's size and at its minimum: `visit(size, scheme)` runs at each. */
async function atEachLook(page, visit) {
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    for (const size of [
      { width: 960, height: 680 },
      { width: 760, height: 500 },
    ]) {
      await page.setViewportSize(size);
      await visit(size, scheme);
    }
  }
}

/** The main window with its meetings, after `prepare(page)` ran through the program on an empty scene. */
async function openMainAfter(page, app, prepare) {
  await page.goto(sceneUrl(app, "none"));
  await page.waitForFunction(() => window.__quellon_shell !== undefined);
  await prepare(page);
  await page.setViewportSize({ width: 960, height: 680 });
  await page.goto(app.pageUrl("main"));
  await page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
}

describe("dictionary screens", () => {
  let ui;
  let browser;
  before(async () => {
    ui = await buildScenes();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await ui?.remove();
  });

  test("the banner registers and hides candidates, and the settings editor and scan save through the program", async () => {
    const app = await startQuellon({ uiFolder: ui.outDir });
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (err) => problems.push(err.message));
    // The search runs in a worker; falling back to the page says so.
    page.on("console", (m) => m.text().includes("search worker") && problems.push(m.text()));
    try {
      await page.goto(sceneUrl(app, "none"));
      await page.waitForFunction(() => window.__quellon_shell !== undefined);
      await seed(page);

      // The banner over the stored transcripts.
      await page.goto(sceneUrl(app, "dictionary-banner"));
      const banner = page.getByRole("region", { name: "より精度の高い議事録のために" });
      await banner.waitFor();
      assert.match(await banner.innerText(), /繰り返し出ている誤変換の候補が \d+件 あります/);
      await banner.getByRole("button", { name: "確認する" }).click();
      const dialog = page.getByRole("dialog", { name: "より精度の高い議事録のために" });
      const offer = (wrong) => dialog.locator(".dict-offer").filter({ has: page.locator("s", { hasText: wrong }) });
      await offer("ミーテング").getByRole("button", { name: "登録" }).click();
      await dialog
        .getByText("ミーテング → ミーティング を登録しました。過去の議事録 3 本・3 箇所でこの形が出ていました。次回から直ります。")
        .waitFor();
      assert.equal((await invoke(page, "load_dictionary")).terms["ミーテング"], "ミーティング");
      await offer("クライアンド").getByRole("button", { name: "表示しない" }).click();
      await offer("クライアンド").waitFor({ state: "detached" });
      assert.deepEqual(
        JSON.parse(await page.evaluate(() => localStorage.getItem("quellon_dict_suggest_dismissed"))),
        ["クライアンド→クライアント"],
      );
      await dialog.getByRole("button", { name: "閉じる" }).click();
      await banner.getByRole("button", { name: "今日は表示しない" }).click();
      await banner.waitFor({ state: "detached" });

      // The settings screen: figures, rows of the stored terms.
      await page.goto(sceneUrl(app, "dictionary-settings"));
      await page.getByText("覚えた言葉").waitFor();
      assert.match(await page.locator(".dict-growth").innerText(), /いまの辞書なら、これまでの文字起こし 6 件のうち \d+ 箇所が正しい表記になります。/);
      const row = (wrong) => page.locator(".dict-row").filter({ has: page.locator(`input[value="${wrong}"]`) });
      await row("ギジロク").waitFor();
      // Another screen registers a term meanwhile; the editor does not know it.
      await invoke(page, "update_dictionary_term", { wrong: "グーグル", correct: "Google" });
      // The last signed-in account keeps the removal, so that its sync does not bring the key back.
      await page.evaluate(() => localStorage.setItem("quellon_last_auth_uid", "uid-e2e"));
      await row("ギジロク").getByRole("button", { name: "削除" }).click();
      await page.getByRole("button", { name: "辞書を保存" }).click();
      await page.getByText("辞書を保存しました").waitFor();
      const saved = await invoke(page, "load_dictionary");
      assert.equal(saved.terms["ギジロク"], undefined);
      assert.equal(saved.terms["グーグル"], "Google");
      assert.deepEqual(saved.people, dictionary.people);
      assert.deepEqual((await invoke(page, "load_dictionary_deletions", { uid: "uid-e2e" })).terms, ["ギジロク"]);

      // The scan: the dismissed pair stays hidden, the other is adopted.
      await page.getByRole("button", { name: "過去の議事録から候補を探す" }).click();
      const candidate = page.locator(".dict-candidate").filter({ hasText: "プロジェクド → プロジェクト" });
      await candidate.waitFor();
      assert.equal(await page.locator(".dict-candidate").filter({ hasText: "クライアンド" }).count(), 0);
      assert.equal(await page.locator(".dict-candidate").filter({ hasText: "ミーテング →" }).count(), 0);
      await candidate.getByRole("button", { name: "追加" }).click();
      await page.getByText("1件を辞書に追加しました").waitFor();
      await eventually(async () => (await invoke(page, "load_dictionary")).terms["プロジェクド"] === "プロジェクト", {
        what: "the adopted pair in the file",
      });
      await row("プロジェクド").waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
      await app.stop();
    }
  });

  test("the settings screen's accuracy section shows the growth panel and the editor", async () => {
    const app = await startQuellon({
      uiFolder: ui.outDir,
      env: async (scratch) => {
        const data = join(scratch, "data");
        await mkdir(data, { recursive: true, mode: 0o700 });
        // A user name is known, so the first-start question stays away.
        await writeFile(join(data, "settings.json"), JSON.stringify({ default_participants: "山田" }));
        return {};
      },
    });
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (err) => problems.push(err.message));
    page.on("console", (m) => m.text().includes("search worker") && problems.push(m.text()));
    // What's new of this version already seen: no dialog over the window.
    await page.addInitScript(() => window.localStorage.setItem("quellon_seen_version", "0.4.87"));
    try {
      await openMainAfter(page, app, seed);
      await page.getByRole("button", { name: "設定" }).click();
      await page.getByRole("button", { name: "議事録の精度" }).click();
      await page.getByText("覚えた言葉").waitFor();
      await page.locator('.dict-row input[value="ギジロク"]').waitFor();
      await atEachLook(page, async (size, scheme) => {
        await settled(page);
        const out = await page.evaluate(spills);
        if (out.length > 0) problems.push(`settings ${size.width}x${size.height} ${scheme}: ${out.join("; ")}`);
        if (shotsDir) {
          await mkdir(shotsDir, { recursive: true });
          await page.screenshot({ path: join(shotsDir, `dictionary-in-settings-${size.width}x${size.height}-${scheme}.png`) });
          await page.locator(".dict-editor").scrollIntoViewIfNeeded();
          await page.screenshot({ path: join(shotsDir, `dictionary-in-settings-editor-${size.width}x${size.height}-${scheme}.png`) });
          await page.locator(".dict-growth").scrollIntoViewIfNeeded();
        }
      });
      // The scan's worker runs under the main page's content policy too.
      await page.getByRole("button", { name: "過去の議事録から候補を探す" }).click();
      await page.locator(".dict-candidate").filter({ hasText: "ミーテング → ミーティング" }).waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
      await app.stop();
    }
  });

  test("a finished meeting in the detail view shows the banner above its minutes", async () => {
    const app = await startQuellon({
      uiFolder: ui.outDir,
      env: async (scratch) => {
        const data = join(scratch, "data");
        const out = join(data, "output");
        await mkdir(out, { recursive: true, mode: 0o700 });
        await writeTranscripts(out);
        const summary = "## 決定事項\n- 次回のミーティングで見積もりの形式を共有する\n## アクションアイテム\n- [ ] **田中** 資料を送る";
        await writeFile(join(out, "summary_20261210_100000.md"), summary);
        const meeting = {
          id: "1796864400000",
          title: "営業チーム定例",
          date: "2026-12-10T01:00:00.000Z",
          duration: "32:10",
          audioPath: "",
          status: "done",
          transcriptPath: join(out, transcripts[5][0]),
          summaryPath: join(out, "summary_20261210_100000.md"),
          summaryMarkdown: summary,
          participants: [{ id: "SPEAKER_00", name: "田中", originalName: "SPEAKER_00" }],
        };
        await writeRecords(data, { meetings: [meeting], settings: { default_participants: "山田" } });
        return {};
      },
    });
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (err) => problems.push(err.message));
    await page.addInitScript(() => window.localStorage.setItem("quellon_seen_version", "0.4.87"));
    try {
      await openMainAfter(page, app, (p) => invoke(p, "save_dictionary", { dictionary }));
      await page.locator('[data-meeting-id="1796864400000"]').first().click();
      const banner = page.getByRole("region", { name: "より精度の高い議事録のために" });
      await banner.waitFor();
      assert.match(await banner.innerText(), /繰り返し出ている誤変換の候補が \d+件 あります/);
      await atEachLook(page, async (size, scheme) => {
        await settled(page);
        const out = await page.evaluate(spills);
        if (out.length > 0) problems.push(`detail ${size.width}x${size.height} ${scheme}: ${out.join("; ")}`);
        if (shotsDir) {
          await mkdir(shotsDir, { recursive: true });
          await page.screenshot({ path: join(shotsDir, `dictionary-in-detail-${size.width}x${size.height}-${scheme}.png`) });
        }
      });
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
      await app.stop();
    }
  });

  test("the screens fit the window in light and dark", async () => {
    const app = await startQuellon({ uiFolder: ui.outDir });
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (err) => problems.push(err.message));
    if (shotsDir) await mkdir(shotsDir, { recursive: true });
    const look = async (name) => {
      await settled(page);
      const out = await page.evaluate(spills);
      if (out.length > 0) problems.push(`${name}: ${out.join("; ")}`);
      if (shotsDir) await page.screenshot({ path: join(shotsDir, `${name}.png`) });
    };
    try {
      await page.goto(sceneUrl(app, "none"));
      await page.waitForFunction(() => window.__quellon_shell !== undefined);
      await seed(page);
      await atEachLook(page, async (size, scheme) => {
        const tag = `${size.width}x${size.height}-${scheme}`;
        await page.goto(sceneUrl(app, "dictionary-settings"));
        await page.getByText("覚えた言葉").waitFor();
        await look(`dictionary-settings-${tag}`);
        await page.getByRole("button", { name: "過去の議事録から候補を探す" }).click();
        await page.locator(".dict-candidate").first().waitFor();
        await page.locator(".dict-candidates").scrollIntoViewIfNeeded();
        await look(`dictionary-scan-${tag}`);
        await page.goto(sceneUrl(app, "dictionary-banner"));
        await page.getByRole("button", { name: "確認する" }).waitFor();
        await look(`dictionary-banner-${tag}`);
        await page.getByRole("button", { name: "確認する" }).click();
        await page.getByRole("dialog").waitFor();
        await look(`dictionary-dialog-${tag}`);
      });
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
      await app.stop();
    }
  });
});
