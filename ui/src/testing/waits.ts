// Testing Library's waits (findBy…, waitFor) and Vitest's own (vi.waitFor,
// vi.waitUntil) give up after one second by default. They wait for what the
// code under test will do, and on a busy machine that alone can take longer,
// so a wait is long and ends as soon as the thing happens; only a test that
// fails waits it out. A test that names its own time-out keeps it.
import { configure } from "@testing-library/dom";
import { vi } from "vitest";

const LONG_WAIT_MS = 60_000;

configure({ asyncUtilTimeout: LONG_WAIT_MS });

type WaitOptions = number | { timeout?: number; interval?: number } | undefined;
const long = (options: WaitOptions) => ({ timeout: LONG_WAIT_MS, ...(typeof options === "number" ? { timeout: options } : options) });

const vitestWaitFor = vi.waitFor;
const vitestWaitUntil = vi.waitUntil;
vi.waitFor = ((callback: Parameters<typeof vi.waitFor>[0], options?: WaitOptions) =>
  vitestWaitFor(callback, long(options))) as typeof vi.waitFor;
vi.waitUntil = ((callback: Parameters<typeof vi.waitUntil>[0], options?: WaitOptions) =>
  vitestWaitUntil(callback, long(options))) as typeof vi.waitUntil;
