// Data management: how long recordings are kept, the storage they take with
// the clean-up of old ones, and the bulk completion of open tasks.
import { useCallback, useEffect, useState } from "react";
import type { AudioCleanupResult } from "../api/lifecycle";
import { invoke } from "../shell";
import { Modal } from "../components/Modal";
import { formatBytes } from "./rules";

const RETENTION_CHOICES: [string, number][] = [
  ["無期限", 0],
  ["30日", 30],
  ["90日", 90],
  ["1年", 365],
];

const CLEANUP_CHOICES: [string, number][] = [
  ["30日以上前の録音", 30],
  ["90日以上前の録音", 90],
  ["1年以上前の録音", 365],
];

interface StorageInfo {
  total_bytes: number;
  file_count: number;
}

export function RetentionChoice({ days, onChange }: { days: number; onChange: (days: number) => void }) {
  return (
    <div className="settings-card">
      <h3 className="settings-card__title" id="retention-title">
        録音音声の保持期間
      </h3>
      <div className="settings-choices" role="group" aria-labelledby="retention-title">
        {RETENTION_CHOICES.map(([label, value]) => (
          <button
            key={value}
            type="button"
            className={`settings-choice${days === value ? " is-selected" : ""}`}
            aria-pressed={days === value}
            onClick={() => onChange(value)}
          >
            {label}
          </button>
        ))}
      </div>
      <p className="settings-card__text">
        保持期間を超えた録音音声は次回起動時に自動削除されます。文字起こし・要約・声紋データは保持されます。
        <br />
        この設定はこのパソコンのみに適用されます（iPhone とは別々に設定できます）。
      </p>
    </div>
  );
}

/**
 * The recordings' storage use, read when the settings screen opens and again
 * after a clean-up; the screen holds it across visits to the section.
 */
export function useStorageInfo() {
  const [info, setInfo] = useState<StorageInfo | null>(null);
  const read = useCallback(async () => {
    try {
      const r = await invoke<StorageInfo>("get_audio_storage_info");
      if (r && typeof r.total_bytes === "number" && typeof r.file_count === "number") setInfo(r);
    } catch (err) {
      console.error("get_audio_storage_info failed:", err);
    }
  }, []);
  useEffect(() => {
    void read();
  }, [read]);
  return { info, read };
}

export function StorageCleanup({ info, read }: ReturnType<typeof useStorageInfo>) {
  const [open, setOpen] = useState(false);
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<string | null>(null);

  const clean = async (olderThanDays: number) => {
    setRunning(true);
    try {
      const r = await invoke<AudioCleanupResult>("cleanup_old_audio", { olderThanDays });
      setResult(
        r.deleted_count === 0
          ? "削除対象の録音はありませんでした"
          : `${r.deleted_count}件の録音を削除しました（${formatBytes(r.freed_bytes)} 解放）`,
      );
    } catch (err) {
      console.error("cleanup error", err);
      setResult("削除に失敗しました");
    }
    await read();
    setRunning(false);
    setOpen(false);
  };

  if (info === null) return null;
  return (
    <div className="settings-card">
      <div className="settings-row__main">
        <div className="settings-storage" data-testid="storage-usage">
          現在の使用量: <strong>{formatBytes(info.total_bytes)}</strong> ({info.file_count}ファイル)
        </div>
        <button type="button" className="btn btn--secondary" disabled={info.file_count === 0} onClick={() => setOpen(true)}>
          古い録音を削除...
        </button>
      </div>
      {result !== null ? (
        <p className="settings-result" role="status">
          {result}
        </p>
      ) : null}
      {open ? (
        <Modal labelledBy="cleanup-title" dismissOnBackdrop onEscape={running ? undefined : () => setOpen(false)}>
          <h2 id="cleanup-title" className="modal-title">
            古い録音を削除
          </h2>
          <p className="modal-text">指定期間より古い録音音声（WAV）を削除します。文字起こし・要約は保持されます。</p>
          <div className="settings-dialog-choices">
            {CLEANUP_CHOICES.map(([label, days]) => (
              <button key={days} type="button" className="btn btn--secondary" data-destructive disabled={running} onClick={() => void clean(days)}>
                {label}
              </button>
            ))}
            <button type="button" className="btn btn--secondary settings-warning" data-destructive disabled={running} onClick={() => void clean(0)}>
              すべての録音
            </button>
          </div>
          <div className="modal-actions">
            <button type="button" className="btn btn--ghost" disabled={running} onClick={() => setOpen(false)}>
              キャンセル
            </button>
          </div>
        </Modal>
      ) : null}
    </div>
  );
}

export function TaskCleanup({ onCompleteAllTasks }: { onCompleteAllTasks: () => Promise<number> }) {
  const [open, setOpen] = useState(false);
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const run = async () => {
    setRunning(true);
    try {
      const n = await onCompleteAllTasks();
      setResult(n === 0 ? "未完了のタスクはありませんでした" : `${n}件のタスクを完了にしました`);
    } catch (err) {
      console.error("complete all tasks failed:", err);
      setResult("処理に失敗しました");
    }
    setRunning(false);
    setOpen(false);
  };
  return (
    <div className="settings-card">
      <h3 className="settings-card__title">タスクの整理</h3>
      <p className="settings-card__text">
        溜まった未完了のアクションアイテムをまとめて完了にできます。議事録の本文は消えず、あとから個別に戻せます。
      </p>
      {result !== null ? (
        <p className="settings-result" role="status">
          {result}
        </p>
      ) : null}
      <div>
        <button type="button" className="btn btn--secondary" onClick={() => setOpen(true)}>
          未完了タスクをすべて完了にする
        </button>
      </div>
      {open ? (
        <Modal labelledBy="tasks-title" dismissOnBackdrop onEscape={running ? undefined : () => setOpen(false)}>
          <h2 id="tasks-title" className="modal-title">
            未完了タスクをすべて完了にしますか？
          </h2>
          <p className="modal-text">
            すべての議事録の未完了アクションアイテムをチェック済みにします。議事録の本文は変わらず、完了済みの一覧から個別に元へ戻せます。
          </p>
          <div className="modal-actions">
            <button type="button" className="btn btn--secondary" disabled={running} onClick={() => setOpen(false)}>
              キャンセル
            </button>
            <button type="button" className="btn btn--primary" disabled={running} onClick={() => void run()}>
              {running ? "処理中…" : "完了にする"}
            </button>
          </div>
        </Modal>
      ) : null}
    </div>
  );
}
