// Requests of the sync to the account server. The transport is handed in so
// that the controller passes the account client's pieces and tests pass fakes.
import type { ServerFolder, ServerMeeting } from "../rules/meetingRecords";
import {
  classifySyncStatus,
  SYNC_FOLDERS_MAX_PER_REQUEST,
  SYNC_MEETINGS_MAX_PER_REQUEST,
  type DictKeys,
  type DictMaps,
  type FolderChange,
  type SyncOutcome,
} from "./rules";

export const SYNC_GET_TIMEOUT_MS = 60_000;
export const SYNC_WRITE_TIMEOUT_MS = 300_000;

export interface SyncTransport {
  /** The signed-in user's ID token, null without one. */
  getIdToken(): Promise<string | null>;
  /** The account server's base address. */
  baseUrl(): Promise<string>;
  /** fetch with a time-out in milliseconds. */
  fetchWithTimeout(url: string, init: RequestInit, ms: number): Promise<Response>;
  /** The account client's request as the signed-in user (its own 30 s time-out). */
  authedFetch(path: string, init?: RequestInit): Promise<Response>;
}

export interface SyncMeetingsPage {
  meetings: ServerMeeting[];
  count: number;
  next_since: string | null;
  next_id: number;
  has_more: boolean;
}

export interface SyncClient {
  syncMeetingsOutcome(items: readonly ServerMeeting[]): Promise<SyncOutcome>;
  syncMeetings(items: readonly ServerMeeting[]): Promise<boolean>;
  syncFolders(folders: readonly FolderChange[]): Promise<boolean>;
  syncDictionary(entries: DictMaps, deleted: DictKeys): Promise<boolean>;
  fetchSyncDictionary(): Promise<Record<string, unknown> | null>;
  fetchSyncMeetingsPage(q: { since?: string | null; afterId?: number; limit?: number }): Promise<SyncMeetingsPage | null>;
  fetchSyncFolders(): Promise<ServerFolder[] | null>;
  deleteSyncMeeting(id: string): Promise<boolean>;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

export function createSyncClient(t: SyncTransport): SyncClient {
  async function write(method: string, path: string, body: unknown): Promise<SyncOutcome> {
    const token = await t.getIdToken();
    if (token === null) return "transient";
    try {
      const url = (await t.baseUrl()) + path;
      const response = await t.fetchWithTimeout(
        url,
        {
          method,
          headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
          body: JSON.stringify(body),
        },
        SYNC_WRITE_TIMEOUT_MS,
      );
      return classifySyncStatus(response.status);
    } catch {
      return classifySyncStatus(null);
    }
  }

  async function getJson(path: string): Promise<unknown> {
    const token = await t.getIdToken();
    if (token === null) return null;
    try {
      const url = (await t.baseUrl()) + path;
      const response = await t.fetchWithTimeout(url, { method: "GET", headers: { Authorization: `Bearer ${token}` } }, SYNC_GET_TIMEOUT_MS);
      if (!response.ok) return null;
      return (await response.json()) as unknown;
    } catch {
      return null;
    }
  }

  async function syncMeetingsOutcome(items: readonly ServerMeeting[]): Promise<SyncOutcome> {
    if (items.length === 0) return "ok";
    if (items.length > SYNC_MEETINGS_MAX_PER_REQUEST) return "rejected";
    return write("POST", "/api/sync/meetings", { meetings: items });
  }

  return {
    syncMeetingsOutcome,
    async syncMeetings(items) {
      return (await syncMeetingsOutcome(items)) === "ok";
    },
    async syncFolders(folders) {
      if (folders.length === 0) return true;
      if (folders.length > SYNC_FOLDERS_MAX_PER_REQUEST) return false;
      return (await write("PUT", "/api/sync/folders", { folders })) === "ok";
    },
    async syncDictionary(entries, deleted) {
      const body: Record<string, unknown> = { entries };
      if (deleted.people.length > 0 || deleted.terms.length > 0) body.deleted = { people: deleted.people, terms: deleted.terms };
      return (await write("PUT", "/api/sync/dictionary", body)) === "ok";
    },
    async fetchSyncDictionary() {
      const body = await getJson("/api/sync/dictionary");
      return isObject(body) && isObject(body.entries) ? body.entries : null;
    },
    async fetchSyncMeetingsPage({ since, afterId, limit }) {
      const query = new URLSearchParams();
      if (since) query.set("since", since);
      if (typeof afterId === "number" && afterId > 0) query.set("after_id", String(afterId));
      if (typeof limit === "number") query.set("limit", String(limit));
      const qs = query.toString();
      const body = await getJson(`/api/sync/meetings${qs ? `?${qs}` : ""}`);
      if (!isObject(body) || !Array.isArray(body.meetings)) return null;
      const meetings = body.meetings as ServerMeeting[];
      return {
        meetings,
        count: typeof body.count === "number" ? body.count : meetings.length,
        next_since: typeof body.next_since === "string" ? body.next_since : null,
        next_id: typeof body.next_id === "number" ? body.next_id : 0,
        has_more: body.has_more === true,
      };
    },
    async fetchSyncFolders() {
      const body = await getJson("/api/sync/folders");
      return isObject(body) && Array.isArray(body.folders) ? (body.folders as ServerFolder[]) : null;
    },
    async deleteSyncMeeting(id) {
      try {
        const response = await t.authedFetch(`/api/sync/meetings/${encodeURIComponent(id)}`, { method: "DELETE" });
        return response.ok;
      } catch {
        return false;
      }
    },
  };
}
