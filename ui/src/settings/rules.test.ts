import { describe, expect, it } from "vitest";
import {
  addParticipantChip,
  commonDim,
  editableFrom,
  filterProfiles,
  formatBytes,
  isDirty,
  participantChips,
  speakerBadge,
  type SpeakerProfileInfo,
} from "./rules";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 ** 2 - 1, "1024.0 KB"],
    [1024 ** 2, "1.0 MB"],
    [5.25 * 1024 ** 2, "5.3 MB"],
    [1024 ** 3, "1.00 GB"],
    [3.456 * 1024 ** 3, "3.46 GB"],
    [2048 * 1024 ** 3, "2048.00 GB"],
  ])("%d → %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("the editable record", () => {
  it("takes the four keys with their defaults and ignores the others", () => {
    expect(editableFrom({ icloud_sync_enabled: false, audio_retention_days: 90, slack_webhook_url: "https://x" })).toEqual({
      slack_webhook_url: "https://x",
      default_participants: "",
      audio_source: "system",
      audio_retention_days: 90,
    });
    expect(editableFrom(null).audio_retention_days).toBe(0);
    expect(editableFrom({ audio_retention_days: "30", audio_source: 3 })).toMatchObject({ audio_retention_days: 0, audio_source: "system" });
  });

  it("is dirty only while its text differs from the saved copy", () => {
    const saved = editableFrom({ slack_webhook_url: "a" });
    expect(isDirty({ ...saved }, saved)).toBe(false);
    expect(isDirty({ ...saved, slack_webhook_url: "b" }, saved)).toBe(true);
    expect(isDirty({ ...saved, slack_webhook_url: "b" }, { ...saved, slack_webhook_url: "b" })).toBe(false);
  });
});

describe("default participants", () => {
  it.each([
    ["田中, 佐藤、 鈴木", ["田中", "佐藤", "鈴木"]],
    ["、,  ,田中", ["田中"]],
    ["", []],
  ])("%j splits into %j", (text, chips) => {
    expect(participantChips(text)).toEqual(chips);
  });

  it.each([
    [["田中"], " 佐藤 ", ["田中", "佐藤"]],
    [["田中"], "田中", ["田中"]],
    [["田中"], "   ", ["田中"]],
  ])("%j + %j → %j", (chips, name, next) => {
    expect(addParticipantChip(chips, name)).toEqual(next);
  });
});

describe("registered voices", () => {
  const p = (name: string, dim: number, sim?: number): SpeakerProfileInfo => ({
    name,
    count: 1,
    updatedAt: "",
    dim,
    minInternalSimilarity: sim,
  });

  it.each([
    ["the majority wins", [p("a", 256), p("b", 256), p("c", 512)], { c: "reenroll" }],
    ["a tie goes to the smaller size", [p("a", 256), p("c", 512)], { c: "reenroll" }],
    ["zero sizes are not counted", [p("a", 0), p("b", 0), p("c", 512)], {}],
    ["no size at all gives no badge", [p("a", 0, 0.9)], {}],
    ["low inner similarity asks for a check", [p("a", 256, 0.49), p("b", 256, 0.5), p("c", 256, undefined)], { a: "check" }],
    ["a re-enrolment outranks a check", [p("a", 256), p("b", 256), p("c", 512, 0.1)], { c: "reenroll" }],
  ])("%s", (_name, profiles, badges) => {
    const common = commonDim(profiles);
    const got = Object.fromEntries(profiles.map((x) => [x.name, speakerBadge(x, common)]).filter(([, b]) => b !== null));
    expect(got).toEqual(badges);
  });

  it("filters names by the trimmed text ignoring case", () => {
    const list = [{ name: "Tanaka" }, { name: "佐藤" }, { name: "tanabe" }];
    expect(filterProfiles(list, "  TANA ").map((x) => x.name)).toEqual(["Tanaka", "tanabe"]);
    expect(filterProfiles(list, "")).toHaveLength(3);
  });
});
