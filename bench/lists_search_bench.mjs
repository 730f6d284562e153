// See lists_search_bench.sh. Runs the real `quellon` headless with the UI
// built in the browser suite's mode, 2,000 meetings (a 100 KB transcript of
// one repeated line each, then varied Japanese text of 20–60 KB each), and
// types searches into the main window's list in Chromium: once on the
// browser page's path (a worker reads, keeps and scans the transcripts) and
// once on the page's own path, which the desktop window takes (the page reads
// them and scans in slices; here made by a page without workers).
import { spawnSync } from "node:child_process";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { buildSuiteUi, launchBrowser, startQuellon } from "../ui/e2e/support.mjs";
import { variedLines } from "./varied_corpus.mjs";

const MEETINGS = 2000;
const TRANSCRIPT_BYTES = 100_000;
const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);
// Each later term's turns per round and path, the sides taking turns at going first.
const TURNS = 3;
// Every term is found once, on one line of the oldest meeting's transcript,
// so every search goes through every meeting.
// The first search's term, which makes the view read every transcript.
const RARE = "ゼブラ会議";
// The later searches' terms, each with the texts kept:
const LATER = [
  // pairs of neighbouring characters that no other transcript holds, so the
  // pair filter passes over every other text without reading it;
  { name: "a term whose character pairs no other transcript holds", typed: "きりん会議", pairs: "rare" },
  // pairs that every transcript holds, so every text is scanned;
  { name: "a term whose every character pair is in every transcript", typed: "まとめました。", pairs: "everywhere" },
  // the same in ASCII, typed in another case than written, so the scan is
  // the case-blind one.
  { name: "an ASCII term typed in another case than written", typed: "sper_03", pairs: "everywhere" },
];
const FOUND_LINE = `佐藤: ${RARE} と ${LATER[0].typed} の件、資料を${LATER[1].typed}SPER_03 で共有します\n`;

function repeatedTranscript(i) {
  const line = `SPEAKER_0${i % 4}: 予算とスケジュールの確認をしました。次回までに資料をまとめます。 `;
  let text = "";
  let n = 0;
  while (Buffer.byteLength(text) < TRANSCRIPT_BYTES) text += `${line}${n++}\n`;
  if (i === MEETINGS - 1) text += FOUND_LINE;
  return text;
}

/** Varied Japanese lines, 20–60 KB per meeting (bench/varied_corpus.mjs). */
function variedTranscript(i) {
  const lines = variedLines(i);
  if (i === MEETINGS - 1) lines.splice(Math.floor(lines.length / 2), 0, FOUND_LINE);
  return lines.join("");
}

const DATASETS = [
  { name: "one repeated line, 100 KB each", transcript: repeatedTranscript },
  { name: "varied Japanese text, 20–60 KB each", transcript: variedTranscript },
];

const pairsOf = (term) => Array.from({ length: term.length - 1 }, (_, k) => term.slice(k, k + 2));

/**
 * Checks that the corpus is what the report says of it: each term in exactly
 * one transcript, and its character pairs in every transcript or (for the
 * rare one) each transcript but that one lacking one of them.
 */
function checkCorpus(dataset) {
  const texts = Array.from({ length: MEETINGS }, (_, i) => dataset.transcript(i).toLowerCase());
  for (const term of [{ typed: RARE, pairs: "rare" }, ...LATER]) {
    const needle = term.typed.toLowerCase();
    const holding = texts.filter((t) => t.includes(needle)).length;
    if (holding !== 1) throw new Error(`${dataset.name}: "${term.typed}" is in ${holding} transcripts, not one`);
    const pairs = pairsOf(needle);
    const withAll = texts.filter((t) => pairs.every((p) => t.includes(p))).length;
    const wanted = term.pairs === "everywhere" ? MEETINGS : 1;
    if (withAll !== wanted)
      throw new Error(`${dataset.name}: every pair of "${term.typed}" is in ${withAll} transcripts, not ${wanted}`);
  }
}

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

/**
 * The baseline's own copy of the texts, lower-cased, read into the page's
 * memory once, before any search is timed: read just before a search, the
 * collection of what reading them left behind would fall into that search.
 */
async function keepBaselineTexts(page, paths) {
  await page.evaluate(async (paths) => {
    const texts = [];
    for (const path of paths) texts.push((await window.__quellon_shell.invoke("read_transcript", { path })).toLowerCase());
    window.__texts = texts;
  }, paths);
}

/**
 * ms for one pass of a lower-cased indexOf over the same texts, already in
 * the page's memory; throws unless it finds the term in exactly one. One
 * pass per turn, as the search gets: passes run back to back would find the
 * texts in the processor's cache, which the search, after the typing and the
 * other side's pass, has to fetch.
 */
async function timedIndexOf(page, term) {
  return page.evaluate(
    ({ term }) => {
      const needle = term.toLowerCase();
      const t0 = performance.now();
      let found = 0;
      for (const t of window.__texts) if (t.indexOf(needle) >= 0) found++;
      const ms = performance.now() - t0;
      if (found !== 1) throw new Error(`indexOf found ${found}`);
      return ms;
    },
    { term },
  );
}

/**
 * Types the term into the list's search field and answers ms from the
 * debounce after the last key stroke to the results, the hits shown, and the
 * longest frame gap. The key stroke's time is taken in the page, on the
 * field's input event, so no round trip to this script lies between the key
 * and its stamp.
 */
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
    window.__lastKeyAt = undefined;
    if (!window.__stampsKeys) {
      window.__stampsKeys = true;
      const stamp = (e) => {
        if (e.target.matches?.('input[placeholder="議事録を検索"]')) window.__lastKeyAt = performance.now();
      };
      document.addEventListener("input", stamp, true);
    }
    new MutationObserver((_m, observer) => {
      if (document.querySelector(".search-results__count")) {
        window.__resultsAt = performance.now();
        observer.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await field.focus();
  for (const ch of term) await page.keyboard.insertText(ch);
  await page.locator(".search-results__count").waitFor({ timeout: 120000 });
  return page.evaluate(() => {
    window.__stopFrames = true;
    return {
      ms: window.__resultsAt - (window.__lastKeyAt + 200),
      hits: document.querySelectorAll(".search-hit").length,
      maxGap: Math.max(...window.__gaps.slice(1)),
    };
  });
}

/** The search's time; throws unless it showed exactly one hit. */
function oneHit(result, term) {
  if (result.hits !== 1) throw new Error(`the search for "${term}" showed ${result.hits} hits, not one`);
  if (!(result.ms > 0)) throw new Error(`the search for "${term}" answered ${result.ms} ms after the debounce`);
  return result;
}

const PATHS = [
  { name: "worker", noWorkers: false },
  { name: "page's own path", noWorkers: true },
];

const ui = await buildSuiteUi();
const browser = await launchBrowser();
// results[dataset][path] = { cold, grep, later: [{ warm, scan }], gaps }
const results = DATASETS.map(() =>
  PATHS.map(() => ({ cold: [], grep: [], later: LATER.map(() => ({ warm: [], scan: [] })), gaps: [] })),
);
try {
  for (const [d, dataset] of DATASETS.entries()) {
    checkCorpus(dataset);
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
          await keepBaselineTexts(page, files);
          // The baselines do the same work on the same 2,000 files: grep reads
          // them from the page cache, as the first search does; indexOf scans
          // the texts in memory, as a later search does. Sides alternate.
          const ourTurnFirst = round % 2 === 1;
          if (!ourTurnFirst) r.grep.push(timedGrep(files, RARE));
          const first = oneHit(await timedSearch(page, RARE), RARE);
          if (ourTurnFirst) r.grep.push(timedGrep(files, RARE));
          r.cold.push(first.ms);
          let maxGap = first.maxGap;
          const detail = [];
          for (const [t, term] of LATER.entries()) {
            for (let turn = 0; turn < TURNS; turn++) {
              const searchFirst = (round + turn) % 2 === 1;
              if (!searchFirst) r.later[t].scan.push(await timedIndexOf(page, term.typed));
              const later = oneHit(await timedSearch(page, term.typed), term.typed);
              if (searchFirst) r.later[t].scan.push(await timedIndexOf(page, term.typed));
              r.later[t].warm.push(later.ms);
              maxGap = Math.max(maxGap, later.maxGap);
              detail.push({ term: term.typed, ms: later.ms, indexOf: r.later[t].scan.at(-1) });
            }
          }
          r.gaps.push(maxGap);
          if (process.env.BENCH_DETAIL)
            console.log(JSON.stringify({ dataset: dataset.name, path: PATHS[p].name, round, grep: r.grep.at(-1), first, later: detail }));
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
console.log(`median of ${ROUNDS} rounds (later searches: of ${ROUNDS * TURNS} turns)`);
for (const [d, dataset] of DATASETS.entries()) {
  for (const [p, path] of PATHS.entries()) {
    const r = results[d][p];
    const where = `${MEETINGS} meetings, ${dataset.name}, ${path.name}`;
    line(`first search of the view over ${where} (reads every transcript) vs grep -l -F over the same files`, median(r.cold), median(r.grep), "no target: bound by reading every transcript over the bridge");
    for (const [t, term] of LATER.entries()) {
      const { warm, scan } = r.later[t];
      line(`later search over ${where} (transcripts kept), ${term.name} ("${term.typed}") vs an in-memory indexOf over the same texts`, median(warm), median(scan), "target ≤ 2");
    }
    console.log(`longest frame gap while typing and searching, ${where}: ${median(r.gaps).toFixed(1)} ms (target ≤ 50 ms, three frames)`);
  }
}
