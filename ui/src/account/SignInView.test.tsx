import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFakeBackend } from "../testing/harness";
import { resetServiceConfig } from "./config";
import { resetSigninAuth } from "./signin";
import { SignInView, texts } from "./SignInView";

const link = "https://quellon.app/auth/callback.html?apiKey=k&oobCode=c1&mode=signIn";

describe("SignInView", () => {
  beforeEach(() => {
    resetServiceConfig();
    resetSigninAuth();
    window.localStorage.clear();
  });
  afterEach(cleanup);

  it("says plainly that sign-in is not configured", async () => {
    useFakeBackend("main", {
      get_service_config: () => ({ backendUrl: "https://api.example", signin: null, signinCallbackUrl: null }),
      take_pending_auth_link: () => null,
    });
    render(<SignInView />);
    expect(await screen.findByText(texts.notConfigured)).toBeTruthy();
    expect(screen.getByText(/までご連絡ください。/)).toBeTruthy();
  });

  it.each([
    ["over a window, as a dialog, Escape does what あとで does", true, 1],
    ["as the full-page gate, Escape leaves it open", false, 0],
  ])("%s", async (_, dismissible, done) => {
    useFakeBackend("main", {
      get_service_config: () => ({ backendUrl: "https://api.example", signin: null, signinCallbackUrl: null }),
      take_pending_auth_link: () => null,
    });
    const onDone = vi.fn();
    render(<SignInView dismissible={dismissible} onDone={onDone} />);
    const dialog = screen.getByRole("dialog", { name: "ログイン" });
    if (dismissible) expect(document.activeElement).toBe(screen.getByLabelText("メールアドレス"));
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    expect(onDone).toHaveBeenCalledTimes(done);
    expect(dialog.isConnected).toBe(true);
  });

  it("keeps a link that arrives without an address and asks for the address", async () => {
    // A sign-in service that cannot be reached: nothing listens on port 9.
    const signin = { apiKey: "k", authDomain: "a", projectId: "p", appId: "", emulator: "http://127.0.0.1:9" };
    const backend = useFakeBackend("main", {
      get_service_config: () => ({ backendUrl: "https://api.example", signin, signinCallbackUrl: null }),
      take_pending_auth_link: () => `quellon://auth?link=${encodeURIComponent(link)}`,
    });
    render(<SignInView dismissible />);
    expect(await screen.findByText(texts.needAddress)).toBeTruthy();
    expect(screen.getByText(texts.pasteKept)).toBeTruthy();
    const button = screen.getByRole("button", { name: "このリンクでログイン →" }) as HTMLButtonElement;
    expect(button.disabled).toBe(false);
    expect(screen.getByRole("button", { name: "あとで" })).toBeTruthy();
    expect(screen.queryByText(/までご連絡ください。/)).toBeNull();
    // A later link by event with an address typed: the sign-in is tried and
    // (without a sign-in service here) fails with the link's text.
    fireEvent.change(screen.getByLabelText("メールアドレス"), { target: { value: "taro@example.jp" } });
    await act(async () => {
      backend.emitFromBackend("auth-link-received", link);
    });
    expect(await screen.findByText(texts.linkFailed)).toBeTruthy();
  });
});
