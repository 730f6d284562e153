// A real recording from the main window: the capture helper records a
// private PulseAudio server's null sink and sine source, the stop dialog
// names the meeting, and processing begins. The capture helper runs for the
// whole recording, so this also shows that it holds none of the bridge's
// connections (requests the page sent on one would never be answered).
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { describe, test } from "node:test";
import { startStandin } from "../../tests/standins/standin.mjs";
import { startPulse } from "./pulse.mjs";
import { openMain, startApp, startCall } from "./recordingSupport.mjs";
import { eventually, processingAt, suiteHooks } from "./support.mjs";

describe("recording from the main window", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  test("a real recording of 31 s through PulseAudio ends as a transcribing meeting", async (t) => {
    const pulse = await startPulse();
    t.after(() => pulse.stop());
    const standin = await startStandin();
    t.after(() => standin.stop());
    const app = await startApp(suiteUi, {
      ...pulse.env,
      ...processingAt(standin),
    });
    t.after(() => app.stop());
    const { page, problems, unanswered } = await openMain(browser, app);
    await page.getByRole("button", { name: "新しい打ち合わせ" }).click();
    // The recording starts after this and has ended once the meeting is saved:
    // its length lies between the wait and the time the test saw pass (on a
    // loaded machine the stop dialog's steps take seconds of their own).
    const began = Date.now();
    await page.getByRole("button", { name: /オンライン会議/ }).click();
    const start = await startCall(app);
    assert.ok(JSON.stringify(start).includes('"audioSource":"system"'), JSON.stringify(start));
    await page.getByRole("button", { name: "録音を停止" }).waitFor();
    const main = async () => (await app.journal()).filter((e) => e.window === "main").map((e) => e.command);
    await eventually(async () => ((await main()).includes("open_mini_recording") ? true : undefined), { what: "the mini window" });
    const calls = await main();
    assert.ok(calls.includes("notify_recording_state") && calls.includes("log_meeting_prompt_event"), calls.join(" "));
    await page.waitForTimeout(31_500);
    await page.getByRole("button", { name: "録音を停止" }).click();
    const dialog = page.getByRole("dialog", { name: "録音を停止" });
    await dialog.waitFor();
    await dialog.getByPlaceholder("例: 広告戦略MTG").fill("週次MTG");
    await dialog.getByRole("button", { name: "停止して保存" }).click();
    const meeting = await eventually(
      async () => {
        const list = JSON.parse(await readFile(join(app.dataDir, "meetings.json"), "utf8"));
        return list[0]?.title === "週次MTG" && list[0].status !== "recording" ? list[0] : undefined;
      },
      { what: "the saved meeting" },
    ).catch(async (err) => {
      console.error(await readFile(join(app.dataDir, "meetings.json"), "utf8").catch(() => "(no meetings.json)"));
      console.error("unanswered:", unanswered().join(" | "));
      throw err;
    });
    const seen = Math.ceil((Date.now() - began) / 1000);
    const [minutes, seconds] = meeting.duration.split(":").map(Number);
    const length = minutes * 60 + seconds;
    assert.ok(/^\d\d:\d\d$/.test(meeting.duration) && length >= 31 && length <= seen, `${meeting.duration}, ${seen} s seen`);
    assert.notEqual(meeting.status, "error", meeting.errorMessage);
    await eventually(async () => ((await main()).includes("transcribe_only") ? true : undefined), { what: "processing" });
    assert.deepEqual(problems, []);
    await page.close();
  });
});
