// See lifecycle_ui_bench.sh. Runs the real `quellon` headless with the UI built
// in the browser suite's mode and drives the main window in Chromium.
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { buildSuiteUi, launchBrowser, startQuellon } from "../ui/e2e/support.mjs";

const MEETINGS = 5000;
const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);

function meetings() {
  const list = [];
  for (let i = 0; i < MEETINGS; i++) {
    const id = String(1_700_000_000_000 - i * 60_000);
    list.push({
      id,
      title: `定例ミーティング ${i}`,
      date: new Date(Number(id)).toISOString().slice(0, 10),
      duration: "42:10",
      audioPath: `/nowhere/meeting_${i}.flac`,
      status: "done",
      participants: [
        { id: "SPEAKER_00", name: "田中", originalName: "SPEAKER_00", suggestedName: "田中" },
        { id: "SPEAKER_01", name: "SPEAKER_01", originalName: "SPEAKER_01" },
      ],
      summaryMarkdown: "## 要約\n" + "予算とスケジュールを確認した。".repeat(20) + "\n## アクションアイテム\n- [ ] **田中** 資料を送る",
      transcriptPath: `/nowhere/transcript_${i}.txt`,
      summaryPath: `/nowhere/summary_${i}.md`,
    });
  }
  return list;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const ui = await buildSuiteUi();
const browser = await launchBrowser();
const startups = [];
const loads = [];
const overheads = [];
try {
  const body = JSON.stringify(meetings());
  for (let round = 0; round < ROUNDS; round++) {
    const app = await startQuellon({
      uiFolder: ui.outDir,
      env: async (scratch) => {
        const data = join(scratch, "data");
        await mkdir(data, { recursive: true, mode: 0o700 });
        await writeFile(join(data, "meetings.json"), body);
        await writeFile(join(data, "settings.json"), JSON.stringify({ default_participants: "山田" }));
        return { QUELLON_PROCESSING_URL: "http://127.0.0.1:9" };
      },
    });
    try {
      const page = await browser.context.newPage();
      await page.setViewportSize({ width: 960, height: 680 });
      // Notes the first moment the list is drawn with the meetings loaded.
      await page.addInitScript(() => {
        const seen = () => document.querySelector('[data-meetings-loaded="1"] .meeting-row');
        new MutationObserver((_m, observer) => {
          if (window.__listShownAt === undefined && seen()) {
            window.__listShownAt = performance.now();
            observer.disconnect();
          }
        }).observe(document, { childList: true, subtree: true, attributes: true });
      });
      await page.goto(app.pageUrl("main"));
      await page.locator('[data-view="main"][data-meetings-loaded="1"] .meeting-row').first().waitFor({ timeout: 60000 });
      // From the start of navigation to the list being drawn (the first frame after it).
      startups.push(
        await page.evaluate(() => window.__listShownAt),
      );
      if (process.env.BENCH_DETAIL) console.log(
        await page.evaluate(() => {
          const nav = performance.getEntriesByType("navigation")[0];
          const load = performance.getEntriesByType("resource").find((r) => r.name.includes("/ipc/load_meetings"));
          const ipc = performance.getEntriesByType("resource").filter((r) => r.name.includes("/ipc/")).map((r) => `${r.name.split("/ipc/")[1]} ${r.startTime.toFixed(0)}-${r.responseEnd.toFixed(0)}`);
          return JSON.stringify({ dcl: nav.domContentLoadedEventEnd, loadStart: load?.startTime, loadEnd: load?.responseEnd, shown: window.__listShownAt, ipc });
        }),
      );
      loads.push(
        await page.evaluate(async () => {
          const t0 = performance.now();
          await window.__quellon_shell.invoke("load_meetings");
          return performance.now() - t0;
        }),
      );
      // One processing run on the same 5,000 meetings with every backend call answered at once.
      overheads.push(
        await page.evaluate(async () => {
          const { LifecycleController, defaultDeps } = window.__quellon_lifecycle_module;
          const list = await window.__quellon_shell.invoke("load_meetings");
          const instant = (value) => async () => value;
          const backend = new Proxy(
            {
              transcribeOnly: instant({
                transcript: "",
                transcript_path: "/o/transcript.txt",
                speakers: [
                  { id: "SPEAKER_00", sample: "", suggestedName: "田中" },
                  { id: "SPEAKER_01", sample: "" },
                ],
                embeddingsPath: "/o/embeddings.json",
                transcribedLocally: false,
              }),
              summarizeTranscript: instant({ summary: "## 要約\n本文", summary_path: "/o/summary.md" }),
              compressFinishedAudio: instant("/o/a.flac"),
              generateMeetingTitle: instant(null),
            },
            { get: (target, key) => target[key] ?? instant(undefined) },
          );
          const ctl = new LifecycleController(defaultDeps({ backend }));
          ctl.updateMeetings(list);
          const t0 = performance.now();
          await ctl.importAudioFile("/o/会議.wav").done;
          return performance.now() - t0;
        }),
      );
      await page.close();
    } finally {
      await app.stop();
    }
  }
} finally {
  await browser.close();
  await ui.remove();
}

const ours = median(startups);
const base = median(loads);
const overhead = median(overheads);
const line = (what, a, b, target) =>
  console.log(`${what}: ours ${a.toFixed(2)} ms, baseline ${b.toFixed(2)} ms, ratio ${(a / b).toFixed(2)} (${target})`);
line(`main window start-up with ${MEETINGS} meetings vs load_meetings over the bridge`, ours, base, "target ≤ 2");
line("one processing run's UI overhead vs load_meetings over the bridge", overhead, base, `target: ours under 50 ms`);
