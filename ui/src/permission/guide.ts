// The microphone guidance of the main window: checks the permission before
// a recording, reads start and stop failures that name it, asks the system,
// resets a denied permission, restarts the application when that is what
// helps (remembering the recording asked for), and otherwise shows a panel.
import * as api from "../api/recording";
import {
  afterRequestAction,
  afterRestartAction,
  FAILED_REQUEST,
  isPendingStartFresh,
  parseOutcome,
  parsePendingStart,
  parseStatus,
  prestartAction,
  startFailureAction,
  stopFailureAction,
  SUPPRESS_MINUTES,
  type Action,
  type DecisionContext,
  type MicStatus,
  type PanelState,
  type PendingStart,
  type RequestOutcome,
} from "./rules";

export interface StartRequest {
  audioSource: "system" | "mic";
  folderId?: string;
}

export interface GuideOptions {
  enabled: boolean;
  /** The controller's start: false while the sign-in gate is up. */
  startRecording: (request: StartRequest) => Promise<boolean> | boolean;
  isRecording: () => boolean;
  isProcessing: () => boolean;
  footprint: (kind: string, detail: Record<string, unknown>) => void;
  now?: () => number;
}

type Mode = "idle" | "busy" | "panel";

export class MicPermissionGuide {
  mode: Mode = "idle";
  panel: PanelState | null = null;
  private pending: PendingStart | null = null;
  private reason: "stop" | null = null;
  private asking = false;
  private waitTimer: ReturnType<typeof setInterval> | null = null;
  private hideTimer: ReturnType<typeof setTimeout> | null = null;
  private listeners = new Set<(panel: PanelState | null) => void>();
  private afterRestartDone = false;

  constructor(private readonly o: GuideOptions) {}

  private now() {
    return (this.o.now ?? Date.now)();
  }

  subscribe(fn: (panel: PanelState | null) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private draw(panel: PanelState | null) {
    this.panel = panel;
    for (const fn of this.listeners) fn(panel);
  }

  private stopTimers() {
    if (this.waitTimer) clearInterval(this.waitTimer);
    if (this.hideTimer) clearTimeout(this.hideTimer);
    this.waitTimer = null;
    this.hideTimer = null;
  }

  private withTime(request: StartRequest): PendingStart {
    return { ...request, requestedAt: this.now() };
  }

  private async context(resetFailed = false): Promise<DecisionContext> {
    const canSelfRestart = await api.canSelfRestartForMic().then((v) => v === true, () => false);
    return { canSelfRestart, recording: this.o.isRecording(), processing: this.o.isProcessing(), resetFailed };
  }

  private async readStatus(source: string): Promise<MicStatus> {
    const status = await api.micPermissionStatus().then(parseStatus, () => "unknown" as const);
    this.o.footprint("mic_status", { status, source });
    return status;
  }

  private async request(source: string): Promise<RequestOutcome> {
    this.asking = true;
    const outcome = await api.requestMicPermission().then(parseOutcome, () => FAILED_REQUEST);
    this.asking = false;
    this.o.footprint("mic_request", { result: outcome.result, ms: outcome.ms, before: outcome.before, source });
    return outcome;
  }

  private async statusAfter(outcome: RequestOutcome, source: string): Promise<MicStatus> {
    if (outcome.result === "granted") return "authorized";
    if (outcome.result === "timeout" || outcome.result === "cancelled") return outcome.before;
    return this.readStatus(`${source}_after`);
  }

  private suppress(status: string | null) {
    api.micwatchSuppress(SUPPRESS_MINUTES, status).catch(() => {});
  }

  private showPanel(kind: PanelState["kind"], opts: { pending?: PendingStart | null; reason?: "stop" | null; status?: string | null } = {}) {
    this.stopTimers();
    this.mode = "panel";
    if (opts.pending) this.pending = opts.pending;
    if (opts.reason !== undefined) this.reason = opts.reason;
    api.showMainWindow().catch(() => {});
    if (kind !== "fixed") this.suppress(opts.status ?? null);
    this.o.footprint("mic_panel_shown", { state: kind, status: opts.status ?? null, reason: this.reason ?? null });
    if (kind === "denied") this.draw({ kind, reason: this.reason, working: false });
    else if (kind === "fixed") this.draw({ kind, canStart: this.pending !== null });
    else this.draw({ kind, reason: this.reason });
  }

  closePanel() {
    this.stopTimers();
    this.mode = "idle";
    this.pending = null;
    this.reason = null;
    this.draw(null);
    api.clearMicRestartNotice().catch(() => {});
  }

  private async permissionOk(pending: PendingStart | null, source: string, mayStart: boolean): Promise<void> {
    this.o.footprint("mic_permission_ok", { source });
    api.micwatchSuppress(0, null).catch(() => {});
    if (pending && mayStart) {
      this.closePanel();
      const started = await this.o.startRecording({
        audioSource: pending.audioSource,
        ...(pending.folderId ? { folderId: pending.folderId } : {}),
      });
      if (started && source === "after_restart") {
        this.draw({ kind: "fixed_started" });
        this.hideTimer = setTimeout(() => {
          if (this.panel?.kind === "fixed_started") this.draw(null);
        }, 5000);
      }
      return;
    }
    this.showPanel("fixed", { pending });
  }

  private async carryOut(action: Action | "request", pending: PendingStart | null, source: string, status: MicStatus): Promise<void> {
    switch (action) {
      case "self_restart":
        return this.selfRestart(pending, source);
      case "wait_restart":
        return this.waitRestart(pending);
      case "idle":
        return this.closePanel();
      case "start":
        return this.permissionOk(pending, source, true);
      case "request":
        return this.retryRequest(pending, source);
      default:
        return this.showPanel(action, { pending, status });
    }
  }

  private async selfRestart(pending: PendingStart | null, source: string): Promise<void> {
    this.stopTimers();
    if (this.o.isRecording()) return this.closePanel();
    if (this.o.isProcessing()) return this.waitRestart(pending);
    this.mode = "busy";
    this.draw({ kind: "restarting" });
    try {
      await api.markSelfRestartForMic(pending ?? null);
    } catch {
      return this.showPanel("stuck", { pending });
    }
    this.o.footprint("mic_self_restart", { source });
    await new Promise((r) => setTimeout(r, 1500));
    if (this.o.isRecording()) return this.closePanel();
    if (this.o.isProcessing()) return this.waitRestart(pending);
    try {
      await api.relaunchApp();
    } catch {
      this.showPanel("stuck", { pending });
    }
  }

  private waitRestart(pending: PendingStart | null) {
    this.stopTimers();
    this.mode = "busy";
    this.pending = pending;
    this.suppress(null);
    api.showMainWindow().catch(() => {});
    this.o.footprint("mic_panel_shown", { state: "restart_waiting" });
    this.draw({ kind: "restart_waiting" });
    this.waitTimer = setInterval(() => {
      if (this.o.isRecording()) this.closePanel();
      else if (!this.o.isProcessing()) void this.selfRestart(this.pending, "after_wait");
    }, 2000);
  }

  async ensureMicPermission(request: StartRequest): Promise<boolean> {
    if (!this.o.enabled) return true;
    if (this.mode === "busy") {
      api.showMainWindow().catch(() => {});
      return false;
    }
    if (this.mode === "panel") this.closePanel();
    this.mode = "busy";
    const pending = this.withTime(request);
    const status = await this.readStatus("prestart");
    const action = prestartAction(status);
    if (action === "proceed") {
      this.mode = "idle";
      return true;
    }
    if (action === "denied" || action === "restricted") {
      this.showPanel(action, { status, pending });
      return false;
    }
    this.draw({ kind: "notice" });
    const outcome = await this.request("prestart");
    if (this.mode !== "busy") return false;
    this.draw(null);
    const after = await this.statusAfter(outcome, "prestart");
    const a = afterRequestAction("prestart", outcome, after, await this.context());
    if (a === "start") {
      if (outcome.result === "granted") this.o.footprint("mic_permission_ok", { source: "prestart" });
      this.mode = "idle";
      return true;
    }
    await this.carryOut(a, pending, "prestart", after);
    if (this.mode === "busy" && this.panel === null) this.mode = "idle";
    return false;
  }

  async reportStartFailure(request: StartRequest, { explicit }: { explicit: boolean }): Promise<boolean> {
    if (!this.o.enabled) return false;
    if (this.mode === "busy") return true;
    if (this.mode === "panel") this.closePanel();
    this.mode = "busy";
    const pending = this.withTime(request);
    const status = await this.readStatus("start_failure");
    const a = startFailureAction(status, explicit, await this.context());
    if (a === "not_mic") {
      this.mode = "idle";
      return false;
    }
    await this.carryOut(a, pending, "start_failure", status);
    return true;
  }

  private async retryRequest(pending: PendingStart | null, source: string): Promise<void> {
    this.mode = "busy";
    this.draw({ kind: "notice" });
    const outcome = await this.request(source);
    if (this.mode !== "busy") return;
    this.draw(null);
    const status = await this.statusAfter(outcome, source);
    const a = afterRequestAction("retry", outcome, status, await this.context());
    if (a === "start") return this.permissionOk(pending, source, true);
    return this.carryOut(a, pending, source, status);
  }

  async reportStopFailure({ explicit }: { explicit: boolean }): Promise<boolean> {
    if (!this.o.enabled) return false;
    const status = await this.readStatus("stop");
    const a = stopFailureAction(status, explicit, await this.context());
    if (a === "not_mic") return false;
    if (this.mode !== "busy") {
      this.reason = "stop";
      await this.carryOut(a, null, "stop", status);
    }
    return true;
  }

  async onAllow(): Promise<void> {
    if (this.mode === "busy") return;
    this.mode = "busy";
    this.draw({ kind: "denied", reason: this.reason, working: true });
    let resetFailed = false;
    let status = await this.readStatus("panel");
    if (status === "denied") {
      await api.resetMicrophonePermission().catch(() => (resetFailed = true));
      status = await this.readStatus("after_reset");
    }
    if (this.mode !== "busy") return;
    const outcome = await this.request("panel");
    if (this.mode !== "busy") return;
    const after = await this.statusAfter(outcome, "panel");
    const a = afterRequestAction("panel", outcome, after, await this.context(resetFailed));
    if (a === "start") return this.permissionOk(this.pending, "panel", true);
    return this.carryOut(a, this.pending, "panel", after);
  }

  onClose() {
    if (this.asking) api.cancelMicRequest().catch(() => {});
    this.closePanel();
  }

  async onRestart() {
    if (this.mode === "busy") return;
    await this.selfRestart(this.pending, "offer");
  }

  async onStartPending() {
    const pending = this.pending;
    this.closePanel();
    if (pending) {
      await this.o.startRecording({ audioSource: pending.audioSource, ...(pending.folderId ? { folderId: pending.folderId } : {}) });
    }
  }

  onOpenSettings() {
    api.openMicSettings().catch(() => {});
  }

  /** Once the controller is ready: picks up a restart made for the microphone. */
  async afterRestart(): Promise<void> {
    if (!this.o.enabled || this.afterRestartDone) return;
    this.afterRestartDone = true;
    let notice: api.MicRestartNotice;
    try {
      notice = await api.takeMicRestartNotice();
    } catch {
      return;
    }
    if (!notice?.due || this.mode !== "idle") return;
    const pending = parsePendingStart(notice.pending);
    const fresh = isPendingStartFresh(pending, this.now());
    this.mode = "busy";
    const status = await this.readStatus("after_restart");
    const a = afterRestartAction(status, pending !== null, fresh);
    if (a === "start") return this.permissionOk(pending, "after_restart", fresh);
    if (a === "denied" || a === "restricted") return this.showPanel(a, { status, pending });
    if (a === "request") {
      api.showMainWindow().catch(() => {});
      this.draw({ kind: "notice" });
    }
    const outcome = await this.request(a === "verify" ? "after_restart_verify" : "after_restart");
    if (this.mode !== "busy") return;
    this.draw(null);
    const after = await this.statusAfter(outcome, "after_restart");
    const next = afterRequestAction("retry", outcome, after, await this.context());
    if (next === "start") return this.permissionOk(pending, "after_restart", fresh);
    return this.carryOut(next, pending, "after_restart", after);
  }

  dispose() {
    this.stopTimers();
    this.listeners.clear();
  }
}
