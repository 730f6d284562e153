// The recording flow and the microphone guidance inside the main window:
// `useRecording` makes both once, follows the other windows' events (the
// mini recorder, the tray and the meeting prompt, system sleep), and
// `RecordingLayer` draws the source choice, the stop dialog, the notice and
// the microphone panel from their state.
import { useEffect, useRef, useState } from "react";
import { RecordingNotice } from "../components/RecordingNotice";
import { SourceChoiceDialog } from "../components/SourceChoiceDialog";
import { StopRecordingDialog } from "../components/StopRecordingDialog";
import { MicPermissionPanel } from "../permission/MicPermissionPanel";
import { MicPermissionGuide } from "../permission/guide";
import type { PanelState } from "../permission/rules";
import type { FolderData } from "../rules/types";
import { listen, type UnlistenFn } from "../shell";
import { RecordingFlow, type RecordingHost, type RecordingState } from "./flow";

export interface UseRecordingOptions {
  host: RecordingHost;
  /** Whether the sign-in gate covers the window (tray starts only bring it forward). */
  gateUp: () => boolean;
  isProcessing: () => boolean;
  /** The tray's "settings". */
  onOpenSettings: () => void;
}

export interface Recording {
  flow: RecordingFlow;
  guide: MicPermissionGuide;
  state: RecordingState;
  panel: PanelState | null;
}

export function useRecording(opts: UseRecordingOptions): Recording {
  const optsRef = useRef(opts);
  optsRef.current = opts;
  const made = useRef<{ flow: RecordingFlow; guide: MicPermissionGuide } | null>(null);
  if (!made.current) {
    const host: RecordingHost = new Proxy({} as RecordingHost, {
      get: (_t, key) => {
        const v = optsRef.current.host[key as keyof RecordingHost];
        return typeof v === "function" ? (v as (...a: unknown[]) => unknown).bind(optsRef.current.host) : v;
      },
    });
    const flow = new RecordingFlow(host);
    const guide = new MicPermissionGuide({
      enabled: true,
      startRecording: async (request) => {
        if (optsRef.current.gateUp()) return false;
        void flow.beginRecording(request.audioSource, request.folderId);
        return true;
      },
      isRecording: () => flow.state.recording,
      isProcessing: () => optsRef.current.isProcessing(),
      footprint: (kind, detail) => optsRef.current.host.footprint(kind, detail),
    });
    flow.guide = guide;
    made.current = { flow, guide };
  }
  const { flow, guide } = made.current;
  const [state, setState] = useState(flow.state);
  const [panel, setPanel] = useState(guide.panel);

  useEffect(() => {
    const offState = flow.subscribe(setState);
    const offPanel = guide.subscribe(setPanel);
    let live = true;
    const offs: UnlistenFn[] = [];
    const on = <T,>(event: string, fn: (payload: T) => void) =>
      listen<T>(event, (e) => fn(e.payload)).then((off) => (live ? offs.push(off) : off()));
    void on<{ path: string; elapsedSec: number }>("mini-capture-taken", (p) => {
      if (p && typeof p.path === "string") flow.addCapture(p.path, Number(p.elapsedSec) || 0);
    });
    void on("mini-stop-clicked", () => void flow.onMiniStop());
    void on<unknown>("mini-num-speakers-changed", (n) => flow.setNumSpeakers(n));
    void on<string>("tray-action", (action) => {
      void flow.onTrayAction(action, optsRef.current.gateUp()).then((r) => {
        if (r === "settings") optsRef.current.onOpenSettings();
      });
    });
    void on("system-sleep", () => void flow.onSystemSleep());
    void flow.resume();
    return () => {
      live = false;
      offState();
      offPanel();
      offs.forEach((off) => off());
    };
  }, [flow, guide]);

  useEffect(
    () => () => {
      flow.dispose();
      guide.dispose();
    },
    [flow, guide],
  );

  return { flow, guide, state, panel };
}

export interface RecordingLayerProps {
  recording: Recording;
  folders: readonly FolderData[];
  onCreateFolder: (name: string) => FolderData | Promise<FolderData>;
  /** The source choice is open (the sidebar's button or a project's record button). */
  sourceChoiceOpen: boolean;
  onCloseSourceChoice: () => void;
  /** A file picked in the source choice, with the project it was opened for. */
  onImport: (path: string, folderId?: string, chosenName?: string) => void;
  supportEmail: string;
}

export function RecordingLayer({
  recording: { flow, guide, state, panel },
  folders,
  onCreateFolder,
  sourceChoiceOpen,
  onCloseSourceChoice,
  onImport,
  supportEmail,
}: RecordingLayerProps) {
  const notice = state.notice;
  return (
    <>
      {sourceChoiceOpen && (
        <SourceChoiceDialog
          onChoose={(source) => {
            onCloseSourceChoice();
            void flow.beginRecording(source);
          }}
          onImport={(path, chosenName) => onImport(path, flow.chosenFolder(), chosenName)}
          onClose={() => {
            flow.chooseFolder(undefined);
            onCloseSourceChoice();
          }}
        />
      )}
      {state.stopDialogOpen && (
        <StopRecordingDialog
          name={state.stopName}
          onNameChange={(n) => flow.setStopName(n)}
          showProject={!flow.recordingHasFolder()}
          folders={folders}
          folderId={state.stopFolderId}
          onFolderChange={(id) => flow.setStopFolder(id)}
          onCreateFolder={onCreateFolder}
          numSpeakers={state.numSpeakers}
          onNumSpeakersChange={(n) => flow.setNumSpeakers(n)}
          canContinue={state.frozenElapsed === null}
          onSave={(via) => void flow.stopAndSave(flow.state.stopName, via)}
          onDiscard={() => void flow.discardRecording()}
          onContinue={() => flow.dismissStopDialog(true)}
          onDismiss={() => flow.dismissStopDialog(false)}
        />
      )}
      {notice && (
        <RecordingNotice
          key={`${notice.seq}-${notice.isOffer}`}
          {...notice.content}
          onPrimary={() => flow.noticePrimary()}
          onSecondary={notice.content.secondaryLabel ? () => flow.noticeSecondary() : undefined}
        />
      )}
      {panel && (
        <MicPermissionPanel
          panel={panel}
          supportEmail={supportEmail}
          onClose={() => guide.onClose()}
          onAllow={() => void guide.onAllow()}
          onRestart={() => void guide.onRestart()}
          onStartPending={() => void guide.onStartPending()}
          onOpenSettings={() => guide.onOpenSettings()}
        />
      )}
    </>
  );
}
