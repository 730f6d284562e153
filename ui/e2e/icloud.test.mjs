// Phone recordings through the real `quellon` and its iCloud library over a
// local record store seeded with `ckstore`: a recording with the phone's
// transcript is adopted and written back, one without is held for the user
// (or deferred while the phone may still deliver), repeated announcements are
// skipped, and a download whose completion never comes times out.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { promisify } from "node:util";
import { describe, test } from "node:test";
import { startStandin, writeMeetingSpeechWav } from "../../tests/standins/standin.mjs";
import { reactLines } from "./heldService.mjs";
import { buildDir, eventually, openPastFirstRun, processingAt, shootSchemes, startQuellon, suiteHooks } from "./support.mjs";

const run = promisify(execFile);
const ckstore = join(buildDir, "bin", "ckstore");
const AWAITING =
  "iPhone では文字起こしされなかった録音です。議事録を作るには「議事録を作る」を押してください (押すと、この録音を外部の AI サービス (米国) に送り、文字起こしと要約を作ります)。";

/** `quellon` with iCloud on, over a store seeded by `seed(store, scratch)`. */
async function startApp(suiteUi, seed, { faults, standin, audio: audioFrom } = {}) {
  return startQuellon({
    uiFolder: suiteUi.outDir,
    env: async (scratch) => {
      const data = join(scratch, "data");
      const store = join(scratch, "icloud");
      await mkdir(join(data, "output"), { recursive: true, mode: 0o700 });
      await writeFile(join(data, "settings.json"), JSON.stringify({ default_participants: "山田", icloud_sync_enabled: true }), {
        mode: 0o600,
      });
      const audio = join(scratch, "take.m4a");
      await writeFile(audio, audioFrom ? await readFile(audioFrom) : "PHONE-AUDIO");
      await seed((...args) => run(ckstore, ["--store", store, "seed", ...args]), audio);
      const env = {
        QUELLON_CLOUDKIT_STORE: store,
        // One-second loop in 50 ms, the 20 s poll in one second.
        QUELLON_TEST_CLOUDKIT_TIME_SCALE: "0.05",
      };
      if (standin) {
        Object.assign(env, {
          ...processingAt(standin),
          DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(scratch, "no-bus")}`,
        });
      }
      if (faults) {
        const file = join(scratch, "faults.json");
        await writeFile(file, JSON.stringify(faults));
        env.QUELLON_TEST_CLOUDKIT_FAULTS = file;
      }
      return env;
    },
  });
}

const readMeetings = async (app) =>
  existsSync(join(app.dataDir, "meetings.json")) ? JSON.parse(await readFile(join(app.dataDir, "meetings.json"), "utf8")) : [];
const dump = async (app, id) => {
  const { stdout } = await run(ckstore, ["--store", join(dirname(app.dataDir), "icloud"), "dump", id]);
  return JSON.parse(stdout)[0];
};

const openMain = (browser, app) => openPastFirstRun(browser, app, { clock: true, loaded: false });

const shoot = (page, name) => shootSchemes(page, `icloud-${name}`);

describe("iPhone recordings through iCloud", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  test("a phone transcript is adopted and written back once; one without is held awaiting the user, a recent one deferred", async () => {
    const recent = new Date(Date.now() - 5 * 60_000).toISOString();
    const app = await startApp(suiteUi, async (seed, audio) => {
      await seed("rec-adopt", "--audio", audio, "--title", "朝会", "--status", "done", "--duration", "125",
        "--transcript", "田中: 始めます\n1: はい\n鈴木: 了解です", "--summary", "## 要約\n- 来週も続ける");
      await seed("rec-hold", "--audio", audio, "--status", "error", "--recorded-at", "2026-12-01T10:00:00+09:00", "--duration", "60");
      await seed("rec-defer", "--audio", audio, "--status", "transcribing", "--recorded-at", recent, "--duration", "1800");
    });
    try {
      const { page, problems } = await openMain(browser, app);
      const adopted = await eventually(async () => (await readMeetings(app)).find((m) => m.id === "cloud-rec-adopt"), {
        what: "the adopted meeting",
      });
      const out = join(app.dataDir, "output");
      assert.equal(adopted.status, "done");
      assert.equal(adopted.title, "朝会");
      assert.equal(adopted.duration, "02:05");
      assert.equal(adopted.source, "iphone");
      assert.equal(adopted.recordingType, "mobile");
      assert.deepEqual(adopted.participants.map((p) => p.name), ["田中", "鈴木"]);
      assert.equal(adopted.audioPath, join(out, "cloud_rec-adopt.m4a"));
      assert.equal(await readFile(adopted.audioPath, "utf8"), "PHONE-AUDIO");
      assert.equal(await readFile(join(out, "transcript_cloud_rec-adopt.txt"), "utf8"), "田中: 始めます\n1: はい\n鈴木: 了解です");
      assert.equal(await readFile(join(out, "summary_cloud_rec-adopt.txt"), "utf8"), "## 要約\n- 来週も続ける");

      const held = await eventually(async () => (await readMeetings(app)).find((m) => m.id === "cloud-rec-hold"), {
        what: "the held meeting",
      });
      assert.equal(held.status, "error");
      assert.equal(held.errorMessage, AWAITING);
      assert.equal(held.cloudRecordingId, "rec-hold");
      assert.equal(held.title, `iPhone 録音 ${new Date("2026-12-01T01:00:00Z").toLocaleString("ja-JP", { timeZone: await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone) })}`);
      assert.equal(await readFile(join(out, "cloud_rec-hold.m4a"), "utf8"), "PHONE-AUDIO");
      assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("quellon_cloudkit_gaveup"))), ["rec-hold"]);

      // Written back once: the phone's record carries the transcript this Mac holds.
      await eventually(async () => (await reactLines(app)).some((l) => l.startsWith("skip (gave_up")), {
        what: "a later announcement of the held recording",
      });
      const record = await dump(app, "rec-adopt");
      assert.equal(record.fields.transcript.value, "田中: 始めます\n1: はい\n鈴木: 了解です");
      const lines = await reactLines(app);
      assert.ok(lines.includes("adopted iPhone result (no reprocess): cloud-rec-adopt speakers=2"), lines.join("\n"));
      assert.ok(lines.includes("hold (no iPhone result, status=error, waiting for the user): rec-hold"));
      assert.ok(lines.some((l) => /^defer \(iPhone processing, age=\d+s\): rec-defer$/.test(l)));
      assert.equal(lines.filter((l) => l === "skip (gave_up, manual retry only; logged once per launch): rec-hold").length, 1);
      assert.ok(!(await readMeetings(app)).some((m) => m.cloudRecordingId === "rec-defer"));

      // The list shows both; the sidebar offers the refresh, busy while it runs.
      await page.getByText("朝会").first().waitFor();
      const refresh = page.getByRole("button", { name: "iCloud 同期" });
      await refresh.waitFor();
      await shoot(page, "idle");
      await refresh.click();
      await page.getByRole("button", { name: "同期中…" }).waitFor();
      await shoot(page, "syncing");
      await page.clock.fastForward(2000);
      await page.getByRole("button", { name: "iCloud 同期" }).waitFor();
      await page.getByText(/^iPhone 録音/).first().click();
      await shoot(page, "held");
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
    }
  });

  test("announcements repeated while the queue is busy are skipped, and a download that never completes times out after 300 s", async () => {
    // Every download waits far longer than the UI does.
    const app = await startApp(
      suiteUi,
      async (seed, audio) => {
        await seed("rec-slow", "--audio", audio, "--status", "error", "--recorded-at", "2026-12-01T09:00:00+09:00");
        await seed("rec-next", "--audio", audio, "--status", "error", "--recorded-at", "2026-12-01T10:00:00+09:00");
      },
      { faults: { fetch: { queue_delay: 100000 } } },
    );
    try {
      const { page, problems } = await openMain(browser, app);
      await eventually(
        async () => {
          const lines = await reactLines(app);
          // The first taken in hangs in its download; the second waits behind it.
          return lines.some((l) => l.startsWith("skip (already queued): rec-")) && lines.some((l) => l.startsWith("skip (already synced): rec-"));
        },
        { what: "the repeated announcements skipped" },
      );
      const first = (await reactLines(app)).find((l) => l.startsWith("queue start"));
      const slow = first.slice(first.indexOf("rec-"));
      const lines = await reactLines(app);
      assert.ok(lines.includes(`skip (already synced): ${slow}`));
      assert.ok(lines.includes(`skip (already queued): ${slow === "rec-slow" ? "rec-next" : "rec-slow"}`));
      await page.clock.fastForward(300_000);
      // The queue logs its end just after the failure, so both are waited for.
      await eventually(
        async () => {
          const after = await reactLines(app);
          return (
            after.includes(`hold fetch failed (retry in 30 min): ${slow} - 音声ダウンロードがタイムアウトしました`) &&
            after.includes(`queue done: ${slow}`)
          );
        },
        { what: "the time-out logged and the queue done" },
      );
      assert.ok(!(await readMeetings(app)).some((m) => m.cloudRecordingId === slow), "nothing held without its audio");
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
    }
  });

  test("a held recording is processed once the user asks for minutes, and the result is written back", async () => {
    const standin = await startStandin({ scenario: { token: "test-token-0123" } });
    const speechDir = await mkdtemp(join(tmpdir(), "quellon-e2e-speech-"));
    const wav = await writeMeetingSpeechWav(join(speechDir, "speech.wav"));
    const app = await startApp(
      suiteUi,
      (seed, audio) => seed("rec-ask", "--audio", audio, "--status", "error", "--recorded-at", "2026-12-01T10:00:00+09:00"),
      { standin, audio: wav },
    );
    try {
      const { page, problems } = await openMain(browser, app);
      const held = await eventually(async () => (await readMeetings(app)).find((m) => m.id === "cloud-rec-ask" && m.status === "error"), {
        what: "the held meeting",
      });
      assert.equal(held.errorMessage, AWAITING);
      await page.evaluate((m) => window.__quellon_lifecycle.retryMeeting(m), held);
      const done = await eventually(async () => (await readMeetings(app)).find((m) => m.id === "cloud-rec-ask" && m.status === "done"), {
        what: "the processed meeting",
      });
      assert.equal(done.userRequestedProcessing, true);
      assert.ok(done.transcriptPath);
      const record = await eventually(async () => {
        const r = await dump(app, "rec-ask");
        return r.fields.transcript?.value ? r : undefined;
      }, { what: "the write-back" });
      assert.equal(record.fields.transcript.value, await readFile(done.transcriptPath, "utf8"));
      assert.equal(record.fields.summary.value, done.summaryMarkdown);
      assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("quellon_cloudkit_gaveup"))), []);
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
      await standin.stop();
      await rm(speechDir, { recursive: true, force: true });
    }
  });
});
