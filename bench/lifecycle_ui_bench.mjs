// See lifecycle_ui_bench.sh. Runs the real `quellon` headless with the UI built
// in the browser suite's mode and drives the main window in Chromium.
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { buildSuiteUi, launchBrowser, startQuellon } from "../ui/e2e/support.mjs";

// The baseline page: served by the same bridge, it fetches load_meetings
// and draws the rows our list draws at first (time, title, meta, badge), in
// plain DOM calls without our code, then notes the moment they are in.
const PLAIN_PAGE = `<!doctype html>
<html lang="ja"><head><meta charset="utf-8"><title>plain list</title>
<style>
  body { margin: 0; font: 13px sans-serif; }
  #list { height: 100vh; overflow: auto; }
  .meeting-row { display: flex; gap: 8px; width: 100%; height: 48px; align-items: center; border: 0; background: none; text-align: left; }
  .meeting-row__main { display: flex; flex-direction: column; flex: 1; min-width: 0; }
  .meeting-row__meta { color: #666; font-size: 11px; }
</style></head>
<body><div id="list"></div>
<script>
(async () => {
  const secret = new URLSearchParams(location.hash.slice(1)).get("secret");
  const rows = Number(new URLSearchParams(location.search).get("rows"));
  const response = await fetch("/ipc/load_meetings", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Quellon-Secret": secret, "X-Quellon-Window": "main" },
    body: "{}",
  });
  const meetings = await response.json();
  meetings.sort((a, b) => (a.id < b.id ? 1 : a.id > b.id ? -1 : 0));
  const fragment = document.createDocumentFragment();
  const span = (className, text) => {
    const el = document.createElement("span");
    el.className = className;
    el.textContent = text;
    return el;
  };
  for (const m of meetings.slice(0, rows)) {
    const row = document.createElement("button");
    row.className = "meeting-row";
    const when = new Date(Number(m.id));
    row.append(span("meeting-row__time", when.getHours() + ":" + String(when.getMinutes()).padStart(2, "0")));
    const main = span("meeting-row__main", "");
    main.append(span("meeting-row__title", m.title), span("meeting-row__meta", ["録音", m.duration].join(" · ")));
    row.append(main, span("badge", m.status === "done" ? "" : m.status));
    fragment.append(row);
  }
  document.getElementById("list").append(fragment);
  window.__listShownAt = performance.now();
})();
</script></body></html>
`;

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
await writeFile(join(ui.outDir, "plain-list.html"), PLAIN_PAGE);
const browser = await launchBrowser();
const startups = [];
const plains = [];
const overheads = [];
let rows = 0;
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
      // The plain page, drawing as many rows as ours drew; which of the two
      // opens first alternates with the round.
      const plainStart = async () => {
        const plain = await browser.context.newPage();
        await plain.setViewportSize({ width: 960, height: 680 });
        await plain.goto(`${app.origin}/plain-list.html?rows=${rows}#secret=${app.info.secret}`);
        await plain.waitForFunction(() => window.__listShownAt !== undefined, null, { timeout: 60000 });
        const ms = await plain.evaluate(() => window.__listShownAt);
        if ((await plain.locator(".meeting-row").count()) !== rows) throw new Error("the plain page drew other rows");
        await plain.close();
        return ms;
      };
      const plainFirst = round % 2 === 1 && rows > 0;
      if (plainFirst) plains.push(await plainStart());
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
      const drawn = await page.locator(".meeting-row").count();
      if (rows && drawn !== rows) throw new Error(`our list drew ${drawn} rows, before ${rows}`);
      rows = drawn;
      if (!plainFirst) plains.push(await plainStart());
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
const base = median(plains);
const overhead = median(overheads);
console.log(`median of ${ROUNDS} rounds`);
console.log(
  `main window start-up with ${MEETINGS} meetings vs a plain page fetching load_meetings and drawing the same rows: ` +
    `ours ${ours.toFixed(2)} ms, baseline ${base.toFixed(2)} ms, ratio ${(ours / base).toFixed(2)} (reported)`,
);
console.log(`one processing run's UI overhead (every backend call answered at once): ${overhead.toFixed(2)} ms (target under 50 ms)`);
