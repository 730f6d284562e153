// See rebuild_ui_bench.sh. Runs the real `quellon` headless with the UI built
// in the browser suite's mode against the stand-in service, and drives the
// main window in Chromium.
import { copyFile, mkdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { startStandin, writeMeetingSpeechWav } from "../tests/standins/standin.mjs";
import { failedMeeting } from "../ui/e2e/heldService.mjs";
import { buildSuiteUi, launchBrowser, openPastFirstRun, processingAt, startQuellon, writeRecords } from "../ui/e2e/support.mjs";

const FAILED = 14;
const SPACING_MS = 1500;
const JOB_MS = Number(process.env.BENCH_JOB_MS || 25_000);
const ROUNDS = Number(process.env.BENCH_ROUNDS || 1);
const TARGET = 1.2;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The service, and `quellon` on a data folder holding 14 recordings, with their failed meetings when `meetings`. */
async function start({ meetings }) {
  const standin = await startStandin({ scenario: { routes: { "POST /process_async": [{ delay_ms: JOB_MS }] } } });
  const audio = [];
  const app = await startQuellon({
    uiFolder: ui.outDir,
    env: async (scratch) => {
      const data = join(scratch, "data");
      const dir = join(data, "recordings");
      await mkdir(dir, { recursive: true, mode: 0o700 });
      const speech = await writeMeetingSpeechWav(join(scratch, "speech.wav"));
      const records = [];
      for (let i = 0; i < FAILED; i += 1) {
        const path = join(dir, `meeting_${1700000000000 + i}.wav`);
        await copyFile(speech, path);
        audio.push(path);
        records.push(failedMeeting(i, path));
      }
      await writeRecords(data, { meetings: meetings ? records : [], settings: { default_participants: "山田" } }, { mode: 0o600 });
      await writeFile(join(data, "ui_marks.json"), JSON.stringify({ quellon_onboarded: "1", quellon_seen_version: "999.0.0" }));
      return { ...processingAt(standin), DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(scratch, "no-bus")}` };
    },
  });
  const stop = async () => {
    await app.stop();
    await standin.stop();
  };
  return { standin, app, audio, stop };
}

/** From the click on "まとめて作り直す" until every meeting is done, in ms. */
async function ours() {
  const { app, standin, stop } = await start({ meetings: true });
  try {
    const main = await openPastFirstRun(browser, app);
    const offer = main.page.getByRole("dialog", { name: "作り直しますか？" });
    await offer.waitFor({ timeout: 60_000 });
    const button = offer.getByRole("button", { name: "まとめて作り直す" });
    await button.waitFor();
    const t0 = Date.now();
    await button.click();
    for (;;) {
      const meetings = JSON.parse(await readFile(join(app.dataDir, "meetings.json"), "utf8"));
      if (meetings.filter((m) => m.status === "done").length === FAILED) break;
      const failed = meetings.find((m) => m.status === "error" && m.errorMessage !== "timeout");
      if (failed) throw new Error(`a rebuilt meeting failed: ${failed.errorMessage}`);
      if (Date.now() - t0 > 20 * (JOB_MS + FAILED * SPACING_MS)) throw new Error("the rebuild did not end");
      await sleep(100);
    }
    const ms = Date.now() - t0;
    const uploads = (await standin.requests("POST /process_async")).length;
    if (uploads !== FAILED) throw new Error(`${uploads} uploads for ${FAILED} meetings`);
    await main.page.close();
    return ms;
  } finally {
    await stop();
  }
}

/** 14 transcriptions started 1.5 s apart, until the last has answered, in ms. */
async function baseline() {
  const { app, audio, stop } = await start({ meetings: false });
  try {
    await app.control("POST", "/ipc/open_mini_recording", {});
    const post = (window, args) =>
      fetch(`${app.origin}/ipc/transcribe_only`, {
        method: "POST",
        headers: { "X-Quellon-Secret": app.info.secret, "X-Quellon-Window": window, "Content-Type": "application/json" },
        body: JSON.stringify(args),
      }).then(async (res) => {
        if (res.status !== 200) throw new Error(`transcribe_only: ${res.status} ${await res.text()}`);
      });
    const t0 = Date.now();
    const calls = [];
    for (let i = 0; i < FAILED; i += 1) {
      const due = t0 + i * SPACING_MS;
      if (due > Date.now()) await sleep(due - Date.now());
      // Seven in each window: neither reaches its bound.
      const sent = Date.now();
      calls.push(
        post(i % 2 ? "mini-recording" : "main", { audioPath: audio[i], numSpeakers: 0, meetingId: `b${i}` }).then(() => {
          if (process.env.BENCH_DETAIL) console.log(`baseline call ${i}: sent at ${sent - t0} ms, answered after ${Date.now() - sent} ms`);
        }),
      );
    }
    await Promise.all(calls);
    return Date.now() - t0;
  } finally {
    await stop();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const ui = await buildSuiteUi();
const browser = await launchBrowser();
const oursMs = [];
const baseMs = [];
try {
  for (let round = 0; round < ROUNDS; round += 1) {
    // Which of the two runs first alternates with the round.
    if (round % 2 === 0) {
      baseMs.push(await baseline());
      oursMs.push(await ours());
    } else {
      oursMs.push(await ours());
      baseMs.push(await baseline());
    }
  }
} finally {
  await browser.close();
  await ui.remove();
}

const o = median(oursMs);
const b = median(baseMs);
const ratio = o / b;
console.log(`median of ${ROUNDS} round(s); service jobs of ${(JOB_MS / 1000).toFixed(1)} s`);
console.log(
  `rebuild of ${FAILED} failed meetings until all done vs ${FAILED} transcriptions started ${SPACING_MS / 1000} s apart with no limit: ` +
    `ours ${(o / 1000).toFixed(2)} s, baseline ${(b / 1000).toFixed(2)} s, ratio ${ratio.toFixed(2)} (target under ${TARGET})` +
    (ratio <= TARGET ? "" : " — TARGET MISSED"),
);
