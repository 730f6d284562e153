// One project: its name (renamed in place), the record button, the promises
// still open and the decisions across its meetings, and its meeting log with
// a search of its own.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { saveSummary } from "../api/lifecycle";
import { isComposing } from "../components/ime";
import { ChevronLeftIcon, MicIcon } from "../icons";
import type { FolderData, MeetingData } from "../rules/types";
import { closePromise, continuityDigest, meetingLabel, olderPromises, recentPromises, type OpenPromise } from "./continuity";
import { CloseCircle, ContinuityDigestButton } from "./ContinuityDigestButton";
import {
  clockTime,
  durationLabel,
  isUntitled,
  meetingStartTime,
  monthDay,
  recordingTypeLabel,
  statusBadge,
} from "./meetingRules";
import { SearchField, SearchResults, StatusBadge, type SearchJump } from "./SearchResults";
import { useMeetingSearch } from "./useMeetingSearch";
import { ProjectShareButton } from "../sharing/ProjectShareButton";
import "./project.css";

export const DECISIONS_SHOWN = 3;

export interface ProjectViewProps {
  folder: FolderData;
  /** The meetings of this project. */
  meetings: readonly MeetingData[];
  selectedMeetingId: string | null;
  recording: boolean;
  startingRecording: boolean;
  onSelectMeeting: (id: string, jump?: SearchJump) => void;
  onBack: () => void;
  onRenameFolder: (id: string, name: string) => void;
  onRecord: (folderId: string) => void;
  onUpdateMeeting: (meeting: MeetingData) => void;
  readTranscript?: (path: string) => Promise<string>;
}

function ProjectName({ folder, onRename }: { folder: FolderData; onRename: (id: string, name: string) => void }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(folder.name);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (editing) input.current?.select();
  }, [editing]);
  if (!editing) {
    return (
      <h1 className="project-view__name">
        <button
          type="button"
          className="project-view__name-button"
          title="クリックして名前を変更"
          onClick={() => {
            setText(folder.name);
            setEditing(true);
          }}
        >
          {folder.name}
        </button>
      </h1>
    );
  }
  const commit = () => {
    const name = text.trim();
    setEditing(false);
    if (name && name !== folder.name) onRename(folder.id, name);
  };
  return (
    <input
      ref={input}
      className="project-view__name-input"
      aria-label="プロジェクト名"
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={commit}
      onKeyDown={(e: KeyboardEvent<HTMLInputElement>) => {
        if (isComposing(e)) return;
        if (e.key === "Enter") {
          e.preventDefault();
          commit();
        } else if (e.key === "Escape") {
          e.preventDefault();
          setText(folder.name);
          setEditing(false);
        }
      }}
    />
  );
}

function PromiseGroups({
  promises,
  startOf,
  onClose,
  onSelect,
}: {
  promises: OpenPromise[];
  startOf: Map<string, number | null>;
  onClose: (p: OpenPromise) => void;
  onSelect: (id: string) => void;
}) {
  const groups: { meetingId: string; index: number; items: OpenPromise[] }[] = [];
  for (const p of promises) {
    const last = groups[groups.length - 1];
    if (last && last.meetingId === p.meetingId) last.items.push(p);
    else groups.push({ meetingId: p.meetingId, index: p.meetingIndex, items: [p] });
  }
  return (
    <div className="promise-groups">
      {groups.map((g, gi) => (
        <div key={`${g.meetingId}:${gi}`} className="promise-group">
          <div className="promise-group__label">{g.index === 0 ? "前回" : meetingLabel(startOf.get(g.meetingId) ?? null)}</div>
          <ul className="promise-list">
            {g.items.map((p) => (
              <li key={`${p.meetingId}:${p.lineIndex}`} className="promise">
                <CloseCircle onClick={() => onClose(p)} />
                <button type="button" className="promise__text" onClick={() => onSelect(p.meetingId)}>
                  <span className="promise__title">{p.title}</span>
                  <span className="promise__sub">{p.assignee}</span>
                </button>
              </li>
            ))}
          </ul>
        </div>
      ))}
    </div>
  );
}

export function ProjectView({
  folder,
  meetings,
  selectedMeetingId,
  recording,
  startingRecording,
  onSelectMeeting,
  onBack,
  onRenameFolder,
  onRecord,
  onUpdateMeeting,
  readTranscript,
}: ProjectViewProps) {
  const digest = useMemo(() => continuityDigest(meetings), [meetings]);
  const [showOlder, setShowOlder] = useState(false);
  const [allDecisions, setAllDecisions] = useState(false);
  const search = useMeetingSearch(meetings, readTranscript);
  const startOf = useMemo(() => new Map(digest.log.map((e) => [e.meeting.id, e.start])), [digest]);
  const log = useMemo(
    () =>
      meetings
        .map((m, i) => ({ m, i, start: meetingStartTime(m) }))
        .sort((a, b) => (b.start ?? -Infinity) - (a.start ?? -Infinity) || a.i - b.i),
    [meetings],
  );

  const close = (p: OpenPromise) =>
    closePromise(meetings, p, { onUpdateMeeting, saveSummary: (path, content) => saveSummary(path, content) });
  const recent = recentPromises(digest);
  const older = olderPromises(digest);
  const both = recent.length > 0 && older.length > 0;
  const shownPromises = both && !showOlder ? recent : digest.openPromises;
  const decisions = allDecisions ? digest.decisions : digest.decisions.slice(0, DECISIONS_SHOWN);
  const doneCount = digest.log.length;
  const latestStart = digest.latest?.start ?? null;
  const changes = [
    digest.newInLatest.length > 0 ? `新しい約束 +${digest.newInLatest.length}` : "",
    digest.closedInLatest.length > 0 ? `閉じた約束 ${digest.closedInLatest.length}` : "",
  ].filter(Boolean);

  let summaryLine = "まだ会議なし";
  if (digest.latest) {
    const d = latestStart === null ? null : new Date(latestStart);
    summaryLine = `${d ? `最終会議 ${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日 · ` : ""}会議 ${doneCount} 回`;
  }

  return (
    <div className="project-view" data-testid="project-view">
      <div className="project-view__scroll">
        <button type="button" className="project-view__back" onClick={onBack}>
          <ChevronLeftIcon width={14} height={14} />
          すべての打ち合わせ
        </button>
        <header className="project-view__head">
          <div className="project-view__title">
            <ProjectName key={folder.id} folder={folder} onRename={onRenameFolder} />
            <p className="view-lead project-view__summary">{summaryLine}</p>
          </div>
          <div className="project-view__actions">
            <ProjectShareButton folder={folder} meetings={meetings} />
            <button
              type="button"
              className={`btn btn--primary project-view__record${recording ? " is-recording" : ""}`}
              disabled={recording || startingRecording}
              onClick={() => onRecord(folder.id)}
            >
              <MicIcon width={14} height={14} />
              {recording ? "録音中" : startingRecording ? "開始しています…" : "録音"}
            </button>
            <ContinuityDigestButton digest={digest} onSelectMeeting={(id) => onSelectMeeting(id)} onClosePromise={close} />
          </div>
        </header>

        {digest.latest ? (
          <>
            {changes.length > 0 ? (
              <p className="project-view__changes">
                <span className="project-view__changes-label">前回から：</span>
                {changes.join(" · ")}
              </p>
            ) : null}
            <section className="project-section" aria-label="開いている約束">
              <h2 className="project-section__title">
                開いている約束 <span className="project-section__count">{shownPromises.length}</span>
              </h2>
              {shownPromises.length === 0 ? (
                <p className="project-section__none">開いている約束はありません</p>
              ) : (
                <PromiseGroups promises={shownPromises} startOf={startOf} onClose={close} onSelect={(id) => onSelectMeeting(id)} />
              )}
              {both ? (
                <button type="button" className="project-section__more" onClick={() => setShowOlder((v) => !v)}>
                  {showOlder ? "これより前の約束をたたむ" : `これより前の約束を表示 (${older.length})`}
                </button>
              ) : null}
            </section>
            <section className="project-section" aria-label="決定・合意">
              <h2 className="project-section__title">決定・合意</h2>
              {digest.decisions.length === 0 ? (
                <p className="project-section__none">記録された決定はまだありません</p>
              ) : (
                <ul className="decision-list">
                  {decisions.map((d, i) => {
                    const m = meetings.find((x) => x.id === d.meetingId);
                    const start = startOf.get(d.meetingId) ?? null;
                    const label = m && !isUntitled(m.title) ? m.title : start === null ? "会議" : `${monthDay(start)} の会議`;
                    return (
                      <li key={`${d.meetingId}:${i}`}>
                        <button type="button" className="decision" onClick={() => onSelectMeeting(d.meetingId)}>
                          <span className="decision__text">{d.text}</span>
                          <span className="decision__meeting">{label}</span>
                        </button>
                      </li>
                    );
                  })}
                </ul>
              )}
              {digest.decisions.length > DECISIONS_SHOWN ? (
                <button type="button" className="project-section__more" onClick={() => setAllDecisions((v) => !v)}>
                  {allDecisions ? "古い決定をたたむ" : `古い決定を表示 (${digest.decisions.length - DECISIONS_SHOWN})`}
                </button>
              ) : null}
            </section>
          </>
        ) : (
          <div className="project-view__empty">
            <p className="project-view__empty-title">このプロジェクトは、これから育ちます</p>
            <p className="project-view__empty-text">
              録音すると、約束と決定がここに積み上がります。 取引先や社内の定例など、会議をまとめる単位として使えます。
            </p>
          </div>
        )}

        {meetings.length > 0 ? (
          <section className="project-section project-log" aria-label="会議ログ">
            <div className="project-log__head">
              <h2 className="project-section__title">会議ログ</h2>
              <SearchField
                value={search.input}
                onChange={search.setInput}
                onClear={search.clear}
                placeholder="このプロジェクトの議事録を検索"
              />
            </div>
            {search.active ? (
              <SearchResults
                hits={search.hits}
                term={search.term}
                searching={search.searching}
                showProject={false}
                selectedMeetingId={selectedMeetingId}
                onSelectMeeting={onSelectMeeting}
              />
            ) : (
              <ul className="project-log__rows">
                {log.map(({ m, start }) => {
                  const badge = statusBadge(m);
                  const side = [recordingTypeLabel(m), durationLabel(m.duration)].filter(Boolean).join(" · ");
                  const untitled = isUntitled(m.title);
                  return (
                    <li key={m.id}>
                      <button
                        type="button"
                        className={`list-row list-row--button project-log__row${m.id === selectedMeetingId ? " is-selected" : ""}`}
                        data-meeting-id={m.id}
                        onClick={() => onSelectMeeting(m.id)}
                      >
                        <span className="project-log__when">{start === null ? "" : `${monthDay(start)} ${clockTime(start)}`}</span>
                        <span className={`project-log__title${untitled ? " is-untitled" : ""}`}>
                          {untitled ? "タイトル未設定" : m.title}
                        </span>
                        {badge ? <StatusBadge badge={badge} /> : <span className="project-log__side">{side}</span>}
                      </button>
                    </li>
                  );
                })}
              </ul>
            )}
          </section>
        ) : null}
      </div>
    </div>
  );
}
