// The search field and the hit list shared by the all-meetings list and a
// project's meeting log, and the status badge of a meeting row.
import type { FolderData } from "../rules/types";
import { CloseIcon } from "../icons";
import { SEARCH_HIT_CAP, type SearchHit, type SearchSource } from "./search";
import type { StatusBadge as Badge } from "./meetingRules";
import "./lists.css";

/** Where the meeting detail scrolls to when opened from a hit. */
export interface SearchJump {
  source: SearchSource;
  query: string;
  line: string;
}

export function SearchField({
  value,
  onChange,
  onClear,
  placeholder,
}: {
  value: string;
  onChange: (text: string) => void;
  onClear: () => void;
  placeholder: string;
}) {
  return (
    <div className="list-search">
      <svg className="list-search__icon" viewBox="0 0 24 24" aria-hidden="true">
        <circle cx="10.5" cy="10.5" r="6" />
        <path d="M15 15l5 5" />
      </svg>
      <input
        type="search"
        className="list-search__input"
        value={value}
        placeholder={placeholder}
        aria-label={placeholder}
        onChange={(e) => onChange(e.target.value)}
      />
      {value ? (
        <button type="button" className="list-search__clear" aria-label="検索をクリア" title="検索をクリア" onClick={onClear}>
          <CloseIcon width={12} height={12} />
        </button>
      ) : null}
    </div>
  );
}

export function StatusBadge({ badge }: { badge: Badge | null }) {
  if (!badge) return null;
  return (
    <span className={`status-badge status-badge--${badge.kind}`}>
      {badge.kind === "active" ? <span className="status-badge__dot animate-dot-pulse" aria-hidden="true" /> : null}
      {badge.label}
    </span>
  );
}

export function SearchResults({
  hits,
  term,
  searching,
  folders,
  showProject,
  selectedMeetingId,
  onSelectMeeting,
}: {
  hits: SearchHit[] | null;
  term: string;
  searching: boolean;
  folders?: readonly FolderData[];
  showProject: boolean;
  selectedMeetingId: string | null;
  onSelectMeeting: (id: string, jump?: SearchJump) => void;
}) {
  const count = hits?.length ?? 0;
  const folderName = (id: string | null) => (id ? folders?.find((f) => f.id === id)?.name : undefined);
  return (
    <section className="search-results" aria-label="検索結果" data-testid="search-results">
      <div className="search-results__head">
        <h2>検索結果</h2>
        {hits && !searching ? <span className="search-results__count">{count >= SEARCH_HIT_CAP ? `${count}+件` : `${count}件`}</span> : null}
      </div>
      {searching || !hits ? (
        <p className="search-results__note">検索中...</p>
      ) : hits.length === 0 ? (
        <p className="search-results__note">一致する行はありません</p>
      ) : (
        <ul className="search-results__list">
          {hits.map((h, i) => {
            const project = showProject ? folderName(h.folderId) : undefined;
            return (
              <li key={`${h.source}:${h.meetingId}:${h.lineNo}:${i}`}>
                <button
                  type="button"
                  className={`list-row list-row--button search-hit${h.meetingId === selectedMeetingId ? " is-selected" : ""}`}
                  data-meeting-id={h.meetingId}
                  data-source={h.source}
                  onClick={() => onSelectMeeting(h.meetingId, { source: h.source, query: term, line: h.line })}
                >
                  <span className="search-hit__line">
                    {h.line.slice(0, h.matchStart)}
                    <mark>{h.line.slice(h.matchStart, h.matchEnd)}</mark>
                    {h.line.slice(h.matchEnd)}
                  </span>
                  <span className="list-row__meta search-hit__meta">
                    {[h.source === "summary" ? "要約" : "文字起こし", h.meetingTitle, project].filter(Boolean).join(" · ")}
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
