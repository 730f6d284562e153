// The update installer of a window: one at a time, installs, waits for a quiet
// moment (no recording, no processing) and restarts. The settings screen's
// update check drives it and shows its phase.
import { UPDATE_FAILED_TEXT } from "../lifecycle/startup";
import type { ConfirmOptions, Update } from "../shell";

export type InstallPhase = "idle" | "installing" | "waiting" | "restarting";
export type UpdateSource = "settings" | "startup";
export type InstallAnswer = "already_running" | "restarted";

/** How often a deferred restart looks again for a quiet moment. */
export const UPDATE_WAIT_POLL_MS = 3000;

export interface InstallerDeps {
  isRecording: () => boolean;
  isProcessing: () => boolean;
  recordAppEvent: (kind: string, detail: Record<string, unknown>) => void;
  relaunchApp: () => Promise<unknown>;
  /** The shell's own process restart, used when the backend's relaunch fails. */
  restartProcess: () => Promise<unknown>;
  sleep: (ms: number) => Promise<void>;
  /** Told when the restart begins (the window stops offering new work). */
  onRestarting?: () => void;
}

export type InstallUpdate = (
  update: Pick<Update, "downloadAndInstall">,
  source: UpdateSource,
  onPhase?: (phase: InstallPhase) => void,
) => Promise<InstallAnswer>;

/** Makes the window's installer; its phase lives as long as the returned function. */
export function createUpdateInstaller(deps: InstallerDeps): { install: InstallUpdate; phase: () => InstallPhase } {
  let phase: InstallPhase = "idle";
  const install: InstallUpdate = async (update, source, onPhase) => {
    if (phase !== "idle") return "already_running";
    const set = (next: InstallPhase) => {
      phase = next;
      onPhase?.(next);
    };
    try {
      set("installing");
      await update.downloadAndInstall();
      const busy = () => deps.isRecording() || deps.isProcessing();
      if (busy()) {
        set("waiting");
        deps.recordAppEvent("update_relaunch_deferred", { source });
        while (busy()) await deps.sleep(UPDATE_WAIT_POLL_MS);
      }
      set("restarting");
      deps.onRestarting?.();
      try {
        await deps.relaunchApp();
      } catch {
        console.warn("relaunch_app failed, falling back to relaunch()");
        await deps.restartProcess();
      }
      return "restarted";
    } finally {
      set("idle");
    }
  };
  return { install, phase: () => phase };
}

export type UpdateCheckPhase = InstallPhase | "checking" | "latest" | "error";

export const UPDATE_PHASE_TEXT: Record<UpdateCheckPhase, string> = {
  idle: "",
  checking: " · 確認中…",
  installing: " · 更新しています…",
  restarting: " · 更新しています…",
  waiting: " · 録音・処理が終わってから更新します",
  latest: " · 最新です",
  error: " · 確認できませんでした",
};

export interface UpdateCheckDeps {
  installerPhase: () => InstallPhase;
  check: () => Promise<Update | null>;
  ask: (text: string, options: ConfirmOptions) => Promise<boolean>;
  install: InstallUpdate;
  openUrl: (url: string) => Promise<void>;
  downloadPageUrl: string;
}

/** "更新を確認": shows its progress through `show`. */
export async function checkForUpdate(deps: UpdateCheckDeps, show: (phase: UpdateCheckPhase) => void): Promise<void> {
  const running = deps.installerPhase();
  if (running !== "idle") {
    show(running);
    return;
  }
  show("checking");
  let update: Update | null;
  try {
    update = await deps.check();
  } catch (err) {
    console.error("Update check failed:", err);
    show("error");
    return;
  }
  if (!update) {
    show("latest");
    return;
  }
  show("idle");
  const yes = await deps
    .ask(`Quellon v${update.version} が利用可能です。\n今すぐアップデートしますか？`, {
      title: "アップデート",
      kind: "info",
      okLabel: "アップデート",
      cancelLabel: "あとで",
    })
    .catch(() => false);
  if (!yes) return;
  try {
    const answer = await deps.install(update, "settings", show);
    if (answer === "already_running") show(deps.installerPhase());
  } catch (err) {
    console.error("Update install failed:", err);
    const open = await deps
      .ask(UPDATE_FAILED_TEXT, { title: "アップデート", kind: "error", okLabel: "ダウンロードページを開く", cancelLabel: "閉じる" })
      .catch(() => false);
    if (open) await deps.openUrl(deps.downloadPageUrl).catch(() => {});
  }
}
