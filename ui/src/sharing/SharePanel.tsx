import "../settings/settings.css";
import "../integrations/integrations.css";
// The open panel of a share button: what the link shows, the address, copy
// and revoke.
import type { ReactNode } from "react";
import { CheckIcon } from "../icons";

export interface SharePanelProps {
  intro: ReactNode;
  url: string;
  busy: boolean;
  copied: boolean;
  error: string | null;
  onCopy: () => void;
  onRevoke: () => void;
}

export function SharePanel({ intro, url, busy, copied, error, onCopy, onRevoke }: SharePanelProps) {
  return (
    <div className="share-panel" role="region" aria-label="共有リンク">
      <div className="share-panel__intro">{intro}</div>
      <div className="share-panel__link">
        <code className="share-panel__url" data-testid="share-url">
          {url}
        </code>
        <button type="button" className="btn btn--secondary btn--small" onClick={onCopy}>
          {copied ? (
            <>
              <CheckIcon size={13} />
              コピーしました
            </>
          ) : (
            "コピー"
          )}
        </button>
      </div>
      <div className="share-panel__actions">
        <button type="button" className="link-btn share-panel__revoke" disabled={busy} onClick={onRevoke}>
          リンクを無効にする
        </button>
      </div>
      {error ? (
        <p className="share-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}
