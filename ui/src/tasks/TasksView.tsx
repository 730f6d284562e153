// The tasks of all summaries: open and completed tabs, filters and orders,
// and completing, reopening or deleting a task by rewriting its meeting's
// summary (the record first, then the summary file), with an undo toast.
import { Fragment, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { saveSummary } from "../api/lifecycle";
import { CheckIcon, ChevronDownIcon, CloseIcon } from "../icons";
import { writeSummary } from "../lists/continuity";
import { removeActionItem, toggleActionItem } from "../rules/actionItems";
import type { FolderData, MeetingData } from "../rules/types";
import {
  emptyState,
  filterSummary,
  filterTasks,
  gatherTasks,
  orderTasks,
  taskDateLabel,
  UNFILED,
  type AssigneeFilter,
  type ProjectFilter,
  type Task,
  type TaskOrder,
  type TasksTab,
} from "./taskRules";
import "../lists/project.css";
import "./tasks.css";

export const TOAST_MS = 6000;

export interface TasksViewProps {
  meetings: readonly MeetingData[];
  folders: readonly FolderData[];
  selfNames: readonly string[];
  selectedMeetingId: string | null;
  onSelectMeeting: (id: string) => void;
  onUpdateMeeting: (meeting: MeetingData) => void;
  /** The summary file write; the backend's by default. */
  saveSummaryFile?: (path: string, content: string) => Promise<unknown>;
}

interface Toast {
  message: string;
  action?: { label: string; run: () => void };
  /** Restarts the timer when a new toast replaces one. */
  serial: number;
}

const ORDER_LABELS: Record<TaskOrder, string> = { date_desc: "新しい順", date_asc: "古い順", assignee: "担当者別" };

function Popover({ label, open, onToggle, onClose, children }: {
  label: ReactNode;
  open: boolean;
  onToggle: () => void;
  onClose: () => void;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open, onClose]);
  return (
    <div className="tasks-popover" ref={ref}>
      <button type="button" className="tasks-popover__button" aria-expanded={open} onClick={onToggle}>
        {label}
        <ChevronDownIcon width={12} height={12} />
      </button>
      {open ? <div className="tasks-popover__panel">{children}</div> : null}
    </div>
  );
}

function Choice({ selected, onClick, children }: { selected: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" role="menuitemradio" aria-checked={selected} className={`tasks-choice${selected ? " is-selected" : ""}`} onClick={onClick}>
      <span className="tasks-choice__mark">{selected ? <CheckIcon width={12} height={12} /> : null}</span>
      {children}
    </button>
  );
}

export function TasksView({
  meetings,
  folders,
  selfNames,
  selectedMeetingId,
  onSelectMeeting,
  onUpdateMeeting,
  saveSummaryFile = saveSummary,
}: TasksViewProps) {
  const hasSelf = selfNames.some((n) => n.trim());
  const [tab, setTab] = useState<TasksTab>("active");
  const [assignee, setAssignee] = useState<AssigneeFilter>(hasSelf ? "self" : "all");
  const [recent, setRecent] = useState(true);
  const [project, setProject] = useState<ProjectFilter>(null);
  const [order, setOrder] = useState<TaskOrder>("date_desc");
  const [popover, setPopover] = useState<"filter" | "order" | null>(null);
  const [toast, setToast] = useState<Toast | null>(null);
  const meetingsRef = useRef(meetings);
  meetingsRef.current = meetings;
  const serial = useRef(0);

  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  const gathered = useMemo(() => gatherTasks(meetings), [meetings]);
  const now = Date.now();
  const filters = { assignee: hasSelf ? assignee : ("all" as const), recent, project };
  const source = tab === "active" ? gathered.active : gathered.completed;
  const shown = filterTasks(source, filters, selfNames, now);
  const groups = orderTasks(shown, order, selfNames);

  const show = (message: string, action?: Toast["action"]) => setToast({ message, action, serial: ++serial.current });
  const writer = {
    onUpdateMeeting,
    saveSummary: saveSummaryFile,
  };
  const current = (id: string) => meetingsRef.current.find((m) => m.id === id);

  const toggle = (t: Task, checked: boolean): boolean => {
    const m = current(t.meetingId);
    if (!m?.summaryMarkdown) return false;
    const text = toggleActionItem(m.summaryMarkdown, t.assignee, t.title, checked, t.lineIndex);
    if (text === m.summaryMarkdown) return false;
    writeSummary(m, text, writer);
    return true;
  };

  const complete = (t: Task) => {
    if (!toggle(t, false)) return;
    show("タスクを完了しました", {
      label: "取り消す",
      run: () => {
        toggle(t, true);
        setToast(null);
      },
    });
  };
  const reopen = (t: Task) => {
    if (toggle(t, true)) show("未完了に戻しました");
  };
  const remove = (t: Task) => {
    const m = current(t.meetingId);
    if (!m?.summaryMarkdown) return;
    const before = m.summaryMarkdown;
    const text = removeActionItem(before, t.assignee, t.title, tab === "completed", t.lineIndex);
    if (text === before) return;
    writeSummary(m, text, writer);
    show("タスクを削除しました", {
      label: "取り消す",
      run: () => {
        const now = current(t.meetingId);
        if (now) writeSummary(now, before, writer, "save_summary revert failed");
        setToast(null);
      },
    });
  };

  const withoutRecent = filterTasks(source, { ...filters, recent: false }, selfNames, now).length;
  const empty = emptyState({ tab, recent, withoutRecent, ownFilterOn: hasSelf && assignee === "self", openTotal: gathered.active.length });
  const folderName = (id: string | null) => (id ? folders.find((f) => f.id === id)?.name : undefined);

  return (
    <div className="tasks-view" data-testid="tasks-view">
      <div className="tasks-view__scroll">
        <header className="tasks-view__head">
          <h1 className="view-title">タスク</h1>
          <p className="view-lead">議事録のアクションアイテムから自動で集約</p>
        </header>
        <div className="tasks-view__bar">
          <div className="segments" role="tablist" aria-label="タスク">
            {(["active", "completed"] as const).map((k) => (
              <button
                key={k}
                type="button"
                role="tab"
                aria-selected={tab === k}
                className={`segments__option tasks-tab${tab === k ? " is-selected" : ""}`}
                onClick={() => setTab(k)}
              >
                {k === "active" ? "未完了" : "完了済み"}
                <span className="tasks-tab__count">{k === "active" ? gathered.active.length : gathered.completed.length}</span>
              </button>
            ))}
          </div>
          <div className="tasks-view__tools">
            <Popover
              label={
                <span>
                  絞り込み<span className="tasks-popover__value">: {filterSummary(filters, hasSelf, folders)}</span>
                </span>
              }
              open={popover === "filter"}
              onToggle={() => setPopover(popover === "filter" ? null : "filter")}
              onClose={() => setPopover(null)}
            >
              <div role="menu" aria-label="絞り込み">
                {hasSelf ? (
                  <div className="tasks-popover__group">
                    <div className="tasks-popover__title">担当</div>
                    <Choice selected={assignee === "self"} onClick={() => setAssignee("self")}>
                      自分
                    </Choice>
                    <Choice selected={assignee === "all"} onClick={() => setAssignee("all")}>
                      すべて
                    </Choice>
                  </div>
                ) : null}
                <div className="tasks-popover__group">
                  <div className="tasks-popover__title">期間</div>
                  <Choice selected={recent} onClick={() => setRecent(true)}>
                    直近30日
                  </Choice>
                  <Choice selected={!recent} onClick={() => setRecent(false)}>
                    全期間
                  </Choice>
                </div>
                <div className="tasks-popover__group">
                  <div className="tasks-popover__title">プロジェクト</div>
                  <Choice selected={project === null} onClick={() => setProject(null)}>
                    すべて
                  </Choice>
                  <Choice selected={project === UNFILED} onClick={() => setProject(UNFILED)}>
                    未設定
                  </Choice>
                  {folders.map((f) => (
                    <Choice key={f.id} selected={project === f.id} onClick={() => setProject(f.id)}>
                      {f.name}
                    </Choice>
                  ))}
                </div>
              </div>
            </Popover>
            <Popover
              label={ORDER_LABELS[order]}
              open={popover === "order"}
              onToggle={() => setPopover(popover === "order" ? null : "order")}
              onClose={() => setPopover(null)}
            >
              <div role="menu" aria-label="並び順">
                {(Object.keys(ORDER_LABELS) as TaskOrder[]).map((k) => (
                  <Choice
                    key={k}
                    selected={order === k}
                    onClick={() => {
                      setOrder(k);
                      setPopover(null);
                    }}
                  >
                    {ORDER_LABELS[k]}
                  </Choice>
                ))}
              </div>
            </Popover>
          </div>
        </div>

        {shown.length === 0 ? (
          <div className="tasks-view__empty">
            <p>{empty.text}</p>
            {empty.kind === "recent" ? (
              <button type="button" className="tasks-view__link" onClick={() => setRecent(false)}>
                全期間を表示
              </button>
            ) : null}
          </div>
        ) : (
          groups.map((g, gi) => (
            <Fragment key={g.assignee ?? `all:${gi}`}>
              {g.assignee !== null ? (
                <h2 className="tasks-group">
                  {g.assignee} <span className="tasks-group__count">{g.tasks.length}</span>
                </h2>
              ) : null}
              <ul className="tasks-list">
                {g.tasks.map((t) => {
                  const meta = [t.assignee.trim(), folderName(t.folderId), t.meetingTitle].filter(Boolean).join(" · ");
                  return (
                    <li
                      key={`${t.meetingId}:${t.lineIndex}:${t.title}`}
                      className={`list-row task-row${t.meetingId === selectedMeetingId ? " is-selected" : ""}`}
                      data-meeting-id={t.meetingId}
                      onClick={() => onSelectMeeting(t.meetingId)}
                    >
                      <button
                        type="button"
                        className={`check-circle${tab === "completed" ? " is-checked" : ""}`}
                        aria-label={tab === "active" ? "完了にする" : "未完了に戻す"}
                        title={tab === "active" ? "完了にする" : "未完了に戻す"}
                        onClick={(e) => {
                          e.stopPropagation();
                          if (tab === "active") complete(t);
                          else reopen(t);
                        }}
                      >
                        <CheckIcon width={11} height={11} />
                      </button>
                      <div className="task-row__main">
                        <span className={`task-row__title${tab === "completed" ? " is-done" : ""}`}>{t.title}</span>
                        {meta ? <span className="list-row__meta task-row__meta">{meta}</span> : null}
                      </div>
                      <span className="task-row__date">{taskDateLabel(t.meetingDate)}</span>
                      <button
                        type="button"
                        className="task-row__delete icon-btn"
                        aria-label="タスクを削除"
                        title="タスクを削除"
                        onClick={(e) => {
                          e.stopPropagation();
                          remove(t);
                        }}
                      >
                        <CloseIcon width={12} height={12} />
                      </button>
                    </li>
                  );
                })}
              </ul>
            </Fragment>
          ))
        )}
      </div>
      {toast ? (
        <div className="tasks-toast" role="status" key={toast.serial}>
          <span>{toast.message}</span>
          {toast.action ? (
            <button type="button" className="tasks-toast__action" onClick={toast.action.run}>
              {toast.action.label}
            </button>
          ) : null}
          <button type="button" className="tasks-toast__close" aria-label="閉じる" title="閉じる" onClick={() => setToast(null)}>
            <CloseIcon width={12} height={12} />
          </button>
        </div>
      ) : null}
    </div>
  );
}
