// See lists_search_bench.sh. Runs the real `quellon` headless with the UI
// built in the browser suite's mode, 2,000 meetings with a 100 KB transcript
// each, and types a search into the main window's list in Chromium.
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { buildSuiteUi, launchBrowser, startQuellon } from "../ui/e2e/support.mjs";

const MEETINGS = 2000;
const TRANSCRIPT_BYTES = 100_000;
const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);
// Found once, in the oldest meeting's transcript, so every search scans everything.
const RARE = "ゼブラ会議";
const RARE2 = "きりん会議";

function transcript(i) {
  const line = `SPEAKER_0${i % 4}: 予算とスケジュールの確認をしました。次回までに資料をまとめます。 `;
  let text = "";
  let n = 0;
  while (Buffer.byteLength(text) < TRANSCRIPT_BYTES) text += `${line}${n++}\n`;
  if (i === MEETINGS - 1) text += `SPEAKER_00: ${RARE} と ${RARE2} の件\n`;
  return text;
}

async function seed(data) {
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
  await writeFile(join(data, "settings.json"), JSON.stringify({ default_participants: "山田" }), { mode: 0o600 });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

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

const ui = await buildSuiteUi();
const browser = await launchBrowser();
const cold = [];
const warm = [];
const base = [];
const gaps = [];
try {
  for (let round = 0; round < ROUNDS; round++) {
    const app = await startQuellon({
      uiFolder: ui.outDir,
      env: async (scratch) => {
        await seed(join(scratch, "data"));
        return { QUELLON_PROCESSING_URL: "http://127.0.0.1:9" };
      },
    });
    try {
      const page = await browser.context.newPage();
      await page.addInitScript(() => window.localStorage.setItem("quellon_seen_version", "0.4.87"));
      await page.setViewportSize({ width: 960, height: 680 });
      await page.goto(app.pageUrl("main"));
      await page.locator('[data-view="main"][data-meetings-loaded="1"] .meeting-row').first().waitFor({ timeout: 60000 });
      // The baseline: the backend's bulk read of transcripts and a plain scan, in the same page.
      base.push(
        await page.evaluate(async (term) => {
          const t0 = performance.now();
          const texts = await window.__quellon_shell.invoke("read_all_transcripts");
          let found = 0;
          for (const t of texts) if (t.toLowerCase().indexOf(term) >= 0) found++;
          window.__baselineFound = found;
          return performance.now() - t0;
        }, RARE),
      );
      const first = await timedSearch(page, RARE);
      cold.push(first.ms);
      const second = await timedSearch(page, RARE2);
      warm.push(second.ms);
      gaps.push(Math.max(first.maxGap, second.maxGap));
      if (process.env.BENCH_DETAIL) console.log(JSON.stringify({ round, base: base.at(-1), first, second }));
      await page.close();
    } finally {
      await app.stop();
    }
  }
} finally {
  await browser.close();
  await ui.remove();
}

const b = median(base);
const line = (what, a, target) => console.log(`${what}: ours ${a.toFixed(2)} ms, baseline ${b.toFixed(2)} ms, ratio ${(a / b).toFixed(2)} (${target})`);
console.log(`baseline: read_all_transcripts (its newest 300 files) and a lower-cased indexOf scan of each, in the same page`);
line(`search over ${MEETINGS} meetings, first search of the view (reads all ${MEETINGS} transcripts)`, median(cold), "reported");
line(`search over ${MEETINGS} meetings, transcripts kept (debounce to results)`, median(warm), "target ≤ 1.5");
console.log(`longest frame gap while typing and searching: ${median(gaps).toFixed(1)} ms (a frame is 16.7 ms)`);
