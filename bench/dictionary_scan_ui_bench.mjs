// See dictionary_scan_ui_bench.sh. Runs the real `quellon` headless with the
// dictionary's scene page and drives it in Chromium.
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { buildScenes, sceneUrl } from "../ui/e2e/dictionaryScenes.mjs";
import { launchBrowser, startQuellon } from "../ui/e2e/support.mjs";

const TRANSCRIPTS = 300;
const BYTES = 399_000;
const TERMS = 200;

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

const ui = await buildScenes();
const browser = await launchBrowser();
const app = await startQuellon({ uiFolder: ui.outDir });
let result;
try {
  const page = await browser.context.newPage();
  await page.goto(sceneUrl(app, "none"));
  await page.waitForFunction(() => window.__quellon_dictionary !== undefined);
  const outputDir = await page.evaluate(() => window.__quellon_shell.invoke("get_output_dir"));
  await mkdir(outputDir, { recursive: true });
  for (let i = 0; i < TRANSCRIPTS; i++) {
    await writeFile(join(outputDir, `transcript_20261201_${String(100000 + i)}.txt`), transcript(i + 1));
  }
  result = await page.evaluate(async (anchors) => {
    const d = window.__quellon_dictionary;
    // The longest gap between ticks of a 4 ms timer: how long the page could not answer.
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
    const read = await busy(() => d.readAllTranscripts());
    const input = { texts: read.value, anchors, existingWrongs: [], dismissed: [], personNames: ["田中", "佐藤"] };
    const worker = await busy(() => d.runSearch(input));
    const onPage = await busy(async () => d.searchWithoutPeople(input));
    return {
      files: read.value.length,
      chars: read.value.reduce((n, t) => n + t.length, 0),
      read: { longest: read.longest, took: read.took },
      worker: { longest: worker.longest, took: worker.took, found: worker.value.length },
      onPage: { longest: onPage.longest, took: onPage.took, found: onPage.value.length },
      same: JSON.stringify(worker.value) === JSON.stringify(onPage.value),
    };
  }, Object.values(terms));
  await page.close();
} finally {
  await app.stop();
  await browser.close();
  await ui.remove();
}

const { files, chars, read, worker, onPage, same } = result;
console.log(`${files} transcripts, ${chars} characters, ${TERMS} terms; ${worker.found} candidates, ${same ? "the same" : "NOT the same"} from the worker and the page`);
console.log(`search in its worker: ${worker.took.toFixed(0)} ms in all; on the page: ${onPage.took.toFixed(0)} ms`);
console.log(
  `longest page stall during the search, worker vs on the page: ours ${worker.longest.toFixed(2)} ms, baseline ${onPage.longest.toFixed(2)} ms, ratio ${(worker.longest / onPage.longest).toFixed(3)} (target: ours under 50 ms)`,
);
console.log(`reading the transcripts over the bridge: ${read.took.toFixed(0)} ms, longest page stall ${read.longest.toFixed(2)} ms`);
