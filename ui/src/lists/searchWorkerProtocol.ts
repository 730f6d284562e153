// The messages between a list view and its search worker (search.worker.ts).
import type { MeetingData } from "../rules/types";
import type { SearchHit } from "./search";

/** What the worker needs of a meeting to search it and name its hits. */
export type SearchMeeting = Pick<MeetingData, "id" | "title" | "folderId" | "summaryMarkdown" | "transcriptPath">;

export type SearchWorkerRequest =
  /** Once, first: where the bridge is. The secret travels in the message, never in an address. */
  | { kind: "connect"; origin: string; secret: string; label: string | null }
  /** A newer generation makes every earlier one stale. */
  | { kind: "search"; generation: number; term: string; meetings: SearchMeeting[] };

/** hits null: the search was overtaken by a newer one, or failed (`failed` says why). */
export type SearchWorkerReply = { generation: number; hits: SearchHit[] | null; failed?: string };

/** Only the fields the search reads, so each search sends no more than it needs. */
export function searchMeetingsOf(meetings: readonly MeetingData[]): SearchMeeting[] {
  return meetings.map((m) => ({
    id: m.id,
    title: m.title,
    folderId: m.folderId,
    summaryMarkdown: m.summaryMarkdown,
    transcriptPath: m.transcriptPath,
  }));
}
