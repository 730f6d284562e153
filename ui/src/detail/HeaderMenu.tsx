// The header's "その他の操作" menu and the panels its entries open: the
// re-separation with a speaker count, and the deletion's confirmation.
import { useEffect, useRef, useState } from "react";
import { useFocusTrap } from "../components/focusTrap";
import { ask } from "../shell";

export interface MenuEntry {
  label: string;
  act: () => void;
}

export function HeaderMenu({ entries, onDelete }: { entries: (MenuEntry | null)[]; onDelete: () => void }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);
  const pick = (act: () => void) => {
    setOpen(false);
    act();
  };
  const shown = entries.filter((e): e is MenuEntry => e !== null);
  return (
    <div className="detail-menu" ref={root}>
      <button
        type="button"
        className="icon-btn detail-menu__button"
        aria-label="その他の操作"
        title="その他の操作"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <svg viewBox="0 0 24 24" width="18" height="18" fill="currentColor" aria-hidden="true">
          <circle cx="5.5" cy="12" r="1.6" />
          <circle cx="12" cy="12" r="1.6" />
          <circle cx="18.5" cy="12" r="1.6" />
        </svg>
      </button>
      {open ? (
        <div className="detail-menu__list" role="menu">
          {shown.map((e) => (
            <button key={e.label} type="button" role="menuitem" className="detail-menu__item" onClick={() => pick(e.act)}>
              {e.label}
            </button>
          ))}
          {shown.length > 0 ? <div className="detail-menu__sep" role="separator" /> : null}
          <button type="button" role="menuitem" className="detail-menu__item detail-menu__item--warn" onClick={() => pick(onDelete)}>
            議事録を削除…
          </button>
        </div>
      ) : null}
    </div>
  );
}

export function ReseparationPanel({
  initial,
  onCancel,
  onConfirm,
}: {
  initial: number;
  onCancel: () => void;
  onConfirm: (count: number) => void;
}) {
  const [count, setCount] = useState(initial);
  const confirmRun = async () => {
    const yes = await ask("話者分離をやり直します。文字起こしと議事録が再生成されますがよろしいですか？").catch(() => false);
    if (yes) onConfirm(count);
  };
  return (
    <section className="reseparate" aria-label="話者を分け直す">
      <p className="reseparate__lead">自動分離が不正確なときは、実際の人数を指定すると精度が大きく上がります。</p>
      <div className="reseparate__row">
        <span className="reseparate__label">人数</span>
        <div className="reseparate__choices" role="radiogroup" aria-label="人数">
          {[1, 2, 3, 4, 5, 6, 0].map((n) => (
            <button
              key={n}
              type="button"
              role="radio"
              aria-checked={count === n}
              className={`reseparate__choice${count === n ? " is-on" : ""}`}
              onClick={() => setCount(n)}
            >
              {n === 0 ? "自動" : `${n}人`}
            </button>
          ))}
        </div>
      </div>
      <p className={`reseparate__note${count === 0 ? " is-warn" : ""}`}>
        {count === 0 ? "⚠️ 自動は精度が不安定です" : "文字起こしと議事録が再生成されます"}
      </p>
      <div className="reseparate__actions">
        <button type="button" className="btn btn--ghost" onClick={onCancel}>
          キャンセル
        </button>
        <button type="button" className="btn btn--primary" onClick={() => void confirmRun()}>
          再分離する
        </button>
      </div>
    </section>
  );
}

export function DeleteDialog({ onCancel, onConfirm }: { onCancel: () => void; onConfirm: () => void }) {
  const card = useRef<HTMLDivElement>(null);
  useFocusTrap(card, onCancel);
  return (
    <div
      className="modal-backdrop animate-notice-backdrop titlebar-no-drag"
      data-modal-overlay=""
      onMouseDown={(e) => e.target === e.currentTarget && onCancel()}
    >
      <div
        ref={card}
        className="modal-card animate-card-in detail-delete"
        role="dialog"
        aria-modal="true"
        aria-labelledby="detail-delete-title"
      >
        <h2 id="detail-delete-title" className="modal-title">
          この議事録を削除しますか？
        </h2>
        <p className="modal-text">削除すると元に戻せません。</p>
        <div className="modal-actions">
          <button type="button" className="btn btn--secondary" onClick={onCancel}>
            キャンセル
          </button>
          <button type="button" className="btn detail-delete__confirm" data-destructive onClick={onConfirm}>
            削除する
          </button>
        </div>
      </div>
    </div>
  );
}
