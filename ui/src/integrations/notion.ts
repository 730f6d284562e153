// The Notion connection as the settings and the controller see it: a status
// cached for five minutes (only asked when the server offers the export),
// and the export of one finished meeting.
import { fetchServerFlag } from "../account/client";
import { exportToNotion, getNotionStatus, type NotionStatus } from "../account/notion";
import type { FolderData, MeetingData } from "../rules/types";
import { notionExportPayload } from "./rules";

export const NOTION_STATUS_TTL_MS = 5 * 60_000;
export const NOTION_UPDATED_EVENT = "quellon-notion-updated";
export const AI_CONNECTIONS_UPDATED_EVENT = "quellon-ai-connections-updated";

export interface NotionStatusDeps {
  flag: (name: string) => Promise<boolean>;
  read: () => Promise<NotionStatus>;
  now: () => number;
}

const defaultDeps: NotionStatusDeps = { flag: fetchServerFlag, read: getNotionStatus, now: () => Date.now() };

let cache: { status: NotionStatus | null; at: number } | null = null;

/** The connection status, or null when the export is not offered or the read failed. */
export async function notionStatus(force = false, deps: NotionStatusDeps = defaultDeps): Promise<NotionStatus | null> {
  if (!force && cache !== null && deps.now() - cache.at < NOTION_STATUS_TTL_MS) return cache.status;
  let status: NotionStatus | null = null;
  try {
    if (await deps.flag("notion_export")) {
      const s = await deps.read();
      status = {
        connected: s?.connected === true,
        auto_export: s?.auto_export === true,
        workspace_name: typeof s?.workspace_name === "string" ? s.workspace_name : "",
        database_url: typeof s?.database_url === "string" ? s.database_url : "",
      };
    }
  } catch {
    status = null;
  }
  cache = { status, at: deps.now() };
  return status;
}

export function clearNotionStatusCache(): void {
  cache = null;
}

/** Tells the window's other panels and the controller that the connection changed. */
export function announceNotionUpdated(): void {
  clearNotionStatusCache();
  window.dispatchEvent(new Event(NOTION_UPDATED_EVENT));
}

/** Sends the meeting to the connected database; the page's address. */
export async function exportMeetingToNotion(meeting: MeetingData, folders: FolderData[]): Promise<string | undefined> {
  const answer = await exportToNotion(notionExportPayload(meeting, folders));
  return typeof answer?.page_url === "string" ? answer.page_url : undefined;
}
