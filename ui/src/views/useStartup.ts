// The main window's start: the meetings, the settings with the dialogs they
// call for, the data folder, the projects and the update question, all asked
// for in parallel; and the pending queue's timer. What could not be loaded
// becomes a notice above the list.
import { useCallback, useEffect, useState, type RefObject } from "react";
import { getServiceConfig } from "../account/config";
import type { WhatsNewEntry } from "../components/whatsNew";
import type { LifecycleController } from "../lifecycle/controller";
import { cleanupAtStart, dialogsAtStart, DOWNLOAD_PAGE_URL, localKeys, UPDATE_FAILED_TEXT } from "../lifecycle/startup";
import { windowInstaller } from "../settings/windowInstaller";
import { ask, check, openUrl } from "../shell";

/** The queue's first look after start, then its period. */
export const QUEUE_FIRST_TICK_MS = 5000;
export const QUEUE_PERIOD_MS = 60_000;

export function useStartup(controller: { ctl: LifecycleController; loaded: Promise<boolean> }, restartingRef: RefObject<boolean>) {
  const ctl = controller.ctl;
  const [meetingsLoaded, setMeetingsLoaded] = useState(false);
  const [ownNames, setOwnNames] = useState<string[]>([]);
  const [dataDir, setDataDir] = useState("");
  const [onboarding, setOnboarding] = useState(false);
  const [whatsNew, setWhatsNew] = useState<WhatsNewEntry[]>([]);
  const [settingsLoaded, setSettingsLoaded] = useState(false);
  // Why the meetings or projects file could not be read; shown above the list until closed.
  const [loadNotices, setLoadNotices] = useState<string[]>([]);
  const addLoadNotice = useCallback(
    (text: string | null) => setLoadNotices((cur) => (text && !cur.includes(text) ? [...cur, text] : cur)),
    [],
  );
  const closeLoadNotice = useCallback((text: string) => setLoadNotices((cur) => cur.filter((t) => t !== text)), []);

  // Every part in parallel.
  useEffect(() => {
    let live = true;
    controller.loaded.then((ok) => {
      if (!live) return;
      if (ok) setMeetingsLoaded(true);
      else addLoadNotice(ctl.meetingsLoadError);
    });
    ctl.deps.backend.loadSettings().then(
      (settings) => {
        if (!live) return;
        const dialogs = dialogsAtStart(settings ?? {}, localKeys);
        setOwnNames(dialogs.ownNames);
        setOnboarding(dialogs.onboarding);
        setWhatsNew(dialogs.whatsNew);
        setSettingsLoaded(true);
        void cleanupAtStart(settings ?? {}, ctl.deps.backend);
      },
      (err) => console.error("load_settings failed:", err),
    );
    ctl.deps.backend.getDataDir().then(
      (dir) => live && setDataDir(dir),
      () => live && setDataDir(""),
    );
    void ctl.loadFolders().then((ok) => live && !ok && addLoadNotice(ctl.foldersLoadError));
    void offerUpdateAtStart(ctl, () => live, restartingRef);
    return () => {
      live = false;
    };
  }, [ctl, controller]);

  return {
    meetingsLoaded,
    ownNames,
    setOwnNames,
    dataDir,
    onboarding,
    setOnboarding,
    whatsNew,
    setWhatsNew,
    settingsLoaded,
    loadNotices,
    closeLoadNotice,
  };
}

/** Asks to install an update the server offers, unless this start was the microphone's restart. */
async function offerUpdateAtStart(ctl: LifecycleController, live: () => boolean, restartingRef: RefObject<boolean>): Promise<void> {
  // A build that cannot be updated is not asked.
  if ((await getServiceConfig().catch(() => null))?.updates === false) return;
  let update;
  try {
    update = await check();
  } catch (err) {
    // Expected where no update key is configured (builds for development and tests).
    console.warn("Update check failed:", err);
    return;
  }
  if (!update || !live()) return;
  if (await ctl.deps.backend.wasMicRestartLaunch().catch(() => false)) return;
  const yes = await ask(`Quellon v${update.version} が利用可能です。\n今すぐアップデートしますか？`, {
    title: "アップデート",
    kind: "info",
    okLabel: "アップデート",
    cancelLabel: "あとで",
  }).catch(() => false);
  if (!yes) return;
  try {
    await windowInstaller.install(update, "startup");
  } catch {
    restartingRef.current = false;
    const open = await ask(UPDATE_FAILED_TEXT, {
      title: "アップデート",
      kind: "error",
      okLabel: "ダウンロードページを開く",
      cancelLabel: "閉じる",
    }).catch(() => false);
    if (open) await openUrl(DOWNLOAD_PAGE_URL).catch(() => {});
  }
}

export function useProcessingQueue(ctl: LifecycleController) {
  // The pending queue: 5 s after start, then every minute, and at once when
  // the network comes back.
  useEffect(() => {
    const first = setTimeout(() => void ctl.processingQueueTick(), QUEUE_FIRST_TICK_MS);
    const every = setInterval(() => void ctl.processingQueueTick(), QUEUE_PERIOD_MS);
    const online = () => void ctl.processingQueueTick(true);
    window.addEventListener("online", online);
    return () => {
      clearTimeout(first);
      clearInterval(every);
      window.removeEventListener("online", online);
    };
  }, [ctl]);
}
