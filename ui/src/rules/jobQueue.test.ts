import { describe, expect, test } from "vitest";
import { JobQueue } from "./jobQueue";

// Lets every promise reaction that is due run.
const flush = () => new Promise((r) => setTimeout(r, 0));

/** A queue whose jobs end when the test says so, with what they did. */
function driven(limit: number, throwing = "") {
  const started: string[] = [];
  const settled: string[] = [];
  const failed: string[] = [];
  const endings = new Map<string, (ok: boolean) => void>();
  let running = 0;
  let peak = 0;
  const queue = new JobQueue(limit, (e) => failed.push((e as Error).message));
  const push = (name: string) =>
    void queue
      .push(() => {
        started.push(name);
        if (throwing.includes(name)) throw new Error(name);
        running += 1;
        peak = Math.max(peak, running);
        return new Promise<void>((resolve, reject) =>
          endings.set(name, (ok) => {
            running -= 1;
            if (ok) resolve();
            else reject(new Error(name));
          }),
        );
      })
      .then(() => settled.push(name));
  const end = async (step: string) => {
    const name = step.replace("!", "");
    endings.get(name)!(!step.startsWith("!"));
    await flush();
  };
  return { started, settled, failed, push, end, peak: () => peak };
}

describe("JobQueue", () => {
  // `ends`: the jobs made to end, in that order ("!" fails it); every other job hangs.
  const cases = [
    { what: "jobs start in the order pushed, never more than the limit at once", limit: 2, jobs: "abcde",
      ends: ["a", "b", "c", "d", "e"], started: "abcde", settled: "abcde", failed: "" },
    { what: "a job that ends early lets the next in line start, not a later one", limit: 2, jobs: "abcd",
      ends: ["b"], started: "abc", settled: "b", failed: "" },
    { what: "a failure is reported, settles its push and lets the next one start", limit: 2, jobs: "abcd",
      ends: ["!a", "c"], started: "abcd", settled: "ac", failed: "a" },
    { what: "behind hung jobs the rest stay queued and never start", limit: 2, jobs: "abcdef",
      ends: [], started: "ab", settled: "", failed: "" },
    { what: "one at a time", limit: 1, jobs: "abc", ends: ["a", "!b"], started: "abc", settled: "ab", failed: "b" },
  ];
  test.each(cases)("$what", async ({ limit, jobs, ends, started, settled, failed }) => {
    const q = driven(limit);
    for (const name of jobs) q.push(name);
    await flush();
    for (const step of ends) await q.end(step);
    expect(q.started.join("")).toBe(started);
    expect(q.settled.join("")).toBe(settled);
    expect(q.failed.join("")).toBe(failed);
    expect(q.peak()).toBeLessThanOrEqual(limit);
  });

  test("a job that throws before it returns a promise is a failure like any other", async () => {
    const q = driven(1, "a");
    for (const name of "ab") q.push(name);
    await flush();
    expect(q.failed).toEqual(["a"]);
    expect(q.started).toEqual(["a", "b"]);
    await q.end("b");
    expect(q.settled).toEqual(["a", "b"]);
  });

  test("pushing after the queue has emptied starts at once again", async () => {
    const q = driven(2);
    q.push("a");
    await flush();
    await q.end("a");
    q.push("b");
    q.push("c");
    q.push("d");
    await flush();
    expect(q.started).toEqual(["a", "b", "c"]);
  });
});
