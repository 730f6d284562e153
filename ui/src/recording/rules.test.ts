import { describe, expect, it } from "vitest";
import {
  elapsedSec,
  memoryQuestion,
  micStoppedMessage,
  MIC_FAILED_MESSAGE,
  noticeOffersSettings,
  parseSpeakerCount,
  recorderExitedMessage,
  stopDecision,
  systemAudioNotice,
} from "./rules";

describe("stopping", () => {
  it.each([
    [0, "sidebar", false, "discard_short"],
    [29, "mini", false, "discard_short"],
    [29, "recorder", true, "discard_short"],
    [30, "sidebar", false, "open_dialog"],
    [30, "recorder", false, "open_dialog"],
    [300, "recorder", true, "ignore"],
    [300, "tray", true, "open_dialog"],
  ] as const)("%i s from %s (dialog open %s) → %s", (sec, from, open, decision) => {
    expect(stopDecision(sec, from, open)).toBe(decision);
  });

  it("counts whole seconds, or the frozen time once the recorder stopped", () => {
    const start = 1_000_000;
    expect(elapsedSec(null, start, start + 29_999)).toBe(29);
    expect(elapsedSec(null, start, start + 30_000)).toBe(30);
    expect(elapsedSec(300, start, start + 900_000)).toBe(300);
    expect(elapsedSec(null, null, start)).toBe(0);
    expect(elapsedSec(null, start, start - 5000)).toBe(0);
  });
});

describe("what the user is told", () => {
  it("when the recorder stops by itself, before and after 30 s", () => {
    expect(recorderExitedMessage(10)).toEqual({
      title: "録音が止まりました",
      kind: "error",
      text: "録音の部品が止まったため、録音されていません。もう一度録音を始めてください。\n\n続くときは、イヤホンやマイクをつなぎ直すか外してから試してください。",
    });
    expect(recorderExitedMessage(30).text).toBe(
      "録音の部品が止まったため、ここから先は録音されていません。\n\nここまでに録れた分を保存するので、このあと出る画面で録音を終えてください。続けて録るときは、もう一度録音を始めてください。",
    );
    expect(MIC_FAILED_MESSAGE.title).toBe("自分の声が録れていません");
    expect(MIC_FAILED_MESSAGE.kind).toBe("warning");
  });

  const R = "\n\nイヤホンやマイクを外すか、つなぎ直してください。直らないときは、録音を終えてからもう一度始めてください。";
  it.each([
    ["none", "録音の途中から、マイクの音が届いていません。このままでは、ここから先は何も録音されません。"],
    ["failed", "録音の途中から、マイクの音が届いていません。このままでは、ここから先は何も録音されません。"],
    ["stopped", "録音の途中から、マイクの音が届いていません。このままでは、ここから先は何も録音されません。"],
    ["unknown", "録音の途中から、自分の声 (マイク) が録れていません。"],
    ["ok", "録音の途中から、自分の声 (マイク) が録れていません。相手の声 (パソコンの音) は録音を続けています。"],
  ] as const)("when the microphone stops and system audio is %s", (state, lead) => {
    expect(micStoppedMessage(state)).toEqual({ title: "マイクの音が届いていません", kind: "warning", text: lead + R });
  });

  it.each([
    ["stopped", true, false, "相手の声が録れなくなりました", ["もう一度録音を始めてください。", "ディスプレイの接続を変えたときなどに起きることがあります。"], undefined, ["OK"]],
    ["failed", true, true, "相手の声が録れなくなりました", ["もう一度録音を始めてください。", "ディスプレイの接続を変えたときなどに起きることがあります。"], undefined, ["OK"]],
    ["stopped", false, true, "相手の声が録れなくなりました", ["イヤホンやマイクを外すか、つなぎ直してください。", "直らないときは、録音を終えてからもう一度始めてください。"], undefined, ["OK"]],
    ["failed", false, true, "相手の声が録れていません", ["イヤホンやマイクを外すか、つなぎ直してください。", "直らないときは、録音を終えてからもう一度始めてください。"], undefined, ["OK"]],
    ["stopped", false, false, "相手の声が録れなくなりました", undefined, "ディスプレイの接続を変えたときなどに起きることがあります。", ["OK"]],
    ["failed", false, false, "相手の声が録れていません", [
      "会議が終わってから、システムのサウンド設定で、モニターを録音できる出力装置を選んでください。",
      "すぐに直すときは「録音をやめて設定を開く」を押してください。録音を終えてから、サウンドの設定が開きます。",
    ], "選んだ出力装置の音は、次の録音から録れます。", ["このまま録音を続ける", "録音をやめて設定を開く"]],
  ] as const)("system audio %s, mic failed %s, mic stopped %s", (kind, micFailed, micStopped, title, steps, note, buttons) => {
    const n = systemAudioNotice(kind, micFailed, micStopped);
    expect([n.title, n.steps, n.note, [n.primaryLabel, n.secondaryLabel].filter(Boolean)]).toEqual([title, steps, note, buttons]);
    expect(noticeOffersSettings(kind, micFailed, micStopped)).toBe(buttons.length === 2);
  });

  it("leads of the notices", () => {
    expect(systemAudioNotice("stopped", false, true).lead).toBe(
      "録音の途中から、相手の声 (パソコンの音) が録れなくなりました。マイクの音も届いていないため、このままでは、ここから先は何も録音されません。",
    );
    expect(systemAudioNotice("failed", false, true).lead).toBe(
      "相手の声 (パソコンの音) を録れていません。マイクの音も届いていないため、このままでは、ここから先は何も録音されません。",
    );
    expect(systemAudioNotice("failed", false, false).recommendSecondary).toBe(true);
  });
});

describe("stop dialog and mini window", () => {
  it.each([
    [3, 3],
    [0, 0],
    [6, 6],
    [7, null],
    [-1, null],
    [2.5, null],
    ["3", null],
    [null, null],
  ])("speaker count %o → %o", (value, taken) => expect(parseSpeakerCount(value)).toBe(taken));
});

describe("memory", () => {
  it("asks only on a small machine that is short right now", () => {
    expect(memoryQuestion({ totalGb: 8, availableGb: 1.26, lowMemMachine: true, lowAvailable: false })).toBeNull();
    expect(memoryQuestion({ totalGb: 32, availableGb: 1.2, lowMemMachine: false, lowAvailable: true })).toBeNull();
    expect(memoryQuestion({ totalGb: 7.6, availableGb: 1.26, lowMemMachine: true, lowAvailable: true })).toBe(
      "メモリ残量が 1.3 GB と少なめです（搭載 8 GB）。\n\n録音中の問題は出ませんが、文字起こし時に重い処理が走るため、可能であれば他のアプリ（特にブラウザ・Slack・Zoom）を一度閉じてから録音を開始するのがおすすめです。\n\nこのまま録音を開始しますか？",
    );
  });
});
