import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, called, fakeTimers, useFakeBackend } from "../testing/harness";
import type { AuthConfig } from "./client";
import type { SignedInState } from "./watchSignedInUser";

// The controller against a scripted account client and sign-in state.
const signedIn: { state: SignedInState } = { state: { user: null, ready: true } };
const client = vi.hoisted(() => ({
  fetchAuthConfig: vi.fn<() => Promise<AuthConfig>>(),
  refreshAuthConfigForSignedInUser: vi.fn<() => Promise<AuthConfig | null>>(),
  authConfigNeedsRefresh: vi.fn<() => boolean>(),
  probeGateLifted: vi.fn<() => Promise<false | null>>(),
  fetchServerFlag: vi.fn<(name: string) => Promise<boolean>>(),
  getIdToken: vi.fn<() => Promise<string | null>>(),
}));
vi.mock("./client", async (original) => ({ ...(await original<typeof import("./client")>()), ...client }));
vi.mock("./watchSignedInUser", () => ({ useSignedInUser: () => signedIn.state }));
// The token itself is handed by the dictation activation (it knows whether it
// is still active); the controller decides when.
const activation = vi.hoisted(() => ({
  handToken: vi.fn(async () => undefined),
  refreshDictationActivation: vi.fn(async () => undefined),
}));
vi.mock("./dictationActivation", () => activation);

const { inviteOffered, reportDictationActive, useAccountController, REFRESH_RETRY_DELAYS_MS } = await import(
  "./controller"
);

const config = (over: Partial<AuthConfig> = {}): AuthConfig => ({
  auth_required: false,
  sync_enabled: false,
  sync_primary: false,
  share_links: false,
  flags: {},
  ...over,
});

beforeEach(() => {
  fakeTimers();
  window.localStorage.clear();
  signedIn.state = { user: null, ready: true };
  for (const f of Object.values(client)) f.mockReset();
  client.fetchAuthConfig.mockResolvedValue(config());
  client.refreshAuthConfigForSignedInUser.mockResolvedValue(null);
  client.authConfigNeedsRefresh.mockReturnValue(true);
  client.probeGateLifted.mockResolvedValue(null);
  client.fetchServerFlag.mockResolvedValue(false);
  client.getIdToken.mockResolvedValue("id-token-1");
});
afterEach(() => {
  reportDictationActive(false);
  cleanup();
  vi.useRealTimers();
});

describe("useAccountController", () => {
  it("retries a token-made configuration after 30, 120 and 300 s, then stops; online starts again", async () => {
    useFakeBackend("main");
    signedIn.state = { user: { uid: "u1", email: "a@b.jp" }, ready: true };
    renderHook(() => useAccountController());
    await advance();
    expect(client.refreshAuthConfigForSignedInUser).toHaveBeenCalledTimes(1);
    let expected = 1;
    for (const delay of REFRESH_RETRY_DELAYS_MS) {
      await advance(delay - 1);
      expect(client.refreshAuthConfigForSignedInUser).toHaveBeenCalledTimes(expected);
      await advance(1);
      expected += 1;
      expect(client.refreshAuthConfigForSignedInUser).toHaveBeenCalledTimes(expected);
    }
    await advance(3_600_000);
    expect(client.refreshAuthConfigForSignedInUser).toHaveBeenCalledTimes(4);
    act(() => {
      window.dispatchEvent(new Event("online"));
    });
    await advance();
    expect(client.refreshAuthConfigForSignedInUser).toHaveBeenCalledTimes(5);
  });

  it("takes the token-made answer and counts the configuration epoch up", async () => {
    useFakeBackend("main");
    signedIn.state = { user: { uid: "u1", email: null }, ready: true };
    client.refreshAuthConfigForSignedInUser.mockResolvedValue(config({ sync_enabled: true, sync_primary: true }));
    const { result } = renderHook(() => useAccountController());
    await advance();
    expect(result.current.configEpoch).toBe(1);
    expect(result.current.syncEnabled && result.current.syncPrimary).toBe(true);
    await advance(REFRESH_RETRY_DELAYS_MS[0]);
    expect(client.refreshAuthConfigForSignedInUser).toHaveBeenCalledTimes(1);
  });

  it("keeps the gate up while sign-in is required and nobody is signed in; the minute's probe lowers it", async () => {
    useFakeBackend("main");
    client.fetchAuthConfig.mockResolvedValue(config({ auth_required: true }));
    const { result } = renderHook(() => useAccountController());
    await advance();
    expect(result.current.gateUp).toBe(true);
    await advance(59_999);
    expect(client.probeGateLifted).not.toHaveBeenCalled();
    await advance(1);
    expect(client.probeGateLifted).toHaveBeenCalledTimes(1);
    expect(result.current.gateUp).toBe(true); // the server still requires it
    client.probeGateLifted.mockResolvedValue(false);
    await advance(60_000);
    expect(result.current.gateUp).toBe(false);
    expect(result.current.authRequired).toBe(false);
  });

  it("holds the gate while a sign-in started from it runs, until it is acknowledged", async () => {
    useFakeBackend("main");
    const { result, rerender } = renderHook(() => useAccountController());
    await advance();
    expect(result.current.gateUp).toBe(false);
    act(() => result.current.setGateSigningIn(true));
    signedIn.state = { user: { uid: "u1", email: null }, ready: true };
    rerender();
    expect(result.current.gateUp).toBe(true);
    act(() => result.current.setGateSigningIn(false));
    expect(result.current.gateUp).toBe(false);
  });

  it("asks for a dictation token on request and every 20 minutes while active, and switches dictation off without a user", async () => {
    const backend = useFakeBackend("main", { dictation_set_token: () => null, dictation_set_active: () => null });
    activation.handToken.mockClear();
    signedIn.state = { user: { uid: "u1", email: null }, ready: true };
    const { rerender } = renderHook(() => useAccountController());
    await advance();
    // Nothing reports dictation active: no token is asked for.
    await advance(1_200_000);
    expect(activation.handToken).toHaveBeenCalledTimes(0);
    act(() => reportDictationActive(true));
    await advance();
    act(() => backend.emitFromBackend("dictation-token-needed", null));
    await advance();
    expect(activation.handToken).toHaveBeenCalledTimes(1);
    await advance(1_200_000);
    expect(activation.handToken).toHaveBeenCalledTimes(2);
    const refreshes = activation.refreshDictationActivation.mock.calls.length;
    signedIn.state = { user: null, ready: true };
    rerender();
    await advance();
    expect(called(backend, "dictation_set_active").map((c) => c.args)).toEqual([{ active: false, serverFlag: false }]);
    expect(activation.refreshDictationActivation.mock.calls.length).toBeGreaterThan(refreshes);
    await advance(1_200_000);
    expect(activation.handToken).toHaveBeenCalledTimes(2);
  });
});

describe("inviteOffered", () => {
  const base = { user: null, ready: true, syncEnabled: true } as const;
  it.each([
    ["signed out, ready, sync offered", base, false, null, true],
    ["a user is signed in", { ...base, user: { uid: "u", email: null } }, false, null, false],
    ["the sign-in state is not known yet", { ...base, ready: false }, false, null, false],
    ["sync is not offered", { ...base, syncEnabled: false }, false, null, false],
    ["the what's-new dialog is shown", base, true, null, false],
    ["the invitation was answered", base, false, "1", false],
  ] as const)("%s", (_name, state, whatsNew, seen, offered) => {
    if (seen !== null) window.localStorage.setItem("quellon_signin_invite_seen", seen);
    expect(inviteOffered(state as never, whatsNew)).toBe(offered);
  });
});
