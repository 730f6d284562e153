import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFakeBackend } from "../testing/harness";
import {
  authConfigNeedsRefresh,
  fallbackAuthConfig,
  fetchAuthConfig,
  fetchServerFlag,
  parseAuthConfig,
  raceTimeout,
  resetAuthConfigCache,
} from "./client";
import { resetServiceConfig } from "./config";
import { normalizeSignInLink } from "./link";

const signin = "https://quellon.app/auth/callback.html?apiKey=k&oobCode=c1&mode=signIn&lang=ja";
const wrap = (link: string) => `quellon://auth?link=${encodeURIComponent(link)}`;

describe("normalizeSignInLink", () => {
  it.each([
    ["a plain link, trimmed", `  ${signin}\n`, signin],
    ["one wrapper", wrap(signin), signin],
    ["two wrappers", wrap(wrap(signin)), signin],
    ["a wrapper with blanks inside", `quellon://auth?link=${encodeURIComponent(`  ${signin} `)}`, signin],
    ["another host of our scheme stays", "quellon://oauth?link=x", "quellon://oauth?link=x"],
    ["a wrapper without a link stays", "quellon://auth?other=1", "quellon://auth?other=1"],
    ["another scheme with a link key stays", "https://example.jp/?link=abc", "https://example.jp/?link=abc"],
    ["text that is no address", " not a link ", "not a link"],
    ["empty", "   ", ""],
  ])("%s", (_name, input, expected) => {
    expect(normalizeSignInLink(input)).toBe(expected);
  });
});

describe("parseAuthConfig", () => {
  it.each<[string, unknown, Partial<ReturnType<typeof parseAuthConfig>>]>([
    ["all true", { auth_required: true, sync_enabled: true, sync_primary: true, share_links: true },
      { auth_required: true, sync_enabled: true, sync_primary: true, share_links: true }],
    ["only the boolean true counts", { auth_required: "true", sync_enabled: 1, sync_primary: null, share_links: {} },
      { auth_required: false, sync_enabled: false, sync_primary: false, share_links: false }],
    ["missing switches are off", {}, { auth_required: false, sync_enabled: false }],
    ["an array is no answer", [true], { auth_required: false, flags: {} }],
    ["null is no answer", null, { auth_required: false, flags: {} }],
    ["a text is no answer", "yes", { share_links: false, flags: {} }],
  ])("%s", (_name, body, expected) => {
    expect(parseAuthConfig(body)).toMatchObject(expected);
  });

  it("keeps the whole answer as flags", () => {
    const body = { auth_required: false, dictation: true, notion_export: "yes" };
    expect(parseAuthConfig(body).flags).toEqual(body);
  });
});

describe("raceTimeout", () => {
  it("fails with a TimeoutError naming the label and the time", async () => {
    vi.useFakeTimers();
    const late = raceTimeout(new Promise(() => {}), 10_000, "id-token");
    const check = expect(late).rejects.toMatchObject({ name: "TimeoutError", message: "timeout: id-token (10000ms)" });
    await vi.advanceTimersByTimeAsync(10_000);
    await check;
    vi.useRealTimers();
  });
});

// The configuration request through a fake backend (no sign-in configured)
// and a scripted fetch.
describe("fetchAuthConfig", () => {
  let answers: Array<() => Promise<Response>>;
  const fetchMock = vi.fn(() => (answers.shift() ?? (() => Promise.reject(new TypeError("down"))))());

  beforeEach(() => {
    resetServiceConfig();
    resetAuthConfigCache();
    answers = [];
    fetchMock.mockClear();
    vi.stubGlobal("fetch", fetchMock);
    useFakeBackend("main", {
      get_service_config: () => ({ backendUrl: "http://127.0.0.1:9", signin: null, signinCallbackUrl: null }),
      "plugin:app|version": () => "0.4.100",
    });
  });
  afterEach(() => vi.unstubAllGlobals());

  const json = (status: number, body: unknown) => () =>
    Promise.resolve(new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } }));

  it.each<[string, () => Promise<Response>]>([
    ["the network fails", () => Promise.reject(new TypeError("Failed to fetch"))],
    ["the server answers 500", json(500, { auth_required: true })],
    ["the body is no JSON", () => Promise.resolve(new Response("<html>", { status: 200 }))],
  ])("gives the fallback when %s, and the next caller asks again", async (_name, failure) => {
    answers = [failure, json(200, { auth_required: true, dictation: true })];
    expect(await fetchAuthConfig()).toEqual(fallbackAuthConfig());
    expect(await fetchAuthConfig()).toMatchObject({ auth_required: true });
    expect(await fetchServerFlag("dictation")).toBe(true);
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });

  it("shares one request among callers and sends the headers of the gate", async () => {
    answers = [json(200, { sync_enabled: true })];
    const [a, b] = await Promise.all([fetchAuthConfig(), fetchAuthConfig()]);
    expect(a.sync_enabled && b.sync_enabled).toBe(true);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("http://127.0.0.1:9/api/auth-config");
    expect(init.headers).toEqual({
      "X-Quellon-Platform": "mac",
      "X-Quellon-Gate-Capable": "1",
      "X-Quellon-Version": "0.4.100",
    });
    // Made without a token: a signed-in user still needs a fresh one.
    expect(authConfigNeedsRefresh()).toBe(true);
  });
});
