// See lists_search_bench.sh. Runs the real `quellon` headless with the UI
// built in the browser suite's mode, 2,000 meetings (a 100 KB transcript of
// one repeated line each, then varied Japanese text of 20–60 KB each), and
// types a search into the main window's list in Chromium: once on the
// browser page's path (a worker reads, keeps and scans the transcripts) and
// once on the page's own path, which the desktop window takes (the page reads
// them and scans in slices; here made by a page without workers).
import { spawnSync } from "node:child_process";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { buildSuiteUi, launchBrowser, startQuellon } from "../ui/e2e/support.mjs";

const MEETINGS = 2000;
const TRANSCRIPT_BYTES = 100_000;
const VARIED_MIN_BYTES = 20_000;
const VARIED_MAX_BYTES = 60_000;
const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);
// Found once, in the oldest meeting's transcript, so every search scans everything.
const RARE = "ゼブラ会議";
const RARE2 = "きりん会議";

function repeatedTranscript(i) {
  const line = `SPEAKER_0${i % 4}: 予算とスケジュールの確認をしました。次回までに資料をまとめます。 `;
  let text = "";
  let n = 0;
  while (Buffer.byteLength(text) < TRANSCRIPT_BYTES) text += `${line}${n++}\n`;
  if (i === MEETINGS - 1) text += `SPEAKER_00: ${RARE} と ${RARE2} の件\n`;
  return text;
}

/** A small seeded generator, so every run searches the same texts. */
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const WORDS = ["予算", "見積もり", "スケジュール", "確認", "議題", "次回", "資料", "対応", "検討", "共有", "進捗", "課題",
  "リリース", "テスト", "お客様", "契約", "提案", "API", "Slack", "Q3", "レビュー", "設計", "採用", "広報", "移行", "障害",
  "運用", "品質", "納期", "工数", "要件", "仕様", "優先度", "議事録", "アンケート", "ロードマップ"];
const PARTICLES = ["について", "を", "の件で", "は", "が", "に関して", "も", "と"];
const ENDINGS = ["確認しました。", "進めます。", "検討しましょう。", "共有します。", "どうでしょうか？", "了解です。",
  "来週までにまとめます。", "問題ないと思います。"];
const SPEAKERS = ["田中", "佐藤", "鈴木", "高橋", "SPEAKER_03", "SPEAKER_04"];

/** Varied Japanese lines, 20–60 KB per meeting. */
function variedTranscript(i) {
  const next = random(1000 + i);
  const pick = (list) => list[Math.floor(next() * list.length)];
  const target = VARIED_MIN_BYTES + Math.floor(next() * (VARIED_MAX_BYTES - VARIED_MIN_BYTES));
  const lines = [];
  let bytes = 0;
  while (bytes < target) {
    const parts = [];
    for (let w = 0, n = 2 + Math.floor(next() * 6); w < n; w++) parts.push(pick(WORDS) + pick(PARTICLES));
    const line = `${pick(SPEAKERS)}: ${parts.join("、")}${pick(ENDINGS)}\n`;
    lines.push(line);
    bytes += Buffer.byteLength(line);
  }
  if (i === MEETINGS - 1) lines.splice(Math.floor(lines.length / 2), 0, `佐藤: ${RARE} と ${RARE2} の件\n`);
  return lines.join("");
}

const DATASETS = [
  { name: "one repeated line, 100 KB each", transcript: repeatedTranscript },
  { name: "varied Japanese text, 20–60 KB each", transcript: variedTranscript },
];

async function seed(data, transcript) {
  const out = join(data, "output");
  await mkdir(out, { recursive: true, mode: 0o700 });
  const meetings = [];
  for (let i = 0; i < MEETINGS; i++) {
    const id = String(1_700_000_000_000 - i * 3_600_000);
    const path = join(out, `transcript_${id}.txt`);
    await writeFile(path, transcript(i), { mode: 0o600 });
    meetings.push({
      id,
      title: `定例 ${i}`,
      date: new Date(Number(id)).toISOString(),
      duration: "42:10",
      audioPath: "",
      status: "done",
      participants: [],
      summaryMarkdown: "## 要約\n" + "予算とスケジュールを確認した。\n".repeat(40),
      transcriptPath: path,
    });
  }
  await writeFile(join(data, "meetings.json"), JSON.stringify(meetings), { mode: 0o600 });
  return meetings.map((m) => m.transcriptPath);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** ms for `grep -l -F term` over the same files, as a program started from here. */
function timedGrep(files, term) {
  const t0 = performance.now();
  const r = spawnSync("grep", ["-l", "-F", "--", term, ...files], { encoding: "utf8", maxBuffer: 1 << 24 });
  const ms = performance.now() - t0;
  if (r.status !== 0 || r.stdout.trim().split("\n").length !== 1) throw new Error(`grep failed: ${r.status} ${r.stderr}`);
  return ms;
}

/** ms for a lower-cased indexOf over the same texts, already in the page's memory (median of several). */
async function timedIndexOf(page, paths, term) {
  return page.evaluate(
    async ({ paths, term }) => {
      if (!window.__texts) {
        const texts = [];
        for (const path of paths) texts.push((await window.__quellon_shell.invoke("read_transcript", { path })).toLowerCase());
        window.__texts = texts;
      }
      const needle = term.toLowerCase();
      const times = [];
      for (let r = 0; r < 5; r++) {
        const t0 = performance.now();
        let found = 0;
        for (const t of window.__texts) if (t.indexOf(needle) >= 0) found++;
        times.push(performance.now() - t0);
        if (found !== 1) throw new Error(`indexOf found ${found}`);
      }
      return times.sort((a, b) => a - b)[2];
    },
    { paths, term },
  );
}

/** Types the term into the list's search field and answers ms from the debounce to the results, and the longest frame gap. */
async function timedSearch(page, term) {
  const field = page.getByPlaceholder("議事録を検索");
  await field.fill("");
  await page.locator(".meeting-row").first().waitFor();
  await page.evaluate(() => {
    window.__gaps = [];
    let last = performance.now();
    const tick = (t) => {
      window.__gaps.push(t - last);
      last = t;
      if (!window.__stopFrames) requestAnimationFrame(tick);
    };
    window.__stopFrames = false;
    requestAnimationFrame(tick);
    window.__resultsAt = undefined;
    new MutationObserver((_m, observer) => {
      if (document.querySelector(".search-results__count")) {
        window.__resultsAt = performance.now();
        observer.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await field.focus();
  for (const ch of term) {
    await page.keyboard.insertText(ch);
    await page.evaluate(() => (window.__lastKeyAt = performance.now()));
  }
  await page.locator(".search-results__count").waitFor({ timeout: 120000 });
  return page.evaluate(() => {
    window.__stopFrames = true;
    return { ms: window.__resultsAt - (window.__lastKeyAt + 200), maxGap: Math.max(...window.__gaps.slice(1)) };
  });
}

const PATHS = [
  { name: "worker", noWorkers: false },
  { name: "page's own path", noWorkers: true },
];

const ui = await buildSuiteUi();
const browser = await launchBrowser();
// results[dataset][path] = { cold, warm, grep, scan, gaps }
const results = DATASETS.map(() => PATHS.map(() => ({ cold: [], warm: [], grep: [], scan: [], gaps: [] })));
try {
  for (const [d, dataset] of DATASETS.entries()) {
    for (let round = 0; round < ROUNDS; round++) {
      let files = [];
      const app = await startQuellon({
        uiFolder: ui.outDir,
        env: async (scratch) => {
          files = await seed(join(scratch, "data"), dataset.transcript);
          return { QUELLON_PROCESSING_URL: "http://127.0.0.1:9" };
        },
      });
      try {
        // The paths take turns at going first.
        const order = round % 2 === 0 ? [0, 1] : [1, 0];
        for (const p of order) {
          const r = results[d][p];
          const page = await browser.context.newPage();
          await page.addInitScript(() => window.localStorage.setItem("quellon_seen_version", "0.4.87"));
          if (PATHS[p].noWorkers) await page.addInitScript(() => Object.defineProperty(window, "Worker", { value: undefined }));
          await page.setViewportSize({ width: 960, height: 680 });
          await page.goto(app.pageUrl("main"));
          await page.locator('[data-view="main"][data-meetings-loaded="1"] .meeting-row').first().waitFor({ timeout: 60000 });
          // The baselines do the same work on the same 2,000 files: grep reads
          // them from the page cache, as the first search does; indexOf scans
          // the texts in memory, as a later search does. Sides alternate.
          if (round % 2 === 0) r.grep.push(timedGrep(files, RARE));
          const first = await timedSearch(page, RARE);
          if (round % 2 === 1) r.grep.push(timedGrep(files, RARE));
          r.cold.push(first.ms);
          if (round % 2 === 0) r.scan.push(await timedIndexOf(page, files, RARE2));
          const second = await timedSearch(page, RARE2);
          if (round % 2 === 1) r.scan.push(await timedIndexOf(page, files, RARE2));
          r.warm.push(second.ms);
          r.gaps.push(Math.max(first.maxGap, second.maxGap));
          if (process.env.BENCH_DETAIL)
            console.log(JSON.stringify({ dataset: dataset.name, path: PATHS[p].name, round, grep: r.grep.at(-1), scan: r.scan.at(-1), first, second }));
          await page.close();
        }
      } finally {
        await app.stop();
      }
    }
  }
} finally {
  await browser.close();
  await ui.remove();
}

const line = (what, a, b, target) => console.log(`${what}: ours ${a.toFixed(2)} ms, baseline ${b.toFixed(2)} ms, ratio ${(a / b).toFixed(2)} (${target})`);
console.log(`median of ${ROUNDS} rounds`);
for (const [d, dataset] of DATASETS.entries()) {
  for (const [p, path] of PATHS.entries()) {
    const r = results[d][p];
    const where = `${MEETINGS} meetings, ${dataset.name}, ${path.name}`;
    line(`first search of the view over ${where} (reads every transcript) vs grep -l -F over the same files`, median(r.cold), median(r.grep), "no target: bound by reading every transcript over the bridge");
    line(`later search over ${where} (transcripts kept) vs an in-memory indexOf over the same texts`, median(r.warm), median(r.scan), "target ≤ 2");
    console.log(`longest frame gap while typing and searching, ${where}: ${median(r.gaps).toFixed(1)} ms (target ≤ 50 ms, three frames)`);
  }
}
