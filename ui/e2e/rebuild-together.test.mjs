// Failed meetings rebuilt at once whose transcriptions the service answers
// together: every meeting then summarises, titles, notifies and compresses at
// the same moment, more steps than one window may have waiting, and each
// waits its turn in the program instead of being refused. Every meeting ends
// done with its generated title, its FLAC and one Slack notice.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { describe, test } from "node:test";
import { meetingFixture } from "../../tests/standins/standin.mjs";
import { readMeetings, startOnHeldService, until } from "./heldService.mjs";
import { finalError, openPastFirstRun, pauseClock, suiteHooks } from "./support.mjs";

const SPACING_MS = 1500;
const REFUSAL = "同時に進められる処理が多すぎます。ほかの処理が終わってからもう一度お試しください。";
const GENERATED = meetingFixture().title;
/** A default title of its own for each meeting, so that its Slack notice can be told apart and a title is generated. */
const defaultTitle = (i) => `2023/11/14 22:${String(10 + i).padStart(2, "0")}`;

/** Keeps the answers the page's sockets bring that carry the window's refusal, with the command refused. */
function watchRefusals(page, refused) {
  page.on("websocket", (ws) => {
    const commands = new Map();
    ws.on("framesent", ({ payload }) => {
      const text = String(payload);
      try {
        const head = JSON.parse(text.split("\n", 1)[0]);
        if (typeof head?.call === "number") commands.set(head.call, head.cmd);
      } catch {
        // An event, not a call.
      }
    });
    ws.on("framereceived", ({ payload }) => {
      if (!String(payload).includes(REFUSAL)) return;
      try {
        const message = JSON.parse(String(payload));
        refused.push(typeof message?.reply === "number" ? commands.get(message.reply) : String(payload));
      } catch {
        refused.push(String(payload));
      }
    });
  });
}

describe("failed meetings rebuilt together, their transcriptions answered together", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  for (const count of [8, 13]) {
    test(`${count} meetings: each done with its generated title, its FLAC and one Slack notice; nothing refused`, async (t) => {
      const { app, standin, uploads, release } = await startOnHeldService(t, suiteUi, {
        failed: count,
        settings: (s) => ({ slack_webhook_url: `${s.baseUrl}/slack/webhook` }),
        meeting: (m, i) => ({ ...m, title: defaultTitle(i) }),
        // Where the program keeps its own recordings, which it compresses.
        failedIn: "output",
      });
      const titles = Array.from({ length: count }, (_, i) => defaultTitle(i));
      const refused = [];
      const log = join(app.dataDir, "logs", "quellon.log");
      const slackNotices = async () => {
        const perTitle = new Map(titles.map((title) => [title, 0]));
        for (const post of await standin.requests("POST /slack/webhook")) {
          const text = String(post.body?.json?.text ?? "");
          const title = titles.find((x) => text.startsWith(`*${x}*`));
          if (title === undefined) throw finalError(`a Slack notice of no meeting: ${text.slice(0, 200)}`);
          perTitle.set(title, perTitle.get(title) + 1);
        }
        return perTitle;
      };

      const main = await openPastFirstRun(browser, app, { clock: true, prepare: async (page) => watchRefusals(page, refused) });
      const offer = main.page.getByRole("dialog", { name: "作り直しますか？" });
      await offer.waitFor();
      // The page's time moves only when the test moves it: one start every 1.5 s of it.
      await pauseClock(main.page);
      await offer.getByRole("button", { name: "まとめて作り直す" }).click();
      await until(async () => ((await uploads()) === 1 ? true : undefined), "the first upload");
      for (let started = 1; started < count; started += 1) {
        await main.page.clock.runFor(SPACING_MS);
        await until(async () => ((await uploads()) === started + 1 ? true : undefined), `upload ${started + 1}`);
      }
      await main.page.clock.resume();

      const followUps = ["summarize_transcript", "generate_meeting_title", "send_notification", "compress_finished_audio"];
      const answered = async () => {
        const journal = (await app.journal()).filter((e) => e.window === "main");
        return Object.fromEntries(followUps.map((cmd) => [cmd, journal.filter((e) => e.command === cmd).map((e) => e.status)]));
      };

      // Every transcription answered at once.
      await release();
      const done = await until(async () => {
        const text = await readFile(log, "utf8").catch(() => "");
        if (refused.length > 0 || text.includes(REFUSAL)) throw finalError(`refused: ${JSON.stringify(refused)}`);
        const meetings = await readMeetings(app);
        if (JSON.stringify(meetings).includes(REFUSAL)) throw finalError(`a meeting kept the refusal: ${JSON.stringify(meetings)}`);
        const notices = await slackNotices();
        const twice = [...notices].filter(([, n]) => n > 1);
        if (twice.length > 0) throw finalError(`Slack notices sent more than once: ${JSON.stringify(twice)}`);
        const finished = meetings.every((m) => m.status === "done" && m.title === GENERATED && m.audioPath.endsWith(".flac"));
        const calls = await answered();
        const allAnswered = followUps.every((cmd) => calls[cmd].length >= count);
        return finished && allAnswered && [...notices.values()].every((n) => n === 1) ? meetings : undefined;
      }, `${count} meetings done, titled, compressed and notified`);

      for (const m of done) {
        assert.ok(m.summaryMarkdown && !m.summaryError && !m.errorMessage, JSON.stringify(m));
        assert.ok(existsSync(m.audioPath), `the FLAC of ${m.id}`);
        assert.ok(!existsSync(m.audioPath.replace(/\.flac$/, ".wav")), `the WAV of ${m.id} gave way to its FLAC`);
      }
      assert.equal(await uploads(), count);
      // Each of the page's calls after a transcription made once per meeting and answered, none refused.
      const calls = await answered();
      for (const cmd of followUps) assert.deepEqual(calls[cmd], Array(count).fill(200), cmd);
      assert.deepEqual(refused, []);
      assert.ok(!(await readFile(log, "utf8")).includes(REFUSAL), "the refusal in the program's log");
      assert.ok(!(await main.page.locator("body").innerText()).includes(REFUSAL), "the refusal on the page");
      assert.deepEqual(main.problems, []);
      await main.page.close();
    });
  }
});
