// The main window's root. It reads what the rest of the application builds on
// when it starts and draws the frame around it; the lifecycle of meetings
// (import, processing, changes to meetings and projects) arrives with its own
// work and hands the frame its remaining callbacks then.
import { useEffect, useState } from "react";
import { SignInInvite, SignInView, useAccountController, useSignInInvite } from "../account";
import { AppFrame } from "../components/AppFrame";
import { Sidebar } from "../components/Sidebar";
import type { FolderData, MeetingData } from "../rules/types";
import { invoke } from "../shell";

export type AppSettings = Record<string, unknown>;

export function MeetingController() {
  const [, setSettings] = useState<AppSettings | null>(null);
  const [, setDataDir] = useState("");
  const [meetings, setMeetings] = useState<MeetingData[]>([]);
  const [folders, setFolders] = useState<FolderData[]>([]);
  const [selectedFolderId, setSelectedFolderId] = useState<string | null>(null);
  const account = useAccountController();
  const invite = useSignInInvite(account, false);

  useEffect(() => {
    let live = true;
    invoke<AppSettings>("load_settings").then(
      (settings) => live && setSettings(settings),
      (err) => console.error("load_settings failed:", err),
    );
    // The data folder identifies this installation's data in server sync.
    invoke<string>("get_data_dir").then(
      (dir) => live && setDataDir(dir),
      () => live && setDataDir(""),
    );
    invoke<MeetingData[]>("load_meetings").then(
      (list) => live && Array.isArray(list) && setMeetings(list),
      (err) => console.error("load_meetings failed:", err),
    );
    invoke<FolderData[]>("load_folders").then(
      (list) => live && Array.isArray(list) && setFolders(list),
      (err) => console.error("load_folders failed:", err),
    );
    return () => {
      live = false;
    };
  }, []);

  const folderSelected = selectedFolderId !== null && folders.some((f) => f.id === selectedFolderId);

  return (
    <div data-view="main" className="main-root">
      <AppFrame
        sidebar={
          <Sidebar
            meetings={meetings}
            folders={folders}
            selectedFolderId={folderSelected ? selectedFolderId : null}
            onSelectFolder={setSelectedFolderId}
          />
        }
      />
      {invite.open && !account.gateUp ? <SignInInvite onClose={invite.close} onSigningIn={invite.setSigningIn} /> : null}
      {account.gateUp ? (
        <SignInView onSigningIn={account.setGateSigningIn} onDone={() => account.setGateSigningIn(false)} />
      ) : null}
    </div>
  );
}
