// A page that goes away while it finishes a failed transcription (just before
// or just after its desktop notice went out, or once its release of the
// failure reached the program, before the answer came), by a reload, a second
// tab taking the window, or the tab closed and another opened: the meeting
// still gets one notice of its failure, also when it was summarised before
// and its speakers separated again fail, and a meeting the service could not
// take in time one Slack notice and one iCloud give-up line, whichever page
// makes them.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { loseOnce } from "./calls.mjs";
import { madeOnceAfterRelease, reactLines, readMeetings, startOnHeldService, until } from "./heldService.mjs";
import { startNotificationBus } from "./notifybus.mjs";
import { finalError, launchBrowser, buildSuiteUi, openPastFirstRun } from "./support.mjs";

// An upload the service refuses: a failure, not a passing one.
const REFUSED = { status: 400, json: { error: "refused" } };
const PENDING_GAVE_UP_SLACK = "文字起こしを完了できませんでした。アプリを開いて再試行してください。";

describe("a page gone while it finishes a failed transcription", () => {
  let suiteUi;
  let browser;
  let bus;

  before(async () => {
    suiteUi = await buildSuiteUi();
    browser = await launchBrowser();
    bus = await startNotificationBus();
  });

  after(async () => {
    await bus?.stop();
    await browser?.close();
    await suiteUi?.remove();
  });

  /** `quellon` for test `t`, its uploads answered by `process` in turn; the main window not in front, so that notices are shown. */
  async function programFor(t, process, options = {}) {
    const held = await startOnHeldService(t, suiteUi, {
      hold: null,
      process,
      env: bus.env,
      settings: (s) => ({ slack_webhook_url: `${s.baseUrl}/slack/webhook` }),
      ...options,
    });
    await held.app.control("POST", "/ipc/open_mini_recording", {});
    return held;
  }

  /** The meeting's record once its failure is saved and no page holds it. */
  async function released(app, id) {
    const m = (await readMeetings(app)).find((x) => x.id === id);
    const held = (await app.control("POST", "/ipc/list_transcriptions", {})).some((r) => r.meetingId === id);
    return m?.status === "error" && !held ? m : undefined;
  }

  /** Page A of `app`, which loses its first call as `lose` says and then goes away as `how` says; the page that goes on. */
  async function loseAndGo(app, a, id, lose, how) {
    const made = (e) => e.command === lose.cmd && e.args?.meetingId === id && (lose.step === undefined || e.args?.step === lose.step);
    const lost =
      lose.what === "answer" ? async () => (await app.journal()).some(made) : () => a.page.evaluate(() => window.__quellonLost === true);
    // The page makes that call before it releases the failure: a failure
    // released first never had it.
    await until(async () => {
      if (await lost()) return true;
      if ((await released(app, id)) && !(await app.calls()).some(made)) throw finalError(`the failure was released without ${lose.cmd}`);
      return undefined;
    }, `${lose.cmd} ${lose.what === "answer" ? "answered by the program" : "lost"}`);
    if (how === "reload") {
      await a.page.reload();
      await a.page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
      return a;
    }
    if (how === "takeover") {
      const live = await openPastFirstRun(browser, app);
      await a.page.getByRole("region", { name: "Quellon は別のタブで開いています。" }).waitFor();
      return live;
    }
    await a.page.close();
    return openPastFirstRun(browser, app);
  }

  /**
   * Waits until the meeting's failure is saved and released, and each of
   * `counts` is one; more than one fails at once. `owed` names the commands
   * whose calls for the failed transcription make them, each with the count
   * it delivers: the page sends them before the release, so one the program
   * was not handed by then fails at once too.
   */
  async function madeOnce(app, id, counts, owed) {
    const failed = () => released(app, id);
    return madeOnceAfterRelease(app, {
      released: failed,
      owed: Object.entries(owed).map(([cmd, delivered]) => ({
        name: cmd,
        call: (e) => e.command === cmd && e.args?.meetingId === id && e.args?.step === "transcription",
        delivered,
      })),
      counts,
      finished: failed,
      what: "the failure saved and released, and what follows it made once",
    });
  }

  async function finish(a, live, how) {
    await live.page.locator(".meeting-row[data-status=\"error\"]").first().waitFor();
    assert.deepEqual([...(how === "reopen" ? [] : a.problems), ...(live === a ? [] : live.problems)], []);
    if (how === "takeover") await a.page.close();
    await live.page.close();
  }

  const failedNotices = (title) => () => bus.received().filter((n) => n.body === `「${title}」は処理できませんでした。録音は保存されています。`).length;

  const variants = [
    ["just before its notice went out, the page reloads", { cmd: "notify_meeting_finished", what: "request", thenSilent: true }, "reload"],
    ["just after its notice went out, a second tab takes the window", { cmd: "notify_meeting_finished", what: "answer", thenSilent: true }, "takeover"],
    ["once its release reached the program, the tab is closed and another opened", { cmd: "release_transcription", step: "transcription", what: "answer" }, "reopen"],
  ];
  for (const [i, [what, lose, how]] of variants.entries()) {
    test(`a failed transcription, ${what}: one notice of its failure`, async (t) => {
      const { app, audio } = await programFor(t, [REFUSED], { recordings: 1 });
      const title = `失敗した会議 ${i}`;
      const a = await openPastFirstRun(browser, app, { prepare: (page) => page.addInitScript(loseOnce, lose) });
      const id = await a.page.evaluate(([path, name]) => window.__quellon_lifecycle.importAudioFile(path, name).id, [audio[0], title]);
      const live = await loseAndGo(app, a, id, lose, how);
      const m = await madeOnce(app, id, { desktop: failedNotices(title) }, { notify_meeting_finished: "desktop" });
      assert.equal(m.errorMessage, "文字起こしに失敗しました");
      await finish(a, live, how);
    });
  }

  test("a meeting summarised before whose speakers separated again fail, its release's answer lost, the page reloads: one notice of its failure", async (t) => {
    // The first upload is processed, every later one refused.
    const { app, audio } = await programFor(t, [{}, REFUSED], { recordings: 1 });
    const title = "話者を分け直した会議";
    const lose = { cmd: "release_transcription", step: "transcription", what: "answer" };
    const a = await openPastFirstRun(browser, app, { prepare: (page) => page.addInitScript(loseOnce, lose) });
    const id = await a.page.evaluate(([path, name]) => window.__quellon_lifecycle.importAudioFile(path, name).id, [audio[0], title]);
    const doneNotices = () => bus.received().filter((n) => n.body.startsWith(`「${title}」`) && n.summary === "議事録ができました").length;
    // Summarised, with every step after it made and released.
    await until(async () => {
      const m = (await readMeetings(app)).find((x) => x.id === id);
      const held = (await app.control("POST", "/ipc/list_transcriptions", {})).some((r) => r.meetingId === id);
      return m?.status === "done" && m.audioPath.endsWith(".flac") && !held && doneNotices() === 1 ? true : undefined;
    }, "the meeting summarised, compressed and notified");
    // Left running: its release's answer never comes.
    await a.page.evaluate((meetingId) => {
      const ctl = window.__quellon_lifecycle;
      void ctl.reprocessSpeakers(ctl.find(meetingId), 2);
    }, id);
    const live = await loseAndGo(app, a, id, lose, "reload");
    await madeOnce(app, id, { desktop: failedNotices(title), done: doneNotices }, { notify_meeting_finished: "desktop" });
    await finish(a, live, "reload");
  });

  const capVariants = [
    ["its release's answer lost, the page reloads", { cmd: "release_transcription", step: "transcription", what: "answer" }, "reload"],
    ["just after its Slack notice went out, a second tab takes the window", { cmd: "send_notification", what: "answer", thenSilent: true }, "takeover"],
  ];
  for (const [what, lose, how] of capVariants) {
    test(`a meeting given up at the pending cap, ${what}: one Slack notice and one iCloud give-up line`, async (t) => {
      const cloudId = `rec-cap-${how}`;
      // One answer short of the cap, due at the queue's first look.
      const { app, ids, standin } = await programFor(t, [{ status: 503 }], {
        failed: 1,
        failedIn: "output",
        meeting: (m) => ({ ...m, status: "pending", errorMessage: undefined, pendingRetries: 5, cloudRecordingId: cloudId }),
      });
      const [id] = ids;
      const a = await openPastFirstRun(browser, app, { prepare: (page) => page.addInitScript(loseOnce, lose) });
      const live = await loseAndGo(app, a, id, lose, how);
      const slack = async () =>
        (await standin.requests("POST /slack/webhook")).filter((p) => String(p.body?.json?.text ?? "").includes(PENDING_GAVE_UP_SLACK)).length;
      const line = `gave up after pending cap (manual retry only): ${id}`;
      const lines = async () => (await reactLines(app)).filter((l) => l === line).length;
      const m = await madeOnce(app, id, { slack, lines }, { send_notification: "slack", cloudkit_log_react: "lines" });
      assert.equal(m.errorMessage, "文字起こしに失敗しました。時間をおいて再試行してください。");
      // The give-up list is the page's own: the id once.
      assert.deepEqual(await live.page.evaluate(() => JSON.parse(localStorage.getItem("quellon_cloudkit_gaveup") ?? "[]")), [cloudId]);
      await finish(a, live, how);
    });
  }
});
