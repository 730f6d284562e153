// The main window's left column: the new-meeting button, the views, the
// projects with their menu and the add-project field, and the bottom area.
// Each item appears only when the controller hands its callback over.
import { useEffect, useRef, useState, type DragEvent, type ReactNode } from "react";
import {
  CalendarIcon,
  FolderIcon,
  GearIcon,
  HomeIcon,
  MicIcon,
  PlusIcon,
  RefreshIcon,
  StopIcon,
  TasksIcon,
} from "../icons";
import type { FolderData, MeetingData } from "../rules/types";
import { isComposing } from "./ime";
import "./sidebar.css";

export interface SidebarProps {
  meetings: readonly Pick<MeetingData, "id" | "folderId" | "date">[];
  folders: readonly Pick<FolderData, "id" | "name">[];
  selectedFolderId?: string | null;
  onSelectFolder?: (folderId: string | null) => void;
  onAddFolder?: (name: string) => void;
  onRenameFolder?: (folderId: string, name: string) => void;
  onDeleteFolder?: (folderId: string) => void;
  onMoveMeetingToFolder?: (meetingId: string, folderId: string | null) => void;
  onNewMeeting?: () => void;
  recording?: boolean;
  startingRecording?: boolean;
  onRefreshCloudKit?: () => void;
  cloudKitSyncing?: boolean;
  backupProgress?: { done: number; total: number } | null;
  homeActive?: boolean;
  tasksActive?: boolean;
  onSelectTasks?: () => void;
  calendarActive?: boolean;
  onSelectCalendar?: () => void;
  settingsActive?: boolean;
  onSelectSettings?: () => void;
  dictationActive?: boolean;
  onSelectDictation?: () => void;
}

/** The data key under which a dragged meeting carries its id. */
export const MEETING_DRAG_KEY = "meetingId";

/**
 * Projects by their newest meeting's date (text comparison, newest first);
 * a project without meetings counts as an empty date; ties keep the stored order.
 */
export function orderFolders<F extends Pick<FolderData, "id">>(
  folders: readonly F[],
  meetings: readonly Pick<MeetingData, "folderId" | "date">[],
): F[] {
  const newest = new Map<string, string>();
  for (const m of meetings) {
    if (!m.folderId) continue;
    const date = m.date ?? "";
    const seen = newest.get(m.folderId);
    if (seen === undefined || date > seen) newest.set(m.folderId, date);
  }
  const key = (f: F) => newest.get(f.id) ?? "";
  return folders
    .map((f, i) => ({ f, i, k: key(f) }))
    .sort((a, b) => (a.k === b.k ? a.i - b.i : a.k < b.k ? 1 : -1))
    .map(({ f }) => f);
}

const carriesMeeting = (e: DragEvent) => {
  const types = Array.from(e.dataTransfer?.types ?? []);
  return types.some((t) => t.toLowerCase() === MEETING_DRAG_KEY.toLowerCase());
};

/** Props that make an element a drop target for meetings. */
function useDropTarget(onDropMeeting: ((meetingId: string) => void) | undefined) {
  const [over, setOver] = useState(false);
  if (!onDropMeeting) return { over: false, handlers: {} };
  return {
    over,
    handlers: {
      onDragEnter: (e: DragEvent) => {
        if (!carriesMeeting(e)) return;
        e.preventDefault();
        setOver(true);
      },
      onDragOver: (e: DragEvent) => {
        if (!carriesMeeting(e)) return;
        e.preventDefault();
        if (e.dataTransfer) e.dataTransfer.dropEffect = "move";
        setOver(true);
      },
      onDragLeave: () => setOver(false),
      onDrop: (e: DragEvent) => {
        setOver(false);
        const id = e.dataTransfer?.getData(MEETING_DRAG_KEY) ?? "";
        if (id === "") return;
        e.preventDefault();
        onDropMeeting(id);
      },
    },
  };
}

function NavItem({
  icon,
  label,
  active,
  onSelect,
  onDropMeeting,
  trailing,
}: {
  icon: ReactNode;
  label: string;
  active: boolean;
  onSelect: () => void;
  onDropMeeting?: (meetingId: string) => void;
  trailing?: ReactNode;
}) {
  const drop = useDropTarget(onDropMeeting);
  return (
    <button
      type="button"
      className={`sidebar-item${active ? " is-active" : ""}${drop.over ? " is-drop-target" : ""}`}
      aria-current={active ? "page" : undefined}
      onClick={onSelect}
      {...drop.handlers}
    >
      <span className="sidebar-item__icon">{icon}</span>
      <span className="sidebar-item__label">{label}</span>
      {trailing}
    </button>
  );
}

export interface FolderMenuProps {
  folder: Pick<FolderData, "id" | "name">;
  onRename?: (folderId: string, name: string) => void;
  onDelete?: (folderId: string) => void;
  onClose: () => void;
}

/** The menu of one project: rename in place, or delete. */
export function FolderMenu({ folder, onRename, onDelete, onClose }: FolderMenuProps) {
  const [renaming, setRenaming] = useState(false);
  const [text, setText] = useState(folder.name);
  const root = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const outside = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) onClose();
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [onClose]);

  useEffect(() => {
    if (renaming) {
      input.current?.focus();
      input.current?.select();
    }
  }, [renaming]);

  return (
    <div ref={root} className="folder-menu animate-card-in" role="menu" aria-label={`${folder.name} のメニュー`}>
      {renaming ? (
        <input
          ref={input}
          className="sidebar-input"
          aria-label="プロジェクト名"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (isComposing(e)) return;
            if (e.key === "Enter") {
              e.preventDefault();
              onRename?.(folder.id, text.trim() === "" ? folder.name : text.trim());
              onClose();
            } else if (e.key === "Escape") {
              e.preventDefault();
              onClose();
            }
          }}
        />
      ) : (
        <>
          {onRename && (
            <button type="button" role="menuitem" className="folder-menu__item" onClick={() => setRenaming(true)}>
              名前を変更
            </button>
          )}
          {onDelete && (
            <button
              type="button"
              role="menuitem"
              className="folder-menu__item folder-menu__item--danger"
              onClick={() => {
                onDelete(folder.id);
                onClose();
              }}
            >
              削除
            </button>
          )}
        </>
      )}
    </div>
  );
}

function FolderRow({
  folder,
  count,
  selected,
  props,
  menuOpen,
  setMenuFor,
}: {
  folder: Pick<FolderData, "id" | "name">;
  count: number;
  selected: boolean;
  props: SidebarProps;
  menuOpen: boolean;
  setMenuFor: (id: string | null) => void;
}) {
  const { onSelectFolder, onMoveMeetingToFolder, onRenameFolder, onDeleteFolder } = props;
  const drop = useDropTarget(
    onMoveMeetingToFolder ? (meetingId) => onMoveMeetingToFolder(meetingId, folder.id) : undefined,
  );
  const hasMenu = Boolean(onRenameFolder || onDeleteFolder);
  return (
    <div className="sidebar-folder">
      <button
        type="button"
        className={`sidebar-item${selected ? " is-active" : ""}${drop.over ? " is-drop-target" : ""}`}
        aria-current={selected ? "page" : undefined}
        title={folder.name}
        onClick={() => onSelectFolder?.(folder.id)}
        onContextMenu={(e) => {
          if (!hasMenu) return;
          e.preventDefault();
          setMenuFor(folder.id);
        }}
        {...drop.handlers}
      >
        <span className="sidebar-item__icon">
          <FolderIcon size={15} />
        </span>
        <span className="sidebar-item__label">{folder.name}</span>
        <span className="sidebar-item__count">{count}</span>
      </button>
      {menuOpen && (
        <FolderMenu
          folder={folder}
          onRename={onRenameFolder}
          onDelete={onDeleteFolder}
          onClose={() => setMenuFor(null)}
        />
      )}
    </div>
  );
}

function AddFolder({ onAdd }: { onAdd: (name: string) => void }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const close = () => {
    setOpen(false);
    setText("");
  };
  if (!open) {
    return (
      <button type="button" className="sidebar-item sidebar-item--quiet" onClick={() => setOpen(true)}>
        <span className="sidebar-item__icon">
          <PlusIcon size={14} />
        </span>
        <span className="sidebar-item__label">プロジェクトを追加</span>
      </button>
    );
  }
  return (
    <div className="sidebar-add">
      <input
        className="sidebar-input"
        placeholder="プロジェクト名"
        aria-label="プロジェクト名"
        autoFocus
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={close}
        onKeyDown={(e) => {
          if (isComposing(e)) return;
          if (e.key === "Enter") {
            e.preventDefault();
            const name = text.trim();
            if (name === "") return;
            onAdd(name);
            close();
          } else if (e.key === "Escape") {
            e.preventDefault();
            close();
          }
        }}
      />
    </div>
  );
}

export function Sidebar(props: SidebarProps) {
  const {
    meetings,
    folders,
    selectedFolderId = null,
    onSelectFolder,
    onAddFolder,
    onMoveMeetingToFolder,
    onNewMeeting,
    recording = false,
    startingRecording = false,
    onRefreshCloudKit,
    cloudKitSyncing = false,
    backupProgress,
    homeActive,
    tasksActive = false,
    onSelectTasks,
    calendarActive = false,
    onSelectCalendar,
    settingsActive = false,
    onSelectSettings,
    dictationActive = false,
    onSelectDictation,
  } = props;
  const [menuFor, setMenuFor] = useState<string | null>(null);

  const isHome = homeActive ?? (selectedFolderId === null && !calendarActive);
  const counts = new Map<string, number>();
  for (const m of meetings) if (m.folderId) counts.set(m.folderId, (counts.get(m.folderId) ?? 0) + 1);
  const ordered = orderFolders(folders, meetings);
  const starting = startingRecording && !recording;

  return (
    <nav className="sidebar titlebar-no-drag" aria-label="サイドバー">
      {onNewMeeting && (
        <div className="sidebar-top">
          <button
            type="button"
            className={`sidebar-new${recording ? " is-recording" : ""}`}
            disabled={starting}
            onClick={onNewMeeting}
          >
            {recording ? <StopIcon size={13} /> : starting ? null : <PlusIcon size={15} />}
            {recording ? "録音を停止" : starting ? "開始しています…" : "新しい打ち合わせ"}
          </button>
        </div>
      )}

      <div className="sidebar-scroll">
        <div className="sidebar-group">
          {onSelectFolder && (
            <NavItem
              icon={<HomeIcon size={15} />}
              label="ホーム"
              active={isHome}
              onSelect={() => onSelectFolder(null)}
              onDropMeeting={onMoveMeetingToFolder ? (id) => onMoveMeetingToFolder(id, null) : undefined}
            />
          )}
          {onSelectTasks && (
            <NavItem icon={<TasksIcon size={15} />} label="タスク" active={tasksActive} onSelect={onSelectTasks} />
          )}
          {onSelectCalendar && (
            <NavItem
              icon={<CalendarIcon size={15} />}
              label="カレンダー"
              active={calendarActive}
              onSelect={onSelectCalendar}
            />
          )}
          {onSelectDictation && (
            <NavItem
              icon={<MicIcon size={15} />}
              label="音声入力"
              active={dictationActive}
              onSelect={onSelectDictation}
            />
          )}
        </div>

        {ordered.length > 0 && (
          <div className="sidebar-group">
            <div className="sidebar-caption">プロジェクト</div>
            {ordered.map((folder) => (
              <FolderRow
                key={folder.id}
                folder={folder}
                count={counts.get(folder.id) ?? 0}
                selected={selectedFolderId === folder.id}
                props={props}
                menuOpen={menuFor === folder.id}
                setMenuFor={setMenuFor}
              />
            ))}
          </div>
        )}
        {onAddFolder && (
          <div className={ordered.length > 0 ? undefined : "sidebar-group"}>
            <AddFolder onAdd={onAddFolder} />
          </div>
        )}
      </div>

      {(backupProgress || onSelectSettings || onRefreshCloudKit) && (
        <div className="sidebar-bottom">
          {backupProgress && (
            <div className="sidebar-backup" role="status">
              <span>これまでの議事録を保存しています</span>
              <span className="sidebar-backup__count">
                {backupProgress.done} / {backupProgress.total} 件
              </span>
            </div>
          )}
          {onSelectSettings && (
            <NavItem icon={<GearIcon size={15} />} label="設定" active={settingsActive} onSelect={onSelectSettings} />
          )}
          {onRefreshCloudKit && (
            <button
              type="button"
              className="sidebar-sync"
              title="iPhone の最新録音を取り込む"
              disabled={cloudKitSyncing}
              onClick={onRefreshCloudKit}
            >
              <RefreshIcon size={13} className={cloudKitSyncing ? "animate-spin" : undefined} />
              {cloudKitSyncing ? "同期中…" : "iCloud 同期"}
            </button>
          )}
        </div>
      )}
    </nav>
  );
}
