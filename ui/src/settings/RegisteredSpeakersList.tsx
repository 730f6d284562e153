// The registered voices: rename (the same name merges), remove, and the
// badges that ask for a new enrolment or a check.
import { useCallback, useEffect, useState, type KeyboardEvent } from "react";
import { isComposing } from "../components/ime";
import { invoke } from "../shell";
import { Modal } from "../components/Modal";
import { commonDim, filterProfiles, speakerBadge, type SpeakerProfileInfo } from "./rules";

const FILTER_FROM = 6;

/**
 * The registered voices, read when the settings screen opens and again after
 * a rename or a removal; the screen holds them, so a visit to the section
 * does not read them again.
 */
export function useSpeakerProfiles() {
  const [profiles, setProfiles] = useState<SpeakerProfileInfo[]>([]);
  const reload = useCallback(async () => {
    try {
      const list = await invoke<SpeakerProfileInfo[]>("list_speaker_profiles");
      setProfiles(Array.isArray(list) ? list : []);
    } catch (err) {
      console.error("list_speaker_profiles failed:", err);
    }
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);
  return { profiles, reload };
}

export function RegisteredSpeakersList({ profiles, reload }: ReturnType<typeof useSpeakerProfiles>) {
  const [filter, setFilter] = useState("");
  const [editing, setEditing] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  const [removing, setRemoving] = useState<string | null>(null);

  const saveRename = async (oldName: string) => {
    const newName = draft.trim();
    setEditing(null);
    if (newName === "" || newName === oldName) return;
    try {
      await invoke("rename_speaker_profile", { oldName, newName });
    } catch (err) {
      console.error("話者の改名に失敗:", err);
    }
    await reload();
  };

  const remove = async (name: string) => {
    setRemoving(null);
    try {
      await invoke("delete_speaker_profile", { name });
    } catch (err) {
      console.error("話者の削除に失敗:", err);
    }
    await reload();
  };

  const common = commonDim(profiles);
  const shown = profiles.length > FILTER_FROM ? filterProfiles(profiles, filter) : profiles;

  return (
    <div className="settings-card">
      <h3 className="settings-card__title">
        登録済みの話者（声紋）
        {profiles.length > 0 ? <span className="settings-card__count">{profiles.length}人</span> : null}
      </h3>
      <p className="settings-card__text">
        過去に名前を付けた話者の声を記憶し、次回以降の名前の自動提案に使います。重複は改名でまとめられ（同じ名前に変更すると統合されます）、誤って登録したものは削除できます。
      </p>
      {profiles.length === 0 ? (
        <p className="settings-empty">まだ登録された話者はいません。</p>
      ) : (
        <>
          {profiles.length > FILTER_FROM ? (
            <input
              className="text-input settings-speakers__filter"
              placeholder="名前で絞り込み"
              aria-label="名前で絞り込み"
              value={filter}
              onChange={(e) => setFilter(e.target.value)}
            />
          ) : null}
          {shown.length === 0 ? (
            <p className="settings-empty">「{filter.trim()}」に一致する話者はいません。</p>
          ) : (
            <ul className="settings-speakers" data-testid="speaker-list">
              {shown.map((p) => {
                const badge = speakerBadge(p, common);
                const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
                  if (isComposing(e)) return;
                  if (e.key === "Enter") {
                    e.preventDefault();
                    void saveRename(p.name);
                  } else if (e.key === "Escape") {
                    e.preventDefault();
                    setEditing(null);
                  }
                };
                return (
                  <li key={p.name} className="settings-speaker">
                    <div className="settings-speaker__main">
                      {editing === p.name ? (
                        <span className="settings-speaker__edit">
                          <input
                            className="text-input settings-speaker__input"
                            aria-label="新しい名前"
                            value={draft}
                            autoFocus
                            onChange={(e) => setDraft(e.target.value)}
                            onKeyDown={onKey}
                          />
                          <button type="button" className="btn btn--primary btn--small" onClick={() => void saveRename(p.name)}>
                            保存
                          </button>
                          <button type="button" className="btn btn--ghost btn--small" onClick={() => setEditing(null)}>
                            取消
                          </button>
                        </span>
                      ) : (
                        <button
                          type="button"
                          className="settings-speaker__name"
                          title="クリックして改名（同じ名前にすると統合）"
                          onClick={() => {
                            setEditing(p.name);
                            setDraft(p.name);
                          }}
                        >
                          {p.name}
                        </button>
                      )}
                      {badge === "reenroll" ? (
                        <span
                          className="settings-badge settings-badge--warn"
                          title="旧バージョンで登録された声紋のため現在のエンジンでは照合できません。新しい録音で再登録されます。"
                        >
                          要再登録
                        </span>
                      ) : badge === "check" ? (
                        <span
                          className="settings-badge"
                          title="登録されたサンプル同士の声が大きく異なります。別人の声が混入している可能性があります。一度削除して録音条件の良い状態で登録し直すことをおすすめします。"
                        >
                          要確認
                        </span>
                      ) : null}
                    </div>
                    <span className="settings-speaker__meta">
                      {p.count}回 · {p.updatedAt}
                    </span>
                    <button
                      type="button"
                      className="icon-btn settings-speaker__remove"
                      title="この話者を削除"
                      aria-label="この話者を削除"
                      onClick={() => setRemoving(p.name)}
                    >
                      ×
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
        </>
      )}
      {removing !== null ? (
        <Modal labelledBy="speaker-remove-title" dismissOnBackdrop onEscape={() => setRemoving(null)}>
          <h2 id="speaker-remove-title" className="modal-title">
            話者「{removing}」を削除
          </h2>
          <p className="modal-text">この声紋を削除します。以降この人の名前は自動提案されなくなります（過去の議事録は変わりません）。</p>
          <div className="modal-actions">
            <button type="button" className="btn btn--secondary" onClick={() => setRemoving(null)}>
              キャンセル
            </button>
            <button type="button" className="btn btn--danger" data-destructive onClick={() => void remove(removing)}>
              削除する
            </button>
          </div>
        </Modal>
      ) : null}
    </div>
  );
}
