// What the main window tells the user when a real recording ends by itself
// or loses a source: the capture helper dies mid-way (the health watch finds
// it gone), the computer's sound goes away (the system-audio watch), or the
// machine goes to sleep (announced on a private system bus the way the login
// manager does it). The recordings run through the real capture helper on a
// private PulseAudio server.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { describe, test } from "node:test";
import { startStandin } from "../../tests/standins/standin.mjs";
import { startPulse } from "./pulse.mjs";
import { startSleepBus } from "./sleepbus.mjs";
import { openMain, startApp } from "./recordingSupport.mjs";
import { eventually, processingAt, shootSchemes, suiteHooks } from "./support.mjs";

const run = promisify(execFile);

const shoot = (page, name) => shootSchemes(page, `recording-${name}`, { finish: "finite" });

const mainCalls = async (app) => (await app.journal()).filter((e) => e.window === "main");
const messages = async (app) =>
  (await mainCalls(app)).filter((e) => e.command === "plugin:dialog|message").map((e) => e.args);
const appEvents = async (app) =>
  (await mainCalls(app)).filter((e) => e.command === "record_app_event").map((e) => e.args);
const readMeetings = async (app) => JSON.parse(await readFile(join(app.dataDir, "meetings.json"), "utf8"));
/** The page saves the list without waiting on it: the record is gone once the save lands. */
const recordRemoved = (app) =>
  eventually(async () => !(await readMeetings(app)).some((m) => m.status === "recording") || undefined, {
    what: "the recording's record removed from meetings.json",
  });

/** The running capture helper: a child of `quellon` named audiotap. */
async function captureHelperPid(app) {
  return eventually(
    async () => {
      for (const task of await readdir(`/proc/${app.pid}/task`)) {
        const children = (await readFile(`/proc/${app.pid}/task/${task}/children`, "utf8")).trim();
        for (const pid of children ? children.split(/\s+/) : []) {
          if ((await readFile(`/proc/${pid}/comm`, "utf8").catch(() => "")).trim() === "audiotap") return Number(pid);
        }
      }
      return undefined;
    },
    { what: "the capture helper" },
  );
}

/** Starts an online-meeting recording from the sidebar and waits for its record. */
async function startRecording(page, app) {
  await page.getByRole("button", { name: "新しい打ち合わせ" }).click();
  await page.getByRole("button", { name: /オンライン会議/ }).click();
  await page.getByRole("button", { name: "録音を停止" }).waitFor();
  return eventually(async () => (await readMeetings(app)).find((m) => m.status === "recording"), {
    what: "the recording meeting",
  });
}

/**
 * The notice about the computer's sound, once the backend has heard from the
 * capture helper that it is `state`: the page asks six seconds into the
 * recording, which the clock then reaches.
 */
async function systemAudioNotice(app, page, state, title) {
  await eventually(
    async () => (await app.control("POST", "/ipc/recording_system_audio_failed", {})) === state || undefined,
    { what: `the backend told that the system audio ${state}` },
  );
  await page.clock.fastForward("00:07");
  const notice = page.getByRole("alertdialog", { name: title });
  await notice.waitFor();
  return notice;
}

describe("a recording that ends by itself", () => {
  let suiteUi;
  let browser;
  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  /**
   * A private PulseAudio server, `quellon` on it (`env` adds variables) and
   * its main window with a clock the test moves; all ended after the test.
   */
  async function recordOnPulse(t, env = {}) {
    const pulse = await startPulse();
    t.after(() => pulse.stop());
    const app = await startApp(suiteUi, { ...pulse.env, ...env });
    t.after(() => app.stop());
    const { page, problems } = await openMain(browser, app, { clock: true });
    return { pulse, app, page, problems };
  }

  test("the capture helper dying in the first 30 s: the message, then the meeting is gone without the short-recording note", async (t) => {
    const { app, page, problems } = await recordOnPulse(t);
    const recording = await startRecording(page, app);
    // The shell's messages are answered from the script, as the user's OK,
    // so that each call ends and shows in the journal.
    await app.control("POST", "/test/dialog-answers", [true, true]);
    process.kill(await captureHelperPid(app), "SIGKILL");
    const message = await eventually(async () => (await messages(app)).find((m) => m.title === "録音が止まりました"), {
      what: "the recorder-stopped message",
    });
    assert.equal(message.kind, "error");
    assert.equal(
      message.message,
      "録音の部品が止まったため、録音されていません。もう一度録音を始めてください。\n\n続くときは、イヤホンやマイクをつなぎ直すか外してから試してください。",
    );
    await page.getByRole("button", { name: "新しい打ち合わせ" }).waitFor();
    await eventually(async () => ((await readMeetings(app)).some((m) => m.id === recording.id) ? undefined : true), {
      what: "the short recording removed",
    });
    const events = await appEvents(app);
    assert.deepEqual(events.find((a) => a.kind === "recorder_exited")?.detail.audioSource, "system");
    assert.deepEqual(
      events.find((a) => a.kind === "recording_stop_requested")?.detail.from,
      "recorder",
      JSON.stringify(events),
    );
    assert.equal((await messages(app)).filter((m) => m.title === "短い録音は保存していません").length, 0);
    assert.equal(await page.getByRole("dialog", { name: "録音を停止" }).count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("the capture helper dying after 30 s: the message, then a stop dialog that must be answered keeps the time recorded", async (t) => {
    const { app, page, problems } = await recordOnPulse(t);
    await startRecording(page, app);
    await page.clock.fastForward("00:40");
    // The shell's messages are answered from the script, as the user's OK,
    // so that each call ends and shows in the journal.
    await app.control("POST", "/test/dialog-answers", [true, true]);
    process.kill(await captureHelperPid(app), "SIGKILL");
    const message = await eventually(async () => (await messages(app)).find((m) => m.title === "録音が止まりました"), {
      what: "the recorder-stopped message",
    });
    assert.equal(
      message.message,
      "録音の部品が止まったため、ここから先は録音されていません。\n\nここまでに録れた分を保存するので、このあと出る画面で録音を終えてください。続けて録るときは、もう一度録音を始めてください。",
    );
    const dialog = page.getByRole("dialog", { name: "録音を停止" });
    await dialog.waitFor();
    assert.equal(await dialog.getByRole("button", { name: "録音を続ける" }).count(), 0);
    await shoot(page, "stop-after-recorder-exit");
    // Escape and a click outside leave it open.
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    assert.equal(await dialog.count(), 1);
    // Time going on while the dialog waits is not counted.
    await page.clock.fastForward("01:00");
    await dialog.getByPlaceholder("例: 広告戦略MTG").fill("止まった会議");
    await dialog.getByRole("button", { name: "停止して保存" }).click();
    const meeting = await eventually(
      async () => (await readMeetings(app)).find((m) => m.title === "止まった会議" && m.status !== "recording"),
      { what: "the saved meeting" },
    );
    assert.match(meeting.duration, /^00:4[0-9]$/);
    assert.equal(meeting.status, "transcribing", meeting.errorMessage);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("the computer's sound lost mid-way: the notice in plain words, and the recording goes on", async (t) => {
    const { pulse, app, page, problems } = await recordOnPulse(t);
    await startRecording(page, app);
    // The null sink goes, and with it the monitor the system audio is read from.
    await run("pactl", ["unload-module", "module-null-sink"], { env: { ...process.env, ...pulse.env } });
    const notice = await systemAudioNotice(app, page, "stopped", "相手の声が録れなくなりました");
    await notice
      .getByText(
        "録音の途中から、相手の声 (パソコンの音) が録れなくなりました。ここまでの相手の声は録れています。これより後はこのパソコンのマイクに入る音だけになります。録音はこのまま続きます。",
      )
      .waitFor();
    await notice.getByText("ディスプレイの接続を変えたときなどに起きることがあります。").waitFor();
    assert.deepEqual(await notice.getByRole("button").allTextContents(), ["OK"]);
    const events = await appEvents(app);
    assert.deepEqual(events.find((a) => a.kind === "system_audio_failed")?.detail, { via: "soon", kind: "stopped" });
    await shoot(page, "system-audio-stopped");
    await notice.getByRole("button", { name: "OK" }).click();
    assert.equal(await notice.count(), 0);
    await page.getByRole("button", { name: "録音を停止" }).waitFor();
    assert.ok((await readMeetings(app)).some((m) => m.status === "recording"));
    assert.deepEqual(problems, []);
    await page.close();
  });

  /**
   * A stand-in for the desktop's settings program, first on PATH, that
   * writes the pane it was asked to open into a file, one a line.
   */
  async function recordingSettings(t) {
    const dir = await mkdtemp(join(tmpdir(), "quellon-settings-"));
    t.after(() => rm(dir, { recursive: true, force: true }));
    const log = join(dir, "opened.txt");
    await writeFile(join(dir, "gnome-control-center"), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${log}'\n`, { mode: 0o700 });
    return {
      env: { PATH: `${dir}:${process.env.PATH}` },
      opened: async () => (await readFile(log, "utf8").catch(() => "")).split("\n").filter(Boolean),
    };
  }

  /**
   * A recording on a sound server without an output, so without a monitor
   * to read the computer's sound from: the notice shown a few seconds in.
   */
  async function recordWithoutOutput(t) {
    const settings = await recordingSettings(t);
    const { pulse, app, page, problems } = await recordOnPulse(t, settings.env);
    await run("pactl", ["unload-module", "module-null-sink"], { env: { ...process.env, ...pulse.env } });
    await startRecording(page, app);
    const notice = await systemAudioNotice(app, page, "failed", "相手の声が録れていません");
    return { settings, app, page, problems, notice };
  }

  const settingsOpened = (app, settings) =>
    eventually(
      async () => {
        const opened = await settings.opened();
        const asked = (await mainCalls(app)).filter((e) => e.command === "open_screen_capture_settings");
        return opened.length > 0 && asked.length > 0 ? { opened, asked: asked.length } : undefined;
      },
      { what: "the sound settings opened" },
    );

  test("no output to record the computer's sound from: the notice in Linux words; its main button stops, then opens the sound settings", async (t) => {
    const { settings, app, page, problems, notice } = await recordWithoutOutput(t);
    await notice
      .getByText("相手の声 (パソコンの音) を録れていません。この録音はこのパソコンのマイクに入る音だけになります。録音はこのまま続きます。")
      .waitFor();
    assert.deepEqual(await notice.getByRole("listitem").allTextContents(), [
      "会議が終わってから、システムのサウンド設定で、モニターを録音できる出力装置を選んでください。",
      "すぐに直すときは「録音をやめて設定を開く」を押してください。録音を終えてから、サウンドの設定が開きます。",
    ]);
    await notice.getByText("選んだ出力装置の音は、次の録音から録れます。").waitFor();
    assert.deepEqual(await notice.getByRole("button").allTextContents(), ["このまま録音を続ける", "録音をやめて設定を開く"]);
    await shoot(page, "system-audio-failed");
    assert.deepEqual(await settings.opened(), []);

    await notice.getByRole("button", { name: "録音をやめて設定を開く" }).click();
    // Under 30 s the recording is not kept, and the page says so.
    const short = page.getByRole("dialog", { name: "短い録音は保存していません" });
    await short.waitFor();
    await page.getByRole("button", { name: "録音を停止" }).waitFor({ state: "detached" });
    await page.clock.fastForward("00:01");
    assert.deepEqual(await settingsOpened(app, settings), { opened: ["sound"], asked: 1 });
    await short.getByRole("button", { name: "OK" }).click();
    // The user chose already: no offer follows.
    assert.equal(await page.getByRole("alertdialog").count(), 0);
    await recordRemoved(app);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("no output, recording on: the discard question keeps its own buttons, and after it the offer in Linux words opens the sound settings", async (t) => {
    const { settings, app, page, problems, notice } = await recordWithoutOutput(t);
    await notice.getByRole("button", { name: "このまま録音を続ける" }).click();
    await page.clock.fastForward("00:31");
    const discard = async () => {
      await page.getByRole("button", { name: "録音を停止" }).click();
      const stop = page.getByRole("dialog", { name: "録音を停止" });
      await stop.getByRole("button", { name: "録音をキャンセル" }).click();
      const question = page.getByRole("dialog", { name: "録音を破棄" });
      await question.getByText(/^この録音を破棄しますか？/).waitFor();
      return question;
    };
    let question = await discard();
    assert.deepEqual(await question.getByRole("button").allTextContents(), ["録音を続ける", "破棄する"]);
    await shoot(page, "discard-question");
    await question.getByRole("button", { name: "録音を続ける" }).click();
    await question.waitFor({ state: "detached" });
    assert.ok((await readMeetings(app)).some((m) => m.status === "recording"));
    await page.getByRole("dialog", { name: "録音を停止" }).getByRole("button", { name: "録音を続ける" }).click();

    question = await discard();
    await question.getByRole("button", { name: "破棄する" }).click();
    const offer = page.getByRole("alertdialog", { name: "音を録れる出力装置を選びますか" });
    await offer.waitFor();
    await offer
      .getByText(
        "さきほどの録音は、相手の声 (パソコンの音) が入っていません。モニターを録音できる出力装置を選ぶと、次の録音から相手の声も録れます。",
      )
      .waitFor();
    assert.deepEqual(await offer.getByRole("listitem").allTextContents(), [
      "システムのサウンド設定で、モニターを録音できる出力装置を選びます。",
    ]);
    assert.deepEqual(await offer.getByRole("button").allTextContents(), ["あとで", "設定を開く"]);
    await recordRemoved(app);
    await shoot(page, "sound-settings-offer");
    await offer.getByRole("button", { name: "設定を開く" }).click();
    await offer.waitFor({ state: "detached" });
    await page.clock.fastForward("00:01");
    assert.deepEqual(await settingsOpened(app, settings), { opened: ["sound"], asked: 1 });
    const asked = (await mainCalls(app)).filter((e) => e.command === "plugin:dialog|ask").map((e) => e.args);
    assert.deepEqual(
      asked.map((a) => [a.title, a.okLabel, a.cancelLabel]),
      [
        ["録音を破棄", "破棄する", "録音を続ける"],
        ["録音を破棄", "破棄する", "録音を続ける"],
      ],
    );
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("the microphone lost mid-way: the message names what is still recorded", async (t) => {
    const { pulse, app, page, problems } = await recordOnPulse(t);
    await startRecording(page, app);
    // The shell's messages are answered from the script, as the user's OK,
    // so that each call ends and shows in the journal.
    await app.control("POST", "/test/dialog-answers", [true, true]);
    await run("pactl", ["unload-module", "module-sine-source"], { env: { ...process.env, ...pulse.env } });
    const message = await eventually(
      async () => (await messages(app)).find((m) => m.title === "マイクの音が届いていません"),
      { what: "the microphone message" },
    );
    assert.equal(message.kind, "warning");
    assert.equal(
      message.message,
      "録音の途中から、自分の声 (マイク) が録れていません。相手の声 (パソコンの音) は録音を続けています。\n\n" +
        "イヤホンやマイクを外すか、つなぎ直してください。直らないときは、録音を終えてからもう一度始めてください。",
    );
    const events = await appEvents(app);
    assert.deepEqual(events.find((a) => a.kind === "recorder_mic_stopped")?.detail, { audioSource: "system" });
    await page.getByRole("button", { name: "録音を停止" }).waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("system sleep while recording: the recording is stopped, kept and processed under its title with （スリープで停止）", async (t) => {
    const bus = await startSleepBus();
    t.after(() => bus.stop());
    const standin = await startStandin();
    t.after(() => standin.stop());
    const { app, page, problems } = await recordOnPulse(t, { ...bus.env, ...processingAt(standin) });
    const recording = await startRecording(page, app);
    await page.clock.fastForward("00:45");
    await bus.sleep(); // once the application's sleep watcher listens
    const meeting = await eventually(
      async () => {
        const m = (await readMeetings(app)).find((x) => x.id === recording.id);
        return m && m.status !== "recording" ? m : undefined;
      },
      { what: "the meeting stopped by sleep" },
    );
    assert.equal(meeting.title, `${recording.title}（スリープで停止）`);
    assert.notEqual(meeting.status, "error", meeting.errorMessage);
    assert.match(meeting.duration, /^00:4[5-9]$/);
    assert.ok(meeting.audioPath.endsWith(".wav"), meeting.audioPath);
    const calls = (await mainCalls(app)).map((e) => e.command);
    assert.ok(calls.includes("stop_recording"), calls.join(" "));
    // Processing starts once the stopped recording is saved.
    await eventually(async () => ((await mainCalls(app)).some((e) => e.command === "transcribe_only") ? true : undefined), {
      what: "processing",
    });
    await page.getByRole("button", { name: "新しい打ち合わせ" }).waitFor();
    assert.equal(await page.getByRole("dialog", { name: "録音を停止" }).count(), 0);
    await page.getByText(`${recording.title}（スリープで停止）`).first().waitFor();
    await shoot(page, "stopped-by-sleep");
    assert.deepEqual(problems, []);
    await page.close();
  });
});
