// A page that goes away once its release of a meeting's summary has reached
// the program, before the answer came back (a reload, a second tab taking the
// window, the tab closed and opened again), or just before the release went
// out: what follows the summary was already asked for, so the meeting still
// gets its generated title, its FLAC, one Slack notice and one desktop
// notice, and the next page finishes what is left of them, making none twice.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { meetingFixture } from "../../tests/standins/standin.mjs";
import { loseOnce } from "./calls.mjs";
import { madeOnceAfterRelease, readMeetings, startOnHeldService, until } from "./heldService.mjs";
import { startNotificationBus } from "./notifybus.mjs";
import { finalError, launchBrowser, buildSuiteUi, openPastFirstRun } from "./support.mjs";

const GENERATED = meetingFixture().title;
const FOLLOW_UPS = ["generate_meeting_title", "send_notification", "notify_meeting_finished", "compress_finished_audio"];

describe("a page gone once its summary's release reached the program", () => {
  let suiteUi;
  let browser;
  let bus;
  let held;
  const cleanups = [];

  before(async () => {
    suiteUi = await buildSuiteUi();
    browser = await launchBrowser();
    bus = await startNotificationBus();
    // One program for the file, each test with a meeting of its own.
    held = await startOnHeldService({ after: (fn) => cleanups.push(fn) }, suiteUi, {
      recordings: 4,
      hold: null,
      env: bus.env,
      settings: (s) => ({ slack_webhook_url: `${s.baseUrl}/slack/webhook` }),
    });
    // The main window is not the one in front, so a finished meeting's desktop notice is shown.
    await held.app.control("POST", "/ipc/open_mini_recording", {});
  });

  after(async () => {
    for (const fn of cleanups.reverse()) await fn();
    await bus?.stop();
    await browser?.close();
    await suiteUi?.remove();
  });

  const variants = [
    ["its release's answer lost, the page reloads", "reload", "answer"],
    ["its release's answer lost, a second tab takes the window", "takeover", "answer"],
    ["its release's answer lost, the tab is closed and another opened", "reopen", "answer"],
    ["its release never sent, the page reloads", "reload", "request"],
  ];
  for (const [i, [what, how, lose]] of variants.entries()) {
    test(`${what}: the title, the compression and the notices are made once each`, async () => {
      const { app, standin, audio } = held;
      // A default title, so that one is generated, and its own, so that its notices can be told apart.
      const title = `2026/12/01 1${i}:00`;
      const calls = async (id) => {
        const journal = await app.journal();
        return Object.fromEntries(FOLLOW_UPS.map((cmd) => [cmd, journal.filter((e) => e.command === cmd && e.args?.meetingId === id).length]));
      };
      const slack = async () =>
        (await standin.requests("POST /slack/webhook")).filter((p) => String(p.body?.json?.text ?? "").startsWith(`*${title}*`)).length;
      const desktop = () => bus.received().filter((n) => n.body.includes(`「${title}」`)).length;

      const a = await openPastFirstRun(browser, app, { prepare: (page) => page.addInitScript(loseOnce, { cmd: "release_transcription", step: "summary", what: lose }) });
      const id = await a.page.evaluate(([path, name]) => window.__quellon_lifecycle.importAudioFile(path, name).id, [audio[i], title]);
      const releasedSummary = async () =>
        (await app.journal()).some((e) => e.command === "release_transcription" && e.args?.meetingId === id && e.args?.step === "summary");
      if (lose === "answer") {
        await until(async () => (await releasedSummary()) || undefined, "the summary's release answered by the program");
      } else {
        await until(async () => (await a.page.evaluate(() => window.__quellonSent.includes("release summary"))) || undefined, "the summary's release");
      }
      // Everything that follows the summary went out before its release.
      const sent = await a.page.evaluate(() => window.__quellonSent);
      const released = sent.indexOf("release summary");
      const lastSent = sent.slice(Math.max(0, released - 8), released + 1).join(" ");
      for (const cmd of FOLLOW_UPS) assert.ok(sent.slice(0, released).includes(cmd), `${cmd} before the release: …${lastSent}`);

      let live = a;
      if (how === "reload") {
        await a.page.reload();
        await a.page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
      } else if (how === "takeover") {
        live = await openPastFirstRun(browser, app);
        await a.page.getByRole("region", { name: "Quellon は別のタブで開いています。" }).waitFor();
      } else {
        await a.page.close();
        live = await openPastFirstRun(browser, app);
      }

      // A release never sent is the next page's, once it saved the summary again.
      const done = await madeOnceAfterRelease(app, {
        released: releasedSummary,
        owed: FOLLOW_UPS.map((cmd) => ({
          name: cmd,
          call: (e) => e.command === cmd && e.args?.meetingId === id,
          delivered: { send_notification: "slack", notify_meeting_finished: "desktop" }[cmd],
        })),
        counts: { ...Object.fromEntries(FOLLOW_UPS.map((cmd) => [cmd, async () => (await calls(id))[cmd]])), slack, desktop },
        finished: async () => {
          const m = (await readMeetings(app)).find((x) => x.id === id);
          if (m?.status === "error") throw finalError(`the meeting failed: ${JSON.stringify(m)}`);
          return m?.status === "done" && m.title === GENERATED && m.audioPath.endsWith(".flac") ? m : undefined;
        },
        what: "the meeting titled, compressed and notified",
      });
      assert.ok(done.summaryMarkdown && !done.summaryError, JSON.stringify(done));
      assert.ok(existsSync(done.audioPath), "the FLAC exists");
      assert.ok(!existsSync(audio[i]), "the WAV gave way to its FLAC");
      await live.page.locator(`.meeting-row[data-meeting-id="${id}"][data-status="done"]`).first().waitFor();
      assert.deepEqual([...(how === "reopen" ? [] : a.problems), ...(live === a ? [] : live.problems)], []);
      if (how === "takeover") await a.page.close();
      await live.page.close();
    });
  }
});
