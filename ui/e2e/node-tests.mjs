// Runs node:test files in a node of their own, with node's line-per-test reporter on
// standard output and the all-ran reporter (all-ran-reporter.mjs) into a
// file, and tells how the run ended, which tests did not run and which files
// ended before their tests finished: node:test counts a skipped or todo
// test, or one marked only, as no failure, and a file that ends its process
// with status 0 early as a pass. Shared by the browser suite's runner
// (run.mjs) and the ctest entries of node:test files
// (tests/run_node_tests.mjs), which judge the tests that did not run each
// their own way; a file that ended early fails both here.
import { spawn } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const allRanReporter = fileURLToPath(new URL("./all-ran-reporter.mjs", import.meta.url));

/**
 * Runs `files` with node's test runner in `cwd` with `env`; resolves to the
 * runner's exit code (1 when a signal ended it, or when a file ended before
 * its tests finished, which it names on standard error) and one line per test
 * that did not run or file that marks a test only.
 */
export async function runNodeTests(files, { cwd, env }) {
  const gateDir = await mkdtemp(join(tmpdir(), "quellon-node-tests-"));
  const findingsFile = join(gateDir, "all-ran.txt");
  try {
    const reporters = [
      ...["--test-reporter=spec", "--test-reporter-destination=stdout"],
      ...[`--test-reporter=${allRanReporter}`, `--test-reporter-destination=${findingsFile}`],
    ];
    const child = spawn(process.execPath, ["--test", ...reporters, ...files], { cwd, env, stdio: "inherit" });
    const code = await new Promise((done) => child.once("exit", (status, signal) => done(signal ? 1 : status)));
    const found = { "not-run": [], unfinished: [] };
    for (const line of (await readFile(findingsFile, "utf8").catch(() => "")).split("\n").filter(Boolean)) {
      const tab = line.indexOf("\t");
      found[line.slice(0, tab)].push(line.slice(tab + 1));
    }
    if (found.unfinished.length === 0) return { code, notRun: found["not-run"] };
    console.error(
      `these test files ended before their tests finished, which node counts as a pass:\n${found.unfinished.map((l) => `  ${l}`).join("\n")}`,
    );
    return { code: code || 1, notRun: found["not-run"] };
  } finally {
    await rm(gateDir, { recursive: true, force: true });
  }
}
