// Turning a failure text from the backend into the sentence shown to the
// user, and the copy operation every copy button uses.
import { IPHONE_AWAITING_MESSAGE } from "./meetingRecords";

export type FailureKind =
  | "unknown"
  | "audio_missing"
  | "awaiting_user"
  | "canceled"
  | "silent"
  | "too_long"
  | "install"
  | "network";

export interface FailureExplanation {
  kind: FailureKind;
  message: string;
}

const MESSAGES = {
  unknown: "処理を完了できませんでした。時間をおいて再試行してください。",
  audioKept:
    "録音を保存できませんでした。録音の生データは残っています。ディスクの空きを確認してから、この議事録の「録音を復元する」を押してください。",
  canceled: "この録音の処理は中止されました。",
  silent: "録音にほとんど音が入っていませんでした。マイクの入力先と音量を確認してから録音し直してください。",
  audioMissing: "録音ファイルを読み込めませんでした。ファイルが移動または削除された可能性があります。",
  tooLong: "録音が長すぎて処理できませんでした。短く分けて取り込むと処理できます。",
  install: "アプリの一部が読み込めませんでした。最新版をインストールし直すと直ることがあります。",
  network: "通信が不安定で処理できませんでした。接続を確認して再試行してください。",
} as const;

const AUDIO_KEPT = "録音の生データは残っています";
const INSTALL_WORDS = ["インストールが不完全", "quellon-cli", "program not found", "bad cpu type"];

const containsAny = (text: string, words: readonly string[]) => words.some((w) => text.includes(w));

export function explainProcessingError(errorMessage: string | null | undefined): FailureExplanation {
  const raw = errorMessage ?? "";
  if (raw.trim() === "") return { kind: "unknown", message: MESSAGES.unknown };
  const text = raw.toLowerCase();
  if (text.includes(AUDIO_KEPT)) return { kind: "audio_missing", message: MESSAGES.audioKept };
  if (raw === IPHONE_AWAITING_MESSAGE) return { kind: "awaiting_user", message: IPHONE_AWAITING_MESSAGE };
  if (containsAny(text, ["キャンセル", "canceled", "cancelled"])) return { kind: "canceled", message: MESSAGES.canceled };
  if (containsAny(text, ["無音", "silent_recording", "音声が検出され", "no audio signal"])) {
    return { kind: "silent", message: MESSAGES.silent };
  }
  if (containsAny(text, ["音声ファイルが見つかり", "no such file", "invalid data found", "moov atom not found"])) {
    return { kind: "audio_missing", message: MESSAGES.audioMissing };
  }
  if (
    containsAny(text, ["長すぎ", "too large", "too long"]) ||
    /\b(?:http(?:\s+error)?|status(?:\s+code)?)\s*:?\s*413\b/.test(text)
  ) {
    return { kind: "too_long", message: MESSAGES.tooLong };
  }
  if (containsAny(text, INSTALL_WORDS)) return { kind: "install", message: MESSAGES.install };
  if (
    containsAny(text, ["timeout", "timed out", "connection", "network", "dns", "通信", "オフライン"]) ||
    /\b(408|429|50[0-9]|52[0-9])\b/.test(text)
  ) {
    return { kind: "network", message: MESSAGES.network };
  }
  return { kind: "unknown", message: MESSAGES.unknown };
}

export type RecordingPhase = "start" | "stop";

/** The sentence shown after a recording failed to start or to stop. */
export function explainRecordingFailure(phase: RecordingPhase, error: string | null | undefined): string {
  const trimmed = (error ?? "").trim();
  if (
    containsAny(trimmed, [
      "を使い始められませんでした。録音はされていません。",
      "録音の部品が止まりました",
      "にはマイクがありません。録音はされていません。",
    ])
  ) {
    return trimmed;
  }
  const text = (error ?? "").toLowerCase();
  if (text.includes(AUDIO_KEPT)) return MESSAGES.audioKept;
  if (containsAny(text, ["録音ファイルを作成できません", "no space", "disk full", "書き込みに失敗"])) {
    return "録音を保存できませんでした。ディスクの空き容量を確認してください。";
  }
  if (containsAny(text, ["デバイスを開けません", "デバイスの初期化", "device", "wasapi", "in use"])) {
    return "マイクを使えませんでした。ほかのアプリがマイクを使っていないか確認して、もう一度お試しください。";
  }
  if (containsAny(text, ["録音データが空", "無音", "silent_recording"])) {
    return "音がほとんど入っていませんでした。マイクや入力の設定を確認してください。";
  }
  if (containsAny(text, ["program not found", "bad cpu type", "インストールが不完全"])) return MESSAGES.install;
  return phase === "start"
    ? "録音を開始できませんでした。ほかのアプリがマイクを使っていないか確認して、もう一度お試しください。"
    : "録音を保存できませんでした。録音が残っていれば、あとから作り直せます。";
}

/** Copies text: the webview's clipboard first, else the document's copy command. Whether it worked. */
export async function copyText(text: string): Promise<boolean> {
  try {
    const clipboard = globalThis.navigator?.clipboard;
    if (clipboard && typeof clipboard.writeText === "function") {
      await clipboard.writeText(text);
      return true;
    }
  } catch {
    // Fall back to the copy command below.
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.left = "-9999px";
  area.style.top = "0";
  area.style.opacity = "0";
  document.body.appendChild(area);
  try {
    area.select();
    return document.execCommand("copy");
  } catch {
    return false;
  } finally {
    area.remove();
  }
}
