// The messages between a list view and its search worker (search.worker.ts).
// The worker keeps the view's meetings as it last heard of them; each search
// carries only what changed since (usually nothing), so a later search costs
// no copying of the list.
import type { MeetingData } from "../rules/types";
import type { SearchHit } from "./search";

/** What the worker needs of a meeting to search it and name its hits. */
export type SearchMeeting = Pick<MeetingData, "id" | "title" | "folderId" | "summaryMarkdown" | "transcriptPath">;

/** The list's change since the last search: meetings new or changed, and the whole order when it differs. */
export interface SearchMeetingChanges {
  changed: SearchMeeting[];
  /** Every meeting's id in the list's order; null: the order (and membership) is as before. */
  ids: string[] | null;
}

export type SearchWorkerRequest =
  /**
   * Once, first: where the bridge is, and the page load the worker belongs to
   * (its socket follows that page). The secret travels in the message, never
   * in an address.
   */
  | { kind: "connect"; origin: string; secret: string; label: string | null; page: string }
  /** A newer generation makes every earlier one stale. `changes` null: the list is as before. */
  | { kind: "search"; generation: number; term: string; changes: SearchMeetingChanges | null };

/** hits null: the search was overtaken by a newer one, or failed (`failed` says why). */
export type SearchWorkerReply = { generation: number; hits: SearchHit[] | null; failed?: string };

const searchFields = ["title", "folderId", "summaryMarkdown", "transcriptPath"] as const;

/** Only the fields the search reads. */
export function searchMeetingOf(m: MeetingData): SearchMeeting {
  return { id: m.id, title: m.title, folderId: m.folderId, summaryMarkdown: m.summaryMarkdown, transcriptPath: m.transcriptPath };
}

/** The page's record of what its worker holds: answers what to send before a search. */
export class SentMeetings {
  private sent = new Map<string, SearchMeeting>();
  private ids: string[] = [];
  private list: readonly MeetingData[] | null = null;

  changesFor(meetings: readonly MeetingData[]): SearchMeetingChanges | null {
    if (meetings === this.list) return null;
    this.list = meetings;
    const changed: SearchMeeting[] = [];
    for (const m of meetings) {
      const before = this.sent.get(m.id);
      if (before && searchFields.every((f) => before[f] === m[f])) continue;
      const now = searchMeetingOf(m);
      this.sent.set(m.id, now);
      changed.push(now);
    }
    const sameOrder = meetings.length === this.ids.length && meetings.every((m, i) => m.id === this.ids[i]);
    let ids: string[] | null = null;
    if (!sameOrder) {
      ids = meetings.map((m) => m.id);
      const present = new Set(ids);
      for (const id of this.sent.keys()) if (!present.has(id)) this.sent.delete(id);
      this.ids = ids;
    }
    return changed.length === 0 && ids === null ? null : { changed, ids };
  }
}

/** The worker's copy of the list, as the page's changes describe it. */
export class KeptMeetings {
  private byId = new Map<string, SearchMeeting>();
  private ids: string[] = [];
  private ordered: SearchMeeting[] = [];

  apply(changes: SearchMeetingChanges | null): void {
    if (!changes) return;
    for (const m of changes.changed) this.byId.set(m.id, m);
    if (changes.ids) {
      this.ids = changes.ids;
      const present = new Set(this.ids);
      for (const id of this.byId.keys()) if (!present.has(id)) this.byId.delete(id);
    }
    this.ordered = this.ids.flatMap((id) => {
      const m = this.byId.get(id);
      return m ? [m] : [];
    });
  }

  get meetings(): readonly SearchMeeting[] {
    return this.ordered;
  }
}
