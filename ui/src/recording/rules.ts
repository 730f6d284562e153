// The recording flow's plain rules: what the user is told about each
// recorder problem, when a stop keeps the recording, the stop dialog's
// hints and the memory question. No timers and no backend calls here.
import type { SystemAudioState } from "../api/recording";

/** Recordings shorter than this are not kept. */
export const MIN_RECORDING_SEC = 30;

export const SHORT_RECORDING_TITLE = "短い録音は保存していません";
export const SHORT_RECORDING_TEXT = "30秒以上録音すると、停止したあとに文字起こしと要約が自動で作られます。";

export interface DialogText {
  title: string;
  kind: "info" | "warning" | "error";
  text: string;
}

/** Whole seconds recorded: the frozen time when the recorder stopped by itself. */
export function elapsedSec(frozen: number | null, startedAt: number | null, now: number): number {
  if (frozen !== null) return frozen;
  if (startedAt === null) return 0;
  return Math.max(0, Math.floor((now - startedAt) / 1000));
}

export type StopDecision = "discard_short" | "ignore" | "open_dialog";

/** What a stop request does: short recordings are dropped, a second "recorder" stop is ignored. */
export function stopDecision(elapsed: number, from: string, dialogOpen: boolean): StopDecision {
  if (elapsed < MIN_RECORDING_SEC) return "discard_short";
  if (from === "recorder" && dialogOpen) return "ignore";
  return "open_dialog";
}

/** The recorder program ended by itself. */
export function recorderExitedMessage(elapsed: number): DialogText {
  const text =
    elapsed < MIN_RECORDING_SEC
      ? "録音の部品が止まったため、録音されていません。もう一度録音を始めてください。\n\n続くときは、イヤホンやマイクをつなぎ直すか外してから試してください。"
      : "録音の部品が止まったため、ここから先は録音されていません。\n\nここまでに録れた分を保存するので、このあと出る画面で録音を終えてください。続けて録るときは、もう一度録音を始めてください。";
  return { title: "録音が止まりました", kind: "error", text };
}

export const MIC_FAILED_MESSAGE: DialogText = {
  title: "自分の声が録れていません",
  kind: "warning",
  text:
    "マイクを使い始められなかったため、相手の声 (パソコンの音) だけを録音しています。録音はこのまま続きます。\n\n" +
    "自分の声も録るときは、録音を終えてから、イヤホンやマイクをつなぎ直して録音し直してください。",
};

const MIC_STOPPED_REMEDY = "イヤホンやマイクを外すか、つなぎ直してください。直らないときは、録音を終えてからもう一度始めてください。";

/**
 * The microphone went silent mid-way. `systemAudio` is the backend's verdict
 * on system audio ("unknown" when it could not be asked, "none" for a
 * microphone-only recording).
 */
export function micStoppedMessage(systemAudio: SystemAudioState | "unknown" | "none"): DialogText {
  let lead: string;
  if (systemAudio === "none" || systemAudio === "failed" || systemAudio === "stopped") {
    lead = "録音の途中から、マイクの音が届いていません。このままでは、ここから先は何も録音されません。";
  } else if (systemAudio === "unknown") {
    lead = "録音の途中から、自分の声 (マイク) が録れていません。";
  } else {
    lead = "録音の途中から、自分の声 (マイク) が録れていません。相手の声 (パソコンの音) は録音を続けています。";
  }
  return { title: "マイクの音が届いていません", kind: "warning", text: `${lead}\n\n${MIC_STOPPED_REMEDY}` };
}

export interface NoticeContent {
  title: string;
  lead: string;
  steps?: string[];
  note?: string;
  primaryLabel: string;
  secondaryLabel?: string;
  recommendSecondary?: boolean;
}

export const OPEN_SETTINGS_AFTER_STOP = "録音をやめて設定を開く";

/** Whether a system-audio notice offers the screen-recording settings. */
export function noticeOffersSettings(kind: "failed" | "stopped", micFailed: boolean, micStopped: boolean): boolean {
  return kind === "failed" && !micFailed && !micStopped;
}

const NOTHING_RECORDED = "マイクの音も届いていないため、このままでは、ここから先は何も録音されません。";
const DISPLAY_NOTE = "ディスプレイの接続を変えたときなどに起きることがあります。";
const MIC_STEPS = ["イヤホンやマイクを外すか、つなぎ直してください。", "直らないときは、録音を終えてからもう一度始めてください。"];

/** The notice for lost system audio, for every combination with the microphone's state. */
export function systemAudioNotice(kind: "failed" | "stopped", micFailed: boolean, micStopped: boolean): NoticeContent {
  if (micFailed) {
    return {
      title: "相手の声が録れなくなりました",
      lead: "録音の途中から、相手の声 (パソコンの音) が録れなくなりました。マイクも使えていないため、ここから先は何も録音されません。",
      steps: ["もう一度録音を始めてください。", DISPLAY_NOTE],
      primaryLabel: "OK",
    };
  }
  if (micStopped) {
    return kind === "stopped"
      ? {
          title: "相手の声が録れなくなりました",
          lead: "録音の途中から、相手の声 (パソコンの音) が録れなくなりました。" + NOTHING_RECORDED,
          steps: MIC_STEPS,
          primaryLabel: "OK",
        }
      : {
          title: "相手の声が録れていません",
          lead: "相手の声 (パソコンの音) を録れていません。" + NOTHING_RECORDED,
          steps: MIC_STEPS,
          primaryLabel: "OK",
        };
  }
  if (kind === "stopped") {
    return {
      title: "相手の声が録れなくなりました",
      lead: "録音の途中から、相手の声 (パソコンの音) が録れなくなりました。ここまでの相手の声は録れています。これより後はこのパソコンのマイクに入る音だけになります。録音はこのまま続きます。",
      note: DISPLAY_NOTE,
      primaryLabel: "OK",
    };
  }
  return {
    title: "相手の声が録れていません",
    lead: "相手の声 (パソコンの音) を録れていません。この録音はこのパソコンのマイクに入る音だけになります。録音はこのまま続きます。",
    steps: [
      // The recorder reads the monitor of the default output, opened when a
      // recording starts: the output chosen in the sound settings counts from
      // the next recording, and nothing needs restarting.
      "会議が終わってから、システムのサウンド設定で、モニターを録音できる出力装置を選んでください。",
      "すぐに直すときは「録音をやめて設定を開く」を押してください。録音を終えてから、サウンドの設定が開きます。",
    ],
    note: "選んだ出力装置の音は、次の録音から録れます。",
    primaryLabel: "このまま録音を続ける",
    secondaryLabel: OPEN_SETTINGS_AFTER_STOP,
    recommendSecondary: true,
  };
}

/** Offered once after a recording whose notice asked for it. */
export const SCREEN_RECORDING_OFFER: NoticeContent = {
  title: "音を録れる出力装置を選びますか",
  lead: "さきほどの録音は、相手の声 (パソコンの音) が入っていません。モニターを録音できる出力装置を選ぶと、次の録音から相手の声も録れます。",
  steps: ["システムのサウンド設定で、モニターを録音できる出力装置を選びます。"],
  primaryLabel: "あとで",
  secondaryLabel: "設定を開く",
  recommendSecondary: true,
};

/** A speaker count sent by the mini window, when it is one we take. */
export function parseSpeakerCount(value: unknown): number | null {
  return typeof value === "number" && Number.isInteger(value) && value >= 0 && value <= 6 ? value : null;
}

/** The question asked before recording on a machine short of memory, or null to go on. */
export function memoryQuestion(status: {
  totalGb: number;
  availableGb: number;
  lowMemMachine: boolean;
  lowAvailable: boolean;
}): string | null {
  if (!(status.lowMemMachine && status.lowAvailable)) return null;
  return (
    `メモリ残量が ${status.availableGb.toFixed(1)} GB と少なめです（搭載 ${status.totalGb.toFixed(0)} GB）。\n\n` +
    "録音中の問題は出ませんが、文字起こし時に重い処理が走るため、可能であれば他のアプリ（特にブラウザ・Slack・Zoom）を一度閉じてから録音を開始するのがおすすめです。\n\n" +
    "このまま録音を開始しますか？"
  );
}

export const DISCARD_QUESTION = "この録音を破棄しますか？\n\nここまでの録音は保存されず、元に戻せません。";

/** The title a recording stopped by system sleep gets. */
export const sleepTitle = (title: string | undefined) => `${title ?? ""}（スリープで停止）`;

/** The running meeting's record at start. */
export function recordingTypeFor(source: "system" | "mic"): "online" | "offline" {
  return source === "system" ? "online" : "offline";
}
