// The offer to rebuild failed meetings against a processing service whose
// jobs take a while: more meetings than the window may have calls waiting on
// jobs are all started on schedule, one every 1.5 s of the page's time,
// without one of them refused, and the user's own calls still answer while
// they run.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { readMeetings, shellCall, startOnHeldService, until } from "./heldService.mjs";
import { openPastFirstRun, pauseClock, suiteHooks } from "./support.mjs";

// More than the 12 calls one window may have waiting on jobs.
const FAILED = 14;
// The first uploads the service holds until the test lets them go: a page
// that waited for one of them to end before starting the next would start no
// more.
const HELD = 3;
// How long each of the others takes at the service: long enough that, with
// the held ones, every meeting's transcription is under way when the last
// one starts (more than the window's 12), short enough that some end while
// the later ones start, as in a real rebuild.
const JOB_MS = 15_000;
const SPACING_MS = 1500;
const REFUSAL = "同時に進められる処理が多すぎます。ほかの処理が終わってからもう一度お試しください。";

/**
 * Keeps every answer the page's sockets bring, with the command it answers:
 * a refusal by the window's bound is told from any other failure by its text.
 */
function watchAnswers(page, answers) {
  page.on("websocket", (ws) => {
    const commands = new Map();
    ws.on("framesent", ({ payload }) => {
      const text = String(payload);
      const end = text.indexOf("\n");
      try {
        const head = JSON.parse(end < 0 ? text : text.slice(0, end));
        if (typeof head?.call === "number") commands.set(head.call, head.cmd);
      } catch {
        // An event, not a call.
      }
    });
    ws.on("framereceived", ({ payload }) => {
      try {
        const message = JSON.parse(String(payload));
        if (typeof message?.reply === "number")
          answers.push({ command: commands.get(message.reply), status: message.status, value: message.value });
      } catch {
        // An event: not an answer.
      }
    });
  });
}

describe("rebuilding many failed meetings against a service whose jobs take a while", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  test("none is refused, a call every 1.5 s, the user's calls answer meanwhile, each uploaded once", async (t) => {
    const { app, audio, uploads, release } = await startOnHeldService(t, suiteUi, {
      failed: FAILED,
      process: [{ hold: true, count: HELD }, { delay_ms: JOB_MS }],
      // Notifications go to the stand-in, so that every bounded call has a
      // way to succeed.
      settings: (standin) => ({ slack_webhook_url: `${standin.baseUrl}/slack/webhook` }),
    });
    const answers = [];
    const refused = () => answers.filter((a) => a.status !== 200 && a.value === REFUSAL);
    const journal = async () => (await app.journal()).filter((e) => e.window === "main");

    const main = await openPastFirstRun(browser, app, { clock: true, prepare: async (page) => watchAnswers(page, answers) });
    const offer = main.page.getByRole("dialog", { name: "作り直しますか？" });
    await offer.waitFor();
    // From here the page's time moves only when the test moves it.
    await pauseClock(main.page);
    await offer.getByRole("button", { name: "まとめて作り直す" }).click();
    const clicked = Date.now();
    await until(async () => ((await uploads()) === 1 ? true : undefined), "the first upload");
    for (let started = 1; started < FAILED; started += 1) {
      // None before its time, each at its time, whatever the ones before do.
      assert.equal(await uploads(), started, "a meeting started before its turn");
      // The page's time runs no faster than the service's, so that the jobs
      // end spread out as the starts were.
      await until(() => Date.now() - clicked >= started * SPACING_MS || undefined, `${started * 1.5} s since the click`);
      await main.page.clock.runFor(SPACING_MS);
      await until(async () => ((await uploads()) === started + 1 ? true : undefined), `upload ${started + 1} after ${started * 1.5} s`);
    }
    await main.page.clock.resume();
    assert.deepEqual(refused(), []);

    // The user's own calls, with every transcription started and most of
    // them still at the service.
    const clip = await shellCall(main.page, "preview_clip", { audioPath: audio[0], start: 0, end: 2 });
    assert.equal(typeof clip, "string");
    await shellCall(main.page, "generate_meeting_title", { summary: "## 要約\n来期の予算を確認した。" });

    // The ones the service answers end as usual while the held ones are
    // still at the service, shown transcribing, not failed.
    const meanwhile = await until(async () => {
      const meetings = await readMeetings(app);
      return meetings.filter((m) => m.status === "done").length === FAILED - HELD ? meetings : undefined;
    }, `the ${FAILED - HELD} meetings the service answered done`);
    assert.deepEqual(
      meanwhile.filter((m) => m.status !== "done").map((m) => m.status),
      Array(HELD).fill("transcribing"),
    );

    await release();
    const done = await until(async () => {
      const meetings = await readMeetings(app);
      return meetings.filter((m) => m.status === "done").length === FAILED ? meetings : undefined;
    }, "every rebuilt meeting done");
    assert.ok(done.every((m) => m.transcriptPath && m.summaryMarkdown && !m.summaryError), JSON.stringify(done));
    assert.ok(!JSON.stringify(done).includes(REFUSAL));
    // Each sent once, none refused.
    assert.equal(await uploads(), FAILED);
    const transcribed = (await journal()).filter((e) => e.command === "transcribe_only");
    assert.deepEqual(transcribed.map((e) => e.args.audioPath).sort(), [...audio].sort());
    assert.deepEqual(refused(), []);
    assert.ok(answers.some((a) => a.command === "transcribe_only" && a.status === 200), "the page's answers were not watched");
    assert.deepEqual(main.problems, []);
    await main.page.close();
  });
});
