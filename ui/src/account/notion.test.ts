import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { createNotionAutoExport, NOTION_AUTO_EXPORT_DELAY_MS } from "./notion";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function setup(status: { connected?: boolean; auto_export?: boolean } | null, fail?: string) {
  const exportMeeting = vi.fn(async () => {
    if (fail) throw new Error(fail);
  });
  const footprint = vi.fn();
  const auto = createNotionAutoExport({
    exportable: (id) => id !== "gone",
    status: async () => status,
    exportMeeting,
    footprint,
  });
  return { auto, exportMeeting, footprint };
}

test("a new change restarts the wait; the export runs once, 5 s after the last", async () => {
  const { auto, exportMeeting, footprint } = setup({ connected: true, auto_export: true });
  auto.scheduleNotionAutoExport("m");
  await vi.advanceTimersByTimeAsync(NOTION_AUTO_EXPORT_DELAY_MS - 1);
  auto.scheduleNotionAutoExport("m");
  await vi.advanceTimersByTimeAsync(NOTION_AUTO_EXPORT_DELAY_MS - 1);
  expect(exportMeeting).not.toHaveBeenCalled();
  await vi.advanceTimersByTimeAsync(1);
  expect(exportMeeting).toHaveBeenCalledTimes(1);
  expect(footprint).toHaveBeenCalledWith("notion_exported", { auto: true });
});

test.each([
  ["not connected", { connected: false, auto_export: true }, "m"],
  ["automatic export off", { connected: true, auto_export: false }, "m"],
  ["no status", null, "m"],
  ["meeting gone or not exportable", { connected: true, auto_export: true }, "gone"],
])("nothing is exported when %s", async (_name, status, id) => {
  const { auto, exportMeeting } = setup(status);
  auto.scheduleNotionAutoExport(id);
  await vi.advanceTimersByTimeAsync(NOTION_AUTO_EXPORT_DELAY_MS);
  expect(exportMeeting).not.toHaveBeenCalled();
});

test("a failure is recorded with the first 40 characters of its text", async () => {
  const text = "notion:500 the service could not take the page just now";
  const { auto, footprint } = setup({ connected: true, auto_export: true }, text);
  auto.scheduleNotionAutoExport("m");
  await vi.advanceTimersByTimeAsync(NOTION_AUTO_EXPORT_DELAY_MS);
  expect(footprint).toHaveBeenCalledWith("notion_export_failed", { auto: true, err: text.slice(0, 40) });
});
