import { afterEach, describe, expect, it, vi } from "vitest";
import { clearNotionStatusCache, notionStatus, NOTION_STATUS_TTL_MS } from "./notion";

afterEach(() => clearNotionStatusCache());

describe("notionStatus", () => {
  it("asks nothing while the server does not offer the export", async () => {
    const read = vi.fn(async () => ({ connected: true }));
    expect(await notionStatus(false, { flag: async () => false, read, now: () => 0 })).toBeNull();
    expect(read).not.toHaveBeenCalled();
  });

  it("keeps an answer for five minutes unless forced, and a failure is none", async () => {
    let now = 1000;
    let answer: Promise<unknown> = Promise.resolve({ connected: true, auto_export: true, workspace_name: "ws" });
    const read = vi.fn(() => answer as never);
    const deps = { flag: async () => true, read, now: () => now };
    expect(await notionStatus(false, deps)).toEqual({ connected: true, auto_export: true, workspace_name: "ws", database_url: "" });
    now += NOTION_STATUS_TTL_MS - 1;
    await notionStatus(false, deps);
    expect(read).toHaveBeenCalledTimes(1);
    answer = Promise.reject(new Error("notion:500"));
    expect(await notionStatus(true, deps)).toBeNull();
    expect(read).toHaveBeenCalledTimes(2);
    now += NOTION_STATUS_TTL_MS;
    answer = Promise.resolve({ connected: false });
    expect((await notionStatus(false, deps))?.connected).toBe(false);
    expect(read).toHaveBeenCalledTimes(3);
  });
});
