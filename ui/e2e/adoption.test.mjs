// Transcriptions outlive the page that asked for them: a tab closed or loaded
// again while they run, or a connection dropped mid-call, leaves them to the
// program, and the main window's next page takes them over. Nothing is
// uploaded twice and each meeting is finished once, with one set of files.
import assert from "node:assert/strict";
import { readdir } from "node:fs/promises";
import { join } from "node:path";
import { describe, test } from "node:test";
import { readMeetings, startOnHeldService, until } from "./heldService.mjs";
import { openPastFirstRun, suiteHooks } from "./support.mjs";

/** `quellon` and a processing service that holds every upload until released, with `count` recordings ready. */
async function setUp(t, suiteUi, count) {
  const { app, audio: recordings, uploads, release, answered } = await startOnHeldService(t, suiteUi, { recordings: count });
  return { app, recordings, uploads, release, answered };
}

/** Imports the recordings in the page, as a dropped file is; the new meetings' ids. */
const importAll = (page, paths) =>
  page.evaluate((list) => list.map((path) => window.__quellon_lifecycle.importAudioFile(path).id), paths);

/** Waits until the page has saved its meetings as transcribing (what a page that goes away leaves). */
const savedTranscribing = (app, ids) =>
  until(async () => {
    const meetings = await readMeetings(app);
    return ids.every((id) => meetings.some((m) => m.id === id && m.status === "transcribing")) || undefined;
  }, "the meetings saved as transcribing");

/** Every meeting done with its transcript and summary, and one set of result files for each. */
async function expectFinishedOnce(app, ids) {
  const done = await until(async () => {
    const meetings = await readMeetings(app);
    const mine = meetings.filter((m) => ids.includes(m.id));
    return mine.length === ids.length && mine.every((m) => m.status === "done" && m.summaryMarkdown) ? mine : undefined;
  }, "every meeting done with its summary");
  for (const m of done) assert.ok(m.transcriptPath && m.summaryPath && m.participants.length > 0, JSON.stringify(m));
  assert.equal(new Set(done.map((m) => m.transcriptPath)).size, ids.length);
  const files = await readdir(join(app.dataDir, "output"));
  const named = (prefix) => files.filter((f) => f.startsWith(prefix)).sort();
  assert.deepEqual(named("transcript_"), done.map((m) => m.transcriptPath.split("/").pop()).sort());
  assert.equal(named("summary_").length, ids.length, files.join(" "));
  return done;
}

describe("transcriptions taken over by the main window's next page", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  test("a page loaded while they run shows them running, sends none again, refuses their deletion and finishes each once", async (t) => {
    const { app, recordings, uploads, release } = await setUp(t, suiteUi, 3);
    const first = await openPastFirstRun(browser, app);
    const ids = await importAll(first.page, recordings);
    await until(async () => (await uploads()) === 3 || undefined, "three uploads held by the service");
    await savedTranscribing(app, ids);
    await first.page.close();

    const next = await openPastFirstRun(browser, app);
    await until(
      async () => ((await next.page.locator('.meeting-row[data-status="transcribing"]').count()) === 3 ? true : undefined),
      "the three meetings shown running",
    );
    // Left as they were (a restart would make them pending for the queue).
    assert.deepEqual(
      (await readMeetings(app)).map((m) => m.status),
      ["transcribing", "transcribing", "transcribing"],
    );
    // The queue, even forced, takes none of them.
    await next.page.evaluate(() => window.__quellon_lifecycle.processingQueueTick(true));
    assert.equal(await uploads(), 3);
    // A meeting whose job still writes is not deleted (the refusal is told
    // in a message dialog, answered here as the user's OK).
    await app.control("POST", "/test/dialog-answers", [true]);
    assert.equal(await next.page.evaluate((id) => window.__quellon_lifecycle.deleteMeeting(id), ids[0]), false);
    // The footprint goes out beside the message, and the journal keeps it once answered.
    await until(
      async () => (await app.journal()).some((e) => e.command === "record_app_event" && e.args?.kind === "delete_refused_in_flight"),
      "the refusal's footprint",
    );

    await release();
    await expectFinishedOnce(app, ids);
    assert.equal(await uploads(), 3);
    await next.page.locator('.meeting-row[data-status="done"]').nth(2).waitFor();
    assert.deepEqual([...first.problems, ...next.problems], []);
    await next.page.close();
  });

  test("a tab closed while its transcription runs leaves the meeting finished once another page opens", async (t) => {
    const { app, recordings, uploads, release, answered } = await setUp(t, suiteUi, 1);
    const closed = await openPastFirstRun(browser, app);
    const ids = await importAll(closed.page, recordings);
    await until(async () => (await uploads()) === 1 || undefined, "the upload held by the service");
    await savedTranscribing(app, ids);
    await closed.page.close();
    // The transcription ends with no page to hear it.
    await release();
    const ended = await until(async () => {
      const calls = await answered("transcribe_only");
      return calls.length === 1 ? calls : undefined;
    }, "the transcription ended");
    assert.equal(ended[0].status, 200);
    assert.equal((await readMeetings(app))[0].status, "transcribing");

    const next = await openPastFirstRun(browser, app);
    await expectFinishedOnce(app, ids);
    assert.equal(await uploads(), 1);
    assert.equal((await answered("transcribe_only")).length, 1);
    assert.deepEqual([...closed.problems, ...next.problems], []);
    await next.page.close();
  });

  test("a connection dropped mid-call still ends done, uploaded once", async (t) => {
    const { app, recordings, uploads, release, answered } = await setUp(t, suiteUi, 1);
    const { page, problems } = await openPastFirstRun(browser, app);
    const [id] = await importAll(page, recordings);
    await until(async () => (await uploads()) === 1 || undefined, "the upload held by the service");
    const looked = (await answered("list_transcriptions")).length;
    // Every event connection closes: the page's call loses its answer.
    await app.control("POST", "/test/interrupt-events", {});
    // Back on a new connection, the page looks for the transcription in the
    // program and finds it still running; the meeting never showed a failure.
    await until(async () => (await answered("list_transcriptions")).length > looked || undefined, "the page looking again");
    assert.equal((await readMeetings(app)).find((m) => m.id === id).status, "transcribing");
    await page.locator(`.meeting-row[data-meeting-id="${id}"][data-status="transcribing"]`).first().waitFor();
    await release();
    await expectFinishedOnce(app, [id]);
    assert.equal(await uploads(), 1);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
