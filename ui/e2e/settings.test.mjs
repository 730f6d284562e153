// The settings screen through the real `quellon`, with `quellon-standin` as the
// account server and sign-in service: switches that fall back to the
// backend's answer, the four-key save that keeps the other stored keys, the
// clean-up of every recording, an update deferred while processing runs, the
// dictionary read once when the screen opens with a typed row kept across
// sections, and the integrations of a signed-in account (Notion connect →
// poll → connected, AI connections); and on a page of their own, the share
// buttons and the approval of an assistant's request arriving by deep link.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startStandin } from "../../tests/standins/standin.mjs";
import { closeWelcome, servicesAt, signInByLink } from "./account.mjs";
import { answerCalls } from "./calls.mjs";
import { buildSuiteUi, eventually, launchBrowser, openDeepLink, openPastFirstRun, shootSchemes, startQuellon } from "./support.mjs";

const email = "jiro@example.jp";

const meeting = (id, title, audio) => ({
  id,
  title,
  date: "2026-01-10T10:00:00.000Z",
  duration: "12:05",
  audioPath: audio,
  status: "done",
  participants: [],
  summaryMarkdown: "## 要約\n\n- [ ] 資料を送る",
});

/** `quellon` with settings, two done meetings with recordings, and (when given) the stand-in as the account server. */
async function startApp(suiteUi, standin) {
  return startQuellon({
    uiFolder: suiteUi.outDir,
    env: async (scratch) => {
      const data = join(scratch, "data");
      const output = join(data, "output");
      await mkdir(output, { recursive: true, mode: 0o700 });
      await writeFile(
        join(data, "settings.json"),
        JSON.stringify({
          slack_webhook_url: "",
          default_participants: "山田",
          audio_source: "system",
          audio_retention_days: 0,
          icloud_sync_enabled: false,
          auto_title: true,
        }),
        { mode: 0o600 },
      );
      const a = join(output, "meeting_20260110_100000.wav");
      const b = join(output, "meeting_20260111_100000.wav");
      await writeFile(a, Buffer.alloc(3000), { mode: 0o600 });
      await writeFile(b, Buffer.alloc(5000), { mode: 0o600 });
      await writeFile(
        join(data, "meetings.json"),
        JSON.stringify([meeting("1768039200000", "定例", a), meeting("1768125600000", "企画", b)]),
        { mode: 0o600 },
      );
      await writeFile(
        join(data, "speaker_profiles.json"),
        JSON.stringify({
          田中: { samples: [[1, 0, 0], [0.9, 0.1, 0]], count: 2, updated_at: "2026-12-01" },
          佐藤: { samples: [[1, 0, 0], [0, 1, 0]], count: 2, updated_at: "2026-12-02" },
          古い人: { samples: [[1, 0]], count: 1, updated_at: "2025-01-01" },
        }),
        { mode: 0o600 },
      );
      // Launch at login cannot be written: its folder is a file.
      await mkdir(join(scratch, "config"), { recursive: true });
      await writeFile(join(scratch, "config", "autostart"), "not a folder");
      const env = { QUELLON_DISABLE_CLOUDKIT: "1" };
      if (standin) {
        Object.assign(env, {
          ...servicesAt(standin),
        });
      }
      return env;
    },
  });
}

/** The settings screen; `calls.answer(cmd, fn)` answers a command in the test. */
async function openSettings(browser, app) {
  let calls;
  const { page, problems } = await openPastFirstRun(browser, app, { prepare: async (p) => (calls = await answerCalls(p)) });
  await page.getByRole("button", { name: "設定", exact: true }).click();
  await page.getByTestId("settings-screen").waitFor();
  return { page, problems, calls };
}

const nav = (page, label) => page.getByRole("navigation", { name: "設定の項目" }).getByRole("button", { name: label }).click();

const shoot = (page, name, prepare = async () => {}) => shootSchemes(page, `settings-${name}`, { finish: "all", prepare });

/** The suite's build with the sharing page beside the main page. */
const buildUi = () => buildSuiteUi({ label: "settings" });

async function signInThrough(page, standin) {
  await closeWelcome(await signInByLink(page, standin, email));
  return page.evaluate(() => localStorage.getItem("quellon_last_auth_uid"));
}

const readJson = async (path) => JSON.parse(await readFile(path, "utf8"));

const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__quellon_shell.invoke(c, a), [cmd, args]);

async function appEvents(app) {
  const path = join(app.dataDir, "app_events.jsonl");
  if (!existsSync(path)) return [];
  return (await readFile(path, "utf8"))
    .split("\n")
    .filter((l) => l.trim() !== "")
    .map((l) => JSON.parse(l));
}

describe("the settings screen", () => {
  let suiteUi;
  let browser;

  before(async () => {
    suiteUi = await buildUi();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await suiteUi?.remove();
  });

  test("switches, the saved record, the clean-up and a deferred update", async () => {
    const app = await startApp(suiteUi, null);
    try {
      const { page, problems, calls } = await openSettings(browser, app);
      await page.getByRole("heading", { name: "アカウント", exact: true }).waitFor();
      const icloud = page.getByRole("switch", { name: "iCloud 同期" });
      await eventually(async () => (await icloud.isEnabled()) || undefined, { what: "the iCloud switch read" });
      assert.equal(await icloud.getAttribute("aria-checked"), "false");
      await shoot(page, "account");

      // A press whose command fails shows what the getter answers afterwards.
      await nav(page, "アプリ情報");
      const launch = page.getByRole("switch", { name: "ログイン時に起動" });
      await launch.waitFor();
      await launch.click();
      await eventually(
        async () => ((await app.journal()).filter((e) => e.command === "get_launch_at_login").length >= 2 ? true : undefined),
        { what: "the getter asked again" },
      );
      assert.equal(await launch.getAttribute("aria-checked"), "false");
      assert.equal(await page.getByTestId("settings-footer").count(), 0, "switches are not part of the saved record");
      await page.getByTestId("version-line").filter({ hasText: /^Quellon \S+/ }).waitFor();
      await shoot(page, "app");

      // The four keys are saved with the footer; the other keys stay.
      await nav(page, "連携");
      await page.getByLabel("Slack の Webhook URL").fill("https://hooks.example/new");
      await page.getByText("未保存の変更があります").waitFor();
      await page.getByText("設定済み").waitFor();
      await nav(page, "データの管理");
      await page.getByRole("button", { name: "90日" }).click();
      await shoot(page, "data-dirty");
      await page.getByRole("button", { name: "保存", exact: true }).click();
      await page.getByText("保存しました").waitFor();
      const stored = await readJson(join(app.dataDir, "settings.json"));
      assert.equal(stored.slack_webhook_url, "https://hooks.example/new");
      assert.equal(stored.audio_retention_days, 90);
      assert.equal(stored.default_participants, "山田");
      assert.equal(stored.icloud_sync_enabled, false);
      assert.equal(stored.auto_title, true);
      const saves = (await app.journal()).filter((e) => e.command === "save_settings");
      assert.equal(saves.length, 1);
      await page.getByTestId("settings-footer").waitFor({ state: "detached" });

      // "すべての録音": every recording of a done meeting goes.
      const usage = page.getByTestId("storage-usage");
      await usage.filter({ hasText: "現在の使用量: 7.8 KB (2ファイル)" }).waitFor();
      await page.getByRole("button", { name: "古い録音を削除..." }).click();
      await page.getByRole("dialog", { name: "古い録音を削除" }).waitFor();
      await shoot(page, "cleanup-dialog");
      await page.getByRole("button", { name: "すべての録音" }).click();
      await page.getByText("2件の録音を削除しました（7.8 KB 解放）").waitFor();
      // The usage is read again after the deletion's answer, so it may lag the message.
      await usage.filter({ hasText: "現在の使用量: 0 B (0ファイル)" }).waitFor();
      assert.equal(await usage.textContent(), "現在の使用量: 0 B (0ファイル)");
      assert.equal(await page.getByRole("button", { name: "古い録音を削除..." }).isDisabled(), true);
      const cleanup = (await app.journal()).find((e) => e.command === "cleanup_old_audio");
      assert.deepEqual(cleanup?.args, { olderThanDays: 0 });

      // Registered voices: badges, a rename and a removal through the backend.
      await nav(page, "議事録の精度");
      const speakers = page.getByTestId("speaker-list");
      await page.locator(".settings-card__count").filter({ hasText: "3人" }).waitFor();
      const row = (name) => speakers.locator(".settings-speaker").filter({ has: page.getByRole("button", { name, exact: true }) });
      await row("古い人").getByText("要再登録").waitFor();
      await row("佐藤").getByText("要確認").waitFor();
      assert.equal(await row("田中").locator(".settings-badge").count(), 0);
      await shoot(page, "accuracy");
      await shoot(page, "speakers", () => page.evaluate(() => document.querySelector(".settings-scroll")?.scrollTo(0, 1e6)));
      await row("佐藤").getByRole("button", { name: "佐藤", exact: true }).click();
      const rename = speakers.getByLabel("新しい名前");
      await rename.fill(" 佐藤花子 ");
      await rename.press("Enter");
      await speakers.getByRole("button", { name: "佐藤花子", exact: true }).waitFor();
      assert.deepEqual((await app.journal()).find((e) => e.command === "rename_speaker_profile")?.args, { oldName: "佐藤", newName: "佐藤花子" });
      await row("古い人").getByRole("button", { name: "この話者を削除" }).click();
      const removeDialog = page.getByRole("dialog", { name: "話者「古い人」を削除" });
      await removeDialog.getByText("この声紋を削除します。以降この人の名前は自動提案されなくなります（過去の議事録は変わりません）。").waitFor();
      await shoot(page, "speaker-remove");
      await removeDialog.getByRole("button", { name: "削除する" }).click();
      await page.locator(".settings-card__count").filter({ hasText: "2人" }).waitFor();
      assert.equal(await speakers.getByRole("button", { name: "古い人", exact: true }).count(), 0);
      const profiles = await readJson(join(app.dataDir, "speaker_profiles.json"));
      assert.deepEqual(Object.keys(profiles).sort(), ["佐藤花子", "田中"].sort());

      // An update offered while processing runs waits, and says so.
      calls.answer("plugin:updater|check", () => ({ version: "9.9.9", currentVersion: "0.1.0" }));
      calls.answer("plugin:updater|download_and_install", () => null);
      const relaunches = [];
      calls.answer("relaunch_app", (args) => void relaunches.push(args));
      calls.answer("plugin:dialog|ask", () => true);
      await page.evaluate(() => window.__quellon_lifecycle.inFlight.add("busy-for-test"));
      await nav(page, "アプリ情報");
      await page.getByRole("button", { name: "更新を確認" }).click();
      const line = page.getByTestId("version-line");
      await line.filter({ hasText: " · 録音・処理が終わってから更新します" }).waitFor();
      assert.equal(await page.getByRole("button", { name: "更新を確認" }).isDisabled(), true);
      const deferred = await eventually(
        async () => (await appEvents(app)).find((e) => (e.kind ?? e.event) === "update_relaunch_deferred"),
        { what: "the deferral's app event" },
      );
      assert.equal(JSON.stringify(deferred).includes('"settings"'), true);
      await shoot(page, "update-waiting");
      await page.evaluate(() => window.__quellon_lifecycle.inFlight.delete("busy-for-test"));
      await eventually(() => (relaunches.length === 1 ? true : undefined), { what: "the relaunch" });
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
    }
  });

  test("the dictionary is read once when the screen opens, and a typed row outlives a look at another section", async () => {
    const app = await startApp(suiteUi, null);
    try {
      const { page, problems } = await openPastFirstRun(browser, app);
      await invoke(page, "save_dictionary", { dictionary: { people: {}, terms: { 議事緑: "議事録" } } });
      const reads = async () => {
        const journal = await app.journal();
        return ["load_dictionary", "dictionary_impact"].map((cmd) => journal.filter((e) => e.command === cmd).length);
      };
      const before = await reads();
      await page.getByRole("button", { name: "設定", exact: true }).click();
      await page.getByTestId("settings-screen").waitFor();

      await nav(page, "議事録の精度");
      await page.getByText("覚えた言葉").waitFor();
      const wrong = page.getByPlaceholder("誤認識");
      const correct = page.getByPlaceholder("正しい用語");
      await wrong.and(page.locator('[value="議事緑"]')).waitFor();
      await page.getByRole("button", { name: "+ 追加" }).click();
      await wrong.last().fill("ギジロク");
      await correct.last().fill("議事録");

      await nav(page, "データの管理");
      await page.getByTestId("storage-usage").waitFor();
      await nav(page, "議事録の精度");
      await page.getByText("覚えた言葉").waitFor();
      assert.deepEqual(
        [await wrong.evaluateAll((inputs) => inputs.map((i) => i.value)), await correct.evaluateAll((inputs) => inputs.map((i) => i.value))],
        [
          ["議事緑", "ギジロク"],
          ["議事録", "議事録"],
        ],
      );
      const after = await reads();
      assert.deepEqual(
        after.map((n, i) => n - before[i]),
        [1, 1],
        "load_dictionary and dictionary_impact, each once since the screen opened",
      );

      // The kept row is saved like any other.
      await page.getByRole("button", { name: "辞書を保存" }).click();
      await page.getByText("辞書を保存しました").waitFor();
      assert.deepEqual((await invoke(page, "load_dictionary")).terms, { 議事緑: "議事録", ギジロク: "議事録" });
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
    }
  });

  test("a signed-in account connects Notion and lists its AI connections", async () => {
    const standin = await startStandin({
      scenario: {
        routes: {
          "GET /api/auth-config": [{ json: { notion_export: true, remote_mcp: true, share_links: true } }],
        },
      },
    });
    const app = await startApp(suiteUi, standin);
    try {
      const { page, problems, calls } = await openSettings(browser, app);
      // Signing in from the account section.
      await page.getByTestId("settings-screen").getByRole("button", { name: "ログイン", exact: true }).click();
      const uid = await signInThrough(page, standin);
      await page.getByText(email).waitFor();
      await shoot(page, "account-signed-in");

      // A connection made elsewhere, not one of the four services.
      await fetch(`${standin.baseUrl}/standin/oauth/connections`, {
        method: "POST",
        body: JSON.stringify({ uid, client_id: "c-cursor", name: "Cursor", host: "cursor.example", last_used_at: null }),
      });
      await fetch(`${standin.baseUrl}/standin/oauth/connections`, {
        method: "POST",
        body: JSON.stringify({ uid, client_id: "c-gpt", name: "Codex CLI", host: "localhost" }),
      });

      // Notion: connect → the browser page → polled until connected.
      const opened = [];
      calls.answer("plugin:opener|open_url", ({ url }) => void opened.push(url));
      await nav(page, "連携");
      const notion = page.getByTestId("notion-row");
      await notion.getByRole("button", { name: "Notion と接続" }).click();
      await page.getByText("ブラウザで Notion が開きます。議事録をためるページを 1 つ選んで「許可する」を押してください。").waitFor();
      await eventually(() => (opened.length === 1 ? true : undefined), { what: "the authorisation page opened" });
      assert.match(opened[0], /\/standin\/notion\/approve\?state=/);
      await shoot(page, "notion-waiting");
      // The page opened a tab of its own for the address and loads it there once
      // the backend accepts it, as a browser shows Notion's page: that approves.
      await notion.getByText("接続中（テストワークスペース）").waitFor();
      const auto = notion.getByRole("checkbox", { name: "議事録ができたら自動で書き出す" });
      assert.equal(await auto.isChecked(), true);
      await auto.click();
      await eventually(async () => ((await standin.requests("POST /api/notion/settings")).length === 1 ? true : undefined));
      const [setting] = await standin.requests("POST /api/notion/settings");
      assert.deepEqual(setting.body.json, { auto_export: false });
      assert.equal(setting.bearer_uid, uid);
      await eventually(async () => ((await auto.isChecked()) ? undefined : true), { what: "the re-read status" });

      // AI connections: the four services' rows and the others' list.
      const ai = page.getByTestId("ai-panel");
      await ai.getByText("接続先の URL（どの AI でも同じ）").waitFor();
      assert.equal(await ai.locator(".copy-field__value").first().textContent(), `${standin.baseUrl}/api/mcp`);
      await page.getByTestId("ai-row-chatgpt").getByText("接続中").waitFor();
      const others = page.getByTestId("other-connections");
      await others.getByText("Cursor ・ 最後に使われた日時: まだ使われていません").waitFor();
      await shoot(page, "integrations");
      await shoot(page, "integrations-ai", () => page.evaluate(() => document.querySelector(".settings-scroll")?.scrollTo(0, 1e6)));
      await page.getByTestId("ai-row-chatgpt").getByRole("button", { name: "ChatGPTについて" }).click();
      await page.getByRole("dialog", { name: "ChatGPT とつなぐ" }).waitFor();
      await shoot(page, "chatgpt-info");
      await page.getByRole("button", { name: "閉じる" }).click();

      // Revoking asks first, then removes every connection of the row.
      calls.answer("plugin:dialog|ask", () => true);
      await page.getByTestId("ai-row-chatgpt").getByRole("button", { name: "解除" }).click();
      await page.getByTestId("ai-row-chatgpt").getByRole("button", { name: "URL をコピー" }).waitFor();
      const revokes = await standin.requests("DELETE /api/oauth/connections");
      assert.equal(revokes.length, 1);
      assert.deepEqual(revokes[0].query, { client_id: "c-gpt" });
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
      await standin.stop();
    }
  });

  test("sharing a meeting and a project, and approving an assistant by deep link", async () => {
    const standin = await startStandin({
      scenario: {
        routes: {
          "GET /api/auth-config": [{ json: { share_links: true, remote_mcp: true } }],
          "POST /api/shares": [{ status: 409, json: { error: "not synced" } }, {}],
        },
      },
    });
    const app = await startApp(suiteUi, standin);
    try {
      const page = await browser.context.newPage();
      const problems = [];
      page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
      await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app.origin });
      await page.emulateMedia({ reducedMotion: "reduce" });
      await page.setViewportSize({ width: 960, height: 680 });
      const sceneUrl = `${app.origin}/src/sharing/scenes.html?window=main#secret=${app.info.secret}`;
      await page.goto(sceneUrl);
      const meetingShare = page.getByTestId("meeting-share");
      const projectShare = page.getByTestId("project-share");

      // Signed out: the sign-in view with its note, then the share goes on by itself.
      await meetingShare.getByRole("button", { name: "共有" }).click();
      await page.getByText("共有リンクの発行にはメールアドレスの登録が必要です。").waitFor();
      const uid = await signInThrough(page, standin);
      // The server lacks the meeting the first time (scripted 409) although it was pushed.
      await meetingShare.getByText("この議事録はまだサーバーにありません。もう一度お試しください。").waitFor();
      const pushes = await standin.requests("POST /api/sync/meetings");
      assert.equal(pushes.length, 1);
      assert.deepEqual(pushes[0].body.json.meetings.map((m) => m.client_id), ["1765674000000"]);
      assert.equal(pushes[0].bearer_uid, uid);

      // Again: looked up, pushed, issued, shown and copied.
      await meetingShare.getByRole("button", { name: "共有" }).click();
      const url = meetingShare.getByTestId("share-url");
      await url.waitFor();
      assert.match(await url.textContent(), new RegExp(`^${standin.baseUrl}/s/share-\\d+$`));
      const lookups = await standin.requests("GET /api/shares");
      assert.deepEqual(lookups.at(-1).query, { client_id: "1765674000000", kind: "meeting" });
      const creates = await standin.requests("POST /api/shares");
      assert.deepEqual(creates.at(-1).body.json, { client_id: "1765674000000", kind: "meeting" });
      await meetingShare.getByRole("button", { name: "コピー" }).click();
      await meetingShare.getByText("コピーしました").waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await url.textContent());
      await shoot(page, "share-meeting");
      await meetingShare.getByRole("button", { name: "閉じる" }).click();

      // The project: the folder is pushed alone, then its link is issued.
      await projectShare.getByRole("button", { name: "共有" }).click();
      await projectShare.getByText("これから追加する会議も、同じリンクに出ます（2件）。").waitFor();
      const folderPush = (await standin.requests("PUT /api/sync/folders")).at(-1);
      assert.deepEqual(folderPush.body.json, { folders: [{ client_id: "folder-sales", name: "営業チーム定例" }] });
      await shoot(page, "share-project");
      // Opened again later, the project reads 共有中 before any click.
      await page.getByRole("button", { name: "プロジェクトを開き直す" }).click();
      await projectShare.getByRole("button", { name: "共有中" }).waitFor();

      // An assistant asks; the deep link brings the question.
      const begun = await fetch(`${standin.baseUrl}/standin/oauth/requests`, {
        method: "POST",
        body: JSON.stringify({ client_name: "ChatGPT", host: "chatgpt.com", client_id: "c-chatgpt" }),
      });
      const { id } = await begun.json();
      await openDeepLink(app, `quellon://oauth?request=${id}`);
      const dialog = page.getByRole("dialog", { name: "議事録の読み取りを許可しますか？" });
      await dialog.getByText("ChatGPT", { exact: true }).waitFor();
      await dialog.getByText("（chatgpt.com）が、 あなたの Quellon の議事録を読み取ろうとしています。").waitFor();
      await shoot(page, "oauth-ask");
      await dialog.getByRole("button", { name: "許可する" }).click();
      await dialog.getByText("許可しました。ブラウザに戻ると、ChatGPT との接続が完了しています。").waitFor();
      const [decision] = await standin.requests("POST /api/oauth/requests/decide");
      assert.deepEqual(decision.body.json, { id, approve: true });
      assert.equal(decision.bearer_uid, uid);
      await shoot(page, "oauth-done");
      await dialog.getByRole("button", { name: "閉じる" }).click();
      await dialog.waitFor({ state: "detached" });

      // The same request again: used up, explained, only 閉じる.
      await openDeepLink(app, `quellon://oauth?request=${id}`);
      await dialog.getByText("時間が経ちすぎたか、すでに使われた求めです。元のサービスの画面から、もう一度つなぎ直してください。").waitFor();
      assert.equal(await dialog.getByRole("button", { name: "許可する" }).count(), 0);
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
      await standin.stop();
    }
  });
});
