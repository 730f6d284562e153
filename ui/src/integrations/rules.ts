// Pure rules of the integrations: what a finished meeting sends to Notion,
// and which assistant service a remote connection belongs to.
import { recordedAt } from "../rules/meetingRecords";
import { trimWhiteSpace } from "../rules/speakerLabel";
import { isPersonName } from "../rules/speakerNaming";
import type { FolderData, MeetingData } from "../rules/types";

/** "m:ss" or "h:mm:ss" made of non-negative numbers, in seconds; null otherwise. */
export function parseDurationSec(duration: string | undefined | null): number | null {
  if (typeof duration !== "string") return null;
  const parts = duration.trim().split(":");
  if (parts.length !== 2 && parts.length !== 3) return null;
  if (!parts.every((p) => /^\d+$/.test(p))) return null;
  return parts.map(Number).reduce((acc, n) => acc * 60 + n, 0);
}

export function isNotionExportable(meeting: MeetingData | undefined | null): boolean {
  return !!meeting && meeting.status === "done" && (meeting.summaryMarkdown ?? "").trim() !== "";
}

/** When the meeting started, as ISO 8601 UTC; null when neither its id nor its date tells. */
export function meetingStartIso(meeting: MeetingData): string | null {
  const id = meeting.id;
  const fromId = (/^\d+$/.test(id) && Number(id) > 1e12) || /^\d{8}_\d{6}$/.test(id);
  const fromDate = !!meeting.date && Number.isFinite(Date.parse(meeting.date));
  return fromId || fromDate ? recordedAt(meeting) : null;
}

export interface NotionExportPayload {
  client_id: string;
  title: string;
  recorded_at: string | null;
  duration_sec: number | null;
  participants: string[];
  project: string | null;
  summary_markdown: string;
}

export function notionExportPayload(meeting: MeetingData, folders: FolderData[]): NotionExportPayload {
  const names: string[] = [];
  for (const p of meeting.participants ?? []) {
    const name = trimWhiteSpace(p.name ?? "");
    if (!isPersonName(name) || names.includes(name)) continue;
    names.push(name);
  }
  const folder = meeting.folderId ? folders.find((f) => f.id === meeting.folderId) : undefined;
  return {
    client_id: meeting.id,
    title: meeting.title ?? "",
    recorded_at: meetingStartIso(meeting),
    duration_sec: parseDurationSec(meeting.duration),
    participants: names,
    project: folder?.name ?? null,
    summary_markdown: meeting.summaryMarkdown ?? "",
  };
}

export type AiService = "claude" | "grok" | "notion" | "chatgpt";

const SERVICE_WORDS: [AiService, string[]][] = [
  ["claude", ["claude"]],
  ["grok", ["grok"]],
  ["notion", ["notion"]],
  ["chatgpt", ["chatgpt", "openai", "codex"]],
];

/** The service a connection belongs to, from its name and host; null for none of the four. */
export function connectionService(conn: { name?: string | null; host?: string | null }): AiService | null {
  const text = `${conn.name ?? ""} ${conn.host ?? ""}`.toLowerCase();
  for (const [service, words] of SERVICE_WORDS) if (words.some((w) => text.includes(w))) return service;
  return null;
}

/** The last use of a connection in local time: "<month>月<day>日 <HH>:<MM>". */
export function formatLastUsed(value: string | number | null | undefined): string {
  if (value === null || value === undefined || value === "") return "まだ使われていません";
  const t = typeof value === "number" ? value : Date.parse(value);
  if (!Number.isFinite(t)) return "—";
  const d = new Date(t);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getMonth() + 1}月${d.getDate()}日 ${two(d.getHours())}:${two(d.getMinutes())}`;
}
