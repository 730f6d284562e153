// The varied Japanese transcripts of the search benchmarks: lines of a
// speaker, two to seven words with particles and an ending, 20–60 KB per
// meeting, from a seeded generator, so every run and every benchmark that
// uses it searches the same texts. The list search imports it; the MCP
// search, a Python script, runs it:
//
//   node bench/varied_corpus.mjs FOLDER COUNT   (writes FOLDER/<i>.txt, i from 0)
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

export const VARIED_MIN_BYTES = 20_000;
export const VARIED_MAX_BYTES = 60_000;

/** A small seeded generator (answers in [0, 1)). */
export function random(seed) {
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

/** The lines of meeting `i`'s transcript, each ending in a line feed. */
export function variedLines(i) {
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
  return lines;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const [folder, count] = process.argv.slice(2);
  if (!folder || !(Number(count) > 0)) {
    console.error("usage: node bench/varied_corpus.mjs FOLDER COUNT");
    process.exit(2);
  }
  await mkdir(folder, { recursive: true });
  for (let i = 0; i < Number(count); i++) await writeFile(join(folder, `${i}.txt`), variedLines(i).join(""));
}
