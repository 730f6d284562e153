// The UI suite's gate under the test command (QUELLON_REQUIRE_TEST_ENV=1):
// Vitest counts a skipped or todo test as no failure, so a test that skips
// because its tool is missing, or one left behind as `it.skip`, would pass the
// suite unseen; and a test marked `it.fails` passes by failing, which proves
// nothing of the code. This reporter fails the run on any test that did not
// run or is marked to fail, and names each. A stray `.only` fails earlier,
// through `allowOnly: false`.
import { relative } from "node:path";
import type { Reporter, TestModule } from "vitest/node";

export const requireAllRan = process.env.QUELLON_REQUIRE_TEST_ENV === "1";

export class AllRanReporter implements Reporter {
  private root = process.cwd();

  onInit(vitest: { config: { root: string } }): void {
    this.root = vitest.config.root;
  }

  onTestRunEnd(testModules: ReadonlyArray<TestModule>): void {
    const notRun: string[] = [];
    const markedToFail: string[] = [];
    for (const module of testModules) {
      for (const test of module.children.allTests()) {
        const where = `  ${relative(this.root, module.moduleId)} > ${test.fullName}`;
        if (test.result().state === "skipped") notRun.push(`${where} (${test.options.mode === "todo" ? "todo" : "skipped"})`);
        else if (test.options.fails) markedToFail.push(`${where} (marked to fail)`);
      }
    }
    if (notRun.length > 0)
      process.stderr.write(`vitest-gate: these tests did not run; under the test command every test runs:\n${notRun.join("\n")}\n`);
    if (markedToFail.length > 0)
      process.stderr.write(`vitest-gate: these tests pass by failing, which proves nothing:\n${markedToFail.join("\n")}\n`);
    if (notRun.length > 0 || markedToFail.length > 0) process.exitCode = 1;
  }
}
