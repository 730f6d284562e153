import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFakeBackend } from "../testing/harness";
import type { SignedInState } from "./watchSignedInUser";

const signedIn: { state: SignedInState } = { state: { user: null, ready: false } };
const auth = { name: "fake-auth" };
const mocks = vi.hoisted(() => ({
  signOut: vi.fn<(a: unknown) => Promise<void>>(),
  resetAuthConfigCache: vi.fn(),
}));
vi.mock("./watchSignedInUser", () => ({ useSignedInUser: () => signedIn.state }));
vi.mock("./signin", () => ({ getSigninAuth: () => Promise.resolve(auth) }));
vi.mock("firebase/auth", async (original) => ({ ...(await original<object>()), signOut: mocks.signOut }));
vi.mock("./client", async (original) => ({
  ...(await original<typeof import("./client")>()),
  resetAuthConfigCache: mocks.resetAuthConfigCache,
}));

const { AccountSection } = await import("./AccountSection");

beforeEach(() => {
  mocks.signOut.mockReset().mockResolvedValue(undefined);
  mocks.resetAuthConfigCache.mockReset();
  useFakeBackend("main", { take_pending_auth_link: () => null });
});
afterEach(cleanup);

describe("AccountSection", () => {
  it("says it is checking until the sign-in state is known", () => {
    signedIn.state = { user: null, ready: false };
    render(<AccountSection />);
    expect(screen.getByRole("heading", { name: "アカウント" })).toBeTruthy();
    expect(screen.getByText("確認中…")).toBeTruthy();
    expect(screen.queryByText("ログアウト")).toBeNull();
  });

  it("signed out: explains the account and opens a dismissible sign-in view", async () => {
    signedIn.state = { user: null, ready: true };
    render(<AccountSection />);
    expect(screen.getByText("録音した音声はサーバーには保存されません。")).toBeTruthy();
    expect(screen.getByText(/ログインすると、議事録・プロジェクト・カスタム辞書がすべての端末で共有され、/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "ログイン" }));
    const later = await screen.findByRole("button", { name: "あとで" });
    fireEvent.click(later);
    await waitFor(() => expect(screen.queryByTestId("signin-view")).toBeNull());
  });

  it("signed in: shows the address; signing out asks first, then empties the cache and signs out", async () => {
    signedIn.state = { user: { uid: "u1", email: "taro@example.jp" }, ready: true };
    render(<AccountSection />);
    expect(screen.getByText("メールアドレス")).toBeTruthy();
    expect(screen.getByText("taro@example.jp")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "ログアウト" }));
    expect(screen.getByRole("dialog", { name: "ログアウトしますか？" })).toBeTruthy();
    expect(screen.getByText("この端末の録音・議事録は削除されません。")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "キャンセル" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(mocks.signOut).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole("button", { name: "ログアウト" }));
    const dialog = screen.getByRole("dialog");
    fireEvent.click(dialog.querySelector(".btn--primary") as HTMLElement);
    await waitFor(() => expect(mocks.signOut).toHaveBeenCalledWith(auth));
    expect(mocks.resetAuthConfigCache).toHaveBeenCalledTimes(1);
  });

  it("a user without an address shows a dash", () => {
    signedIn.state = { user: { uid: "u1", email: null }, ready: true };
    render(<AccountSection />);
    expect(screen.getByText("—")).toBeTruthy();
  });
});
