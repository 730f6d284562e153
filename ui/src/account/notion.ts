// Notion export through the account server, and the automatic export a few
// seconds after a meeting changed (a new change restarts the wait).
import { authedFetch } from "./client";

export interface NotionStatus {
  connected?: boolean;
  auto_export?: boolean;
  workspace_name?: string;
  database_url?: string;
}

async function notionRequest(path: string, method: string, body?: unknown): Promise<Response> {
  const res = await authedFetch(path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  if (!res.ok) throw new Error(`notion:${res.status}`);
  return res;
}

/** GET /api/notion/status; fails with "notion:{status}" on a non-2xx answer. */
export async function getNotionStatus(): Promise<NotionStatus> {
  return (await (await notionRequest("/api/notion/status", "GET")).json()) as NotionStatus;
}

/** The Notion authorisation address to open in the browser. */
export async function startNotionConnect(): Promise<string> {
  const body = (await (await notionRequest("/api/notion/connect", "POST")).json()) as { url?: unknown };
  if (typeof body?.url !== "string" || body.url === "") throw new Error("notion:no-url");
  return body.url;
}

export async function setNotionAutoExport(on: boolean): Promise<void> {
  await notionRequest("/api/notion/settings", "POST", { auto_export: on });
}

export async function disconnectNotion(): Promise<void> {
  await notionRequest("/api/notion/connection", "DELETE");
}

export interface NotionExportAnswer {
  page_url?: string;
  [key: string]: unknown;
}

/** POST /api/notion/export; fails with "notion:{status}" on a non-2xx answer. */
export async function exportToNotion(payload: unknown): Promise<NotionExportAnswer> {
  const res = await authedFetch("/api/notion/export", { method: "POST", body: JSON.stringify(payload) });
  if (!res.ok) throw new Error(`notion:${res.status}`);
  return (await res.json()) as NotionExportAnswer;
}

export const NOTION_AUTO_EXPORT_DELAY_MS = 5000;

export interface NotionAutoExportDeps {
  /** Whether the meeting still exists and can be exported now. */
  exportable: (meetingId: string) => boolean;
  /** The connection status (cached); null when unknown or not connected. */
  status: () => Promise<NotionStatus | null>;
  /** Exports the current record of the meeting. */
  exportMeeting: (meetingId: string) => Promise<unknown>;
  footprint: (kind: string, detail: Record<string, unknown>) => void;
}

/** A scheduler with one timer per meeting; `cancelAll` when the window goes away. */
export function createNotionAutoExport(deps: NotionAutoExportDeps) {
  const timers = new Map<string, ReturnType<typeof setTimeout>>();
  const fire = async (id: string) => {
    timers.delete(id);
    if (!deps.exportable(id)) return;
    let status: NotionStatus | null = null;
    try {
      status = await deps.status();
    } catch {
      return;
    }
    if (!status?.connected || !status.auto_export) return;
    try {
      await deps.exportMeeting(id);
      deps.footprint("notion_exported", { auto: true });
    } catch (err) {
      const text = err instanceof Error ? err.message : String(err);
      deps.footprint("notion_export_failed", { auto: true, err: text.slice(0, 40) });
    }
  };
  return {
    scheduleNotionAutoExport(meetingId: string) {
      const old = timers.get(meetingId);
      if (old !== undefined) clearTimeout(old);
      timers.set(meetingId, setTimeout(() => void fire(meetingId), NOTION_AUTO_EXPORT_DELAY_MS));
    },
    cancelAll() {
      for (const t of timers.values()) clearTimeout(t);
      timers.clear();
    },
  };
}
