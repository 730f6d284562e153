// The recording flow's wiring in the real main window over the loopback
// bridge: the sidebar's button opens the source choice, the choice asks the
// microphone guidance and starts the capture through the backend (a real
// one on a private PulseAudio server once the permission was granted).
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { startPulse } from "./pulse.mjs";
import { openMain, startApp, startCall } from "./recordingSupport.mjs";
import { eventually, shootSchemes, suiteHooks } from "./support.mjs";

describe("recording from the main window", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  test("新しい打ち合わせ → source choice → start_recording", async (t) => {
    const app = await startApp(suiteUi);
    t.after(() => app.stop());
    const { page, problems } = await openMain(browser, app);
    await page.getByRole("button", { name: "新しい打ち合わせ" }).click();
    await page.getByRole("dialog", { name: "打ち合わせの種類" }).waitFor();
    // The keyboard lands on the first choice.
    assert.match(await page.evaluate(() => document.activeElement?.textContent ?? ""), /^オンライン会議/);
    await shootSchemes(page, "source-choice", { finish: "all" });
    await page.getByRole("button", { name: /対面の打ち合わせ/ }).click();
    const start = await startCall(app);
    const main = (await app.journal()).filter((e) => e.window === "main").map((e) => e.command);
    assert.ok(main.indexOf("mic_permission_status") < main.indexOf("start_recording"), main.join(" "));
    assert.ok(JSON.stringify(start).includes('"audioSource":"mic"'), JSON.stringify(start));
    assert.equal(await page.getByRole("dialog", { name: "打ち合わせの種類" }).count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  // The permission double answers like a real system: after the grant the
  // status is "authorized", so the start the panel kept goes ahead.
  test("a denied microphone: the panel, and allowing it resets, asks and starts the recording", async (t) => {
    const pulse = await startPulse();
    t.after(() => pulse.stop());
    const app = await startApp(suiteUi, { ...pulse.env, QUELLON_TEST_MIC_AUTH: "denied", QUELLON_TEST_MIC_GRANT: "granted" });
    t.after(() => app.stop());
    const { page, problems } = await openMain(browser, app);
    await page.getByRole("button", { name: "新しい打ち合わせ" }).click();
    await page.getByRole("button", { name: /オンライン会議/ }).click();
    const panel = page.getByRole("dialog", { name: "マイクの使用が許可されていません" });
    await panel.waitFor();
    const mainCalls = async () => (await app.journal()).filter((e) => e.window === "main");
    // The panel asks the meeting watcher to keep quiet without waiting for
    // its answer, and the journal lists a call once it is answered.
    const before = await eventually(
      async () => {
        const commands = (await mainCalls()).map((e) => e.command);
        return commands.includes("micwatch_suppress") ? commands : undefined;
      },
      { what: "micwatch_suppress" },
    );
    assert.ok(!before.includes("start_recording"), before.join(" "));
    await panel.getByRole("button", { name: "マイクを許可する" }).click();
    const start = await startCall(app);
    assert.ok(JSON.stringify(start).includes('"audioSource":"system"'), JSON.stringify(start));
    await page.getByRole("button", { name: "録音を停止" }).waitFor();
    assert.equal(await panel.count(), 0);
    const main = (await mainCalls()).map((e) => e.command);
    assert.ok(main.indexOf("reset_microphone_permission") < main.indexOf("request_mic_permission"), main.join(" "));
    assert.ok(main.indexOf("request_mic_permission") < main.indexOf("start_recording"), main.join(" "));
    // The page records its app events without waiting for them either.
    const events = await eventually(
      async () => {
        const recorded = (await mainCalls()).filter((e) => e.command === "record_app_event").map((e) => e.args);
        const after = recorded.slice(Math.max(0, recorded.findIndex((a) => a.kind === "mic_permission_ok")));
        const complete =
          recorded.some((a) => a.kind === "mic_request") &&
          recorded.some((a) => a.kind === "mic_permission_ok") &&
          after.some((a) => a.kind === "mic_status");
        return complete ? recorded : undefined;
      },
      { what: "the permission's app events" },
    );
    const request = events.find((a) => a.kind === "mic_request").detail;
    assert.deepEqual(request, { result: "granted", ms: request.ms, before: "denied", source: "panel" });
    const ok = events.findIndex((a) => a.kind === "mic_permission_ok");
    assert.ok(ok >= 0, JSON.stringify(events));
    assert.deepEqual(
      events.slice(ok).find((a) => a.kind === "mic_status")?.detail,
      { status: "authorized", source: "prestart" },
      JSON.stringify(events),
    );
    assert.deepEqual(problems, []);
    await page.close();
  });
});
