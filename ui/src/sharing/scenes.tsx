// The browser suite's page for sharing (built only by that suite): the two
// share buttons and the approval dialog over the real backend and the
// account server the program is configured with.
import "../styles/styles.css";
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import * as shell from "../shell";
import type { FolderData, MeetingData } from "../rules/types";
import { MeetingShareButton } from "./MeetingShareButton";
import { OAuthApprovalDialog } from "./OAuthApprovalDialog";
import { ProjectShareButton } from "./ProjectShareButton";

shell.currentTransport();
Object.assign(window, { __quellon_shell: shell });

const folder: FolderData = { id: "folder-sales", name: "営業チーム定例" };
const meetings: MeetingData[] = [
  {
    id: "1765674000000",
    title: "週次定例",
    date: "2026-12-14T01:00:00.000Z",
    duration: "30:00",
    status: "done",
    folderId: folder.id,
    participants: [{ id: "SPEAKER_00", name: "田中" }],
    summaryMarkdown: "## 決定事項\n\n- 来週リリース",
  },
  { id: "1765760400000", title: "振り返り", status: "done", folderId: folder.id, summaryMarkdown: "## 要約" },
];

function SharingScene() {
  const [dialogOpen, setDialogOpen] = useState(false);
  // Mounting the project's button afresh, as opening the project again does.
  const [mount, setMount] = useState(0);
  return (
    <div style={{ display: "flex", gap: 24, justifyContent: "flex-end", padding: 24 }} data-dialog-open={dialogOpen ? "1" : "0"}>
      <button type="button" className="btn btn--ghost btn--small" onClick={() => setMount((n) => n + 1)}>
        プロジェクトを開き直す
      </button>
      <div data-testid="project-share">
        <ProjectShareButton key={mount} folder={folder} meetings={meetings} />
      </div>
      <div data-testid="meeting-share">
        <MeetingShareButton meeting={meetings[0]} folders={[folder]} />
      </div>
      <OAuthApprovalDialog onOpenChange={setDialogOpen} />
    </div>
  );
}

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <SharingScene />
    </StrictMode>,
  );
}
