// See dictionary_scan_ui_bench.sh. Runs the real `quellon` headless with the
// dictionary's scene page and drives it in Chromium, once per count of
// transcripts, each count against a program and data folder of its own.
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { buildScenes, sceneUrl } from "../ui/e2e/dictionaryScenes.mjs";
import { launchBrowser, startQuellon } from "../ui/e2e/support.mjs";

const COUNTS = process.argv.slice(2).map(Number);
if (COUNTS.length === 0) COUNTS.push(60, 300);
if (COUNTS.some((n) => !Number.isInteger(n) || n < 1)) {
  console.error("usage: dictionary_scan_ui_bench.mjs [transcripts ...]  (whole numbers; default 60 300)");
  process.exit(2);
}
const BYTES = 399_000;
const TERMS = 200;
/** The page may not be held longer than this at any one time while a scan runs. */
const TARGET_MS = 50;

const words = [
  "会議", "ミーティング", "プロジェクト", "確認", "します", "です", "資料", "クライアント", "見積もり", "予算",
  "スケジュール", "について", "の", "を", "は", "、", "。", "Zoom", "API", "議事録", "打ち合わせ",
  "ありがとうございます", "サーバー", "データベース", "会社", "会計", "営業", "開発", "ミーテング", "来週",
];

function transcript(seed) {
  let s = seed;
  const rnd = () => (s = (s * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;
  const parts = [];
  let bytes = 0;
  while (bytes < BYTES - 200) {
    const piece = rnd() < 0.05 ? `\n${rnd() < 0.5 ? "田中" : "佐藤"}: ` : words[Math.floor(rnd() * words.length)];
    parts.push(piece);
    bytes += Buffer.byteLength(piece);
  }
  return parts.join("") + "\n";
}

const terms = {};
for (let i = 0; i < TERMS; i++) {
  const word = words[i % words.length];
  terms[`${word}誤${i}`] = i < words.length ? word : `${word}${"部課室係班"[i % 5]}${String.fromCharCode(0x30a2 + (i % 40))}`;
}

/**
 * One count: the whole scan (reading every transcript and searching them) as
 * the page runs it, against the same scan on the page's own path (the page
 * reads and searches itself), each while a 4 ms timer on the page notes the
 * longest gap between its ticks: how long the page could not answer.
 */
async function measure(browser, count) {
  const app = await startQuellon({ uiFolder: ui.outDir });
  try {
    const page = await browser.context.newPage();
    await page.goto(sceneUrl(app, "none"));
    await page.waitForFunction(() => window.__quellon_dictionary !== undefined);
    const outputDir = await page.evaluate(() => window.__quellon_shell.invoke("get_output_dir"));
    await mkdir(outputDir, { recursive: true });
    let chars = 0;
    for (let i = 0; i < count; i++) {
      const text = transcript(i + 1);
      chars += text.length;
      await writeFile(join(outputDir, `transcript_20261201_${String(100000 + i)}.txt`), text);
    }
    const result = await page.evaluate(async (anchors) => {
      const d = window.__quellon_dictionary;
      const busy = async (work) => {
        let last = performance.now();
        let longest = 0;
        const timer = setInterval(() => {
          const now = performance.now();
          longest = Math.max(longest, now - last);
          last = now;
        }, 4);
        await new Promise((r) => setTimeout(r, 20));
        last = performance.now();
        const t0 = performance.now();
        const value = await work();
        const took = performance.now() - t0;
        await new Promise((r) => setTimeout(r, 20));
        clearInterval(timer);
        return { longest, took, value };
      };
      const run = { anchors, existingWrongs: [], dismissed: [], personNames: ["田中", "佐藤"] };
      // Examples of the first few found, as the banner asks for its kanji rows.
      const exampleWords = (found) => found.slice(0, 3).map((c) => c.wrong);
      const summary = ({ found, examples }) => JSON.stringify([found, [...examples]]);
      const ours = await busy(() => d.scanTranscripts(run, exampleWords));
      // The page doing nothing for as long as the scan took (at most 30 s):
      // what the machine itself holds a page, which no scan can go under.
      // Before the baseline, whose collection of the texts it read would
      // hold the page afterwards.
      const idle = await busy(() => new Promise((r) => setTimeout(r, Math.min(ours.took, 30_000))));
      const baseline = await busy(() => d.scanOnPage(run, exampleWords));
      return {
        idle: { longest: idle.longest, took: idle.took },
        ours: { longest: ours.longest, took: ours.took, found: ours.value.found.length },
        baseline: { longest: baseline.longest, took: baseline.took, found: baseline.value.found.length },
        same: summary(ours.value) === summary(baseline.value),
      };
    }, Object.values(terms));
    await page.close();
    return { files: count, chars, ...result };
  } finally {
    await app.stop();
  }
}

const ui = await buildScenes();
const browser = await launchBrowser();
const misses = [];
try {
  for (const count of COUNTS) {
    const { files, chars, ours, baseline, idle, same } = await measure(browser, count);
    console.log(`${files} transcripts, ${chars} characters, ${TERMS} terms; ${ours.found} candidates, ${same ? "the same" : "NOT the same"} from the scan and the page's own path`);
    console.log(`whole scan: ${ours.took.toFixed(0)} ms; on the page's own path: ${baseline.took.toFixed(0)} ms`);
    console.log(
      `longest page stall during the whole scan (reading and searching), ours vs the page's own path: ours ${ours.longest.toFixed(2)} ms, baseline ${baseline.longest.toFixed(2)} ms, ratio ${(ours.longest / baseline.longest).toFixed(3)} (target: ours under ${TARGET_MS} ms)`,
    );
    if (!same) misses.push(`${count} transcripts: the scan and the page's own path found different candidates`);
    console.log(`the same page idle for ${idle.took.toFixed(0)} ms: longest stall ${idle.longest.toFixed(2)} ms (what this machine itself holds the page)`);
    if (!(ours.longest < TARGET_MS)) {
      const busyMachine = idle.longest >= TARGET_MS ? `; the idle page stalled ${idle.longest.toFixed(0)} ms too, so the machine was too busy to meet it` : "";
      misses.push(`${count} transcripts: the page stalled ${ours.longest.toFixed(0)} ms (target under ${TARGET_MS} ms${busyMachine})`);
    }
  }
} finally {
  await browser.close();
  await ui.remove();
}
for (const miss of misses) console.log(`MISSED: ${miss}`);
if (misses.length > 0) process.exitCode = 1;
else console.log(`target met: the page never stalled ${TARGET_MS} ms or more`);
