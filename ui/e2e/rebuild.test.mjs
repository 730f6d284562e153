// The offer to rebuild failed meetings against a processing service that
// hangs: more meetings than the window may have calls waiting on jobs are
// rebuilt without one of them refused, a few at a time, and the user's own
// short calls still answer while they wait.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { describe, test } from "node:test";
import { readMeetings, shellCall, startOnHeldService, until } from "./heldService.mjs";
import { openPastFirstRun, suiteHooks } from "./support.mjs";

// More than the 12 calls one window may have waiting on jobs.
const FAILED = 14;
// What the page runs of the rebuild at once.
const AT_ONCE = 3;
const REFUSAL = "同時に進められる処理が多すぎます。ほかの処理が終わってからもう一度お試しください。";
// The commands the window's bound counts.
const BOUNDED = new Set([
  "process_meeting",
  "transcribe_only",
  "summarize_transcript",
  "generate_meeting_title",
  "refine_transcript",
  "identify_speakers",
  "enroll_voiceprint",
  "send_notification",
  "compress_finished_audio",
  "preview_clip",
]);

describe("rebuilding many failed meetings against a service that hangs", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  test("none is refused, the user's short calls answer meanwhile, and all end done once the service answers", async (t) => {
    const { app, audio, uploads: held, release } = await startOnHeldService(t, suiteUi, {
      failed: FAILED,
      // Notifications go to the stand-in, so that every bounded call has a
      // way to succeed and any failure among them is one to look at.
      settings: (standin) => ({ slack_webhook_url: `${standin.baseUrl}/slack/webhook` }),
    });
    // The journal keeps a call once it is answered, with the answer's status.
    const journal = async () => (await app.journal()).filter((e) => e.window === "main");
    // The bound's refusals, told by their own words (the log line the bound
    // writes for each): a bounded command's own failure (a 400 of its job)
    // is not one.
    const refused = async () =>
      (await readFile(join(app.dataDir, "logs", "quellon.log"), "utf8").catch(() => ""))
        .split("\n")
        .filter((line) => {
          const bound = /\[ipc\] `([a-z_]+)` of window `main` was refused: \d+ calls that wait on a job already run/.exec(line);
          return bound !== null && BOUNDED.has(bound[1]);
        });

    const main = await openPastFirstRun(browser, app, { clock: true });
    const offer = main.page.getByRole("dialog", { name: "作り直しますか？" });
    await offer.getByRole("button", { name: "まとめて作り直す" }).click();
    await until(async () => ((await held()) === AT_ONCE ? true : undefined), `the first ${AT_ONCE} uploads reaching the service`);

    // Long past the time every start would have been due at 1.5 s apart.
    await main.page.clock.runFor(FAILED * 1500 * 2);
    // The user's own short calls, sent after every start that was due: a
    // refusal of any of those would have been answered before them.
    const clip = await shellCall(main.page, "preview_clip", { audioPath: audio[0], start: 0, end: 2 });
    assert.equal(typeof clip, "string");
    await shellCall(main.page, "generate_meeting_title", { summary: "## 要約\n来期の予算を確認した。" });
    const answered = (await journal()).filter((e) => e.command === "preview_clip" || e.command === "generate_meeting_title");
    assert.deepEqual(answered.map((e) => e.status), [200, 200]);

    // The rest wait in the page, not at the service and not refused.
    assert.deepEqual(await refused(), []);
    assert.equal(await held(), AT_ONCE);
    const waiting = await until(async () => {
      const meetings = await readMeetings(app);
      return meetings.filter((m) => m.status === "transcribing").length === AT_ONCE ? meetings : undefined;
    }, `${AT_ONCE} meetings transcribing`);
    assert.deepEqual(
      waiting.filter((m) => m.status === "error").map((m) => m.errorMessage),
      Array(FAILED - AT_ONCE).fill("timeout"),
    );

    await release();
    const done = await until(async () => {
      const meetings = await readMeetings(app);
      return meetings.filter((m) => m.status === "done").length === FAILED ? meetings : undefined;
    }, "every rebuilt meeting done");
    assert.ok(done.every((m) => m.transcriptPath && m.summaryMarkdown && !m.summaryError), JSON.stringify(done));
    assert.ok(!JSON.stringify(done).includes(REFUSAL));
    // Each sent once, none refused.
    const transcribed = (await journal()).filter((e) => e.command === "transcribe_only");
    assert.deepEqual(
      transcribed.map((e) => e.args.audioPath).sort(),
      [...audio].sort(),
    );
    assert.deepEqual(await refused(), []);
    assert.deepEqual(main.problems, []);
    await main.page.close();
  });
});
