import { describe, expect, it } from "vitest";
import type { DictationStatus } from "../api/dictation";
import { hotkeyLabel, micAction, micAfterRequest, micPollEnds, micSettled, readSettings, setupSteps, shownAccessibility, type SetupInput } from "./rules";

const status = (over: Partial<DictationStatus>): DictationStatus => ({
  supported: true,
  active: true,
  accessibility: "granted",
  listeningForKey: true,
  globeKeyBusy: false,
  ...over,
});

describe("settings and labels", () => {
  it.each([
    [{ enabled: true, hotkey: "right_option", sound: false }, { enabled: true, hotkey: "right_option", sound: false }],
    [{}, { enabled: false, hotkey: "fn", sound: true }],
    [null, { enabled: false, hotkey: "fn", sound: true }],
    [{ enabled: "yes", hotkey: 3, sound: null }, { enabled: false, hotkey: "fn", sound: true }],
    [{ enabled: true, hotkey: "right_control", sound: true }, { enabled: true, hotkey: "right_control", sound: true }],
  ])("reads %j", (raw, want) => expect(readSettings(raw)).toEqual(want));

  it.each([
    ["fn", "右側の Ctrl"],
    ["right_option", "右側の Alt（AltGr）"],
    ["right_control", "右側の Ctrl"],
    ["", "右側の Ctrl"],
  ])("labels the key %j as %j", (key, label) => expect(hotkeyLabel(key)).toBe(label));
});

describe("what asks the user", () => {
  it.each([
    [null, "unknown"],
    [status({ active: false, accessibility: "needed" }), "unknown"],
    [status({ accessibility: "needed" }), "needed"],
    [status({ accessibility: "granted" }), "granted"],
    [status({ accessibility: "odd" as never }), "unknown"],
  ])("accessibility shown for %j is %s", (s, want) => expect(shownAccessibility(s)).toBe(want));

  // mic state, settled, poll ends, rows' action, setup's action
  const mics: [string | null, boolean, boolean, string, string][] = [
    [null, true, false, "settings", "allow"],
    ["authorized", true, true, "settings", "settings"],
    ["unknown", true, true, "settings", "allow"],
    ["notDetermined", false, false, "allow", "allow"],
    ["denied", false, false, "settings", "settings"],
    ["restricted", false, false, "settings", "settings"],
  ];
  it.each(mics)("microphone %j", (mic, settled, ends, rows, setup) => {
    expect(micSettled(mic)).toBe(settled);
    if (mic !== null) expect(micPollEnds(mic)).toBe(ends);
    expect(micAction(mic, false)).toBe(rows);
    expect(micAction(mic, true)).toBe(setup);
  });

  it.each([
    ["granted", "authorized"],
    ["denied", null],
    [null, null],
  ])("a request answered %j leaves %j", (result, want) => expect(micAfterRequest(result)).toBe(want));
});

describe("setupSteps", () => {
  const base: SetupInput = {
    enabled: false,
    accessibility: "unknown",
    mic: null,
    hotkey: "fn",
    globeKeyBusy: false,
    globeSeenBusy: false,
    tryText: "",
  };
  // input changes → [id, number, done, locked] per step
  const cases: [string, Partial<SetupInput>, [string, number, boolean, boolean][]][] = [
    ["off", {}, [["enable", 1, false, false], ["permissions", 2, false, true], ["try", 3, false, true]]],
    ["on, waiting for permissions", { enabled: true, accessibility: "needed", mic: "authorized" }, [["enable", 1, true, false], ["permissions", 2, false, false], ["try", 3, false, true]]],
    ["on, microphone not yet", { enabled: true, accessibility: "granted", mic: "notDetermined" }, [["enable", 1, true, false], ["permissions", 2, false, false], ["try", 3, false, true]]],
    ["all granted", { enabled: true, accessibility: "granted", mic: "authorized" }, [["enable", 1, true, false], ["permissions", 2, true, false], ["try", 3, false, false]]],
    ["tried", { enabled: true, accessibility: "granted", mic: "authorized", tryText: "こんにちは" }, [["enable", 1, true, false], ["permissions", 2, true, false], ["try", 3, true, false]]],
    ["blank try text", { enabled: true, accessibility: "granted", mic: "authorized", tryText: " \n " }, [["enable", 1, true, false], ["permissions", 2, true, false], ["try", 3, false, false]]],
    ["globe busy", { enabled: true, accessibility: "granted", mic: "authorized", globeKeyBusy: true, globeSeenBusy: true }, [["enable", 1, true, false], ["permissions", 2, true, false], ["globe", 3, false, false], ["try", 4, false, false]]],
    ["globe was busy, now free", { enabled: true, accessibility: "granted", mic: "authorized", globeSeenBusy: true }, [["enable", 1, true, false], ["permissions", 2, true, false], ["globe", 3, true, false], ["try", 4, false, false]]],
    ["globe busy before permissions", { enabled: true, accessibility: "needed", globeSeenBusy: true, globeKeyBusy: true }, [["enable", 1, true, false], ["permissions", 2, false, false], ["globe", 3, false, true], ["try", 4, false, true]]],
    ["globe seen busy with another key", { enabled: true, hotkey: "right_option", globeSeenBusy: true }, [["enable", 1, true, false], ["permissions", 2, false, false], ["try", 3, false, true]]],
  ];
  it.each(cases)("%s", (_name, over, want) => {
    expect(setupSteps({ ...base, ...over }).map((s) => [s.id, s.number, s.done, s.locked])).toEqual(want);
  });
});
