import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFakeBackend } from "../testing/harness";
import type { FakeBackend } from "../shell";

const m = vi.hoisted(() => ({
  user: { uid: "u1", email: "a@example.jp" } as { uid: string; email: string } | null,
  shareLinks: true,
  getShareLink: vi.fn(),
  createShareLink: vi.fn(),
  revokeShareLink: vi.fn(),
  getOAuthRequestInfo: vi.fn(),
  decideOAuthRequest: vi.fn(),
  syncMeetings: vi.fn(),
  syncFolders: vi.fn(),
}));
vi.mock("../account/watchSignedInUser", () => ({ useSignedInUser: () => ({ user: m.user, ready: true }) }));
vi.mock("../account/client", async (original) => ({
  ...(await original<typeof import("../account/client")>()),
  fetchShareLinksEnabled: async () => m.shareLinks,
  getIdToken: async () => (m.user ? "token" : null),
  getShareLink: m.getShareLink,
  createShareLink: m.createShareLink,
  revokeShareLink: m.revokeShareLink,
  getOAuthRequestInfo: m.getOAuthRequestInfo,
  decideOAuthRequest: m.decideOAuthRequest,
}));
vi.mock("../sync/transport", () => ({ syncMeetings: m.syncMeetings, syncFolders: m.syncFolders }));

const { MeetingShareButton } = await import("./MeetingShareButton");
const { ProjectShareButton } = await import("./ProjectShareButton");
const { OAuthApprovalDialog } = await import("./OAuthApprovalDialog");

const meeting = { id: "1765674000000", title: "定例", status: "done", summaryMarkdown: "## 要約" };
const link = { token: "tok 1", url: "https://share.example/s/tok" };
let backend: FakeBackend;

beforeEach(() => {
  m.user = { uid: "u1", email: "a@example.jp" };
  m.shareLinks = true;
  for (const f of [m.getShareLink, m.createShareLink, m.revokeShareLink, m.getOAuthRequestInfo, m.decideOAuthRequest, m.syncMeetings, m.syncFolders])
    f.mockReset();
  backend = useFakeBackend("main", { take_pending_oauth_request: () => null, take_pending_auth_link: () => null });
});
afterEach(cleanup);

describe("MeetingShareButton", () => {
  it("shows an existing link without pushing anything", async () => {
    m.getShareLink.mockResolvedValue(link);
    render(<MeetingShareButton meeting={meeting} folders={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: "共有" }));
    expect((await screen.findByTestId("share-url")).textContent).toBe(link.url);
    expect(m.getShareLink).toHaveBeenCalledWith(meeting.id);
    expect(m.syncMeetings).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "閉じる" })).toBeTruthy();
  });

  it("pushes the meeting alone, then issues; a 409 tells it is not on the server yet", async () => {
    m.getShareLink.mockResolvedValue(null);
    m.syncMeetings.mockResolvedValue(true);
    m.createShareLink.mockRejectedValueOnce(new Error("not-synced")).mockResolvedValueOnce(link);
    render(<MeetingShareButton meeting={meeting} folders={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: "共有" }));
    await screen.findByText("この議事録はまだサーバーにありません。もう一度お試しください。");
    const pushed = m.syncMeetings.mock.calls[0][0];
    expect(pushed).toHaveLength(1);
    expect(pushed[0]).toMatchObject({ client_id: meeting.id, summary_md: "## 要約" });
    fireEvent.click(screen.getByRole("button", { name: "共有" }));
    expect((await screen.findByTestId("share-url")).textContent).toBe(link.url);
    expect(m.createShareLink).toHaveBeenCalledWith(meeting.id);
  });

  it.each([
    ["a failed push", false, null, "同期できませんでした。ネット接続を確認してください。"],
    ["another issue failure", true, new Error("share:500"), "発行できませんでした。"],
  ])("%s", async (_n, pushed, failure, text) => {
    m.getShareLink.mockResolvedValue(null);
    m.syncMeetings.mockResolvedValue(pushed);
    m.createShareLink.mockRejectedValue(failure);
    render(<MeetingShareButton meeting={meeting} folders={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: "共有" }));
    await screen.findByText(text);
    expect(screen.getByRole("button", { name: "共有" })).toBeTruthy();
  });

  it("is not drawn for a meeting that is not done, nor while sharing is off", async () => {
    const first = render(<MeetingShareButton meeting={{ ...meeting, status: "summarizing" }} folders={[]} />);
    await act(async () => {});
    expect(screen.queryByRole("button")).toBeNull();
    first.unmount();
    m.shareLinks = false;
    render(<MeetingShareButton meeting={meeting} folders={[]} />);
    await act(async () => {});
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("revokes after the confirmation and forgets the link", async () => {
    m.getShareLink.mockResolvedValue(link);
    m.revokeShareLink.mockResolvedValueOnce(false).mockResolvedValueOnce(true);
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(true);
    render(<MeetingShareButton meeting={meeting} folders={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: "共有" }));
    fireEvent.click(await screen.findByRole("button", { name: "リンクを無効にする" }));
    await screen.findByText("無効にできませんでした。");
    fireEvent.click(screen.getByRole("button", { name: "リンクを無効にする" }));
    await waitFor(() => expect(screen.queryByTestId("share-url")).toBeNull());
    expect(confirm).toHaveBeenCalledWith("このリンクを無効にします。開いていた人は読めなくなります。");
    expect(m.revokeShareLink).toHaveBeenLastCalledWith("tok 1");
    confirm.mockRestore();
  });
});

describe("ProjectShareButton", () => {
  it("reads 共有中 before any click when a link exists, and opens it without asking again", async () => {
    m.getShareLink.mockResolvedValue(link);
    render(<ProjectShareButton folder={{ id: "f1", name: "営業" }} meetings={[meeting, { id: "2" }]} />);
    const button = await screen.findByRole("button", { name: "共有中" });
    expect(button.getAttribute("title")).toBe("このプロジェクトは共有中です");
    expect(m.getShareLink).toHaveBeenCalledWith("f1", "folder");
    fireEvent.click(button);
    await screen.findByText("これから追加する会議も、同じリンクに出ます（2件）。");
    expect(m.getShareLink).toHaveBeenCalledTimes(1);
  });

  it("pushes the folder alone before issuing", async () => {
    m.getShareLink.mockResolvedValue(null);
    m.syncFolders.mockResolvedValue(true);
    m.createShareLink.mockResolvedValue(link);
    render(<ProjectShareButton folder={{ id: "f1", name: "営業" }} meetings={[]} />);
    const button = await screen.findByRole("button", { name: "共有" });
    expect(button.getAttribute("title")).toBe("このプロジェクトを共有する");
    fireEvent.click(button);
    await screen.findByTestId("share-url");
    expect(m.syncFolders).toHaveBeenCalledWith([{ client_id: "f1", name: "営業" }]);
    expect(m.createShareLink).toHaveBeenCalledWith("f1", "folder");
  });
});

describe("OAuthApprovalDialog", () => {
  const pending = (id: string | null) => backend.handle("take_pending_oauth_request", () => id);

  it("approves: the decision is posted, the text names the client and the connections are re-read", async () => {
    pending("req-1");
    m.getOAuthRequestInfo.mockResolvedValue({ client_name: "ChatGPT", host: "chatgpt.com" });
    m.decideOAuthRequest.mockResolvedValue(undefined);
    const onOpenChange = vi.fn();
    const updated = vi.fn();
    window.addEventListener("quellon-ai-connections-updated", updated);
    render(<OAuthApprovalDialog onOpenChange={onOpenChange} />);
    await screen.findByText("ChatGPT");
    expect(screen.getByText(/（chatgpt.com）が、 あなたの Quellon の議事録を読み取ろうとしています。/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "許可する" }));
    await screen.findByText("許可しました。ブラウザに戻ると、ChatGPT との接続が完了しています。");
    expect(m.decideOAuthRequest).toHaveBeenCalledWith("req-1", true);
    expect(updated).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "閉じる" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(onOpenChange.mock.calls).toEqual([[true], [false]]);
    window.removeEventListener("quellon-ai-connections-updated", updated);
  });

  it.each([
    ["an expired request", () => Promise.resolve(null), "時間が経ちすぎたか、すでに使われた求めです。元のサービスの画面から、もう一度つなぎ直してください。"],
    ["no one signed in", () => Promise.reject(new Error("not-signed-in")), "Quellon にログインしてから、元のサービスの画面でもう一度つなぎ直してください。"],
    ["a server error", () => Promise.reject(new Error("oauth:500")), "確認できませんでした。時間をおいて、元のサービスの画面からもう一度お試しください。"],
  ])("explains %s and offers only 閉じる", async (_n, answer, text) => {
    m.getOAuthRequestInfo.mockImplementation(answer);
    render(<OAuthApprovalDialog />);
    expect(screen.queryByRole("dialog")).toBeNull();
    pending("req-2");
    await act(async () => backend.emitFromBackend("oauth-approve-request", null));
    await screen.findByText(text);
    expect(screen.queryByRole("button", { name: "許可する" })).toBeNull();
    expect(screen.getByRole("button", { name: "閉じる" })).toBeTruthy();
  });
});
