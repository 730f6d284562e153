// `quellon` against a processing service that takes each upload and answers
// only when the test releases it, for the browser tests of what runs while
// transcriptions wait.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { copyFile, mkdir, readFile, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { startStandin, writeMeetingSpeechWav } from "../../tests/standins/standin.mjs";
import { eventually, finalError, processingAt, startQuellon, writeRecords } from "./support.mjs";

/** The `i`th meeting whose processing failed, its recording at `audioPath`. */
export const failedMeeting = (i, audioPath) => ({
  id: String(1700000000000 + i),
  title: `週次定例 ${i + 1}`,
  date: "2023-11-14 22:13",
  duration: "00:08",
  audioPath,
  status: "error",
  errorMessage: "timeout",
  participants: [],
});

export const readMeetings = async (app) => JSON.parse(await readFile(join(app.dataDir, "meetings.json"), "utf8"));
/** The lines the pages of `app` wrote to the iCloud client's log (in its home folder), oldest first. */
export async function reactLines(app) {
  const log = join(dirname(app.dataDir), "home", ".quellon", "data", "cloudkit_ffi.log");
  if (!existsSync(log)) return [];
  return (await readFile(log, "utf8"))
    .split("\n")
    .filter((l) => l.includes("] [react] "))
    .map((l) => l.slice(l.indexOf("] [react] ") + 10));
}
export const until = (probe, what) => eventually(probe, { what });

/**
 * Waits until what follows a held outcome is made, once each. A page sends
 * every follow-up it owes, naming the meeting, before it releases the
 * outcome, over the same ordered socket: once `released()` holds, the
 * program has been handed each of `owed` ({name, call(entry), delivered}),
 * and one it was not is a final error at once. Then a call of them answered
 * other than 200 fails at once, and so does its `delivered` count still 0 a
 * look after every call of it was answered (the program answers once it has
 * delivered; the test may read a pipe a moment later). Each of `counts`
 * (name → count) is to reach one and never pass it; `finished()` gives the
 * result once the rest is in place.
 */
export async function madeOnceAfterRelease(app, { released, owed, counts, finished, what }) {
  const made = async () => {
    const now = {};
    for (const [name, count] of Object.entries(counts)) now[name] = await count();
    if (Object.values(now).some((n) => n > 1)) throw finalError(`made more than once: ${JSON.stringify(now)}`);
    return now;
  };
  await until(async () => {
    await made();
    return (await released()) || undefined;
  }, `${what}: the release`);
  const taken = await app.calls();
  const missing = owed.filter((o) => !taken.some(o.call)).map((o) => o.name);
  if (missing.length > 0) {
    const last = taken.slice(-12).map((e) => e.command);
    throw finalError(`not asked for before the release: ${missing.join(", ")} (the latest calls: ${last.join(" ")})`);
  }
  let answeredBefore = new Set();
  return until(async () => {
    const calls = await app.calls();
    const now = await made();
    const answered = new Set();
    for (const o of owed) {
      const mine = calls.filter(o.call);
      const failed = mine.find((e) => e.status !== 0 && e.status !== 200);
      if (failed) throw finalError(`${o.name} answered ${failed.status}`);
      if (mine.every((e) => e.status !== 0)) answered.add(o.name);
      if (o.delivered && answeredBefore.has(o.name) && now[o.delivered] === 0)
        throw finalError(`${o.name} answered, and nothing delivered: ${JSON.stringify(now)}`);
    }
    answeredBefore = answered;
    const result = await finished();
    if (result && Object.values(now).every((n) => n === 1)) return result;
    throw new Error(`made ${JSON.stringify(now)}, answered ${[...answered].join(", ") || "none"}${result ? "" : ", not finished"}`);
  }, what);
}

export const shellCall = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__quellon_shell.invoke(c, a), [cmd, args]);

/**
 * Starts the holding service and `quellon` on a data folder past its first
 * run, both stopped after test `t`. The service holds the uploads, or the
 * requests of the route `hold` names ("POST /summarize", say; none with null). `failed` meetings have failed, each with a
 * recording in `recordings/`; `recordings` more recordings wait in `output/`
 * with no meeting. `settings(standin)` adds to the settings, `env` to the
 * program's environment, and `prepare(data, speech)` may add files to the data
 * folder (`speech` being a recording to copy) before the program starts.
 * `process` is the service's script for its uploads (by default each held
 * until released). `meeting(record, i)` may change each failed meeting's
 * record; `failedIn` is the data folder's folder that holds their recordings
 * (`output` for recordings the program may compress).
 *
 * Returns the service and program; `audio`, the paths of the failed meetings'
 * recordings then of the loose ones; `ids`, the failed meetings' ids;
 * `uploads()`, how many uploads reached the service; `release()`, which lets
 * it answer them; and `answered(cmd)`, the journal's answered calls of `cmd`.
 */
export async function startOnHeldService(
  t,
  suiteUi,
  { failed = 0, recordings = 0, settings, env = {}, prepare, hold = "POST /process_async", process, meeting = (m) => m, failedIn = "recordings" } = {},
) {
  // `hold` names the route held until release; `process` scripts the uploads' answers instead.
  const routes = hold ? { [hold]: [{ hold: true }] } : {};
  if (process) routes["POST /process_async"] = process;
  const standin = await startStandin({ scenario: { routes } });
  t.after(() => standin.stop());
  const audio = [];
  const app = await startQuellon({
    uiFolder: suiteUi.outDir,
    env: async (scratch) => {
      const data = join(scratch, "data");
      const speech = await writeMeetingSpeechWav(join(scratch, "speech.wav"));
      const meetings = [];
      if (failed > 0) {
        const dir = join(data, failedIn);
        await mkdir(dir, { recursive: true, mode: 0o700 });
        for (let i = 0; i < failed; i += 1) {
          const path = join(dir, `meeting_${1700000000000 + i}.wav`);
          await copyFile(speech, path);
          audio.push(path);
          meetings.push(meeting(failedMeeting(i, path), i));
        }
      }
      if (recordings > 0) {
        const dir = join(data, "output");
        await mkdir(dir, { recursive: true, mode: 0o700 });
        for (let i = 0; i < recordings; i += 1) {
          const path = join(dir, `meeting_20261201_10000${i}.wav`);
          await copyFile(speech, path);
          audio.push(path);
        }
      }
      await mkdir(data, { recursive: true, mode: 0o700 });
      await prepare?.(data, speech);
      const allSettings = { default_participants: "山田", ...settings?.(standin) };
      await writeRecords(data, { meetings, settings: allSettings }, { mode: 0o600 });
      await writeFile(join(data, "ui_marks.json"), JSON.stringify({ quellon_onboarded: "1", quellon_seen_version: "999.0.0" }));
      return { ...processingAt(standin), ...env, DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(scratch, "no-bus")}` };
    },
  });
  t.after(() => app.stop());
  const ids = Array.from({ length: failed }, (_, i) => failedMeeting(i, "").id);
  const uploads = async () => (await standin.requests("POST /process_async")).length;
  const release = async () => assert.equal((await fetch(`${standin.baseUrl}/standin/release`, { method: "POST" })).status, 200);
  // The journal keeps a call once it is answered, with the answer's status.
  const answered = async (cmd) => (await app.journal()).filter((e) => e.command === cmd);
  return { standin, app, audio, ids, uploads, release, answered };
}
