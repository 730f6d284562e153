// The microphone guidance's decisions and panel texts, as plain functions:
// which failures name the permission, what to do after each answer of the
// backend, and what each panel says.

export type MicStatus = "authorized" | "denied" | "restricted" | "notDetermined" | "unknown";
export type RequestResult = "granted" | "denied" | "restricted" | "timeout" | "cancelled" | "error";

export interface RequestOutcome {
  result: RequestResult;
  ms: number;
  before: MicStatus;
}

export interface DecisionContext {
  canSelfRestart: boolean;
  recording: boolean;
  processing: boolean;
  resetFailed?: boolean;
}

export type PanelKind =
  | "denied"
  | "restarting"
  | "restart_offer"
  | "settings"
  | "stuck"
  | "restricted"
  | "fixed"
  | "notice"
  | "restart_waiting"
  | "fixed_started";

export type Action =
  | "start"
  | "idle"
  | "self_restart"
  | "wait_restart"
  | "restart_offer"
  | "denied"
  | "settings"
  | "stuck"
  | "restricted";

export interface PendingStart {
  audioSource: "system" | "mic";
  folderId?: string;
  requestedAt: number;
}

const STATUSES: readonly MicStatus[] = ["authorized", "denied", "restricted", "notDetermined", "unknown"];
const RESULTS: readonly RequestResult[] = ["granted", "denied", "restricted", "timeout", "cancelled"];

export function parseStatus(value: unknown): MicStatus {
  return STATUSES.includes(value as MicStatus) ? (value as MicStatus) : "unknown";
}

/** The backend's answer to a permission request, read defensively. */
export function parseOutcome(value: unknown): RequestOutcome {
  const v = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  const result = RESULTS.includes(v.result as RequestResult) ? (v.result as RequestResult) : "error";
  const ms = typeof v.ms === "number" && Number.isFinite(v.ms) && v.ms >= 0 ? v.ms : 0;
  return { result, ms, before: parseStatus(v.before) };
}

export const FAILED_REQUEST: RequestOutcome = { result: "error", ms: 0, before: "unknown" };

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error ?? "");
}

export function isMicPermissionError(error: unknown): boolean {
  const text = errorText(error);
  if (/MIC_PERMISSION/i.test(text)) return true;
  return /マイク(の)?権限/.test(text) && /許可|拒否|denied/i.test(text);
}

export function isExplicitMicDenial(error: unknown): boolean {
  return errorText(error).includes("MIC_PERMISSION_DENIED");
}

/** macOS refused without asking. */
export function isInstantDenial(outcome: RequestOutcome): boolean {
  return outcome.result === "denied" && outcome.ms < 700;
}

export function restartOrSettings(status: MicStatus, ctx: DecisionContext, auto: boolean): Action {
  if (ctx.recording || !ctx.canSelfRestart || ctx.resetFailed) {
    if (status === "denied") return "settings";
    if (status === "restricted") return "restricted";
    return "stuck";
  }
  if (auto) return ctx.processing ? "wait_restart" : "self_restart";
  return "restart_offer";
}

export function afterRequestAction(
  phase: "prestart" | "retry" | "panel",
  outcome: RequestOutcome,
  status: MicStatus,
  ctx: DecisionContext,
): Action {
  if (outcome.result === "granted") return "start";
  if (outcome.result === "restricted") return "restricted";
  if (outcome.result === "timeout" || outcome.result === "cancelled") return "idle";
  if (status === "restricted") return "restricted";
  if (outcome.result === "error") {
    if (phase === "prestart" || status === "authorized") return "start";
    if (status === "denied") return phase === "panel" ? "settings" : "denied";
    return restartOrSettings(status, ctx, false);
  }
  // denied
  if (status === "denied" && !isInstantDenial(outcome)) return phase === "panel" ? "settings" : "denied";
  return restartOrSettings(status, ctx, true);
}

export function prestartAction(status: MicStatus): "proceed" | "request" | "denied" | "restricted" {
  if (status === "notDetermined") return "request";
  if (status === "denied" || status === "restricted") return status;
  return "proceed";
}

export function afterRestartAction(
  status: MicStatus,
  hasPending: boolean,
  fresh: boolean,
): "start" | "verify" | "request" | "denied" | "restricted" {
  if (status === "authorized") return hasPending && fresh ? "start" : "verify";
  if (status === "unknown") return "start";
  if (status === "notDetermined") return "request";
  return status;
}

export function startFailureAction(
  status: MicStatus,
  explicit: boolean,
  ctx: DecisionContext,
): Action | "request" | "not_mic" {
  if (status === "authorized" || status === "unknown") return explicit ? restartOrSettings(status, ctx, true) : "not_mic";
  if (status === "notDetermined") return "request";
  return status;
}

export function stopFailureAction(status: MicStatus, explicit: boolean, ctx: DecisionContext): Action | "not_mic" {
  if (status === "authorized" || status === "unknown") return explicit ? restartOrSettings(status, ctx, false) : "not_mic";
  if (status === "notDetermined") return explicit ? restartOrSettings(status, ctx, false) : "denied";
  return status;
}

export function parsePendingStart(value: unknown): PendingStart | null {
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (v.audioSource !== "system" && v.audioSource !== "mic") return null;
  if (typeof v.requestedAt !== "number" || !Number.isFinite(v.requestedAt)) return null;
  const out: PendingStart = { audioSource: v.audioSource, requestedAt: v.requestedAt };
  if (typeof v.folderId === "string" && v.folderId !== "") out.folderId = v.folderId;
  return out;
}

/** A remembered start is taken up only within three minutes of the request. */
export function isPendingStartFresh(pending: PendingStart | null, now: number): boolean {
  if (!pending) return false;
  const age = now - pending.requestedAt;
  return age >= -60_000 && age < 180_000;
}

/** Minutes the meeting prompt stays quiet while a panel is up. */
export const SUPPRESS_MINUTES = 180;

export interface PanelButton {
  label: string;
  action: "close" | "allow" | "restart" | "start_pending" | "open_settings";
  primary?: boolean;
}

export interface PanelText {
  title: string;
  body: string | null;
  buttons: PanelButton[];
  /** A small strip at the top instead of a modal dialog. */
  strip: boolean;
}

export const STOP_PREFIX = "マイクが使えなかったため、この録音は保存できませんでした。";
const ALLOW_WORD = "『許可』（または『OK』）";

export interface PanelState {
  kind: PanelKind;
  reason?: "stop" | null;
  working?: boolean;
  canStart?: boolean;
}

/** Title, body and buttons of each panel; `supportEmail` goes into the "stuck" body. */
export function panelText(panel: PanelState, supportEmail: string): PanelText {
  const p = panel.reason === "stop" ? STOP_PREFIX : "";
  switch (panel.kind) {
    case "denied":
      return {
        title: "マイクの使用が許可されていません",
        body: `${p}録音にはマイクの許可が必要です。下のボタンを押すと macOS の確認が表示されるので、${ALLOW_WORD}を押してください。`,
        buttons: [
          { label: "あとで", action: "close" },
          { label: panel.working ? "確認しています…" : "マイクを許可する", action: "allow", primary: true },
        ],
        strip: false,
      };
    case "restarting":
      return { title: "Quellon を再起動して、マイクを使えるようにします…", body: null, buttons: [], strip: false };
    case "restart_offer":
      return {
        title: "Quellon を再起動してください",
        body: `${p}下のボタンで Quellon を再起動すると、マイクを使えるようになります。`,
        buttons: [
          { label: "あとで", action: "close" },
          { label: "Quellon を再起動する", action: "restart", primary: true },
        ],
        strip: false,
      };
    case "settings":
      return {
        title: "マイクがオフになっています",
        body: `${p}システム設定の『マイク』で Quellon をオンにしてから、もう一度録音してください。`,
        buttons: [
          { label: "閉じる", action: "close" },
          { label: "システム設定を開く", action: "open_settings", primary: true },
        ],
        strip: false,
      };
    case "stuck":
      return {
        title: "マイクを使えるようにできませんでした",
        body: `${p}お手数ですが、Mac を再起動してから、もう一度録音してください。それでも録音できないときは${supportEmail}までご連絡ください。`,
        buttons: [{ label: "閉じる", action: "close", primary: true }],
        strip: false,
      };
    case "restricted":
      return {
        title: "マイクの使用が制限されています",
        body: `${p}このMacでは管理者の設定によりマイクの使用が制限されています。管理者にお問い合わせください。`,
        buttons: [
          { label: "閉じる", action: "close" },
          { label: "システム設定を開く", action: "open_settings", primary: true },
        ],
        strip: false,
      };
    case "fixed":
      return panel.canStart
        ? {
            title: "マイクを使えるようにしました",
            body: "下のボタンで録音を始められます。",
            buttons: [
              { label: "閉じる", action: "close" },
              { label: "録音を始める", action: "start_pending", primary: true },
            ],
            strip: false,
          }
        : {
            title: "マイクを使えるようにしました",
            body: "録音は、もう一度「新しい打ち合わせ」かメニューバーから始めてください。",
            buttons: [{ label: "閉じる", action: "close", primary: true }],
            strip: false,
          };
    case "notice":
      return {
        title: `macOS の確認が表示されたら${ALLOW_WORD}を押してください`,
        body: null,
        buttons: [{ label: "やめる", action: "close" }],
        strip: true,
      };
    case "restart_waiting":
      return {
        title: "議事録の処理が終わったら、Quellon を再起動してマイクを使えるようにします",
        body: null,
        buttons: [{ label: "やめる", action: "close" }],
        strip: true,
      };
    case "fixed_started":
      return { title: "マイクを使えるようにしました。録音を始めます", body: null, buttons: [], strip: true };
  }
}
