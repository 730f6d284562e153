// The one-time announcement of voice dictation on the home view. It waits
// while anything else is modal, keeps the focus among its own buttons, and
// is not shown again once answered.
import { useEffect, useId, useRef, useState, type CSSProperties } from "react";
import { CloseIcon } from "../icons";
import { useFocusTrap } from "./focusTrap";
import { invoke } from "../shell";
import { readKey, writeKey } from "./storage";
import "./announce.css";

export const DICTATION_INTRO_KEY = "quellon_dictation_intro_seen";

export interface DictationAnnouncementProps {
  available: boolean;
  blocked: boolean;
  onTry: () => void;
}

const OTHER_MODALS = '[data-modal-overlay], [role="dialog"], [role="alertdialog"]';

/** Whether any modal other than `self` is in the document. */
function otherModalPresent(self: Element | null): boolean {
  for (const el of Array.from(document.querySelectorAll(OTHER_MODALS))) {
    if (self && (self === el || self.contains(el))) continue;
    return true;
  }
  return false;
}

const rise = (ms: number): CSSProperties => ({ animationDelay: `${ms}ms` });

export function DictationAnnouncement({ available, blocked, onTry }: DictationAnnouncementProps) {
  const [due, setDue] = useState(false);
  const [closed, setClosed] = useState(false);
  const [otherModal, setOtherModal] = useState(false);
  const checked = useRef(false);
  const root = useRef<HTMLDivElement>(null);
  const tryButton = useRef<HTMLButtonElement>(null);
  const titleId = useId();

  // Due once: dictation is available, the announcement was never answered
  // and dictation is not switched on yet.
  useEffect(() => {
    if (!available || checked.current) return;
    checked.current = true;
    let seen = true;
    try {
      seen = readKey(DICTATION_INTRO_KEY) === "1";
    } catch {
      seen = true;
    }
    if (seen) return;
    let live = true;
    invoke<{ enabled?: unknown } | null>("dictation_get_settings").then(
      (settings) => {
        if (live && settings?.enabled !== true) setDue(true);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [available]);

  // Anything else modal keeps it back until it is gone.
  useEffect(() => {
    if (!due || closed) return;
    const check = () => setOtherModal(otherModalPresent(root.current));
    check();
    const observer = new MutationObserver(check);
    observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["role"] });
    return () => observer.disconnect();
  }, [due, closed]);

  const visible = due && !closed && !blocked && !otherModal;

  useEffect(() => {
    if (visible) tryButton.current?.focus();
  }, [visible]);

  const answer = (tried: boolean) => {
    writeKey(DICTATION_INTRO_KEY, "1");
    setClosed(true);
    if (tried) onTry();
  };

  useFocusTrap(root, () => answer(false), visible);

  if (!due || closed) return null;
  // Mounted but hidden while something else is modal, so the watcher can tell
  // its own dialog from the others.
  return (
    <div ref={root} className="announce-root" hidden={!visible}>
      {visible && (
        <div className="announce-backdrop animate-notice-backdrop titlebar-no-drag">
          <div
            className="announce-card animate-announce-rise"
            role="dialog"
            aria-modal="true"
            aria-labelledby={titleId}
          >
            <button type="button" className="icon-btn announce-close" aria-label="閉じる" onClick={() => answer(false)}>
              <CloseIcon size={15} />
            </button>
            <div className="announce-picture animate-announce-item" style={rise(120)}>
              <img
                src="/dictation-announce.webp"
                width={1080}
                height={720}
                alt="ノートパソコンに向かって話すと、声が整った文になって入力欄に入る様子"
              />
            </div>
            <div className="announce-body">
              <div className="announce-caption animate-announce-item" style={rise(140)}>
                新機能
              </div>
              <h2 id={titleId} className="announce-heading animate-announce-item" style={rise(190)}>
                話すだけで、
                <br />
                文章を入力できます
              </h2>
              <p className="announce-text animate-announce-item" style={rise(240)}>
                キーを押して話すと、整えた文がメールやチャットの入力欄に入ります。
              </p>
              <ol className="announce-steps">
                <li className="announce-step animate-announce-item" style={rise(320)}>
                  <span className="step-num announce-step__num">1</span>
                  <div>
                    <div className="announce-step__title">キーを押す</div>
                    <div className="announce-step__desc">キーボードの右側の Ctrl キー。設定でほかのキーにも変えられます。</div>
                  </div>
                </li>
                <li className="announce-step animate-announce-item" style={rise(410)}>
                  <span className="step-num announce-step__num">2</span>
                  <div>
                    <div className="announce-step__title">
                      そのまま話す
                      <span className="announce-wave" aria-hidden="true">
                        {[0, 1, 2, 3].map((i) => (
                          <span key={i} style={{ animationDelay: `${900 + i * 120}ms` }} />
                        ))}
                      </span>
                    </div>
                    <div className="announce-step__desc">メールでもチャットでも、ふだん文字を打つ所で。</div>
                  </div>
                </li>
                <li className="announce-step animate-announce-item" style={rise(500)}>
                  <span className="step-num announce-step__num">3</span>
                  <div>
                    <div className="announce-step__title">もう一度押す</div>
                    <div className="announce-step__desc">整えた文が、入力欄に入ります。</div>
                  </div>
                </li>
              </ol>
              <p className="announce-note animate-announce-item" style={rise(620)}>
                iPhone 版も準備中です。
              </p>
              <div className="announce-actions animate-announce-item" style={rise(680)}>
                <button type="button" className="btn btn--ghost" onClick={() => answer(false)}>
                  あとで
                </button>
                <button ref={tryButton} type="button" className="btn btn--primary" onClick={() => answer(true)}>
                  使ってみる
                </button>
              </div>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
