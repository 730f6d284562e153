// Browser mode's dialogs and notifications through the real `quellon
// --headless`: a question the shell asks is shown in the page with the
// application's own modal, opens on the button that keeps things as they
// are and waits for the button chosen there; a notification reaches a
// session's notification server when there is one, the page as a toast when
// there is none, and is an error when neither can show it.
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { describe, test } from "node:test";
import { startNotificationBus } from "./notifybus.mjs";
import { eventually, openPastFirstRun, shootSchemes, startQuellon, suiteHooks, writeRecords } from "./support.mjs";

const FOLDERS = [
  { id: "f1", name: "A社 営業" },
  { id: "f2", name: "採用" },
];

/** No session bus at all, unless a test brings one. */
const noSessionBus = (scratch) => ({ DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(scratch, "no-bus")}` });

/** A command called as a page of `window` would, without any page connected. */
async function call(app, command, args, window = "main") {
  const res = await fetch(`${app.origin}/ipc/${encodeURIComponent(command)}`, {
    method: "POST",
    headers: { "X-Quellon-Secret": app.info.secret, "X-Quellon-Window": window, "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const text = await res.text();
  return { status: res.status, value: text === "" ? null : JSON.parse(text) };
}

/** The text of the focused button when it is inside a dialog, else null. */
const focusedButton = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el instanceof HTMLButtonElement && el.closest('[role="dialog"]') ? el.textContent : null;
  });

const folderIds = async (app) => JSON.parse(await readFile(join(app.dataDir, "folders.json"), "utf8")).map((f) => f.id);

describe("dialogs and notifications in browser mode", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  // `quellon` with two projects and its settings written, so no first-run
  // step covers the window; `env(scratch)` gives its bus variables.
  const startQuellonWith = (env) =>
    startQuellon({
      uiFolder: suiteUi.outDir,
      env: async (scratch) => {
        const data = join(scratch, "data");
        await mkdir(data, { recursive: true, mode: 0o700 });
        await writeRecords(data, { folders: FOLDERS, settings: { default_participants: "山田" } }, { mode: 0o600 });
        return env(scratch);
      },
    });

  test("a project's deletion question waits in the page with its own buttons: a stray Enter and やめる keep the project, 削除する deletes it", async () => {
    const app = await startQuellonWith(noSessionBus);
    try {
      const { page, problems } = await openPastFirstRun(browser, app);
      const ask = async () => {
        await page.getByRole("button", { name: /A社 営業/ }).click({ button: "right" });
        await page.getByRole("menuitem", { name: "削除" }).click();
        const dialog = page.getByRole("dialog", { name: "「A社 営業」を削除しますか？" });
        await dialog.getByText("元に戻せません。").waitFor();
        return dialog;
      };

      // The question answered "no" by the page each time, and nothing removed.
      const keptAfter = async (asks) => {
        const answered = await eventually(async () => {
          const journal = await app.journal();
          const asked = journal.filter((e) => e.command === "plugin:dialog|ask" && e.status === 200);
          return asked.length === asks ? journal : undefined;
        }, { what: "the question answered" });
        const answers = answered.filter((e) => e.command === "answer_shell_dialog" && e.status === 200).map((e) => e.args.confirmed);
        assert.deepEqual(answers, Array(asks).fill(false));
        assert.deepEqual(await folderIds(app), ["f1", "f2"]);
        assert.ok(await page.getByRole("button", { name: /A社 営業/ }).isVisible());
      };

      let dialog = await ask();
      await shootSchemes(page, "shell-dialog", { finish: "all" });
      assert.deepEqual(await dialog.getByRole("button").allTextContents(), ["やめる", "削除する"]);
      // A stray Enter answers with the focused button: the cancel.
      await eventually(async () => ((await focusedButton(page)) === "やめる" ? true : undefined), { what: "the focus on やめる" });
      await page.keyboard.press("Enter");
      await dialog.waitFor({ state: "detached" });
      await keptAfter(1);

      dialog = await ask();
      await dialog.getByRole("button", { name: "やめる" }).click();
      await dialog.waitFor({ state: "detached" });
      await keptAfter(2);

      dialog = await ask();
      await dialog.getByRole("button", { name: "削除する" }).click();
      await eventually(async () => ((await folderIds(app)).includes("f1") ? undefined : true), {
        what: "the project gone from folders.json",
      });
      assert.deepEqual(await folderIds(app), ["f2"]);
      await page.getByRole("button", { name: /A社 営業/ }).waitFor({ state: "detached" });
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
    }
  });

  // Each as the window asks it; the four that would discard, delete, cancel or
  // disconnect with their own buttons.
  const QUESTIONS = [
    ["a yes/no question", "plugin:dialog|ask", {}, "いいえ", false],
    ["an OK/cancel confirmation", "plugin:dialog|confirm", {}, "キャンセル", false],
    ["the recording's discard", "plugin:dialog|ask", { title: "録音を破棄", okLabel: "破棄する", cancelLabel: "録音を続ける" }, "録音を続ける", false],
    ["a project's deletion", "plugin:dialog|ask", { title: "「A社 営業」を削除しますか？", okLabel: "削除する", cancelLabel: "やめる" }, "やめる", false],
    ["the processing's cancel", "plugin:dialog|ask", { title: "処理を中止", okLabel: "中止する", cancelLabel: "処理を続ける" }, "処理を続ける", false],
    ["Notion's disconnection", "plugin:dialog|ask", { title: "Notion との接続を解除しますか？", okLabel: "解除する", cancelLabel: "やめる" }, "やめる", false],
    ["a message", "plugin:dialog|message", {}, "OK", null],
  ];

  test("a question opens on its cancel and a message on its one button, so Enter keeps what a question asks about", async () => {
    const app = await startQuellonWith(noSessionBus);
    try {
      const { page, problems } = await openPastFirstRun(browser, app);
      for (const [name, command, buttons, focused, answer] of QUESTIONS) {
        const title = buttons.title ?? name;
        const asked = page.evaluate(([c, a]) => window.__quellon_shell.invoke(c, a), [
          command,
          { message: "よろしいですか？", kind: "warning", ...buttons, title },
        ]);
        const dialog = page.getByRole("dialog", { name: title });
        await dialog.getByText("よろしいですか？").waitFor();
        assert.equal(
          await eventually(() => focusedButton(page).then((f) => f ?? undefined), { what: `the focus in ${name}` }),
          focused,
          name,
        );
        await page.keyboard.press("Enter");
        assert.equal(await asked, answer, name);
        await dialog.waitFor({ state: "detached" });
      }
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
    }
  });

  test("the rebuild offer at start shows its own buttons, and あとで leaves the failed meeting as it is", async () => {
    const audioPath = (scratch) => join(scratch, "data", "recordings", "meeting_1700000000000.wav");
    const app = await startQuellon({
      uiFolder: suiteUi.outDir,
      env: async (scratch) => {
        const data = join(scratch, "data");
        await mkdir(join(data, "recordings"), { recursive: true, mode: 0o700 });
        // Only whether the recording exists counts for the offer.
        await writeFile(audioPath(scratch), "RIFF", { mode: 0o600 });
        const failed = {
          id: "1700000000000",
          title: "週次定例",
          date: "2023-11-14 22:13",
          duration: "00:40",
          audioPath: audioPath(scratch),
          status: "error",
          errorMessage: "timeout",
          participants: [],
        };
        await writeRecords(data, { meetings: [failed], settings: { default_participants: "山田" } }, { mode: 0o600 });
        return noSessionBus(scratch);
      },
    });
    try {
      const { page, problems } = await openPastFirstRun(browser, app);
      const dialog = page.getByRole("dialog", { name: "作り直しますか？" });
      await dialog.getByText("処理できなかった録音が 1 件あります。録音は残っているので、まとめて作り直せます。").waitFor();
      assert.deepEqual(await dialog.getByRole("button").allTextContents(), ["あとで", "まとめて作り直す"]);
      await shootSchemes(page, "rebuild-offer", { finish: "all" });
      await dialog.getByRole("button", { name: "あとで" }).click();
      await dialog.waitFor({ state: "detached" });
      const journal = await eventually(async () => {
        const entries = await app.journal();
        return entries.some((e) => e.command === "answer_shell_dialog" && e.status === 200) ? entries : undefined;
      }, { what: "the offer answered" });
      const asked = journal.filter((e) => e.command === "plugin:dialog|ask").map((e) => e.args);
      assert.deepEqual(
        asked.map((a) => [a.title, a.okLabel, a.cancelLabel]),
        [["作り直しますか？", "まとめて作り直す", "あとで"]],
      );
      assert.ok(!journal.some((e) => e.command === "transcribe_only"));
      const meetings = JSON.parse(await readFile(join(app.dataDir, "meetings.json"), "utf8"));
      assert.deepEqual(meetings.map((m) => m.status), ["error"]);
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
    }
  });

  test("a question no page can answer is cancelled: none connected, or the page leaving before it answers", async () => {
    const app = await startQuellonWith(noSessionBus);
    try {
      // Nobody to ask: "no" at once.
      assert.deepEqual(await call(app, "plugin:dialog|ask", { message: "続けますか？" }), { status: 200, value: false });

      const { page } = await openPastFirstRun(browser, app);
      const pending = call(app, "plugin:dialog|confirm", { message: "処理を中止しますか？", title: "処理を中止" });
      const dialog = page.getByRole("dialog", { name: "処理を中止" });
      await dialog.getByText("処理を中止しますか？").waitFor();
      assert.ok(await dialog.getByRole("button", { name: "OK" }).isVisible());
      assert.ok(await dialog.getByRole("button", { name: "キャンセル" }).isVisible());
      await page.close();
      assert.deepEqual(await pending, { status: 200, value: false });
    } finally {
      await app.stop();
    }
  });

  // The main window's record counts as in front until another window takes
  // the focus; the mini recorder's opening does.
  const finishMeeting = (page) =>
    page.evaluate(async () => {
      const shell = window.__quellon_shell;
      await shell.invoke("open_mini_recording");
      await shell.invoke("notify_meeting_finished", { title: "週次定例", kind: "done", actionItems: 2 });
    });

  test("without a notification server a finished meeting's notification is a toast in the page", async () => {
    const app = await startQuellonWith(noSessionBus);
    try {
      const { page, problems } = await openPastFirstRun(browser, app);
      await finishMeeting(page);
      const toast = page.getByRole("status").filter({ hasText: "議事録ができました" });
      await toast.getByText("「週次定例」— アクションアイテム 2 件").waitFor();
      await shootSchemes(page, "shell-toast", { finish: "all" });
      await toast.getByRole("button", { name: "閉じる" }).click();
      await toast.waitFor({ state: "detached" });
      assert.deepEqual(problems, []);
      await page.close();

      // With no page either (once the closed page's connection is gone),
      // nothing can show it: an error, not a success.
      const alone = await eventually(
        async () => {
          const answer = await call(app, "notify_meeting_finished", { title: "週次定例", kind: "done", actionItems: 0 });
          return answer.status === 200 ? undefined : answer;
        },
        { what: "the notification refused without a page" },
      );
      assert.equal(alone.status, 400);
      assert.match(String(alone.value), /通知を出せませんでした/);
    } finally {
      await app.stop();
    }
  });

  test("with a notification server on the session bus a finished meeting's notification goes there", async () => {
    const bus = await startNotificationBus();
    let app;
    try {
      app = await startQuellonWith(() => bus.env);
      const { page, problems } = await openPastFirstRun(browser, app);
      await finishMeeting(page);
      const [got] = await eventually(() => (bus.received().length > 0 ? bus.received() : undefined), {
        what: "the notification at the server",
      });
      assert.deepEqual(got, { app: "Quellon", summary: "議事録ができました", body: "「週次定例」— アクションアイテム 2 件", timeout: -1 });
      // Shown once, on the desktop: the page has no toast of it.
      assert.equal(await page.getByRole("status").filter({ hasText: "議事録ができました" }).count(), 0);
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app?.stop();
      await bus.stop();
    }
  });
});
