// What every view of the main area is handed: the lifecycle controller, the
// account, the lists and the selection. Each area lives in a file of its own
// and takes only this, so the main window's root stays a router.
import type { AccountState } from "../account/controller";
import type { LifecycleController } from "./controller";
import type { MainView } from "./rules";
import type { Recording } from "../recording/RecordingLayer";
import type { FolderData, MeetingData } from "../rules/types";

export interface AreaContext {
  ctl: LifecycleController;
  account: AccountState;
  recording: Recording;
  meetings: MeetingData[];
  folders: FolderData[];
  /** The user's own names (onboarding and settings), for speaker naming. */
  ownNames: string[];
  setOwnNames: (names: string[]) => void;
  dataDir: string;
  selectedMeetingId: string | null;
  selectMeeting: (id: string | null) => void;
  selectedFolderId: string | null;
  selectFolder: (id: string | null) => void;
  view: MainView;
  setView: (view: MainView) => void;
  /** Why a list file could not be loaded, as the backend said it. */
  loadNotices: readonly string[];
  closeLoadNotice: (text: string) => void;
  /** Opens "打ち合わせの種類"; a meeting started or imported from it goes into `folderId`'s project. */
  openSourceChoice: (folderId?: string) => void;
}

export interface AreaProps {
  area: AreaContext;
}
