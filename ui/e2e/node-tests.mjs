// Runs node:test files in a node of their own, with node's line-per-test reporter on
// standard output and the all-ran reporter (all-ran-reporter.mjs) into a
// file, and tells how the run ended and which tests did not run: node:test
// counts a skipped or todo test, or one marked only, as no failure. Shared by
// the browser suite's runner (run.mjs) and the ctest entries of node:test
// files (tests/run_node_tests.mjs), which judge the tests that did not run
// each their own way.
import { spawn } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const allRanReporter = fileURLToPath(new URL("./all-ran-reporter.mjs", import.meta.url));

/**
 * Runs `files` with node's test runner in `cwd` with `env`; resolves to the
 * runner's exit code (1 when a signal ended it) and one line per test that did
 * not run or file that marks a test only.
 */
export async function runNodeTests(files, { cwd, env }) {
  const gateDir = await mkdtemp(join(tmpdir(), "quellon-node-tests-"));
  const notRunFile = join(gateDir, "not-run.txt");
  try {
    const reporters = [
      ...["--test-reporter=spec", "--test-reporter-destination=stdout"],
      ...[`--test-reporter=${allRanReporter}`, `--test-reporter-destination=${notRunFile}`],
    ];
    const child = spawn(process.execPath, ["--test", ...reporters, ...files], { cwd, env, stdio: "inherit" });
    const code = await new Promise((done) => child.once("exit", (status, signal) => done(signal ? 1 : status)));
    const notRun = (await readFile(notRunFile, "utf8").catch(() => "")).split("\n").filter(Boolean);
    return { code, notRun };
  } finally {
    await rm(gateDir, { recursive: true, force: true });
  }
}
