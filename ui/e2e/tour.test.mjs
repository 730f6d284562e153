// A walk through every main area of the real `quellon` — the home list, a
// project, a finished meeting (summary, transcript, speaker popover), a
// meeting being processed, tasks, the calendar by month and week, each
// settings section and the dictation page — at the main window's size and at
// its minimum, light and dark. In each the page must fit the window's width:
// nothing may stick out to the right unless a scrolling box clips it. Its
// dialogs take the focus when they open, keep Tab inside and close on
// Escape. With QUELLON_SHOTS_DIR set, every state is also photographed.
import assert from "node:assert/strict";
import { mkdir, readdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { after, before, describe, test } from "node:test";
import { startStandin } from "../../tests/standins/standin.mjs";
import { servicesAt } from "./account.mjs";
import { buildSuiteUi, eventually, launchBrowser, shotsDir, startQuellon, writeRecords } from "./support.mjs";

const SIZES = [
  [960, 680],
  [760, 500],
];
const SCHEMES = ["light", "dark"];

const DAY = 86_400_000;
const atLocal = (daysAgo, h, mi = 0) => {
  const d = new Date();
  d.setDate(d.getDate() - daysAgo);
  d.setHours(h, mi, 0, 0);
  return d.getTime();
};

const SUMMARY = [
  "## 概要",
  "新製品の議自録の形式と、来月の発表日程を決めた。長い説明が続く場合にも読みやすく折り返されることを確かめるため、この段落は少し長めに書いてある。",
  "",
  "## アクションアイテム",
  "- [ ] **田中** 発表資料の下書きを送る",
  "  金曜までに共有フォルダへ",
  "- [ ] **SPEAKER_01** 会場の候補を三つ挙げる",
  "- [x] **佐藤** 会場を押さえる",
  "",
  "## 決定事項",
  "- 発表は来月の第2週",
  "- 議自録は毎回残す",
  "",
  "| 項目 | 担当 | 期限 |",
  "| --- | --- | --- |",
  "| 資料 | 田中 | 金曜 |",
].join("\n");

const TRANSCRIPT = [
  "SPEAKER_00: では始めます。今日は議自録の形式を決めます。",
  "SPEAKER_01: 前回の議自録はどこにありますか",
  "SPEAKER_00: 共有フォルダにあります。URL は https://example.jp/shared/folders/minutes/2026/12/very-long-path-that-does-not-break です。",
  "SPEAKER_01: 発表は来月の第2週でどうでしょう",
].join("\n");

/** A plain grey picture standing in for a screen still. */
function stillPng(width = 320, height = 200) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, "ascii");
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, 0x9a)]);
  const pixels = deflateSync(Buffer.concat(Array.from({ length: height }, () => row)));
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([signature, chunk("IHDR", header), chunk("IDAT", pixels), chunk("IEND", Buffer.alloc(0))]);
}

const DONE_ID = String(atLocal(0, 10, 30));
const PROCESSING_ID = String(atLocal(0, 14, 0));

function seed(data) {
  const out = join(data, "output");
  const transcriptPath = join(out, "transcript_tour.txt");
  const summaryPath = join(out, "summary_tour.md");
  const stills = [join(out, "capture_tour_1.png"), join(out, "capture_tour_2.png")];
  const meetings = [
    {
      id: PROCESSING_ID,
      title: "アップロード中の会議",
      date: new Date(Number(PROCESSING_ID)).toISOString(),
      status: "transcribing",
      participants: [],
    },
    {
      id: DONE_ID,
      title: "新製品の発表準備についての定例打ち合わせ（第12回）と来期計画のすり合わせ",
      date: new Date(Number(DONE_ID)).toISOString(),
      duration: "0:32:10",
      status: "done",
      folderId: "f1",
      recordingType: "online",
      transcriptPath,
      summaryPath,
      summaryMarkdown: SUMMARY,
      notes: "<p>会議中のメモ</p>",
      captures: [
        { path: stills[0], elapsedSec: 75 },
        { path: stills[1], elapsedSec: 3725 },
      ],
      participants: [
        { id: "SPEAKER_00", name: "田中", originalName: "SPEAKER_00" },
        { id: "SPEAKER_01", name: "SPEAKER_01", originalName: "SPEAKER_01" },
      ],
    },
    {
      id: String(atLocal(1, 15, 30)),
      title: "採用面接",
      date: new Date(atLocal(1, 15, 30)).toISOString(),
      duration: "0:30:00",
      status: "done",
      recordingType: "offline",
      participants: [],
    },
    {
      id: String(atLocal(2, 9, 0)),
      title: "保留中の会議",
      date: new Date(atLocal(2, 9, 0)).toISOString(),
      status: "pending",
      folderId: "f1",
      participants: [],
    },
    {
      id: String(atLocal(3, 11, 0)),
      title: "定例の前準備",
      date: new Date(atLocal(3, 11, 0)).toISOString(),
      duration: "0:20:00",
      status: "error",
      errorMessage: "timeout",
      participants: [],
    },
  ].map((m) => ({ duration: "", audioPath: "", ...m }));
  const png = stillPng();
  return { meetings, files: { [transcriptPath]: TRANSCRIPT, [summaryPath]: SUMMARY, [stills[0]]: png, [stills[1]]: png } };
}

/**
 * What does not fit the window's width: the page itself wider than the window,
 * a box that grew a horizontal scroll bar although it holds wrapping text (a
 * single line that does not wrap may scroll on purpose), or an element that
 * reaches past the window's right edge, cut off unseen.
 */
function horizontalOverflow() {
  const limit = window.innerWidth + 1;
  const found = [];
  const name = (el) => {
    const cls = typeof el.className === "string" && el.className.trim() ? `.${el.className.trim().split(/\s+/).join(".")}` : "";
    return `${el.tagName.toLowerCase()}${cls}`;
  };
  // Past the edge is fine inside a box that scrolls (checked above) or one
  // that cuts its text short with an ellipsis; a box that merely hides it is not.
  const held = (el) => {
    for (let p = el.parentElement; p; p = p.parentElement) {
      const ps = getComputedStyle(p);
      const scrolls = ps.overflowX === "auto" || ps.overflowX === "scroll";
      if ((scrolls || ps.textOverflow === "ellipsis") && p.getBoundingClientRect().right <= limit) return true;
    }
    return false;
  };
  if (document.documentElement.scrollWidth > limit) found.push(`the page is ${document.documentElement.scrollWidth}px wide`);
  for (const el of document.body.querySelectorAll("*")) {
    if (found.length > 8) break;
    if (!el.checkVisibility({ visibilityProperty: true })) continue;
    const style = getComputedStyle(el);
    const scrolls = style.overflowX === "auto" || style.overflowX === "scroll";
    const oneLine = style.whiteSpace === "nowrap" || style.whiteSpace === "pre" || el.tagName === "PRE";
    if (scrolls && !oneLine && el.scrollWidth > el.clientWidth + 1) {
      found.push(`${name(el)} scrolls sideways (${el.scrollWidth} > ${el.clientWidth})`);
      continue;
    }
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || r.right <= limit || held(el)) continue;
    found.push(`${name(el)} right=${Math.round(r.right)}`);
  }
  return found;
}

/** Open menus and dialogs that run past the window's bottom, where nothing could scroll them into view. */
function menusPastBottom() {
  const found = [];
  for (const el of document.querySelectorAll('[role="menu"], [role="dialog"], [role="listbox"], [data-naming-popover]')) {
    if (!el.checkVisibility({ visibilityProperty: true })) continue;
    // A menu inside a box that scrolls needs only that box to fit.
    let box = el;
    for (let p = el; p && p !== document.body; p = p.parentElement) {
      const oy = getComputedStyle(p).overflowY;
      if (oy === "auto" || oy === "scroll") {
        box = p;
        break;
      }
    }
    const r = box.getBoundingClientRect();
    if (r.bottom > window.innerHeight + 1) found.push(`${el.getAttribute("aria-label") ?? el.tagName} bottom=${Math.round(r.bottom)}`);
  }
  return found;
}

/** The name of the focused control when it is inside `dialog`, else undefined. */
function focusedControl(dialog) {
  const el = document.activeElement;
  if (!el || !dialog.contains(el)) return undefined;
  return el.getAttribute("aria-label") ?? el.getAttribute("placeholder") ?? el.textContent.trim();
}

/** Tab and Shift+Tab, pressed more often than the dialog has controls, never leave it. */
async function keepsTheKeyboard(page, dialog) {
  const inside = () => dialog.evaluate((d) => d.contains(document.activeElement));
  for (const key of ["Tab", "Shift+Tab"]) {
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press(key);
      assert.ok(await inside(), `${key} ${i + 1} times left the dialog`);
    }
  }
}

/** Every size and scheme of the state on screen: no overflow, and a photograph when asked. */
async function visitSizes(page, name, keepInView = null) {
  if (shotsDir) await mkdir(shotsDir, { recursive: true });
  for (const scheme of SCHEMES) {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
    // What fades or slides in is drawn at its end; spinners keep turning.
    await page.evaluate(() =>
      document.getAnimations().forEach((a) => a.effect?.getComputedTiming().endTime !== Infinity && a.finish()),
    );
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      if (keepInView) await keepInView.evaluate((el) => el.scrollIntoView({ block: "nearest" }));
      const over = await page.evaluate(horizontalOverflow);
      assert.deepEqual(over, [], `${name} at ${width}×${height} (${scheme}) sticks out: ${over.join(", ")}`);
      const below = await page.evaluate(menusPastBottom);
      assert.deepEqual(below, [], `${name} at ${width}×${height} (${scheme}) runs past the bottom: ${below.join(", ")}`);
      if (shotsDir) await page.screenshot({ path: join(shotsDir, `tour-${name}-${scheme}-${width}x${height}.png`) });
    }
  }
  await page.emulateMedia({ colorScheme: "light", reducedMotion: "reduce" });
  await page.setViewportSize({ width: 960, height: 680 });
}


describe("a tour of the main window", () => {
  let ui;
  let standin;
  let app;
  let browser;
  let page;
  const problems = [];

  before(async () => {
    ui = await buildSuiteUi();
    // The account server offers dictation and share links, so the sidebar
    // shows the dictation page and the detail and project their share buttons.
    standin = await startStandin({ scenario: { routes: { "GET /api/auth-config": [{ json: { dictation: true, share_links: true } }] } } });
    app = await startQuellon({
      uiFolder: ui.outDir,
      env: async (scratch) => {
        const data = join(scratch, "data");
        await mkdir(join(data, "output"), { recursive: true, mode: 0o700 });
        const seeded = seed(data);
        await writeRecords(
          data,
          {
            meetings: seeded.meetings,
            folders: [
              { id: "f1", name: "A社 営業チームの定例と新製品の発表準備" },
              { id: "f2", name: "採用" },
            ],
            settings: { default_participants: "田中" },
          },
          { mode: 0o600 },
        );
        for (const [path, text] of Object.entries(seeded.files)) await writeFile(path, text, { mode: 0o600 });
        return {
          ...servicesAt(standin),
          QUELLON_PROCESSING_URL: "http://127.0.0.1:9",
          DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(scratch, "no-bus")}`,
        };
      },
    });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
    // The console stays clean, failed requests included.
    page.on("console", (msg) => msg.type() === "error" && problems.push(`console: ${msg.text()} (${msg.location().url})`));
    await page.addInitScript(() => {
      window.localStorage.setItem("quellon_seen_version", "9.9.9");
      window.localStorage.setItem("quellon_dictation_intro_seen", "1");
    });
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.setViewportSize({ width: 960, height: 680 });
    await page.goto(app.pageUrl("main"));
    await page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
    await page.addStyleTag({ content: "*, *::before, *::after { transition: none !important; caret-color: transparent; }" });
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await standin?.stop();
    await ui?.remove();
  });

  const visit = (name, keepInView = null) => visitSizes(page, name, keepInView);

  const sidebar = () => page.getByRole("navigation", { name: "サイドバー" });
  const openMeeting = async (id) => {
    await sidebar().getByRole("button", { name: "ホーム" }).click();
    await page.locator(`.meeting-row[data-meeting-id="${id}"]`).click();
    await page.locator(`.meeting-detail[data-meeting-id="${id}"]`).waitFor();
  };

  test("the home list and a project", async () => {
    await sidebar().getByRole("button", { name: "ホーム" }).click();
    await page.locator(".meeting-row").first().waitFor();
    await visit("home");
    await sidebar().getByRole("button", { name: /採用/ }).first().click();
    await page.locator(".project-view__empty").waitFor();
    await visit("project-empty");
    await sidebar().getByRole("button", { name: /A社 営業/ }).first().click();
    await page.locator('[data-testid="project-view"]').getByText("会議ログ").waitFor();
    await visit("project");
    await page.getByRole("button", { name: /前回の続き/ }).click();
    const digest = page.locator(".digest-dialog");
    await digest.waitFor();
    await visit("project-digest");
    await digest.getByRole("button", { name: "閉じる" }).click();
    await digest.waitFor({ state: "hidden" });
  });

  test("a project's record button asks for the kind of meeting, in a dialog that keeps the keyboard", async () => {
    const project = page.locator('[data-testid="project-view"]');
    await project.getByRole("button", { name: "録音", exact: true }).click();
    const choice = page.getByRole("dialog", { name: "打ち合わせの種類" });
    await choice.waitFor();
    await visit("project-source-choice");
    await keepsTheKeyboard(page, choice);
    await page.keyboard.press("Escape");
    await choice.waitFor({ state: "hidden" });
    // Nothing started: the project's button still offers a recording.
    await project.getByRole("button", { name: "録音", exact: true }).waitFor();
    assert.deepEqual(problems, []);
  });

  test("a finished meeting: action items, summary with the transcript, the speaker popover, the memo", async () => {
    await openMeeting(DONE_ID);
    await page.getByRole("tab", { name: /アクションアイテム/ }).waitFor();
    await visit("detail-actions");
    await page.locator(".detail-header").getByTitle("プロジェクトを変更").click();
    const picker = page.getByRole("listbox", { name: "プロジェクト" });
    await picker.waitFor();
    await visit("detail-project-picker");
    await page.mouse.click(600, 470);
    await picker.waitFor({ state: "hidden" });
    await page.getByRole("tab", { name: "AI要約" }).click();
    await page.getByRole("button", { name: "文字起こしを見る" }).click();
    const transcript = page.locator('[data-section="transcript"]');
    await transcript.getByText("では始めます。今日は議自録の形式を決めます。").waitFor();
    await visit("detail-summary");
    await visit("detail-transcript", transcript.getByText("発表は来月の第2週でどうでしょう"));
    await page.locator('[data-participant-id="SPEAKER_01"]').click();
    const popover = page.locator('[data-naming-popover="SPEAKER_01"]');
    await popover.getByPlaceholder("名前を入力して絞り込み").waitFor();
    await visit("detail-speaker-popover", popover);
    await page.keyboard.press("Escape");
    await page.getByRole("tab", { name: /メモ/ }).click();
    await page.getByText("録音中に撮った画面").waitFor();
    await visit("detail-memo", page.locator(".detail-captures"));
    await page.getByTitle("大きく見る").first().click();
    const viewer = page.getByRole("button", { name: "次の画面" });
    await viewer.waitFor();
    await visit("capture-viewer");
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "hidden" });
    await page.getByRole("button", { name: "その他の操作" }).click();
    await page.getByText("議事録を削除…").waitFor();
    await visit("detail-menu");
    await page.mouse.click(600, 450);
    await page.getByText("議事録を削除…").waitFor({ state: "hidden" });
    // Signed out, sharing first asks for the sign-in.
    await page.locator(".detail-header").getByRole("button", { name: "共有" }).click();
    await page.getByText("共有リンクの発行にはメールアドレスの登録が必要です。").waitFor();
    await visit("detail-share");
    await page.getByRole("dialog", { name: "ログイン" }).getByRole("button", { name: "あとで" }).click();
    await page.getByText("共有リンクの発行にはメールアドレスの登録が必要です。").waitFor({ state: "hidden" });
    // A lasting share error (drawn here as the share button draws it) takes
    // a line of its own under the title, which keeps its width, at most two
    // lines and the whole of it on hover.
    const title = page.locator(".detail-title__text");
    const widthBefore = await title.evaluate((el) => el.getBoundingClientRect().width);
    await page.locator(".detail-header .share").evaluate((share) => {
      const p = document.createElement("p");
      p.className = "share-error";
      p.setAttribute("role", "alert");
      p.textContent = "同期できませんでした。ネット接続を確認してください。";
      share.append(p);
    });
    await visit("detail-share-error");
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      const [t, e] = await page.evaluate(() =>
        [".detail-title__text", ".detail-header .share-error"].map((q) => document.querySelector(q).getBoundingClientRect().toJSON()),
      );
      assert.ok(e.top >= t.bottom - 1, `at ${width}px the share error sits beside the title`);
      const lineHeight = await title.evaluate((el) => parseFloat(getComputedStyle(el).lineHeight));
      assert.ok(t.height <= 2 * lineHeight + 6, `at ${width}px the title takes ${t.height}px`);
    }
    await page.setViewportSize({ width: 960, height: 680 });
    assert.equal(await title.evaluate((el) => el.getBoundingClientRect().width), widthBefore);
    assert.match(await title.getAttribute("title"), /^新製品の発表準備についての定例打ち合わせ（第12回）と来期計画のすり合わせ\n/);
    await page.locator(".detail-header .share-error").evaluate((p) => p.remove());
  });

  test("a failed meeting, a held one, and the search", async () => {
    await openMeeting(String(atLocal(3, 11, 0)));
    await page.getByText("処理中にエラーが発生しました").waitFor();
    await visit("failed");
    await openMeeting(String(atLocal(2, 9, 0)));
    await page.getByText("文字起こしを保留しています").waitFor();
    await visit("pending");
    await sidebar().getByRole("button", { name: "ホーム" }).click();
    await page.getByPlaceholder("議事録を検索").fill("議自録");
    await page.locator(".search-hit").first().waitFor();
    await visit("search");
    await page.getByPlaceholder("議事録を検索").fill("");
  });

  test("a meeting being processed", async () => {
    await openMeeting(PROCESSING_ID);
    // A transcription left running by an earlier start is repaired at load;
    // this one is set running again through the window's controller.
    await page.evaluate((id) => window.__quellon_lifecycle.change(id, (m) => ({ ...m, status: "transcribing" })), PROCESSING_ID);
    await page.getByText("文字起こし…").waitFor();
    await app.control("POST", "/test/emit", { event: "upload-progress", payload: { meetingId: PROCESSING_ID, sent: 3, total: 12 } });
    await page.getByText("音声を送信中 3 / 12").waitFor();
    await visit("processing");
  });

  test("tasks and the calendar by month and by week", async () => {
    await sidebar().getByRole("button", { name: "タスク" }).click();
    await page.locator('[data-testid="tasks-view"]').waitFor();
    await visit("tasks");
    await page.getByRole("button", { name: /^絞り込み/ }).click();
    await page.getByRole("menu", { name: "絞り込み" }).waitFor();
    await visit("tasks-filter");
    await page.mouse.click(500, 450);
    await page.getByRole("menu", { name: "絞り込み" }).waitFor({ state: "hidden" });
    await sidebar().getByRole("button", { name: "カレンダー" }).click();
    const calendar = page.locator('[data-testid="calendar-view"]');
    await calendar.getByRole("gridcell").first().waitFor();
    await visit("calendar-month");
    await calendar.getByRole("tab", { name: "週" }).click();
    await visit("calendar-week");
  });

  test("the dictation page", async () => {
    await sidebar().getByRole("button", { name: "音声入力" }).click();
    const dictation = page.getByTestId("dictation-page");
    await dictation.getByRole("heading", { name: "音声入力", level: 1 }).waitFor();
    await visit("dictation");
  });

  test("each settings section", async () => {
    await sidebar().getByRole("button", { name: "設定", exact: true }).click();
    await page.getByTestId("settings-screen").waitFor();
    const sections = page.getByRole("navigation", { name: "設定の項目" }).getByRole("button");
    const labels = await sections.allTextContents();
    assert.ok(labels.length > 1, "the settings list its sections");
    for (const [i, label] of labels.entries()) {
      await sections.nth(i).click();
      await page.locator(".settings-content__title", { hasText: label.trim() }).waitFor();
      await visit(`settings-${i + 1}`);
      // The end of a long section as well.
      const end = page.locator(".settings-content > *").last();
      await visit(`settings-${i + 1}-end`, end);
    }
    assert.deepEqual(problems, []);
  });

  test("the project's digest, the misrecognition candidates and the sign-in take the focus, keep Tab inside and close on Escape", async () => {
    // Past transcripts in which one word is misheard again and again, and the
    // dictionary whose spelling it misses; the page is loaded afresh so that
    // the banner scans them (a window keeps its scan for ten minutes).
    const out = join(app.dataDir, "output");
    for (let i = 1; i <= 3; i++) {
      const lines = ["田中: 今日のミーテングを始めます。", ...Array(4).fill("鈴木: 次のミーティングで決めます。")];
      await writeFile(join(out, `transcript_tour_past_${i}.txt`), `${lines.join("\n")}\n`, { mode: 0o600 });
    }
    await page.evaluate(() =>
      window.__quellon_shell.invoke("save_dictionary", { dictionary: { people: {}, terms: { ミーティンク: "ミーティング" } } }),
    );
    await page.reload();
    await page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
    await page.addStyleTag({ content: "*, *::before, *::after { transition: none !important; caret-color: transparent; }" });

    const DIALOGS = [
      {
        name: "前回の続き",
        open: async () => {
          await sidebar().getByRole("button", { name: /A社 営業/ }).first().click();
          await page.getByRole("button", { name: /前回の続き/ }).click();
        },
        focused: "閉じる",
      },
      {
        name: "より精度の高い議事録のために",
        open: async () => {
          await openMeeting(DONE_ID);
          await page.getByRole("region", { name: "より精度の高い議事録のために" }).getByRole("button", { name: "確認する" }).click();
        },
        focused: "登録",
        shot: "detail-misrecognition",
      },
      {
        name: "ログイン",
        open: async () => {
          await openMeeting(DONE_ID);
          await page.locator(".detail-header").getByRole("button", { name: "共有" }).click();
        },
        focused: "メールアドレス",
      },
    ];
    for (const { name, open, focused, shot } of DIALOGS) {
      await open();
      const dialog = page.getByRole("dialog", { name });
      await dialog.waitFor();
      if (shot) await visit(shot);
      const got = await eventually(() => dialog.evaluate(focusedControl), { what: `the focus inside ${name}` });
      assert.equal(got, focused, name);
      await keepsTheKeyboard(page, dialog);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
    }
    assert.deepEqual(problems, []);
  });
});

describe("a meetings file and a projects file that could not be read", () => {
  let ui;
  let standin;
  let app;
  let browser;

  before(async () => {
    ui = await buildSuiteUi();
    standin = await startStandin();
    app = await startQuellon({
      uiFolder: ui.outDir,
      env: async (scratch) => {
        const data = join(scratch, "data");
        await mkdir(data, { recursive: true, mode: 0o700 });
        await writeFile(join(data, "meetings.json"), "[{\"id\": \"1\", \"title\": ", { mode: 0o600 });
        await writeFile(join(data, "folders.json"), "{oops", { mode: 0o600 });
        await writeRecords(data, { settings: { default_participants: "田中" } }, { mode: 0o600 });
        return { ...servicesAt(standin), QUELLON_PROCESSING_URL: "http://127.0.0.1:9" };
      },
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await standin?.stop();
    await ui?.remove();
  });

  test("are told as notices with the backend's words, not hidden behind the first-start screen", async () => {
    const page = await browser.context.newPage();
    const problems = [];
    page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
    page.on("console", (msg) => {
      // The two failed loads (the window's log lines) are expected; anything else is not.
      const expected = /^load_(meetings|folders) failed:/.test(msg.text());
      if (msg.type() === "error" && !expected) problems.push(`console: ${msg.text()} (${msg.location().url})`);
    });
    await page.addInitScript(() => window.localStorage.setItem("quellon_seen_version", "9.9.9"));
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.setViewportSize({ width: 960, height: 680 });
    await page.goto(app.pageUrl("main"));
    const list = page.getByTestId("meeting-list");
    // No backup of meetings.json could be made from a damaged file, so the
    // message names the damaged file where it was kept.
    await list.getByText(/^議事録データが破損していたため退避しました。元のファイルは /).waitFor();
    const kept = (await readdir(app.dataDir)).filter((n) => /^meetings\.json\.corrupt_\d+$/.test(n));
    assert.equal(kept.length, 1);
    await list
      .getByText(`議事録データが破損していたため退避しました。元のファイルは ${join(app.dataDir, kept[0])} として残しています。`, {
        exact: true,
      })
      .waitFor();
    await list.getByText("データファイルが破損していたため退避しました。").waitFor();
    assert.equal(await page.getByText("打ち合わせを開始").count(), 0);
    await visitSizes(page, "damaged-files");
    for (const left of [1, 0]) {
      await list.getByRole("status").first().getByRole("button", { name: "閉じる" }).click();
      if (left > 0) await eventually(async () => (await list.getByRole("status").count()) === left, { what: "one notice closed" });
    }
    await page.getByText("打ち合わせを開始").waitFor();
    assert.deepEqual(problems, []);
  });
});
