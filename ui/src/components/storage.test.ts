import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { FakeBackend, installTransport } from "../shell";
import { sharedFixture } from "../testing/sharedFixtures";
import { loadMarks, MARK_KEYS, readKey, resetMarks, writeKey } from "./storage";

// The marks the backend keeps: its own tests read the same list.
const BACKEND_MARKS: string[] = sharedFixture("ui_marks.json");

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the page's marks", () => {
  let stored: Record<string, string>;
  let backend: FakeBackend;
  beforeEach(() => {
    window.localStorage.clear();
    stored = {};
    backend = new FakeBackend({
      get_ui_marks: () => ({ ...stored, quellon_server_synced: "[1]", quellon_finishing_off: 1 }),
      // Refuses a name the backend does not keep, as the backend does.
      set_ui_mark: (args) => {
        const key = args.key as string;
        if (!BACKEND_MARKS.includes(key)) throw new Error(`unknown mark: ${key}`);
        stored[key] = args.value as string;
        return null;
      },
    });
    installTransport(backend.connect("main"));
  });
  afterEach(() => resetMarks());

  test("the page's marks are the names the backend keeps", () => {
    expect([...MARK_KEYS]).toEqual(BACKEND_MARKS);
  });

  test("marks are read from and written to the backend, other keys stay in the origin's storage", async () => {
    stored = { quellon_onboarded: "1" };
    await loadMarks();
    expect(readKey("quellon_onboarded")).toBe("1");
    // Only known marks of text are taken from the backend's answer.
    expect(readKey("quellon_server_synced")).toBeNull();
    expect(readKey("quellon_finishing_off")).toBeNull();
    writeKey("quellon_seen_version", "2.4.0");
    writeKey("quellon_seen_version", "2.5.0");
    writeKey("quellon_server_synced", "[2]");
    expect(readKey("quellon_seen_version")).toBe("2.5.0");
    await settle();
    expect(stored.quellon_seen_version).toBe("2.5.0");
    expect(window.localStorage.getItem("quellon_seen_version")).toBeNull();
    expect(window.localStorage.getItem("quellon_server_synced")).toBe("[2]");
  });

  test("marks an older version left in the origin's storage are carried over once", async () => {
    window.localStorage.setItem("quellon_dictation_intro_seen", "1");
    window.localStorage.setItem("quellon_onboarded", "0");
    stored = { quellon_onboarded: "1" };
    await loadMarks();
    await settle();
    expect(stored).toEqual({ quellon_onboarded: "1", quellon_dictation_intro_seen: "1" });
    expect(readKey("quellon_dictation_intro_seen")).toBe("1");
  });

  test("when the backend cannot give the marks, the origin's storage keeps them as before", async () => {
    installTransport(new FakeBackend().connect("main"));
    await loadMarks();
    writeKey("quellon_onboarded", "1");
    expect(window.localStorage.getItem("quellon_onboarded")).toBe("1");
    expect(readKey("quellon_onboarded")).toBe("1");
  });
});
