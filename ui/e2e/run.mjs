// Runs the browser suite, or the files named on the command line, against
// one build of the UI in the suite's mode: building it once here rather than
// once per file spares a vite build for every file. Each test file reaches
// it through QUELLON_E2E_UI (see buildSuiteUi).
import { spawn } from "node:child_process";
import { buildSuiteUi, uiDir } from "./support.mjs";

const files = process.argv.slice(2);
const ui = await buildSuiteUi({ label: "suite" });
let code = 1;
try {
  const child = spawn(process.execPath, ["--test", "--test-reporter=spec", ...(files.length ? files : ["e2e/"])], {
    cwd: uiDir,
    stdio: "inherit",
    env: { ...process.env, QUELLON_E2E_UI: ui.outDir },
  });
  code = await new Promise((done) => child.once("exit", (status, signal) => done(signal ? 1 : status)));
} finally {
  await ui.remove();
}
process.exit(code);
