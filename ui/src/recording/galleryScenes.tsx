// Scenes of the recording dialogs and the microphone guidance for the
// browser suite's gallery page (only in its own build).
import { useState } from "react";
import { RecordingNotice } from "../components/RecordingNotice";
import { SourceChoiceDialog } from "../components/SourceChoiceDialog";
import { StopRecordingDialog } from "../components/StopRecordingDialog";
import { MicPermissionPanel } from "../permission/MicPermissionPanel";
import type { PanelState } from "../permission/rules";
import type { FolderData } from "../rules/types";
import { systemAudioNotice } from "./rules";

const noop = () => {};

function StopScene({ folders }: { folders: FolderData[] }) {
  const [name, setName] = useState("2026/12/14 10:00");
  const [folderId, setFolderId] = useState<string | undefined>(undefined);
  const [count, setCount] = useState(3);
  return (
    <StopRecordingDialog
      name={name}
      onNameChange={setName}
      showProject
      folders={folders}
      folderId={folderId}
      onFolderChange={setFolderId}
      onCreateFolder={(n) => ({ id: n, name: n })}
      numSpeakers={count}
      onNumSpeakersChange={setCount}
      canContinue
      onSave={noop}
      onDiscard={noop}
      onContinue={noop}
      onDismiss={noop}
    />
  );
}

const micPanels: Record<string, PanelState> = {
  "mic-denied": { kind: "denied", reason: "stop" },
  "mic-stuck": { kind: "stuck" },
  "mic-notice": { kind: "notice" },
};

/** The scene of that name, or null when it is not one of these. */
export function recordingScene(scene: string, folders: FolderData[]) {
  if (scene === "stop-dialog" || scene === "project-picker") return <StopScene folders={folders} />;
  if (scene === "source-choice") return <SourceChoiceDialog onChoose={noop} onImport={noop} onClose={noop} />;
  if (scene === "recording-notice") {
    return <RecordingNotice {...systemAudioNotice("failed", false, false)} onPrimary={noop} onSecondary={noop} />;
  }
  const panel = micPanels[scene];
  if (panel) {
    return (
      <MicPermissionPanel
        panel={panel}
        supportEmail="support@quellon.app"
        onClose={noop}
        onAllow={noop}
        onRestart={noop}
        onStartPending={noop}
        onOpenSettings={noop}
      />
    );
  }
  return null;
}
