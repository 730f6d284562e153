import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ACTIVATION_RETRY_MS, createDictationActivation, type ActivationDeps } from "./dictationActivation";

// The activation against scripted sign-in, flag, settings and token answers;
// the backend calls are recorded in order.
function setUp(over: Partial<Record<"signedIn" | "flag" | "enabled", boolean>> & { token?: string | null } = {}) {
  const world = { signedIn: true, flag: true, enabled: true, token: "tok-1" as string | null, ...over };
  const calls: unknown[][] = [];
  const deps: ActivationDeps = {
    signedIn: async () => world.signedIn,
    serverFlag: async () => world.flag,
    enabled: async () => world.enabled,
    idToken: async () => world.token,
    setToken: async (token) => void calls.push(["set_token", token]),
    setActive: async (active, flag) => void calls.push(["set_active", active, flag]),
  };
  const activation = createDictationActivation(deps);
  return { world, calls, deps, activation };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("dictationActivation", () => {
  it("hands the token and switches on, and switches off once when the user signs out", async () => {
    const { world, calls, activation } = setUp();
    expect(await activation.apply()).toBe("active");
    expect(calls).toEqual([["set_token", "tok-1"], ["set_active", true, true]]);
    expect(activation.isActive()).toBe(true);

    world.signedIn = false;
    calls.length = 0;
    expect(await activation.apply()).toBe("stopped");
    expect(calls).toEqual([["set_token", null], ["set_active", false, false]]);
    expect(await activation.apply()).toBe("untouched");
    expect(calls).toHaveLength(2);
  });

  it.each([
    ["not signed in", { signedIn: false }],
    ["server flag off", { flag: false }],
    ["setting off", { enabled: false }],
  ])("%s: nothing is touched while inactive", async (_name, over) => {
    const { calls, activation } = setUp(over);
    expect(await activation.apply()).toBe("untouched");
    expect(calls).toEqual([]);
  });

  it("a settings failure counts as not enabled; other failures answer untouched", async () => {
    const { deps, calls, activation } = setUp();
    await activation.apply();
    deps.enabled = () => Promise.reject("broken");
    expect(await activation.apply()).toBe("stopped");

    const second = setUp();
    second.deps.setActive = () => Promise.reject("no engine");
    expect(await second.activation.apply()).toBe("untouched");
    expect(second.activation.isActive()).toBe(false);
    expect(calls.at(-1)).toEqual(["set_active", false, false]);
  });

  it("without a token it waits and retries every 30 s until one comes; subscribers hear each outcome", async () => {
    const { world, calls, activation } = setUp({ token: null });
    const heard: boolean[] = [];
    const stop = activation.onActivation((on) => heard.push(on));
    expect(await activation.refresh()).toBe("waiting");
    expect(heard).toEqual([false]);
    await vi.advanceTimersByTimeAsync(ACTIVATION_RETRY_MS - 1);
    expect(heard).toEqual([false]);
    await vi.advanceTimersByTimeAsync(1);
    expect(heard).toEqual([false, false]);
    world.token = "tok-2";
    await vi.advanceTimersByTimeAsync(ACTIVATION_RETRY_MS);
    expect(heard).toEqual([false, false, true]);
    expect(calls).toEqual([["set_token", "tok-2"], ["set_active", true, true]]);
    await vi.advanceTimersByTimeAsync(10 * ACTIVATION_RETRY_MS);
    expect(heard).toHaveLength(3);
    stop();
    await activation.refresh();
    expect(heard).toHaveLength(3);
  });

  it("a refresh cancels the pending retry", async () => {
    const { world, activation } = setUp({ token: null });
    const spy = vi.fn();
    activation.onActivation(spy);
    await activation.refresh();
    world.signedIn = false;
    await vi.advanceTimersByTimeAsync(ACTIVATION_RETRY_MS / 2);
    await activation.refresh(); // untouched: no retry scheduled
    await vi.advanceTimersByTimeAsync(3 * ACTIVATION_RETRY_MS);
    expect(spy).toHaveBeenCalledTimes(2);
  });

  it("an active dictation keeps going while the token is briefly unavailable", async () => {
    const { world, activation } = setUp();
    await activation.apply();
    world.token = null;
    expect(await activation.apply()).toBe("active");
  });

  it("runs one apply at a time, in order", async () => {
    const { world, deps, calls, activation } = setUp();
    let release!: () => void;
    const slow = new Promise<void>((r) => (release = r));
    const setActive = deps.setActive;
    deps.setActive = async (a, f) => {
      await slow;
      return setActive(a, f);
    };
    const first = activation.apply();
    await vi.advanceTimersByTimeAsync(0);
    world.signedIn = false;
    const second = activation.apply();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual([["set_token", "tok-1"]]);
    release();
    expect(await first).toBe("active");
    expect(await second).toBe("stopped");
    expect(calls).toEqual([["set_token", "tok-1"], ["set_active", true, true], ["set_token", null], ["set_active", false, false]]);
  });

  it("handToken sends a fresh token only while the same activation stays active", async () => {
    const { world, deps, calls, activation } = setUp();
    await activation.handToken();
    expect(calls).toEqual([]); // not active yet

    await activation.apply();
    calls.length = 0;
    world.token = "tok-2";
    await activation.handToken();
    expect(calls).toEqual([["set_token", "tok-2"]]);

    // Switched off and on while the token was being fetched: the stale one is dropped.
    let give!: (t: string) => void;
    deps.idToken = () => new Promise((r) => (give = r));
    calls.length = 0;
    const handing = activation.handToken();
    world.signedIn = false;
    deps.idToken = async () => world.token;
    await activation.apply();
    world.signedIn = true;
    await activation.apply();
    give("stale");
    await handing;
    expect(calls.filter((c) => c[1] === "stale")).toEqual([]);

    world.token = null;
    calls.length = 0;
    await activation.handToken();
    expect(calls).toEqual([]);
  });
});
