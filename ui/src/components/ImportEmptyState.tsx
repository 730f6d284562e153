// The home view without meetings: start a recording, or import an existing
// audio or video file through the open dialog (in a browser tab, the page's
// own file choice) or by dropping it here.
import { useEffect, useState, type DragEvent } from "react";
import { AudioFileIcon } from "../icons";
import { onFileDrop } from "../shell";
import { BrandDotMark } from "./brand";
import { useImportChoice, type ImportChosen } from "./useImportChoice";
import "./empty.css";

export { IMPORT_FILTER } from "./importChoice";

export interface ImportEmptyStateProps {
  onImport: ImportChosen;
}

const carriesFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes("Files");

export function ImportEmptyState({ onImport }: ImportEmptyStateProps) {
  const [dragging, setDragging] = useState(false);

  // The shell reports files dropped on the window with their paths.
  useEffect(() => {
    let live = true;
    let off: (() => void) | null = null;
    onFileDrop((e) => {
      if (e.type === "enter" || e.type === "over") setDragging(true);
      else setDragging(false);
      if (e.type === "drop" && e.paths.length > 0) onImport(e.paths[0]);
    }).then(
      (unlisten) => {
        if (live) off = unlisten;
        else unlisten();
      },
      () => {},
    );
    return () => {
      live = false;
      off?.();
    };
  }, [onImport]);

  const choice = useImportChoice(onImport);

  return (
    <section
      className={`empty-state${dragging ? " is-dragging" : ""}`}
      data-testid="import-empty-state"
      onDragEnter={(e) => {
        if (!carriesFiles(e)) return;
        e.preventDefault();
        setDragging(true);
      }}
      onDragOver={(e) => {
        if (!carriesFiles(e)) return;
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={(e) => {
        if (e.currentTarget.contains(e.relatedTarget as Node | null)) return;
        setDragging(false);
      }}
      onDrop={(e) => {
        setDragging(false);
        const file = e.dataTransfer?.files?.[0] as (File & { path?: string }) | undefined;
        if (!file) return;
        e.preventDefault();
        // Only some platforms give a dropped file's path to the page.
        if (typeof file.path === "string" && file.path !== "") onImport(file.path);
      }}
    >
      <div className="empty-state__inner">
        <BrandDotMark size={88} className="brand-dot-mark empty-state__mark" />
        <h1 className="empty-state__heading">打ち合わせを開始</h1>
        <p className="empty-state__text">
          「新しい打ち合わせ」をクリックして録音を開始するか、既存の音声ファイルを読み込んでください。
        </p>
        <p className="empty-state__note">30秒以上録音すると、停止したあとに文字起こしと要約が自動で作られます。</p>
        <button
          type="button"
          className="btn btn--secondary empty-state__button"
          onClick={choice.choose}
          disabled={choice.busy}
          aria-busy={choice.busy}
        >
          <AudioFileIcon size={16} />
          音声ファイルを選択
        </button>
        {choice.input}
        <p className="empty-state__drop">またはファイルをここにドラッグ＆ドロップ</p>
      </div>
    </section>
  );
}
