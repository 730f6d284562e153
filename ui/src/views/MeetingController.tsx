// The main window's root. The lifecycle of meetings (lists, start-up, import,
// processing and its queue, deletion) lives in ../lifecycle without the DOM;
// this component creates it once, draws its lists and hands the frame, the
// empty state and the dialogs their callbacks.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { SignInInvite, SignInView, useAccountController, useSignInInvite } from "../account";
import { getServiceConfig } from "../account/config";
import { createNotionAutoExport } from "../account/notion";
import { AppFrame } from "../components/AppFrame";
import { DictationAnnouncement } from "../components/DictationAnnouncement";
import { ImportEmptyState } from "../components/ImportEmptyState";
import { OnboardingDialog } from "../components/OnboardingDialog";
import { Sidebar } from "../components/Sidebar";
import { WhatsNewDialog } from "../components/WhatsNewDialog";
import { WHATS_NEW_VERSION, type WhatsNewEntry } from "../components/whatsNew";
import { defaultDeps, LifecycleController } from "../lifecycle/controller";
import { routeMainArea, type MainView } from "../lifecycle/rules";
import {
  cleanupAtStart,
  completeOnboarding,
  dialogsAtStart,
  DOWNLOAD_PAGE_URL,
  localKeys,
  SEEN_VERSION_KEY,
  UPDATE_FAILED_TEXT,
} from "../lifecycle/startup";
import { RecordingLayer, useRecording } from "../recording/RecordingLayer";
import { SUPPORT_EMAIL } from "../account/SignInView";
import type { FolderData, MeetingData } from "../rules/types";
import { exportMeetingToNotion, notionStatus } from "../integrations/notion";
import { bindUpdateInstaller, windowInstaller } from "../settings/windowInstaller";
import { OAuthApprovalDialog } from "../sharing/OAuthApprovalDialog";
import { ask, check, message, openUrl } from "../shell";
import { useICloud } from "../icloud/useICloud";
import { useServerSync } from "./useServerSync";
import { ListArea, type AreaContext } from "./areas";

// The list is what the window opens on; every other area (and its editors,
// renderers and charts) is fetched the first time it is shown.
const DetailArea = lazy(() => import("./areas/DetailArea").then((m) => ({ default: m.DetailArea })));
const TasksArea = lazy(() => import("./areas/TasksArea").then((m) => ({ default: m.TasksArea })));
const CalendarArea = lazy(() => import("./areas/CalendarArea").then((m) => ({ default: m.CalendarArea })));
const DictationArea = lazy(() => import("./areas/DictationArea").then((m) => ({ default: m.DictationArea })));
const SettingsArea = lazy(() => import("./areas/SettingsArea").then((m) => ({ default: m.SettingsArea })));

/** The queue's first look after start, then its period. */
export const QUEUE_FIRST_TICK_MS = 5000;
export const QUEUE_PERIOD_MS = 60_000;

export type { AppSettings } from "../api/lifecycle";

function useList<T>(store: { list: T[]; subscribe: (l: (list: T[]) => void) => () => void }): T[] {
  return useSyncExternalStore(
    (notify) => store.subscribe(() => notify()),
    () => store.list,
  );
}

export function MeetingController() {
  const account = useAccountController();
  const accountRef = useRef(account);
  accountRef.current = account;
  const restartingRef = useRef(false);

  const controller = useMemo(() => {
    let ctl: LifecycleController | null = null;
    const notion = createNotionAutoExport({
      exportable: (id) => {
        const m = ctl?.find(id);
        return !!m && m.status === "done" && !!m.summaryMarkdown?.trim();
      },
      status: () => notionStatus(),
      exportMeeting: async (id) => {
        const m = ctl?.find(id);
        return m && ctl ? exportMeetingToNotion(m, ctl.folders.list) : undefined;
      },
      footprint: (kind, detail) => ctl?.footprint(kind, detail),
    });
    ctl = new LifecycleController(
      defaultDeps({
        ask: (text, options) => ask(text, options),
        message: (text, options) => message(text, options),
        gateUp: () => accountRef.current.gateUp,
        restarting: () => restartingRef.current,
        accountUid: () => accountRef.current.user?.uid ?? undefined,
        scheduleNotionAutoExport: (id) => notion.scheduleNotionAutoExport(id),
      }),
    );
    // The list is what the window waits for: asked for before the first
    // paint rather than after it.
    const loaded = ctl.loadMeetings();
    return { ctl, notion, loaded };
  }, []);
  const ctl = controller.ctl;
  // The browser suite drives the controller of a page built in its own mode.
  if (import.meta.env.MODE === "e2e") {
    const w = window as unknown as Record<string, unknown>;
    w.__quellon_lifecycle = ctl;
    w.__quellon_lifecycle_module = { LifecycleController, defaultDeps };
  }
  useEffect(() => () => controller.notion.cancelAll(), [controller]);

  const meetings = useList<MeetingData>(ctl.meetings);
  const folders = useList<FolderData>(ctl.folders);
  const [meetingsLoaded, setMeetingsLoaded] = useState(false);
  const [ownNames, setOwnNames] = useState<string[]>([]);
  const [dataDir, setDataDir] = useState("");
  const [onboarding, setOnboarding] = useState(false);
  const [whatsNew, setWhatsNew] = useState<WhatsNewEntry[]>([]);
  const [view, setView] = useState<MainView>("home");
  const [selectedMeetingId, setSelectedMeetingId] = useState<string | null>(null);
  const [selectedFolderId, setSelectedFolderId] = useState<string | null>(null);
  const invite = useSignInInvite(account, whatsNew.length > 0);
  const [sourceChoice, setSourceChoice] = useState(false);
  // Why the meetings or projects file could not be read; shown above the list until closed.
  const [loadNotices, setLoadNotices] = useState<string[]>([]);
  const addLoadNotice = useCallback(
    (text: string | null) => setLoadNotices((cur) => (text && !cur.includes(text) ? [...cur, text] : cur)),
    [],
  );
  const [oauthOpen, setOauthOpen] = useState(false);
  const [settingsLoaded, setSettingsLoaded] = useState(false);
  const recording = useRecording({
    host: {
      meetings: () => ctl.meetings.list,
      setAndSaveMeetings: (list) => void ctl.setAndSaveMeetings(list),
      select: setSelectedMeetingId,
      processAudio: (id, path, title, n) => ctl.processAudio(id, path, title, n),
      footprint: (kind, detail) => ctl.footprint(kind, detail),
      message: (text, options) => message(text, options),
      ask: (text, options) => ask(text, options),
      updateRestarting: () => restartingRef.current,
      accountUid: () => accountRef.current.user?.uid ?? undefined,
      now: () => Date.now(),
      log: (...args) => console.error(...args),
    },
    gateUp: () => accountRef.current.gateUp,
    isProcessing: () => ctl.isProcessingBusy(),
    onOpenSettings: () => setView("settings"),
  });

  // The window's one update installer (the question at start and the
  // settings' check) waits for the recording and the processing. Bound once,
  // before the start-up effect below can ask it to install.
  const flow = recording.flow;
  useEffect(() => {
    bindUpdateInstaller({
      isRecording: () => flow.state.recording,
      isProcessing: () => ctl.isProcessingBusy(),
      footprint: (kind, detail) => ctl.footprint(kind, detail),
      sleep: (ms) => ctl.deps.sleep(ms),
      onRestarting: () => {
        restartingRef.current = true;
      },
    });
  }, [ctl, flow]);

  // Start-up: every part in parallel.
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
    void (async () => {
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
      if (!update || !live) return;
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
    })();
    return () => {
      live = false;
    };
  }, [ctl, controller]);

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

  // The rebuild offer once the meetings, the sign-in configuration and the
  // account are known and no gate covers the window; also when a meeting
  // first fails later in the run.
  const errorCount = meetings.filter((m) => m.status === "error").length;
  useEffect(() => {
    if (!meetingsLoaded || !account.configAnswered || !account.ready || account.gateUp) return;
    void ctl.rebuildOffer();
  }, [ctl, meetingsLoaded, account.configAnswered, account.ready, account.gateUp, errorCount]);

  // A restart made for the microphone is picked up once the window is ready.
  useEffect(() => {
    if (meetingsLoaded && account.configAnswered && account.ready) void recording.guide.afterRestart();
  }, [recording.guide, meetingsLoaded, account.configAnswered, account.ready]);

  const onImport = useCallback(
    (path: string, folderId?: string) => {
      const { id } = ctl.importAudioFile(path, undefined, folderId);
      setSelectedMeetingId(id);
    },
    [ctl],
  );

  const onDeleteFolder = useCallback(
    async (id: string) => {
      if ((await ctl.deleteFolder(id)) && selectedFolderId === id) setSelectedFolderId(null);
    },
    [ctl, selectedFolderId],
  );

  const selectedExists = selectedMeetingId !== null && meetings.some((m) => m.id === selectedMeetingId);
  const folderSelected = selectedFolderId !== null && folders.some((f) => f.id === selectedFolderId);
  const area = routeMainArea({
    view,
    selectedMeetingId: selectedExists ? selectedMeetingId : null,
    selectedFolderId,
    folders,
    meetingCount: meetings.length,
    dictationAvailable: account.dictationAvailable,
    loadFailed: loadNotices.length > 0,
  });
  const go = useCallback((next: MainView) => {
    setView(next);
    setSelectedMeetingId(null);
  }, []);
  const context: AreaContext = {
    ctl,
    account,
    recording,
    meetings,
    folders,
    ownNames,
    setOwnNames,
    dataDir,
    selectedMeetingId: selectedExists ? selectedMeetingId : null,
    selectMeeting: setSelectedMeetingId,
    selectedFolderId: folderSelected ? selectedFolderId : null,
    selectFolder: (id) => {
      setSelectedFolderId(id);
      setSelectedMeetingId(null);
      setView("home");
    },
    view,
    setView: go,
    loadNotices,
    closeLoadNotice: (text) => setLoadNotices((cur) => cur.filter((t) => t !== text)),
    openSourceChoice: (folderId) => {
      recording.flow.chooseFolder(folderId);
      setSourceChoice(true);
    },
  };
  const serverSync = useServerSync(context);
  const icloud = useICloud(context);

  return (
    <div data-view="main" className="main-root" data-meetings-loaded={meetingsLoaded ? "1" : "0"}>
      <AppFrame
        sidebar={
          view === "settings" ? null : (
            <Sidebar
              meetings={meetings}
              folders={folders}
              selectedFolderId={folderSelected ? selectedFolderId : null}
              homeActive={view === "home" && !folderSelected && !selectedExists}
              onSelectFolder={context.selectFolder}
              onAddFolder={(name) => ctl.addFolder(name)}
              onRenameFolder={(id, name) => ctl.renameFolder(id, name)}
              onDeleteFolder={(id) => void onDeleteFolder(id)}
              onMoveMeetingToFolder={(meetingId, folderId) => ctl.moveMeetingToFolder(meetingId, folderId)}
              onNewMeeting={() =>
                recording.state.recording ? void recording.flow.requestStop("sidebar") : context.openSourceChoice()
              }
              recording={recording.state.recording}
              startingRecording={recording.state.starting}
              tasksActive={area === "tasks"}
              onSelectTasks={() => go("tasks")}
              calendarActive={area === "calendar"}
              onSelectCalendar={() => go("calendar")}
              dictationActive={area === "dictation"}
              onSelectDictation={account.dictationAvailable ? () => go("dictation") : undefined}
              settingsActive={false}
              onSelectSettings={() => go("settings")}
              backupProgress={serverSync.backupProgress}
              onRefreshCloudKit={icloud.onRefresh}
              cloudKitSyncing={icloud.syncing}
            />
          )
        }
      >
        <Suspense fallback={null}>
          {area === "import" ? (
            <ImportEmptyState onImport={onImport} />
          ) : area === "detail" ? (
            <DetailArea area={context} />
          ) : area === "list" || area === "folder" ? (
            <ListArea area={context} />
          ) : area === "tasks" ? (
            <TasksArea area={context} />
          ) : area === "calendar" ? (
            <CalendarArea area={context} />
          ) : area === "dictation" ? (
            <DictationArea area={context} />
          ) : area === "settings" ? (
            <SettingsArea area={context} />
          ) : null}
        </Suspense>
      </AppFrame>
      {onboarding ? (
        <OnboardingDialog
          onComplete={(name) => {
            setOnboarding(false);
            void completeOnboarding(name, ctl.deps.backend, localKeys).then((own) => own && setOwnNames(own));
          }}
        />
      ) : whatsNew.length > 0 ? (
        <WhatsNewDialog
          version={WHATS_NEW_VERSION}
          features={whatsNew}
          onClose={() => {
            localKeys.set(SEEN_VERSION_KEY, WHATS_NEW_VERSION);
            setWhatsNew([]);
          }}
        />
      ) : null}
      {view === "home" && !selectedExists && !folderSelected && (
        <DictationAnnouncement
          available={account.dictationAvailable}
          blocked={
            !settingsLoaded ||
            recording.state.recording ||
            recording.state.starting ||
            onboarding ||
            whatsNew.length > 0 ||
            invite.open ||
            account.gateUp ||
            recording.panel !== null ||
            oauthOpen
          }
          onTry={() => go("dictation")}
        />
      )}
      <OAuthApprovalDialog onOpenChange={setOauthOpen} />
      <RecordingLayer
        recording={recording}
        folders={folders}
        onCreateFolder={(name) => ctl.findOrCreateFolder(name)}
        sourceChoiceOpen={sourceChoice}
        onCloseSourceChoice={() => setSourceChoice(false)}
        onImport={onImport}
        supportEmail={SUPPORT_EMAIL}
      />
      {invite.open && !account.gateUp ? <SignInInvite onClose={invite.close} onSigningIn={invite.setSigningIn} /> : null}
      {account.gateUp ? (
        <SignInView onSigningIn={account.setGateSigningIn} onDone={() => account.setGateSigningIn(false)} />
      ) : null}
    </div>
  );
}
