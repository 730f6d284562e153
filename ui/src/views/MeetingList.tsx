// The home view's list of meetings, newest first as stored: the title, the
// date and a mark while a meeting is being processed or has failed. Only the
// rows in view (and a few around them) are drawn, so thousands of meetings
// cost no more to show than a screenful.
import { useLayoutEffect, useRef, useState } from "react";
import type { MeetingData } from "../rules/types";
import { isProcessingStatus } from "../lifecycle/rules";
import "./meetingList.css";

export interface MeetingListProps {
  meetings: readonly MeetingData[];
  selectedId: string | null;
  onSelect: (id: string) => void;
}

/** Height of one row including the gap below it (px); the stylesheet draws rows 2 px shorter. */
export const MEETING_ROW_PX = 46;
const OVERSCAN_ROWS = 8;

/** The rows to draw for a scroll position: [first, end). */
export function visibleRows(count: number, scrollTop: number, viewport: number): [number, number] {
  const first = Math.max(0, Math.floor(scrollTop / MEETING_ROW_PX) - OVERSCAN_ROWS);
  const end = Math.min(count, Math.ceil((scrollTop + viewport) / MEETING_ROW_PX) + OVERSCAN_ROWS);
  return [first, Math.max(first, end)];
}

export function MeetingList({ meetings, selectedId, onSelect }: MeetingListProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(1200);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setViewport(el.clientHeight || 1200);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const [first, end] = visibleRows(meetings.length, scrollTop, viewport);
  const rows = [];
  for (let i = first; i < end; i++) {
    const m = meetings[i];
    const busy = isProcessingStatus(m.status) || m.status === "pending";
    rows.push(
      <li key={m.id} style={{ top: i * MEETING_ROW_PX }}>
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
      </li>,
    );
  }

  return (
    <div
      className="meeting-list"
      data-testid="meeting-list"
      ref={scroller}
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
    >
      <ul className="meeting-list__rows" style={{ height: meetings.length * MEETING_ROW_PX }}>
        {rows}
      </ul>
    </div>
  );
}
