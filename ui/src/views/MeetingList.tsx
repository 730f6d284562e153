// The home view's list of meetings, newest first as stored: the title, the
// date and a mark while a meeting is being processed or has failed.
import type { MeetingData } from "../rules/types";
import { isProcessingStatus } from "../lifecycle/rules";
import "./meetingList.css";

export interface MeetingListProps {
  meetings: readonly MeetingData[];
  selectedId: string | null;
  onSelect: (id: string) => void;
}

export function MeetingList({ meetings, selectedId, onSelect }: MeetingListProps) {
  return (
    <ul className="meeting-list" data-testid="meeting-list">
      {meetings.map((m) => {
        const busy = isProcessingStatus(m.status) || m.status === "pending";
        return (
          <li key={m.id}>
            <button
              type="button"
              className={`meeting-row${m.id === selectedId ? " is-selected" : ""}`}
              data-meeting-id={m.id}
              data-status={m.status ?? ""}
              onClick={() => onSelect(m.id)}
            >
              <span className="meeting-row__title">{m.title || "打ち合わせ"}</span>
              <span className="meeting-row__meta">
                {busy ? <span className="meeting-row__busy" aria-hidden="true" /> : null}
                {m.status === "error" ? <span className="meeting-row__error" aria-hidden="true" /> : null}
                <span className="meeting-row__date">{(m.date ?? "").slice(0, 10).replaceAll("-", "/")}</span>
              </span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}
