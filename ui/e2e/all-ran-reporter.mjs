// A node:test reporter for the gates of node:test runs (node-tests.mjs: the
// browser suite and the node:test files ctest runs). It writes one line per
// finding, led by its kind and a tab:
//
// - `not-run`: a test that was skipped or todo, or a file that marks a test
//   `only`. Without --test-only node:test still runs that file's other tests
//   and only says so in a diagnostic, but the mark is a leftover that narrows
//   any run given the flag.
// - `unfinished`: a file that ended before its tests finished. A file that
//   ends its process with status 0 (process.exit(0) in a test or at load)
//   passes in node's eyes, and the tests after the exit, failing ones
//   included, are never reported: node either reports the file as one
//   passing test of its own (the child's reports were lost, or it declared
//   none) or leaves the tests it had queued without a result.
import { relative, resolve } from "node:path";

const where = (file) => (file ? relative(process.cwd(), file) : "?");

export default async function* allRan(source) {
  const onlyFiles = new Set();
  // Per file, the tests queued and not yet given a result: by where they are
  // declared and their name, their name and how many are left (a loop may
  // declare the same one more than once).
  const pending = new Map();
  // The files node reported as a test of their own.
  const noTestFiles = new Set();
  const key = (data) => `${data.nesting}:${data.line}:${data.column}:${data.name}`;
  // The file's own entry, which node queues around its tests: named by the
  // path it was given, absolute or relative to this process's folder.
  const isFileItself = (data) => data.nesting === 0 && resolve(String(data.name)) === data.file;
  for await (const { type, data } of source) {
    if (type === "test:enqueue" && data.file && !isFileItself(data)) {
      const tests = pending.get(data.file) ?? new Map();
      pending.set(data.file, tests);
      const queued = tests.get(key(data)) ?? { name: data.name, left: 0 };
      tests.set(key(data), { ...queued, left: queued.left + 1 });
    } else if (type === "test:pass" || type === "test:fail") {
      const tests = pending.get(data.file);
      const queued = tests?.get(key(data));
      if (queued?.left > 1) tests.set(key(data), { ...queued, left: queued.left - 1 });
      else tests?.delete(key(data));
      if (type === "test:pass" && data.file && isFileItself(data)) noTestFiles.add(data.file);
      if (data.todo !== undefined && data.todo !== false) yield `not-run\t${where(data.file)} > ${data.name} (todo)\n`;
      else if (data.skip !== undefined && data.skip !== false)
        yield `not-run\t${where(data.file)} > ${data.name} (skipped${typeof data.skip === "string" ? `: ${data.skip}` : ""})\n`;
    } else if (type === "test:diagnostic" && data.file && /'only'/.test(data.message) && !onlyFiles.has(data.file)) {
      onlyFiles.add(data.file);
      yield `not-run\t${where(data.file)} (marks a test only)\n`;
    }
  }
  for (const file of noTestFiles) yield `unfinished\t${where(file)}: ended before any of its tests reported, or declares none\n`;
  for (const [file, tests] of pending) {
    if (tests.size === 0 || noTestFiles.has(file)) continue;
    const names = [...tests.values()].map((queued) => queued.name).join(", ");
    yield `unfinished\t${where(file)}: ended before its tests finished (${names} did not)\n`;
  }
}
