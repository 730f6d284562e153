// Browser mode with a processing service that hangs: a browser opens only six
// connections to the program for all its tabs, yet however many calls of the
// page wait on jobs, every other call of the page, and of another window's
// tab of the program, still answers. The held calls answer once the service
// does, and a tab closed with calls running leaves their jobs running.
import assert from "node:assert/strict";
import { copyFile, readdir, stat } from "node:fs/promises";
import { basename, dirname, join } from "node:path";
import { describe, test } from "node:test";
import { failedMeeting, readMeetings, shellCall, startOnHeldService, until } from "./heldService.mjs";
import { startPulse } from "./pulse.mjs";
import { openPastFirstRun, suiteHooks } from "./support.mjs";

// More than the six connections a browser opens to one address.
const FAILED = 8;

/**
 * Waits until the capture helper has written sound for the recording that
 * `app`'s page started (its spools beside the recording's file): a stop that
 * comes before has nothing to keep, and fails as an empty recording.
 */
async function soundWritten(app) {
  const recording = await until(
    async () => (await readMeetings(app)).find((m) => m.status === "recording" && m.audioPath),
    "the recording's record",
  );
  const folder = dirname(recording.audioPath);
  const stem = basename(recording.audioPath, ".wav");
  await until(async () => {
    let bytes = 0;
    for (const name of await readdir(folder).catch(() => [])) {
      if (name.startsWith(stem)) bytes += (await stat(join(folder, name)).catch(() => ({ size: 0 }))).size;
    }
    return bytes >= 4096 || undefined;
  }, "the capture helper's first sound");
}

/** The recording bar's page in a tab of its own, with what the browser complained about. */
async function openBar(browser, app) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  await page.goto(app.pageUrl("mini-recording"));
  await page.locator('[data-view="mini"]').waitFor();
  await page.waitForFunction(() => window.__quellon_shell !== undefined);
  return { page, problems };
}

describe("browser mode with a processing service that hangs", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  test("the rebuild offer's waiting calls hold back no other call of either window's tab, and answer once the service does", async (t) => {
    const pulse = await startPulse();
    t.after(() => pulse.stop());
    // The service takes each upload and answers only when the test lets it;
    // a spare recording, with no meeting, for the second tab's own job.
    let spare;
    const { app, uploads: held, release, answered } = await startOnHeldService(t, suiteUi, {
      failed: FAILED,
      env: pulse.env,
      prepare: async (data, speech) => {
        spare = join(data, "recordings", "meeting_1700000009999.wav");
        await copyFile(speech, spare);
      },
    });

    // A second tab of the program, open before the rebuild: a window has
    // one live page, so it is another window's (the recording bar's, which
    // the backend opens).
    await app.control("POST", "/ipc/open_mini_recording", {});
    const second = await openBar(browser, app);

    // The main tab offers to rebuild the failed meetings, which starts one
    // every 1.5 s: eight uploads that wait.
    const main = await openPastFirstRun(browser, app);
    const offer = main.page.getByRole("dialog", { name: "作り直しますか？" });
    await offer.getByRole("button", { name: "まとめて作り直す" }).click();
    await until(async () => (await held()) === FAILED || undefined, `${FAILED} uploads reaching the service`);

    // The second tab's calls answer beside them.
    assert.equal(await shellCall(second.page, "get_data_dir"), app.dataDir);
    assert.equal((await shellCall(second.page, "load_meetings")).length, FAILED);

    // The second tab starts a job of its own and is closed while it waits.
    const orphan = shellCall(second.page, "transcribe_only", { audioPath: spare, numSpeakers: 0 }).catch(() => "gone");
    await until(async () => (await held()) === FAILED + 1 || undefined, "the second tab's upload reaching the service");
    await second.page.close();
    assert.equal(await orphan, "gone");

    // The main tab: a short call, a meeting opened, a recording started and stopped.
    assert.equal(await shellCall(main.page, "get_data_dir"), app.dataDir);
    const first = failedMeeting(0, "");
    await main.page.locator(`[data-meeting-id="${first.id}"]`).first().click();
    await main.page.locator(`.meeting-detail[data-meeting-id="${first.id}"]`).getByText(first.title).first().waitFor();
    await main.page.getByRole("button", { name: "新しい打ち合わせ" }).click();
    await main.page.getByRole("button", { name: /オンライン会議/ }).click();
    // Stopped within its first half minute, once there is sound: not kept,
    // and the page says so.
    await soundWritten(app);
    await main.page.getByRole("button", { name: "録音を停止" }).click();
    const short = main.page.getByRole("dialog", { name: "短い録音は保存していません" });
    await short.getByRole("button", { name: "OK" }).click();
    assert.deepEqual(
      [(await answered("start_recording")).map((e) => e.status), (await answered("stop_recording")).map((e) => e.status)],
      [[200], [200]],
    );

    // Nothing of the service answered yet: all of the above went past the held calls.
    assert.deepEqual(await answered("transcribe_only"), []);
    assert.equal(await held(), FAILED + 1);

    await release();
    const done = await until(async () => {
      const meetings = await readMeetings(app);
      return meetings.filter((m) => m.status === "done").length === FAILED ? meetings : undefined;
    }, "the rebuilt meetings done");
    assert.ok(done.every((m) => m.transcriptPath && m.summaryMarkdown));
    // The closed tab's job ran on to its end too.
    const transcribed = await until(
      async () => ((await answered("transcribe_only")).length === FAILED + 1 ? await answered("transcribe_only") : undefined),
      "every transcription answered",
    );
    assert.deepEqual(
      transcribed.map((e) => e.status),
      Array(FAILED + 1).fill(200),
    );
    assert.ok(transcribed.some((e) => e.args.audioPath === spare), JSON.stringify(transcribed.map((e) => e.args)));
    await main.page.locator(`.meeting-detail[data-meeting-id="${first.id}"][data-status="done"]`).waitFor();
    assert.deepEqual([...main.problems, ...second.problems], []);
    await main.page.close();
  });
});
