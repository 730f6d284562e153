// The folders of src depend one way; scripts/folder-cycles.mjs holds the
// check. It runs here as its own process, the way a developer runs it.
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { afterEach, describe, expect, it } from "vitest";

const UI = resolve(__dirname, "..");
const check = (src?: string) => {
  const run = spawnSync(process.execPath, ["scripts/folder-cycles.mjs", ...(src ? [src] : [])], { cwd: UI, encoding: "utf8" });
  return { status: run.status, output: run.stdout + run.stderr };
};

let scratch: string | null = null;
afterEach(() => {
  if (scratch) rmSync(scratch, { recursive: true, force: true });
  scratch = null;
});

function tree(files: Record<string, string>): string {
  scratch = mkdtempSync(join(tmpdir(), "folder-cycles-"));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(scratch, path)), { recursive: true });
    writeFileSync(join(scratch, path), text);
  }
  return scratch;
}

describe("the folder import graph", () => {
  it("has no cycle in src", () => {
    const { status, output } = check();
    expect(output).toContain("no folder cycles");
    expect(status).toBe(0);
  });

  it("fails on a cycle and names the files of each of its edges", () => {
    const src = tree({
      "views/List.tsx": 'import { rule } from "../rules/order";\nexport const List = rule;\n',
      "rules/order.ts": 'import type { Row } from "../views/rows";\nexport const rule = (r: Row) => r;\n',
      "views/rows.ts": "export interface Row { id: string }\n",
      "shell/index.ts": 'import "../rules/order";\n',
    });
    const { status, output } = check(src);
    expect(status).toBe(1);
    expect(output).toContain("cycle among folders: rules, views");
    expect(output).toContain("views/List.tsx imports ../rules/order");
    expect(output).toContain("rules/order.ts imports ../views/rows");
    expect(output).not.toContain("shell");
  });

  it.each([
    ["a dynamic import", 'const m = () => import("../b/x");'],
    ["a worker's address", 'new Worker(new URL("../b/x.ts", import.meta.url), { type: "module" });'],
    ["a module a test replaces", 'vi.mock("../b/x", () => ({}));'],
    ["a re-export", 'export { y } from "../b/x";'],
    ["a folder's index", 'import { y } from "../b";'],
  ])("counts %s as a dependency", (_, line) => {
    const src = tree({ "a/x.ts": `${line}\nexport const z = 1;\n`, "b/x.ts": 'import { z } from "../a/x";\nexport const y = z;\n', "b/index.ts": 'export * from "./x";\n' });
    const { status, output } = check(src);
    expect(output).toContain("cycle among folders: a, b");
    expect(status).toBe(1);
  });

  it("does not count an import named in a comment", () => {
    const src = tree({ "a/x.ts": '// import "../b/x";\n/* from "../b/x" */\nexport const z = 1;\n', "b/x.ts": 'import { z } from "../a/x";\nexport const y = z;\n' });
    expect(check(src).status).toBe(0);
  });
});
