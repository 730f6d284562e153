// The main window's root. The lifecycle of meetings (lists, start-up, import,
// processing and its queue, deletion) lives in ../lifecycle without the DOM;
// this component creates it once (useLifecycle), starts the window
// (useStartup), draws its lists and hands the frame, the area (MainArea), the
// empty state and the dialogs their callbacks.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { SignInInvite, SignInView, useAccountController, useSignInInvite } from "../account";
import { SUPPORT_EMAIL } from "../account/SignInView";
import { AppFrame } from "../components/AppFrame";
import { DictationAnnouncement } from "../components/DictationAnnouncement";
import { OnboardingDialog } from "../components/OnboardingDialog";
import { Sidebar } from "../components/Sidebar";
import { WhatsNewDialog } from "../components/WhatsNewDialog";
import { WHATS_NEW_VERSION } from "../components/whatsNew";
import { useICloud } from "../icloud/useICloud";
import { importTitle, routeMainArea, type MainView } from "../lifecycle/rules";
import { completeOnboarding, localKeys, SEEN_VERSION_KEY } from "../lifecycle/startup";
import { RecordingLayer, useRecording } from "../recording/RecordingLayer";
import type { FolderData, MeetingData } from "../rules/types";
import { bindUpdateInstaller } from "../settings/windowInstaller";
import { OAuthApprovalDialog } from "../sharing/OAuthApprovalDialog";
import { ask, message } from "../shell";
import type { AreaContext } from "./areas";
import { MainArea } from "./MainArea";
import { useLifecycle } from "./useLifecycle";
import { useServerSync } from "./useServerSync";
import { useProcessingQueue, useStartup } from "./useStartup";

export { QUEUE_FIRST_TICK_MS, QUEUE_PERIOD_MS } from "./useStartup";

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
  const controller = useLifecycle(accountRef, restartingRef);
  const ctl = controller.ctl;

  const meetings = useList<MeetingData>(ctl.meetings);
  const folders = useList<FolderData>(ctl.folders);
  const [view, setView] = useState<MainView>("home");
  const [selectedMeetingId, setSelectedMeetingId] = useState<string | null>(null);
  const [selectedFolderId, setSelectedFolderId] = useState<string | null>(null);
  const [sourceChoice, setSourceChoice] = useState(false);
  const [oauthOpen, setOauthOpen] = useState(false);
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

  // Start-up: every part in parallel; then the pending queue.
  const { meetingsLoaded, ownNames, setOwnNames, dataDir, onboarding, setOnboarding, whatsNew, setWhatsNew, settingsLoaded, loadNotices, closeLoadNotice } =
    useStartup(controller, restartingRef);
  const invite = useSignInInvite(account, whatsNew.length > 0);
  useProcessingQueue(ctl);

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
    // A file chosen in a browser tab comes as a copy with a made-up name: the
    // meeting is titled from the chosen file's name, as from a path's.
    (path: string, folderId?: string, chosenName?: string) => {
      const title = chosenName === undefined ? undefined : importTitle(chosenName);
      const { id } = ctl.importAudioFile(path, title, folderId);
      setSelectedMeetingId(id);
    },
    [ctl],
  );

  const onImportFile = useCallback(
    (path: string, chosenName?: string) => onImport(path, undefined, chosenName),
    [onImport],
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
    closeLoadNotice,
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
        <MainArea area={area} context={context} onImport={onImportFile} />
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
