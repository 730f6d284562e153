// A node:test reporter for the gates of node:test runs (node-tests.mjs: the
// browser suite and the node:test files ctest runs): one line per test that
// did not run, skipped or todo, and one per file that marks a test `only`. Without --test-only node:test still runs that file's other
// tests and only says so in a diagnostic, but the mark is a leftover that
// narrows any run given the flag.
import { relative } from "node:path";

const where = (data) => (data.file ? relative(process.cwd(), data.file) : "?");

export default async function* allRan(source) {
  const onlyFiles = new Set();
  for await (const { type, data } of source) {
    if (type === "test:pass" || type === "test:fail") {
      if (data.todo !== undefined && data.todo !== false) yield `${where(data)} > ${data.name} (todo)\n`;
      else if (data.skip !== undefined && data.skip !== false)
        yield `${where(data)} > ${data.name} (skipped${typeof data.skip === "string" ? `: ${data.skip}` : ""})\n`;
    } else if (type === "test:diagnostic" && data.file && /'only'/.test(data.message) && !onlyFiles.has(data.file)) {
      onlyFiles.add(data.file);
      yield `${where(data)} (marks a test only)\n`;
    }
  }
}
