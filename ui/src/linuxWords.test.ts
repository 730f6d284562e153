// Quellon runs on Linux: no text a user reads may send them to a Mac, the
// macOS menu bar, System Settings or keys a PC keyboard does not have. This
// walks every string the UI and the C++ side can show and fails on those
// words, except in the flows listed below that Linux never shows.
import { readdirSync, readFileSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { parseAst } from "rolldown/parseAst";
import { describe, expect, it } from "vitest";

const FORBIDDEN = /Mac|macOS|⌘|Option|地球儀|メニューバー|システム設定/;

const REPO = resolve(__dirname, "../..");

interface Exception {
  file: string;
  /** A piece of the text that is let through. */
  text: string;
  why: string;
}

const MIC_PERMISSION =
  "the microphone permission guide: Linux has no per-application microphone permission, the recorder always reports " +
  "\"authorized\", so the guide never opens";
const GLOBE_KEY =
  "the globe key's emoji setting: the check for it always answers \"not busy\" on Linux, so the step and note never show";

const EXCEPTIONS: readonly Exception[] = [
  { file: "ui/src/permission/rules.ts", text: "macOS の確認が表示されるので", why: MIC_PERMISSION },
  { file: "ui/src/permission/rules.ts", text: "システム設定の『マイク』で Quellon をオン", why: MIC_PERMISSION },
  { file: "ui/src/permission/rules.ts", text: "システム設定を開く", why: MIC_PERMISSION },
  { file: "ui/src/permission/rules.ts", text: "Mac を再起動してから", why: MIC_PERMISSION },
  { file: "ui/src/permission/rules.ts", text: "このMacでは管理者の設定により", why: MIC_PERMISSION },
  { file: "ui/src/permission/rules.ts", text: "かメニューバーから始めてください", why: MIC_PERMISSION },
  { file: "ui/src/permission/rules.ts", text: "macOS の確認が表示されたら", why: MIC_PERMISSION },
  { file: "ui/src/dictation/parts.tsx", text: "地球儀キーを押すと絵文字の一覧", why: GLOBE_KEY },
  { file: "ui/src/dictation/DictationPage.tsx", text: "地球儀キーの設定を「何もしない」にする", why: GLOBE_KEY },
];

interface Found {
  file: string;
  text: string;
}

function filesUnder(dir: string, keep: (path: string) => boolean): string[] {
  const out: string[] = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (entry.name.startsWith(".") || entry.name === "node_modules" || entry.name === "build" || entry.name === "dist") continue;
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...filesUnder(path, keep));
    else if (keep(path)) out.push(path);
  }
  return out;
}

/** Every string literal, template piece and JSX text of a TypeScript file. */
function uiTexts(source: string, path: string): string[] {
  const texts: string[] = [];
  const walk = (node: unknown): void => {
    if (Array.isArray(node)) {
      node.forEach(walk);
      return;
    }
    if (node === null || typeof node !== "object") return;
    const n = node as Record<string, unknown>;
    if (n.type === "Literal" && typeof n.value === "string") texts.push(n.value);
    if (n.type === "JSXText" && typeof n.value === "string") texts.push(n.value);
    if (n.type === "TemplateElement") texts.push(String((n.value as { cooked?: string; raw: string }).cooked ?? ""));
    for (const [key, child] of Object.entries(n)) if (key !== "type") walk(child);
  };
  walk(parseAst(source, { lang: path.endsWith(".tsx") ? "tsx" : "ts" }).body);
  return texts;
}

const JAPANESE = /[\u3040-\u30ff\u4e00-\u9fff]/;

/**
 * The Japanese string literals of a C++ file: what the C++ side shows a user
 * is Japanese, while its English literals are logs, field names and headers.
 */
export function cppTexts(source: string): string[] {
  const texts: string[] = [];
  let i = 0;
  while (i < source.length) {
    const c = source[i];
    if (c === "/" && source[i + 1] === "/") {
      i = source.indexOf("\n", i);
      if (i < 0) break;
    } else if (c === "/" && source[i + 1] === "*") {
      i = source.indexOf("*/", i + 2);
      if (i < 0) break;
      i += 2;
    } else if (c === "R" && source[i + 1] === '"' && !/\w/.test(source[i - 1] ?? "")) {
      const open = source.indexOf("(", i + 2);
      const delimiter = source.slice(i + 2, open);
      const close = source.indexOf(`)${delimiter}"`, open);
      texts.push(source.slice(open + 1, close));
      i = close + delimiter.length + 2;
    } else if (c === '"' || (c === "'" && !/[0-9a-fA-F]/.test(source[i - 1] ?? ""))) {
      let j = i + 1;
      let text = "";
      while (j < source.length && source[j] !== c) {
        if (source[j] === "\\") {
          text += source[j + 1] === "n" ? "\n" : source[j + 1];
          j += 2;
        } else text += source[j++];
      }
      if (c === '"') texts.push(text);
      i = j + 1;
    } else i++;
  }
  return texts.filter((t) => JAPANESE.test(t));
}

function offenders(): Found[] {
  const found: Found[] = [];
  const isTest = (p: string) => /\.test\.tsx?$/.test(p) || /_test\.cpp$/.test(p) || /[/\\]tests[/\\]/.test(p);
  for (const path of filesUnder(join(REPO, "ui/src"), (p) => /\.tsx?$/.test(p) && !isTest(p))) {
    for (const text of uiTexts(readFileSync(path, "utf8"), path))
      if (FORBIDDEN.test(text)) found.push({ file: relative(REPO, path), text });
  }
  for (const path of filesUnder(REPO, (p) => /\.(cpp|hpp)$/.test(p) && !isTest(p))) {
    for (const text of cppTexts(readFileSync(path, "utf8")))
      if (FORBIDDEN.test(text)) found.push({ file: relative(REPO, path), text });
  }
  return found;
}

const excepted = (f: Found) => EXCEPTIONS.some((e) => e.file === f.file && f.text.includes(e.text));

describe("texts a Linux user reads", () => {
  const found = offenders();

  it("name no Mac, macOS, ⌘, Option, globe key, menu bar or System Settings outside the flows Linux never shows", () => {
    expect(found.filter((f) => !excepted(f))).toEqual([]);
  });

  it("let through only exceptions that still match a text, so a fixed flow leaves the list", () => {
    const stale = EXCEPTIONS.filter((e) => !found.some((f) => f.file === e.file && f.text.includes(e.text)));
    expect(stale).toEqual([]);
  });

  it.each([
    ['"この Mac には" // Mac', ["この Mac には"]],
    ['/* "メニューバー" */ R"(システム設定)" "Mac only"', ["システム設定"]],
    ['"エスケープ \\"Option\\" キー"', ['エスケープ "Option" キー']],
    ["1'000'000 + '\"' + \"千の Mac\"", ["千の Mac"]],
  ])("reads the Japanese strings of C++ %s", (source, texts) => {
    expect(cppTexts(source)).toEqual(texts);
  });
});
