import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, fakeTimers, useFakeBackend } from "../testing/harness";

const m = vi.hoisted(() => ({
  getNotionStatus: vi.fn(),
  startNotionConnect: vi.fn(),
}));
vi.mock("../account/client", async (original) => ({
  ...(await original<typeof import("../account/client")>()),
  fetchServerFlag: async (name: string) => name === "notion_export",
}));
vi.mock("../account/notion", async (original) => ({
  ...(await original<typeof import("../account/notion")>()),
  getNotionStatus: m.getNotionStatus,
  startNotionConnect: m.startNotionConnect,
}));

const { NotionRow } = await import("./DeliveryPanel");
const { clearNotionStatusCache, NOTION_UPDATED_EVENT } = await import("./notion");

beforeEach(() => {
  clearNotionStatusCache();
  m.getNotionStatus.mockReset().mockResolvedValue({ connected: false, auto_export: false });
  m.startNotionConnect.mockReset().mockResolvedValue("https://notion.example/authorize");
  fakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("NotionRow", () => {
  it("polls every 3 s after opening the page, and connects once Notion says so", async () => {
    const backend = useFakeBackend("main");
    const updated = vi.fn();
    window.addEventListener(NOTION_UPDATED_EVENT, updated);
    render(<NotionRow />);
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "Notion と接続" }));
    await advance();
    expect(backend.openedUrls).toEqual(["https://notion.example/authorize"]);
    expect(screen.getByText("ブラウザで Notion が開きます。議事録をためるページを 1 つ選んで「許可する」を押してください。")).toBeTruthy();
    const before = m.getNotionStatus.mock.calls.length;
    await advance(3000);
    expect(m.getNotionStatus.mock.calls.length).toBe(before + 1);
    m.getNotionStatus.mockResolvedValue({ connected: true, auto_export: true, workspace_name: "" });
    await advance(3000);
    expect(screen.getByText("接続中（Notion）")).toBeTruthy();
    expect(updated).toHaveBeenCalled();
    window.removeEventListener(NOTION_UPDATED_EVENT, updated);
  });

  it("gives up after 300 s without approval and lets the button be pressed again", async () => {
    useFakeBackend("main");
    render(<NotionRow />);
    await advance();
    const button = screen.getByRole("button", { name: "Notion と接続" }) as HTMLButtonElement;
    fireEvent.click(button);
    await advance();
    expect(button.disabled).toBe(true);
    await advance(297_000);
    expect(button.disabled).toBe(true);
    await advance(3000);
    expect(button.disabled).toBe(false);
    const calls = m.getNotionStatus.mock.calls.length;
    await advance(30_000);
    expect(m.getNotionStatus.mock.calls.length).toBe(calls);
  });

  it("says so when the authorisation page cannot be had", async () => {
    useFakeBackend("main");
    m.startNotionConnect.mockRejectedValue(new Error("notion:500"));
    render(<NotionRow />);
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "Notion と接続" }));
    await advance();
    expect(screen.getByText("Notion の画面を開けませんでした。時間をおいてもう一度お試しください。")).toBeTruthy();
  });
});
