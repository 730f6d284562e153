// Runs node:test files as one ctest entry (quellon_node_test in
// cmake/quellon.cmake). A failure fails the entry, and so does a file that
// ended before its tests finished (node-tests.mjs names it). Otherwise a test
// that was skipped, todo or marked only ends the run with the code ctest
// takes for a skip (SKIP_RETURN_CODE), as a GoogleTest program's skip does:
// the test command's gate (tools/ctest_all_ran.sh) fails on it by the
// entry's name, while a developer's own ctest run may still skip.
//
//   node run_node_tests.mjs FILE...
import { runNodeTests } from "../ui/e2e/node-tests.mjs";

const kSkippedExitCode = 77;

const { code, notRun } = await runNodeTests(process.argv.slice(2), { cwd: process.cwd(), env: process.env });
if (notRun.length > 0) console.error(`these tests did not run:\n${notRun.map((line) => `  ${line}`).join("\n")}`);
process.exit(code !== 0 ? code : notRun.length > 0 ? kSkippedExitCode : 0);
