// A meeting's processing outlives the page that started it at every step,
// not only its transcription: a page loaded again, or a second tab that takes
// the window, while summaries or the naming of speakers are under way shows
// no failure and offers no rebuild, and the meetings end done once, with
// nothing sent to the service twice. The processing runs at its real pace
// here (time scale 1), as the user's does.
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { describe, test } from "node:test";
import { loseOnce } from "./calls.mjs";
import { readMeetings, startOnHeldService, until } from "./heldService.mjs";
import { finalError, openPastFirstRun, suiteHooks } from "./support.mjs";

const REAL_PACE = { QUELLON_TEST_PROCESSING_TIME_SCALE: "1" };
const rebuildOffer = (page) => page.getByRole("dialog", { name: "作り直しますか？" });
const rows = (page, status) => page.locator(`.meeting-row[data-status="${status}"]`);

/** The meetings file, read again until `probe` of it holds; a meeting written as failed ends the wait at once. */
const untilMeetings = (app, probe, what) =>
  until(async () => {
    const meetings = await readMeetings(app);
    const failed = meetings.filter((m) => m.status === "error");
    if (failed.length > 0) throw finalError(`a meeting was written as failed while waiting for ${what}: ${JSON.stringify(failed)}`);
    return probe(meetings) ? meetings : undefined;
  }, what);

/**
 * The statuses of the meetings file, each time it is read, so that a failure
 * written for a moment is seen. The returned stop reads the file once more
 * after the watch ends, so that what was written last is among them whatever
 * moment the watch's last read fell on; the watch also stops when test `t`
 * ends, however it ends, so that a failed test leaves no read going.
 */
function watchStatuses(app, t) {
  const seen = new Set();
  const read = async () => {
    for (const m of await readMeetings(app)) seen.add(`${m.status}${m.errorMessage ? ` ${m.errorMessage}` : ""}`);
  };
  let stopped = false;
  const loop = (async () => {
    while (!stopped) {
      try {
        await read();
      } catch {
        // Read while it is replaced: the next read sees it.
      }
      await new Promise((r) => setTimeout(r, 20));
    }
  })();
  const stop = async () => {
    stopped = true;
    await loop;
  };
  t.after(stop);
  return async () => {
    await stop();
    // A read that meets the file while it is replaced is made again.
    await until(async () => read().then(() => true), "the meetings file read once more");
    return [...seen].sort();
  };
}

describe("a meeting's processing carried on by the main window's next page", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  for (const [how, when] of [
    ["reload", "the page reloads"],
    ["takeover", "a second tab takes the window"],
  ]) {
    test(`summaries of a rebuild still running when ${when} end done once, with no failure shown`, async (t) => {
      const FAILED = 2;
      const { app, standin, ids, release } = await startOnHeldService(t, suiteUi, {
        failed: FAILED,
        hold: "POST /summarize",
        env: REAL_PACE,
      });
      const summaries = async () => (await standin.requests("POST /summarize")).length;

      const a = await openPastFirstRun(browser, app);
      await rebuildOffer(a.page).getByRole("button", { name: "まとめて作り直す" }).click();
      await until(async () => (await summaries()) === FAILED || undefined, "both summaries held by the service");
      await until(
        async () => (await readMeetings(app)).every((m) => m.status === "summarizing") || undefined,
        "both meetings saved as summarizing",
      );
      const statuses = watchStatuses(app, t);

      let live = a;
      if (how === "reload") {
        await a.page.reload();
        await a.page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
      } else {
        live = await openPastFirstRun(browser, app);
        await a.page.getByRole("region", { name: "Quellon は別のタブで開いています。" }).waitFor();
      }
      await until(async () => {
        await untilMeetings(app, () => true, "both shown summarizing");
        return (await rows(live.page, "summarizing").count()) === FAILED ? true : undefined;
      }, "both shown summarizing");
      assert.deepEqual(
        (await readMeetings(app)).map((m) => m.status),
        Array(FAILED).fill("summarizing"),
      );
      assert.equal(await rebuildOffer(live.page).count(), 0);

      await release();
      const done = await untilMeetings(
        app,
        (meetings) => meetings.every((m) => m.status === "done" && m.summaryMarkdown && m.summaryPath),
        "both meetings done with their summaries",
      );
      assert.deepEqual(done.map((m) => m.id).sort(), [...ids].sort());
      for (const m of done) assert.equal(m.summaryError, undefined, JSON.stringify(m));
      // Whatever was written meanwhile, never a failure.
      assert.deepEqual(await statuses(), ["done", "summarizing"]);
      assert.equal(await summaries(), FAILED);
      const files = await readdir(join(app.dataDir, "output"));
      assert.deepEqual(
        files.filter((f) => f.startsWith("summary_")).sort(),
        done.map((m) => m.summaryPath.split("/").pop()).sort(),
      );
      await until(async () => ((await rows(live.page, "done").count()) === FAILED ? true : undefined), "both shown done");
      assert.equal(await rebuildOffer(live.page).count(), 0);
      assert.deepEqual([...a.problems, ...(live === a ? [] : live.problems)], []);
      await a.page.close();
      if (live !== a) await live.page.close();
    });
  }

  for (const [lost, what] of [
    ["map_speaker_labels", "request"],
    ["save_speaker_profiles", "answer"],
  ]) {
    test(`a re-separation of the speakers whose page reloads at ${lost} (its ${what} lost) names and saves them once`, async (t) => {
      const { app, standin, audio } = await startOnHeldService(t, suiteUi, { recordings: 1, hold: null, env: REAL_PACE });
      const page = (
        await openPastFirstRun(browser, app, { prepare: (p) => p.addInitScript(loseOnce, { cmd: lost, what }) })
      ).page;
      // The meeting, processed once; its first speaker then named by the user.
      const id = await page.evaluate((path) => window.__quellon_lifecycle.importAudioFile(path).id, audio[0]);
      const journal = async (cmd) => (await app.journal()).filter((e) => e.command === cmd);
      // Done, and its recording's compression ended too (nothing of the first run still writes).
      await until(async () => (await journal("compress_finished_audio")).length === 1 || undefined, "the compression ended");
      const first = await until(async () => {
        const m = (await readMeetings(app)).find((x) => x.id === id);
        return m?.status === "done" ? m : undefined;
      }, "the meeting done");
      await page.evaluate(
        ([meetingId]) => {
          const ctl = window.__quellon_lifecycle;
          const m = ctl.find(meetingId);
          ctl.onUpdate({ ...m, participants: m.participants.map((p, i) => (i === 0 ? { ...p, name: "田中" } : p)) });
        },
        [id],
      );
      assert.deepEqual(await journal("save_speaker_profiles"), []);

      // Separated again; the page goes away while it names the speakers.
      await page.evaluate(
        (meetingId) => {
          const ctl = window.__quellon_lifecycle;
          void ctl.reprocessSpeakers(ctl.find(meetingId), 2);
        },
        id,
      );
      await until(async () => {
        await untilMeetings(app, () => true, `the page reaching ${lost}`);
        return (await page.evaluate(() => window.__quellonLost === true)) || undefined;
      }, `the page reaching ${lost}`);
      // What the page saved before it went away is on disk.
      await until(async () => (await readMeetings(app)).find((x) => x.id === id)?.status === "identifying" || undefined, "identifying saved");
      if (what === "answer") await until(async () => (await journal(lost)).length === 1 || undefined, `${lost} answered`);
      const statuses = watchStatuses(app, t);
      await page.reload();
      await page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();

      const done = (
        await untilMeetings(
          app,
          (meetings) => meetings.some((m) => m.id === id && m.status === "done" && m.previousVersion && m.transcriptPath !== first.transcriptPath),
          "the meeting done again",
        )
      ).find((m) => m.id === id);
      assert.ok(done.summaryMarkdown && !done.summaryError, JSON.stringify(done));
      assert.equal(done.participants[0].name, "田中");
      assert.deepEqual(
        (await statuses()).filter((s) => s.startsWith("error")),
        [],
      );
      assert.equal((await journal("map_speaker_labels")).length, 1);
      assert.equal((await journal("save_speaker_profiles")).length, 1);
      const profiles = JSON.parse(await readFile(join(app.dataDir, "speaker_profiles.json"), "utf8"));
      assert.deepEqual(Object.keys(profiles), ["田中"]);
      assert.equal(profiles["田中"].count, 1, JSON.stringify(profiles));
      assert.equal((await standin.requests("POST /summarize")).length, 2);
      await page.close();
    });
  }
});
