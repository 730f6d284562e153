// The list of all meetings, newest first and grouped by day, with the
// full-text search above it. Only the rows in view (and a few around them)
// are drawn, so thousands of meetings cost no more to show than a screenful.
// Rows are dragged onto the sidebar's projects, or moved with a right click.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type DragEvent, type MouseEvent as ReactMouseEvent } from "react";
import { NoticeCard } from "../components/NoticeCard";
import { MEETING_DRAG_KEY } from "../components/Sidebar";
import {
  byDateDescending,
  clockTime,
  dayHeading,
  durationLabel,
  groupByDay,
  isUntitled,
  meetingStartTime,
  recordingTypeLabel,
  statusBadge,
  totalDurationLabel,
} from "./meetingRules";
import { SearchField, SearchResults, StatusBadge, type SearchJump } from "./SearchResults";
import { useMeetingSearch } from "./useMeetingSearch";
import type { FolderData, MeetingData } from "../rules/types";
import "./meetingList.css";

export interface MeetingListProps {
  meetings: readonly MeetingData[];
  folders: readonly FolderData[];
  selectedMeetingId: string | null;
  onSelectMeeting: (id: string, jump?: SearchJump) => void;
  onMoveMeetingToFolder: (meetingId: string, folderId: string | null) => void;
  /** Reads one transcript for the search; the backend's by default. */
  readTranscript?: (path: string) => Promise<string>;
  /** Texts shown as notices above the list (a list file that could not be loaded). */
  notices?: readonly string[];
  onCloseNotice?: (text: string) => void;
}

/** Height of a meeting row including the gap below it (px); the stylesheet draws rows 2 px shorter. */
export const MEETING_ROW_PX = 54;
/** Height of a day heading including the space above it (px). */
export const DAY_HEADING_PX = 40;
const OVERSCAN_PX = 400;

export type ListItem =
  | { kind: "day"; top: number; day: number }
  | { kind: "meeting"; top: number; meeting: MeetingData; start: number | null };

/** The flat list of day headings and rows with their offsets, and the total height. */
export function layoutList(meetings: readonly MeetingData[]): { items: ListItem[]; height: number } {
  const items: ListItem[] = [];
  let top = 0;
  for (const g of groupByDay(byDateDescending(meetings))) {
    items.push({ kind: "day", top, day: g.day });
    top += DAY_HEADING_PX;
    for (const m of g.meetings) {
      items.push({ kind: "meeting", top, meeting: m, start: meetingStartTime(m) });
      top += MEETING_ROW_PX;
    }
  }
  return { items, height: top };
}

/** The items to draw for a scroll position: [first, end). */
export function visibleItems(items: readonly ListItem[], scrollTop: number, viewport: number): [number, number] {
  const lo = scrollTop - OVERSCAN_PX;
  const hi = scrollTop + viewport + OVERSCAN_PX;
  let a = 0;
  let b = items.length;
  while (a < b) {
    const mid = (a + b) >> 1;
    if (items[mid].top + MEETING_ROW_PX <= lo) a = mid + 1;
    else b = mid;
  }
  let end = a;
  while (end < items.length && items[end].top < hi) end++;
  return [a, end];
}

interface MoveMenuState {
  meetingId: string;
  x: number;
  y: number;
}

function MoveMenu({
  state,
  meeting,
  folders,
  onMove,
  onClose,
}: {
  state: MoveMenuState;
  meeting: MeetingData | undefined;
  folders: readonly FolderData[];
  onMove: (folderId: string | null) => void;
  onClose: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: state.x, top: state.y });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPos({
      left: Math.max(4, Math.min(state.x, window.innerWidth - r.width - 4)),
      top: Math.max(4, Math.min(state.y, window.innerHeight - r.height - 4)),
    });
  }, [state.x, state.y]);
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.isComposing) onClose();
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [onClose]);
  const current = meeting?.folderId;
  const others = folders.filter((f) => f.id !== current);
  return (
    <div ref={ref} className="move-menu" role="menu" aria-label="プロジェクトに移動" style={pos}>
      <div className="move-menu__title">プロジェクトに移動</div>
      {current ? (
        <button type="button" role="menuitem" className="move-menu__item" onClick={() => onMove(null)}>
          すべて（プロジェクトから外す）
        </button>
      ) : null}
      {others.map((f) => (
        <button key={f.id} type="button" role="menuitem" className="move-menu__item" onClick={() => onMove(f.id)}>
          {f.name}
        </button>
      ))}
      {folders.length === 0 && !current ? <div className="move-menu__empty">プロジェクトがありません</div> : null}
    </div>
  );
}

function MeetingRow({
  meeting,
  start,
  folders,
  selected,
  onSelect,
  onMenu,
}: {
  meeting: MeetingData;
  start: number | null;
  folders: readonly FolderData[];
  selected: boolean;
  onSelect: () => void;
  onMenu: (e: ReactMouseEvent) => void;
}) {
  const time = start === null ? "" : clockTime(start);
  const untitled = isUntitled(meeting.title);
  const project = meeting.folderId ? (folders.find((f) => f.id === meeting.folderId)?.name ?? "未設定") : "";
  const meta = [recordingTypeLabel(meeting), durationLabel(meeting.duration), project].filter(Boolean).join(" · ");
  return (
    <button
      type="button"
      className={`list-row list-row--button meeting-row${selected ? " is-selected" : ""}`}
      data-meeting-id={meeting.id}
      data-status={meeting.status ?? ""}
      aria-labelledby={`meeting-row-title-${meeting.id}`}
      aria-describedby={meta ? `meeting-row-meta-${meeting.id}` : undefined}
      draggable
      onDragStart={(e: DragEvent) => {
        e.dataTransfer.setData(MEETING_DRAG_KEY, meeting.id);
        e.dataTransfer.effectAllowed = "move";
      }}
      onClick={onSelect}
      onContextMenu={onMenu}
    >
      <span className="meeting-row__time">{time}</span>
      <span className="meeting-row__main">
        <span id={`meeting-row-title-${meeting.id}`} className={`meeting-row__title${untitled ? " is-untitled" : ""}`}>
          {untitled ? `録音 ${time} — タイトル未設定` : meeting.title}
        </span>
        {meta ? (
          <span id={`meeting-row-meta-${meeting.id}`} className="list-row__meta meeting-row__meta">
            {meta}
          </span>
        ) : null}
      </span>
      <StatusBadge badge={statusBadge(meeting)} />
    </button>
  );
}

export function MeetingList({
  meetings,
  folders,
  selectedMeetingId,
  onSelectMeeting,
  onMoveMeetingToFolder,
  readTranscript,
  notices = [],
  onCloseNotice,
}: MeetingListProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(1200);
  const [menu, setMenu] = useState<MoveMenuState | null>(null);
  const search = useMeetingSearch(meetings, readTranscript);
  const layout = useMemo(() => layoutList(meetings), [meetings]);
  const total = useMemo(() => totalDurationLabel(meetings), [meetings]);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setViewport(el.clientHeight || 1200);
    measure();
    // The list comes back scrolled to the top after a search.
    setScrollTop(el.scrollTop);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [search.active]);

  const now = Date.now();
  const [first, end] = visibleItems(layout.items, scrollTop, viewport);
  const rows = [];
  for (let i = first; i < end; i++) {
    const item = layout.items[i];
    if (item.kind === "day") {
      const h = dayHeading(item.day, now);
      rows.push(
        <li key={`day:${item.day}`} className="meeting-day" style={{ top: item.top }} role="presentation">
          <h3>
            {h.relative ? (
              <>
                <span className="meeting-day__relative">{h.relative}</span> — {h.date}
              </>
            ) : (
              h.date
            )}
          </h3>
        </li>,
      );
    } else {
      const m = item.meeting;
      rows.push(
        <li key={m.id} className="meeting-list__row" style={{ top: item.top }}>
          <MeetingRow
            meeting={m}
            start={item.start}
            folders={folders}
            selected={m.id === selectedMeetingId}
            onSelect={() => onSelectMeeting(m.id)}
            onMenu={(e) => {
              e.preventDefault();
              // From the keyboard there is no pointer: open it at the row.
              const r = e.currentTarget.getBoundingClientRect();
              const fromKeys = e.clientX === 0 && e.clientY === 0;
              setMenu({ meetingId: m.id, x: fromKeys ? r.left + 48 : e.clientX, y: fromKeys ? r.bottom : e.clientY });
            }}
          />
        </li>,
      );
    }
  }

  return (
    <div className="meeting-list" data-testid="meeting-list">
      <header className="meeting-list__head">
        <div className="meeting-list__heading">
          <h1>すべての打ち合わせ</h1>
          <p className="meeting-list__stats">
            {meetings.length}件{total ? ` · ${total}` : ""}
          </p>
        </div>
        <SearchField value={search.input} onChange={search.setInput} onClear={search.clear} placeholder="議事録を検索" />
      </header>
      {notices.length > 0 ? (
        <div className="meeting-list__notices">
          {notices.map((text) => (
            <NoticeCard key={text} text={text} onClose={onCloseNotice ? () => onCloseNotice(text) : undefined} />
          ))}
        </div>
      ) : null}
      {search.active ? (
        <div className="meeting-list__scroll">
          <SearchResults
            hits={search.hits}
            term={search.term}
            searching={search.searching}
            folders={folders}
            showProject
            selectedMeetingId={selectedMeetingId}
            onSelectMeeting={onSelectMeeting}
          />
        </div>
      ) : (
        <div className="meeting-list__scroll" ref={scroller} onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}>
          <ul className="meeting-list__rows" style={{ height: layout.height }}>
            {rows}
          </ul>
        </div>
      )}
      {menu ? (
        <MoveMenu
          state={menu}
          meeting={meetings.find((m) => m.id === menu.meetingId)}
          folders={folders}
          onClose={() => setMenu(null)}
          onMove={(folderId) => {
            onMoveMeetingToFolder(menu.meetingId, folderId);
            setMenu(null);
          }}
        />
      ) : null}
    </div>
  );
}
