import { afterEach, describe, expect, it, vi } from "vitest";
import { copyText, explainProcessingError, explainRecordingFailure, type FailureKind } from "./failureWording";
import { IPHONE_AWAITING_MESSAGE } from "./meetingRecords";

describe("explainProcessingError", () => {
  const cases: [string, FailureKind, RegExp | string][] = [
    ["", "unknown", "処理を完了できませんでした。時間をおいて再試行してください。"],
    ["   ", "unknown", /^処理を完了できませんでした/],
    ["録音の生データは残っています (timeout)", "audio_missing", /「録音を復元する」を押してください。$/],
    [IPHONE_AWAITING_MESSAGE, "awaiting_user", IPHONE_AWAITING_MESSAGE],
    ["キャンセルしました", "canceled", "この録音の処理は中止されました。"],
    ["Request Cancelled", "canceled", /中止/],
    ["timeout while checking: 無音でした", "silent", /^録音にほとんど音が入っていませんでした。/],
    ["NO AUDIO SIGNAL", "silent", /音量/],
    ["moov atom not found", "audio_missing", "録音ファイルを読み込めませんでした。ファイルが移動または削除された可能性があります。"],
    ["server status 413", "too_long", "録音が長すぎて処理できませんでした。短く分けて取り込むと処理できます。"],
    ["HTTP error: 413", "too_long", /長すぎ/],
    ["payload 413 bytes", "unknown", /^処理を完了/],
    ["quellon-cli が見つかりません", "install", "アプリの一部が読み込めませんでした。最新版をインストールし直すと直ることがあります。"],
    ["request failed: connection refused", "network", "通信が不安定で処理できませんでした。接続を確認して再試行してください。"],
    ["server status 503", "network", /通信が不安定/],
    ["server status 5030", "unknown", /^処理を完了/],
    ["オフラインです", "network", /通信/],
    ["予期しない失敗", "unknown", /^処理を完了/],
  ];
  it.each(cases)("%j -> %s", (text, kind, message) => {
    const got = explainProcessingError(text);
    expect(got.kind).toBe(kind);
    if (typeof message === "string") expect(got.message).toBe(message);
    else expect(got.message).toMatch(message);
  });
  it("treats a missing text as empty", () => {
    expect(explainProcessingError(undefined).kind).toBe("unknown");
  });
});

describe("explainRecordingFailure", () => {
  const cases: [phase: "start" | "stop", text: string, want: string][] = [
    ["start", "  内蔵マイクを使い始められませんでした。録音はされていません。 ", "内蔵マイクを使い始められませんでした。録音はされていません。"],
    ["stop", "録音の部品が止まりました (code 3)", "録音の部品が止まりました (code 3)"],
    ["stop", "失敗: 録音の生データは残っています", "録音を保存できませんでした。録音の生データは残っています。ディスクの空きを確認してから、この議事録の「録音を復元する」を押してください。"],
    ["stop", "No space left on device", "録音を保存できませんでした。ディスクの空き容量を確認してください。"],
    ["start", "Device busy", "マイクを使えませんでした。ほかのアプリがマイクを使っていないか確認して、もう一度お試しください。"],
    ["stop", "録音データが空です", "音がほとんど入っていませんでした。マイクや入力の設定を確認してください。"],
    ["start", "audiotap: program not found", "アプリの一部が読み込めませんでした。最新版をインストールし直すと直ることがあります。"],
    ["start", "謎", "録音を開始できませんでした。ほかのアプリがマイクを使っていないか確認して、もう一度お試しください。"],
    ["stop", "", "録音を保存できませんでした。録音が残っていれば、あとから作り直せます。"],
  ];
  it.each(cases)("%s %j", (phase, text, want) => {
    expect(explainRecordingFailure(phase, text)).toBe(want);
  });
});

describe("copyText", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("uses the clipboard when it works", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    await expect(copyText("議事録")).resolves.toBe(true);
    expect(writeText).toHaveBeenCalledWith("議事録");
  });

  it("falls back to the copy command through a hidden text area", async () => {
    vi.stubGlobal("navigator", { clipboard: { writeText: () => Promise.reject(new Error("denied")) } });
    let copied = "";
    const exec = vi.fn(() => {
      const area = document.activeElement as HTMLTextAreaElement | null;
      copied = document.querySelector("textarea")?.value ?? area?.value ?? "";
      return true;
    });
    Object.defineProperty(document, "execCommand", { value: exec, configurable: true });
    await expect(copyText("控え")).resolves.toBe(true);
    expect(exec).toHaveBeenCalledWith("copy");
    expect(copied).toBe("控え");
    expect(document.querySelector("textarea")).toBeNull();
    exec.mockReturnValue(false);
    await expect(copyText("x")).resolves.toBe(false);
  });
});
