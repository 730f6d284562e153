// Picks the project a meeting belongs to: a chip with the chosen project
// (click to change, × to take the meeting out), or a button that opens a
// menu with a filter field, where a name no project has yet can be created.
import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { CheckIcon, CloseIcon, FolderIcon, PlusIcon } from "../icons";
import type { FolderData } from "../rules/types";
import { isComposing } from "./ime";
import "./projectPicker.css";

export interface ProjectPickerProps {
  folders: readonly FolderData[];
  selectedId: string | null | undefined;
  onSelect: (id: string | undefined) => void;
  /** Creates a project by that name and answers it (or the existing one of that name). */
  onCreate?: (name: string) => FolderData | Promise<FolderData>;
  emptyLabel?: string;
  className?: string;
  tone?: "accent" | "neutral";
  align?: "left" | "right";
}

/** The projects whose name contains the text, ignoring case. */
export function filterProjects(folders: readonly FolderData[], text: string): FolderData[] {
  const q = text.trim().toLowerCase();
  return q ? folders.filter((f) => f.name.toLowerCase().includes(q)) : [...folders];
}

/** Creating is offered for a non-empty name that no project has, ignoring case. */
export function canCreateProject(folders: readonly FolderData[], text: string, hasCreate: boolean): boolean {
  const name = text.trim();
  return hasCreate && name !== "" && !folders.some((f) => f.name.toLowerCase() === name.toLowerCase());
}

export function ProjectPicker({
  folders,
  selectedId,
  onSelect,
  onCreate,
  emptyLabel,
  className = "",
  tone = "accent",
  align = "left",
}: ProjectPickerProps) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const rootRef = useRef<HTMLDivElement>(null);
  const listId = useId();
  const selected = selectedId ? folders.find((f) => f.id === selectedId) : undefined;
  const matches = filterProjects(folders, text);
  const creatable = canCreateProject(folders, text, onCreate !== undefined);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (rootRef.current && !rootRef.current.contains(e.target as Node)) {
        setOpen(false);
        setText("");
      }
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  const close = () => {
    setOpen(false);
    setText("");
  };
  const pick = (id: string) => {
    onSelect(id);
    close();
  };
  const create = async () => {
    if (!onCreate) return;
    const folder = await onCreate(text.trim());
    if (folder) onSelect(folder.id);
    close();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (isComposing(e)) return;
    if (e.key === "Enter") {
      e.preventDefault();
      if (matches.length > 0) pick(matches[0].id);
      else if (creatable) void create();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
    }
  };

  return (
    <div ref={rootRef} className={`project-picker project-picker--${tone} ${className}`}>
      {selected ? (
        <span className="project-picker__chip">
          <button
            type="button"
            className="project-picker__chip-name"
            title="プロジェクトを変更"
            aria-haspopup="listbox"
            aria-expanded={open}
            onClick={() => setOpen((o) => !o)}
          >
            <FolderIcon width={14} height={14} aria-hidden="true" />
            <span className="project-picker__name">{selected.name}</span>
          </button>
          <button
            type="button"
            className="project-picker__clear"
            title="プロジェクトから外す"
            aria-label="プロジェクトから外す"
            onClick={() => onSelect(undefined)}
          >
            <CloseIcon width={12} height={12} aria-hidden="true" />
          </button>
        </span>
      ) : (
        <button
          type="button"
          className="project-picker__empty"
          aria-haspopup="listbox"
          aria-expanded={open}
          onClick={() => setOpen((o) => !o)}
        >
          {emptyLabel ?? "+ プロジェクト"}
        </button>
      )}
      {open && (
        <div className={`project-picker__menu project-picker__menu--${align}`}>
          <input
            className="project-picker__field"
            placeholder="プロジェクト名"
            aria-label="プロジェクト名"
            aria-controls={listId}
            value={text}
            autoFocus
            onChange={(e) => setText(e.target.value)}
            onKeyDown={onKeyDown}
          />
          <div id={listId} role="listbox" aria-label="プロジェクト" className="project-picker__list">
            {matches.map((f) => (
              <button
                key={f.id}
                type="button"
                role="option"
                aria-selected={f.id === selectedId}
                className="project-picker__option"
                onClick={() => pick(f.id)}
              >
                <span className="project-picker__name">{f.name}</span>
                {f.id === selectedId && <CheckIcon width={14} height={14} aria-hidden="true" />}
              </button>
            ))}
            {matches.length === 0 && !creatable && <div className="project-picker__none">見つかりません</div>}
          </div>
          {creatable && (
            <button type="button" className="project-picker__create" onClick={() => void create()}>
              <PlusIcon width={14} height={14} aria-hidden="true" />
              <span className="project-picker__name">「{text.trim()}」を作る</span>
            </button>
          )}
        </div>
      )}
    </div>
  );
}
