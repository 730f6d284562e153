// Naming the speakers of a finished meeting through the real `quellon`, with
// `quellon-standin` as the outside services: a speaker's clip is cut and
// played, a name reaches the transcript file, the voiceprints and the
// profiles, a name another speaker already has asks first, naming many
// people while the voiceprint service hangs leaves the window room to play a
// sample, and the finishing card follows the names and the dictionary.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";
import { startStandin } from "../../tests/standins/standin.mjs";
import { eventually, programStartMs, shootSchemes, shotsDir, startQuellon, suiteHooks, writeRecords } from "./support.mjs";

const run = promisify(execFile);
const STAMP = "20261214_101500";

const transcriptText = [
  "SPEAKER_00: おはようございます。今日は来週のリリース計画について確認したいと思います",
  "SPEAKER_01: はい、資料は共有フォルダに置いてありますので見てください",
  "SPEAKER_02: テストの進み具合は順調で、金曜日には終わる見込みです",
  "SPEAKER_00: ありがとうございます。それでは残りの課題を順番に見ていきましょう",
  "",
].join("\n");

const participants = () => [
  { id: "SPEAKER_00", name: "SPEAKER_00", originalName: "SPEAKER_00" },
  { id: "SPEAKER_01", name: "SPEAKER_01", originalName: "SPEAKER_01" },
  { id: "SPEAKER_02", name: "ミナミ様", originalName: "SPEAKER_02", suggestedName: "ミナミ様" },
];

/** A finished meeting with its recording, transcript, voices and sample spans in the data folder. */
async function layOut(data) {
  const out = join(data, "output");
  await mkdir(out, { recursive: true, mode: 0o700 });
  const audioPath = join(out, `meeting_${STAMP}.wav`);
  await run("sox", ["-n", "-r", "16000", "-c", "1", "-b", "16", audioPath, "synth", "12", "sine", "330"]);
  const transcriptPath = join(out, `transcript_${STAMP}.txt`);
  await writeFile(transcriptPath, transcriptText, { mode: 0o600 });
  const embeddingsPath = join(out, `embeddings_${STAMP}.json`);
  await writeFile(embeddingsPath, JSON.stringify({ SPEAKER_00: [0.1, 0.2, 0.3], SPEAKER_01: [0.3, 0.2, 0.1] }), { mode: 0o600 });
  await writeFile(
    join(out, `speaker_samples_${STAMP}.json`),
    JSON.stringify({
      SPEAKER_00: [
        { start: 0.5, end: 3, text: "おはようございます" },
        { start: 6, end: 8.5, text: "残りの課題を順番に" },
      ],
      SPEAKER_01: [{ start: 3.5, end: 5.5, text: "資料は共有フォルダに" }],
    }),
    { mode: 0o600 },
  );
  const meeting = {
    id: "1765707300000",
    title: "リリース計画の確認",
    date: "2026-12-14T10:15:00",
    duration: "00:12",
    status: "done",
    audioPath,
    transcriptPath,
    embeddingsPath,
    summaryMarkdown: "## 要約\nSPEAKER_00 がリリース計画を説明した。\n\n## アクションアイテム\n- [ ] **SPEAKER_01** 資料を更新する\n",
    participants: participants(),
  };
  await writeRecords(data, { meetings: [meeting], settings: { default_participants: "山田" } }, { mode: 0o600 });
  return { audioPath, transcriptPath, embeddingsPath, meeting };
}

// More people than the window's waiting calls (12): each speaker says one
// line and has one sample of 1.5 s in a 30 s recording.
const crowd = ["田中", "鈴木", "佐藤", "高橋", "伊藤", "渡辺", "山本", "中村", "小林", "加藤", "吉田", "山口", "松本", "井上"];
const label = (i) => `SPEAKER_${String(i).padStart(2, "0")}`;

/** A finished meeting of as many speakers as `crowd` names, none of them named yet. */
async function layOutCrowd(data) {
  const out = join(data, "output");
  await mkdir(out, { recursive: true, mode: 0o700 });
  const audioPath = join(out, `meeting_${STAMP}.wav`);
  await run("sox", ["-n", "-r", "16000", "-c", "1", "-b", "16", audioPath, "synth", "30", "sine", "330"]);
  const labels = crowd.map((_, i) => label(i));
  const transcriptPath = join(out, `transcript_${STAMP}.txt`);
  await writeFile(transcriptPath, labels.map((l) => `${l}: 次の議題について一言お願いします`).join("\n") + "\n", { mode: 0o600 });
  const embeddingsPath = join(out, `embeddings_${STAMP}.json`);
  await writeFile(embeddingsPath, JSON.stringify(Object.fromEntries(labels.map((l, i) => [l, [0.1 * i, 0.2, 0.3]]))), { mode: 0o600 });
  await writeFile(
    join(out, `speaker_samples_${STAMP}.json`),
    JSON.stringify(Object.fromEntries(labels.map((l, i) => [l, [{ start: 2 * i, end: 2 * i + 1.5, text: "次の議題について" }]]))),
    { mode: 0o600 },
  );
  const meeting = {
    id: "1765707300000",
    title: "全体会議",
    date: "2026-12-14T10:15:00",
    duration: "00:30",
    status: "done",
    audioPath,
    transcriptPath,
    embeddingsPath,
    participants: labels.map((l) => ({ id: l, name: l, originalName: l })),
  };
  await writeRecords(data, { meetings: [meeting], settings: { default_participants: "山田" } }, { mode: 0o600 });
  return { audioPath, transcriptPath, embeddingsPath, meeting };
}

/** `quellon` on a laid-out data folder; `processing` is the stand-in of the processing service (default `standin`). */
async function startApp(suiteUi, standin, { lay = layOut, processing = standin, env = {} } = {}) {
  let laid;
  const app = await startQuellon({
    uiFolder: suiteUi.outDir,
    env: async (scratch) => {
      laid = await lay(join(scratch, "data"));
      return {
        QUELLON_PROCESSING_URL: processing.baseUrl,
        QUELLON_BACKEND_URL: standin.baseUrl,
        QUELLON_APP_TOKEN: "test-token-0123",
        DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(scratch, "no-bus")}`,
        ...env,
      };
    },
  });
  return { app, ...laid };
}

async function openMeeting(browser, app, { clock = false } = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  if (clock) await page.clock.install();
  await page.addInitScript(() => {
    window.localStorage.setItem("quellon_seen_version", "0.4.87");
    // Media events do not bubble: catch them on the way down.
    window.__clipEvents = [];
    document.addEventListener("playing", (e) => window.__clipEvents.push(`playing ${e.target.dataset.namingClip ?? ""}`), true);
  });
  if (shotsDir) await page.emulateMedia({ reducedMotion: "reduce" });
  await page.setViewportSize({ width: 960, height: 680 });
  await page.goto(app.pageUrl("main"));
  await page.locator('[data-view="main"][data-meetings-loaded="1"]').waitFor();
  await page.locator(".meeting-row").first().click();
  await page.locator("[data-participant-chips]").waitFor();
  return { page, problems };
}

const mainCalls = async (app) => (await app.journal()).filter((e) => e.window === "main");
const readMeetings = async (app) => JSON.parse(await readFile(join(app.dataDir, "meetings.json"), "utf8"));
const chip = (page, id) => page.locator(`[data-participant-id="${id}"]`);

const shoot = (page, name) => shootSchemes(page, `naming-${name}`, { finish: "all" });

describe("speaker naming in the running application", () => {
  let suiteUi;
  let browser;
  let standin;

  suiteHooks((ui, b) => ((suiteUi = ui), (browser = b)));

  before(async () => {
    standin = await startStandin();
  });
  after(async () => {
    await standin?.stop();
  });

  test("listening cuts the speaker's sample and plays it in an audio element", async (t) => {
    const { app, audioPath } = await startApp(suiteUi, standin);
    try {
      const { page, problems } = await openMeeting(browser, app);
      await chip(page, "SPEAKER_00").click();
      const popover = page.locator('[data-naming-popover="SPEAKER_00"]');
      await popover.getByText("「おはようございます」").waitFor();
      await popover.getByText("1/2").waitFor();
      await popover.getByRole("button", { name: "この人の声を聞く" }).click();
      const clip = await eventually(async () => (await mainCalls(app)).find((e) => e.command === "preview_clip"), {
        what: "the clip to be cut",
      });
      assert.deepEqual(clip.args, { audioPath, start: 0.5, end: 3 });
      const served = await page.evaluate(async (path) => (await fetch(window.__quellon_shell.assetUrl(path))).ok, clip.args.audioPath);
      if (!served) {
        // Without a file route the element cannot load it: the popover says so.
        await popover.getByText("試聴できませんでした。もう一度お試しください。").waitFor();
        t.diagnostic("the loopback bridge serves no local files yet: the page gets the cut clip from the test");
        await page.route(`${app.origin}/asset/**`, async (route) => {
          const path = decodeURIComponent(new URL(route.request().url()).pathname.slice("/asset/".length));
          if (!path.startsWith(app.dataDir + "/")) return route.fulfill({ status: 404 });
          return route.fulfill({ path, contentType: "audio/wav" });
        });
        await popover.getByRole("button", { name: "この人の声を聞く" }).click();
      }
      await eventually(() => page.evaluate(() => window.__clipEvents.includes("playing SPEAKER_00")), {
        what: "the clip to play",
      });
      await popover.getByRole("button", { name: "停止" }).waitFor();
      await popover.getByRole("button", { name: "別の部分を聞く" }).click();
      await popover.getByText("2/2").waitFor();
      await eventually(() => page.evaluate(() => window.__clipEvents.filter((e) => e === "playing SPEAKER_00").length >= 2), {
        what: "the second sample to play",
      });
      const spans = (await mainCalls(app)).filter((e) => e.command === "preview_clip").map((e) => [e.args.start, e.args.end]);
      assert.deepEqual(spans.at(-1), [6, 8.5]);
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
    }
  });

  test("naming a speaker 田中 reaches voiceprints, transcript labels and profiles", async () => {
    const { app, audioPath, transcriptPath, embeddingsPath } = await startApp(suiteUi, standin);
    try {
      const { page, problems } = await openMeeting(browser, app);
      await chip(page, "SPEAKER_00").click();
      const popover = page.locator('[data-naming-popover="SPEAKER_00"]');
      await popover.getByText("「おはようございます」").waitFor();
      await shoot(page, "popover");
      const input = popover.getByPlaceholder("名前を入力して絞り込み");
      await input.fill("田中");
      await popover.getByRole("button", { name: "＋「田中」を新しい話者として登録" }).waitFor();
      await input.press("Enter");
      await chip(page, "SPEAKER_00").getByText("田中").waitFor();

      const calls = await eventually(
        async () => {
          const list = await mainCalls(app);
          const names = list.map((e) => e.command);
          const wanted = ["enroll_voiceprint", "rename_speaker_in_transcript", "save_speaker_profiles", "log_naming_event"];
          return wanted.every((c) => names.includes(c)) ? list : undefined;
        },
        { what: "the naming commands" },
      );
      const args = (cmd) => calls.find((e) => e.command === cmd).args;
      assert.deepEqual(args("enroll_voiceprint"), {
        name: "田中",
        audioPath,
        segments: [
          { start: 0.5, end: 3 },
          { start: 6, end: 8.5 },
        ],
      });
      assert.deepEqual(args("rename_speaker_in_transcript"), { transcriptPath, oldName: "SPEAKER_00", newName: "田中" });
      assert.deepEqual(args("save_speaker_profiles"), {
        speakerMapJson: JSON.stringify({ SPEAKER_00: "田中" }),
        embeddingsPath,
      });
      const logged = args("log_naming_event");
      assert.equal(logged.kind, "named");
      assert.deepEqual(JSON.parse(logged.detail), {
        source: "typed",
        wasSuggested: false,
        acceptedSuggestion: false,
        listened: false,
        candidate: -1,
      });

      const lines = (await readFile(transcriptPath, "utf8")).split("\n");
      assert.ok(lines[0].startsWith("田中: "), lines[0]);
      assert.ok(lines[3].startsWith("田中: "), lines[3]);
      assert.ok(lines[1].startsWith("SPEAKER_01: "), lines[1]);
      const [stored] = await eventually(async () => {
        const list = await readMeetings(app);
        return list[0].participants[0].name === "田中" ? list : undefined;
      });
      assert.match(stored.summaryMarkdown, /田中 がリリース計画を説明した/);
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
    }
  });

  test("naming SPEAKER_01 ミナミ while ミナミ様 exists asks first, and confirming names it ミナミ様", async () => {
    const { app } = await startApp(suiteUi, standin);
    try {
      const { page, problems } = await openMeeting(browser, app);
      await chip(page, "SPEAKER_01").click();
      const input = page.getByPlaceholder("名前を入力して絞り込み");
      await input.fill("ミナミ");
      await input.press("Enter");
      const dialog = page.getByRole("dialog", { name: "「ミナミ」はほかの話者にも付いています" });
      await dialog.getByText("まとめると「ミナミ様」になります。").waitFor();
      await dialog.getByRole("button", { name: "この話者の声を聞く" }).waitFor();
      await dialog.getByText("ミナミ様が話したこと").waitFor();
      await shoot(page, "same-name");
      await dialog.getByRole("button", { name: "同じ人としてまとめる" }).click();
      await chip(page, "SPEAKER_01").getByText("ミナミ様").waitFor();
      const list = await eventually(async () => {
        const l = await readMeetings(app);
        return l[0].participants[1].name === "ミナミ様" ? l : undefined;
      });
      assert.deepEqual(
        list[0].participants.map((p) => p.name),
        ["SPEAKER_00", "ミナミ様", "ミナミ様"],
      );
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
    }
  });

  test("naming more people than the window's waiting calls while the voiceprint service hangs leaves a sample playable", async () => {
    const held = await startStandin({ scenario: { routes: { "POST /voiceprint": [{ action: "hang" }] } } });
    let app;
    try {
      // The program gives a request to the voiceprint service 150 s; ten
      // times that outlasts naming and playing on any machine, so the
      // service alone decides when the held enrolments end.
      ({ app } = await startApp(suiteUi, standin, {
        lay: layOutCrowd,
        processing: held,
        env: { QUELLON_TEST_SPEAKERS_TIME_SCALE: "10" },
      }));
      const { page, problems } = await openMeeting(browser, app);
      for (const [i, name] of crowd.entries()) {
        await chip(page, label(i)).click();
        const popover = page.locator(`[data-naming-popover="${label(i)}"]`);
        await popover.getByPlaceholder("名前を入力して絞り込み").fill(name);
        await popover.getByRole("button", { name: `＋「${name}」を新しい話者として登録` }).click();
        await chip(page, label(i)).getByText(name).waitFor();
      }
      // The page sends its enrolments two at a time: two wait on the
      // service, the others wait in the page.
      await held.waitForRequests("POST /voiceprint", 2, { timeoutMs: programStartMs });

      await chip(page, label(0)).click();
      const popover = page.locator(`[data-naming-popover="${label(0)}"]`);
      await popover.getByRole("button", { name: "この人の声を聞く" }).click();
      await eventually(() => page.evaluate((l) => window.__clipEvents.includes(`playing ${l}`), label(0)), {
        what: "the sample to play",
        timeoutMs: programStartMs,
      });
      const calls = await mainCalls(app);
      assert.deepEqual(
        calls.filter((e) => e.command === "preview_clip").map((e) => [e.args.start, e.args.end, e.status]),
        [[0, 1.5, 200]],
      );
      assert.deepEqual(
        calls.filter((e) => e.command === "enroll_voiceprint"),
        [],
        "no enrolment has ended while the service holds them",
      );
      assert.equal((await held.requests("POST /voiceprint")).length, 2);

      // The service goes: the two held end without a voiceprint, and the
      // others follow.
      await held.stop();
      const enrolled = await eventually(
        async () => {
          const list = (await mainCalls(app)).filter((e) => e.command === "enroll_voiceprint");
          return list.length >= crowd.length ? list : undefined;
        },
        { what: "every enrolment to end", timeoutMs: programStartMs },
      );
      const answered = enrolled.map((e) => e.args.name);
      assert.deepEqual([...answered].sort(), [...crowd].sort());
      assert.ok(enrolled.every((e) => e.status === 200));
      // The journal lists calls as they end. Started in the order named, two
      // at a time, an enrolment can have overtaken at most one named before it.
      answered.forEach((name, at) => {
        const waiting = crowd.slice(0, crowd.indexOf(name)).filter((n) => !answered.slice(0, at).includes(n));
        assert.ok(waiting.length <= 1, `${name} ended while ${waiting.join("、")} had not`);
      });
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app?.stop();
      await held.stop();
    }
  });

  test("the finishing card counts unnamed speakers, polls the dictionary and strikes a done step", async () => {
    const { app } = await startApp(suiteUi, standin);
    try {
      const { page, problems } = await openMeeting(browser, app, { clock: true });
      const card = page.getByRole("region", { name: "議事録の仕上げ" });
      await card.getByText("2 人の名前がまだありません").waitFor();
      await card.getByText("よく間違う言葉を 1 つ辞書に入れる").waitFor();
      await card.getByText("約束を 1 つチェックしてみる").waitFor();
      await shoot(page, "card");

      await card.getByRole("button", { name: "文字起こしを開く" }).click();
      await card.getByText("文字起こしの行をクリックして直すと、辞書に登録するかを聞かれます。登録した言葉は、次の録音から自動で直ります。").waitFor();
      const asked = async () => (await mainCalls(app)).filter((e) => e.command === "load_dictionary").length;
      const before = await asked();
      await page.evaluate(() => window.__quellon_shell.invoke("update_dictionary", { wrong: "田仲", correct: "田中" }));
      await page.clock.runFor(4000);
      await eventually(async () => ((await asked()) > before ? true : undefined), { what: "a dictionary poll" });
      const dictStep = card.locator('[data-step="dict"]');
      await eventually(async () => ((await dictStep.getAttribute("class")) ?? "").includes("is-done") || undefined, {
        what: "the dictionary step struck through",
      });
      await shoot(page, "card-step-done");
      await page.clock.runFor(1000);
      await dictStep.waitFor({ state: "detached" });

      await card.getByRole("button", { name: "声を聞いて付ける" }).click();
      const input = page.locator('[data-naming-popover="SPEAKER_00"]').getByPlaceholder("名前を入力して絞り込み");
      await input.fill("田中");
      await input.press("Enter");
      await card.getByText("1 人の名前がまだありません").waitFor();
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await app.stop();
    }
  });
});
