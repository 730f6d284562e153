// Runs the browser suite, or the files named on the command line, against
// one build of the UI in the suite's mode: building it once here rather than
// once per file spares a vite build for every file. Each test file reaches
// it through QUELLON_E2E_UI (see buildSuiteUi).
//
// Under the test command (QUELLON_REQUIRE_TEST_ENV=1) every test runs: a
// skipped or todo test, or one marked only, fails the suite, since node:test
// counts none of them as a failure. A developer's own run may still skip. A
// file that ended before its tests finished fails any run (node-tests.mjs).
import { readdir } from "node:fs/promises";
import { join } from "node:path";
import { runNodeTests } from "./node-tests.mjs";
import { buildSuiteUi, uiDir } from "./support.mjs";

// Without names, every test file of the folder, listed here: Node.js 20 runs
// the test files found under a folder named to --test, later versions take
// each name as a file pattern and find nothing in a folder's name.
const files = process.argv.length > 2 ? process.argv.slice(2) : await allTestFiles();
const requireAllRan = process.env.QUELLON_REQUIRE_TEST_ENV === "1";
const ui = await buildSuiteUi({ label: "suite" });
let code = 1;
try {
  const run = await runNodeTests(files, { cwd: uiDir, env: { ...process.env, QUELLON_E2E_UI: ui.outDir } });
  code = run.code;
  if (requireAllRan && run.notRun.length > 0) {
    console.error(`e2e-gate: these tests did not run; under the test command every test runs:\n${run.notRun.map((l) => `  ${l}`).join("\n")}`);
    code ||= 1;
  }
} finally {
  await ui.remove();
}
process.exit(code);

async function allTestFiles() {
  const names = await readdir(join(uiDir, "e2e"));
  return names.filter((name) => name.endsWith(".test.mjs")).sort().map((name) => join("e2e", name));
}
