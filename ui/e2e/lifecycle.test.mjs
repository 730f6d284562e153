// The meeting lifecycle through the real `quellon` over the loopback bridge,
// with `quellon-standin` as the processing service and the account server:
// an imported recording processed end to end, a pending meeting taken by the
// queue at start, the pending retry schedule up to its cap, and deletion
// while and after processing.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { meetingFixture, startStandin, writeMeetingSpeechWav } from "../../tests/standins/standin.mjs";
import { eventually, processingAt, shootSchemes, shotsDir, startQuellon, suiteHooks, writeRecords } from "./support.mjs";

const PENDING_CAP_MESSAGE = "文字起こしに失敗しました。時間をおいて再試行してください。";

let speechWav = null;
async function speech(folder) {
  if (!speechWav) speechWav = await writeMeetingSpeechWav(join(folder, "speech.wav"));
  return speechWav;
}

/**
 * The stand-in's own transcription result with voice-recognition suggestions
 * for the fixture's names added, to script as every job's answer.
 */
async function resultWithSuggestions(wavPath) {
  const probe = await startStandin();
  try {
    const form = new FormData();
    form.append("file", new Blob([await readFile(wavPath)]), "speech.wav");
    const headers = { "X-App-Token": "test-token-0123" };
    const started = await (await fetch(`${probe.baseUrl}/process_async`, { method: "POST", headers, body: form })).json();
    const result = await (await fetch(`${probe.baseUrl}/result?call_id=${started.call_id}`, { headers })).json();
    const suggestions = {};
    for (const [label, name] of Object.entries(meetingFixture().names)) suggestions[label] = { name, confidence: 0.93 };
    return { ...result, suggestions: JSON.stringify(suggestions) };
  } finally {
    await probe.stop();
  }
}

/** `quellon` pointed at the stand-in, with meetings.json (and recordings) laid out before it starts. */
async function startApp(suiteUi, standin, prepare = async () => {}) {
  return startQuellon({
    uiFolder: suiteUi.outDir,
    env: async (scratch) => {
      const data = join(scratch, "data");
      await mkdir(join(data, "output"), { recursive: true, mode: 0o700 });
      await prepare(data);
      return {
        ...processingAt(standin),
        DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(scratch, "no-bus")}`,
      };
    },
  });
}

async function openMain(browser, app, { clock = false } = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  if (clock) await page.clock.install();
  // What's new of this version already seen: no dialog over the window.
  await page.addInitScript(() => window.localStorage.setItem("quellon_seen_version", "0.4.87"));
  if (shotsDir) await page.emulateMedia({ reducedMotion: "reduce" });
  await page.setViewportSize({ width: 960, height: 680 });
  await page.goto(app.pageUrl("main"));
  await page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
  return { page, problems };
}

const readMeetings = async (app) => JSON.parse(await readFile(join(app.dataDir, "meetings.json"), "utf8"));
const commands = async (app) => (await app.journal()).filter((e) => e.window === "main").map((e) => e.command);

/** Whether `wanted` appears in `list` in order (other entries between). */
function isSubsequence(wanted, list) {
  let i = 0;
  for (const item of list) if (item === wanted[i]) i += 1;
  return i === wanted.length;
}

const shoot = (page, name) => shootSchemes(page, `lifecycle-${name}`, { finish: "all" });

const pendingMeeting = (id, audioPath, over = {}) => ({
  id,
  title: `会議 ${id}`,
  date: "2026-12-01",
  duration: "01:00",
  audioPath,
  status: "pending",
  participants: [],
  ...over,
});

describe("meeting lifecycle against the stand-ins", () => {
  let suiteUi;
  let browser;
  let scratch;

  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  before(async () => {
    scratch = suiteUi.outDir + "-speech";
    await mkdir(scratch, { recursive: true });
  });
  after(async () => {
    if (scratch) await rm(scratch, { recursive: true, force: true });
  });

  test("an imported recording is transcribed, named, summarised, announced and compressed", async () => {
    const result = await resultWithSuggestions(await speech(scratch));
    const standin = await startStandin({ scenario: { jobs: { transcription: [{ status: 200, json: result }] } } });
    const app = await startApp(suiteUi, standin, async (data) => {
      // A recording of this machine's own naming, so compression takes it.
      await writeFile(join(data, "output", "meeting_20261214_101500.wav"), await readFile(await speech(scratch)));
      // Onboarding done and what's new seen: the window is free.
      await writeFile(join(data, "settings.json"), JSON.stringify({ default_participants: "山田" }));
    });
    try {
      const wav = join(app.dataDir, "output", "meeting_20261214_101500.wav");
      const { page, problems } = await openMain(browser, app);
      await page.getByTestId("import-empty-state").waitFor();
      if (shotsDir) await shoot(page, "empty");
      // Handed over by path, as the desktop does when the file is dropped on
      // the window (a page in a browser tab chooses files itself instead: see
      // browsermode.test.mjs). The view listens once its effects have run.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
      await app.control("POST", "/test/emit", { event: "file-drop", payload: { type: "drop", paths: [wav] }, to: "main" });
      // The imported meeting is selected: its detail view follows the processing.
      await page.locator(".meeting-detail").first().waitFor();
      if (shotsDir) await shoot(page, "processing");
      const done = await eventually(
        async () => {
          const list = await readMeetings(app);
          return list[0]?.status === "done" && list[0].audioPath?.endsWith(".flac") ? list[0] : undefined;
        },
        { what: "the meeting done with its FLAC" },
      ).catch(async (err) => {
        console.error(JSON.stringify(await readMeetings(app), null, 1), (await commands(app)).join(" "));
        throw err;
      });
      assert.ok(existsSync(done.audioPath), "the FLAC copy exists");
      assert.ok(done.summaryMarkdown && done.summaryPath && done.transcriptPath && done.embeddingsPath);
      assert.deepEqual(
        done.participants.map((p) => [p.originalName, p.name, p.suggestedName]),
        [
          ["SPEAKER_00", "田中", "田中"],
          ["SPEAKER_01", "佐藤", "佐藤"],
        ],
      );
      // The file's name is the user's own title: it is kept and no title is generated.
      assert.equal(done.title, "meeting_20261214_101500");
      assert.ok(!existsSync(wav), "the WAV gave way to its FLAC");
      const seen = await commands(app);
      assert.ok(
        isSubsequence(["transcribe_only", "save_speaker_profiles", "summarize_transcript", "compress_finished_audio"], seen),
        seen.join(" "),
      );
      assert.ok(!seen.includes("generate_meeting_title"), seen.join(" "));
      const afterSummary = seen.slice(seen.indexOf("summarize_transcript"));
      for (const cmd of ["send_notification", "notify_meeting_finished"]) {
        assert.ok(afterSummary.includes(cmd), `${cmd} after the summary: ${seen.join(" ")}`);
      }
      await page.locator(`.meeting-detail[data-status="done"]`).first().waitFor();
      if (shotsDir) await shoot(page, "done");
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
      await standin.stop();
    }
  });

  test("a meeting left transcribing is pending at start and taken by the queue once the service answers", async () => {
    const standin = await startStandin();
    let audio = "";
    const app = await startApp(suiteUi, standin, async (data) => {
      audio = join(data, "output", "meeting_20261201_100000.wav");
      await writeFile(audio, await readFile(await speech(scratch)));
      await writeFile(
        join(data, "meetings.json"),
        JSON.stringify([
          pendingMeeting("1700000000000", audio, { title: "2026/12/01 10:00", status: "transcribing", nextRetryAt: 4102444800000 }),
        ]),
      );
      await writeFile(join(data, "settings.json"), JSON.stringify({ default_participants: "山田" }));
    });
    try {
      const { page } = await openMain(browser, app, { clock: true });
      const repaired = await eventually(async () => (await readMeetings(app))[0]?.status === "pending" || undefined, {
        what: "the repaired record saved",
      });
      assert.ok(repaired);
      assert.ok(!(await commands(app)).includes("transcribe_only"), "nothing before the first tick");
      // The queue's first look comes 5 s after start, then one a minute. A
      // look takes nothing while the window is not ready or the service's
      // health is not answered in time (a loaded machine can take longer than
      // its 5 s): the clock moves on a minute at a time until one has taken
      // the meeting.
      await page.clock.fastForward(5000);
      const done = await eventually(
        async () => {
          const m = (await readMeetings(app))[0];
          if (m?.status === "done" && m.title !== "2026/12/01 10:00") return m;
          if (m?.status === "pending" && !(await commands(app)).includes("transcribe_only")) {
            await page.clock.fastForward(60_000);
          }
          return undefined;
        },
        { what: "the pending meeting processed and titled", intervalMs: 500 },
      );
      // A date-time title is a default one: the summary names the meeting.
      assert.equal(done.title, meetingFixture().title);
      assert.equal(done.autoTitleFrom, "2026/12/01 10:00");
      const seen = await commands(app);
      assert.ok(
        isSubsequence(["check_processing_online", "transcribe_only", "summarize_transcript", "generate_meeting_title"], seen),
        seen.join(" "),
      );
      await page.close();
    } finally {
      await app.stop();
      await standin.stop();
    }
  });

  test("six answers of an unreachable service: five retries on schedule, then the error", async () => {
    const standin = await startStandin({ scenario: { routes: { "POST /process_async": [{ status: 503 }] } } });
    const app = await startApp(suiteUi, standin, async (data) => {
      const audio = join(data, "output", "meeting_20261201_110000.wav");
      await writeFile(audio, await readFile(await speech(scratch)));
      await writeRecords(data, { meetings: [pendingMeeting("1700000000001", audio)], settings: { default_participants: "山田" } });
    });
    try {
      const { page } = await openMain(browser, app, { clock: true });
      const transcriptions = async () => (await commands(app)).filter((c) => c === "transcribe_only").length;
      await page.clock.fastForward(5000);
      const expectedDelays = [60, 300, 900, 3600, 3600];
      for (let n = 1; n <= 5; n++) {
        const rec = await eventually(
          async () => {
            const m = (await readMeetings(app))[0];
            return m.status === "pending" && m.pendingRetries === n ? m : undefined;
          },
          { what: `pending retry ${n}` },
        );
        const now = await page.evaluate(() => Date.now());
        const wait = rec.nextRetryAt - now;
        assert.ok(Math.abs(wait - expectedDelays[n - 1] * 1000) < 5000, `retry ${n} waits ${wait} ms`);
        // (The journal takes a command once it has answered.)
        await eventually(async () => ((await transcriptions()) === n ? true : undefined), { what: `transcription ${n}` });
        // One tick short of the retry time nothing runs; the tick after it does.
        await page.clock.fastForward(Math.max(0, wait - 61000));
        assert.equal(await transcriptions(), n);
        await page.clock.fastForward(61000);
      }
      const final = await eventually(
        async () => {
          const m = (await readMeetings(app))[0];
          return m.status === "error" ? m : undefined;
        },
        { what: "the error after the cap" },
      );
      assert.equal(final.errorMessage, PENDING_CAP_MESSAGE);
      assert.equal(final.pendingRetries, undefined);
      assert.equal(await transcriptions(), 6);
      // The page asks for what follows the failure before it releases the
      // failed transcription, over the same socket: once the release is seen,
      // every notification it asked for has reached the program.
      await eventually(
        async () => !(await app.control("POST", "/ipc/list_transcriptions", {})).some((r) => r.meetingId === "1700000000001"),
        { what: "the failure released" },
      );
      const notifications = (calls) => calls.filter((e) => e.window === "main" && e.command === "send_notification");
      assert.equal(notifications(await app.calls()).length, 1);
      // It is answered once the service has it.
      await eventually(async () => notifications(await app.journal()).length === 1, { what: "the notification answered" });
      await page.close();
    } finally {
      await app.stop();
      await standin.stop();
    }
  });

  test("deleting is refused while processing; afterwards the meeting's own files go and another's stay", async () => {
    // The first poll holds the transcription for a while, so it is still running at the first delete.
    const standin = await startStandin({ scenario: { jobs: { transcription: [{ status: 202, count: 1, delay_ms: 1500 }, { status: 200 }] } } });
    let mine = "";
    let other = "";
    const app = await startApp(suiteUi, standin, async (data) => {
      mine = join(data, "output", "meeting_20261201_120000.wav");
      other = join(data, "output", "meeting_20261130_090000.wav");
      await writeFile(mine, await readFile(await speech(scratch)));
      await writeFile(other, "RIFF");
      await writeFile(
        join(data, "meetings.json"),
        JSON.stringify([pendingMeeting("1700000000002", mine), { ...pendingMeeting("1600000000000", other), status: "done" }]),
      );
      await writeFile(join(data, "settings.json"), JSON.stringify({ default_participants: "山田" }));
    });
    try {
      const { page } = await openMain(browser, app, { clock: true });
      await page.clock.fastForward(5000);
      await eventually(async () => ((await readMeetings(app))[0]?.status === "transcribing" ? true : undefined), {
        what: "processing started",
      });
      if (shotsDir) {
        await page.locator('.meeting-row[data-status="transcribing"]').waitFor();
        await shoot(page, "list");
      }
      // The refusal is told in a message dialog, answered here as the user's OK.
      await app.control("POST", "/test/dialog-answers", [true]);
      const refused = await page.evaluate(() => window.__quellon_lifecycle.deleteMeeting("1700000000002"));
      assert.equal(refused, false);
      // The footprint goes out beside the message, and the journal keeps it once answered.
      await eventually(
        async () => (await app.journal()).some((e) => e.command === "record_app_event" && e.args?.kind === "delete_refused_in_flight"),
        { what: "the refusal's footprint" },
      );
      assert.ok(!(await commands(app)).includes("delete_meeting_files"));
      const done = await eventually(
        async () => {
          const m = (await readMeetings(app))[0];
          return m.status === "done" && m.audioPath.endsWith(".flac") ? m : undefined;
        },
        { what: "processing done" },
      );
      // The compression's new name is saved before the program is told it may
      // drop that step; the meeting is carried (and its deletion refused) until then.
      await eventually(async () => ((await app.control("POST", "/ipc/list_transcriptions", {})).length === 0 ? true : undefined), {
        what: "no step carried any more",
      });
      const deleted = await page.evaluate(() => window.__quellon_lifecycle.deleteMeeting("1700000000002"));
      assert.equal(deleted, true);
      for (const path of [done.audioPath, mine, done.transcriptPath, done.embeddingsPath, done.summaryPath]) {
        assert.ok(!existsSync(path), `${path} removed`);
      }
      assert.ok(existsSync(other), "the other meeting's recording stays");
      const left = await eventually(async () => {
        const list = await readMeetings(app);
        return list.length === 1 ? list : undefined;
      });
      assert.equal(left[0].id, "1600000000000");
      await page.close();
    } finally {
      await app.stop();
      await standin.stop();
    }
  });
});
