// Delivery of finished minutes: a Slack channel through an incoming webhook,
// and a Notion database through the account server.
import { useCallback, useEffect, useRef, useState } from "react";
import { disconnectNotion, setNotionAutoExport, startNotionConnect, type NotionStatus } from "../account/notion";
import { ask, openUrl } from "../shell";
import { InfoDialog, Note, SectionHeader, ServiceRow, Steps } from "./blocks";
import { announceNotionUpdated, notionStatus, NOTION_UPDATED_EVENT } from "./notion";

export const NOTION_POLL_MS = 3000;
export const NOTION_POLL_LIMIT_MS = 300_000;

export interface DeliveryPanelProps {
  slackWebhookUrl: string;
  onSlackWebhookUrlChange: (url: string) => void;
}

export function DeliveryPanel({ slackWebhookUrl, onSlackWebhookUrlChange }: DeliveryPanelProps) {
  const [info, setInfo] = useState(false);
  return (
    <section className="integration-panel">
      <SectionHeader title="議事録を届ける" description="議事録ができたら、ほかのサービスに送ります。" />
      <ServiceRow
        testId="slack-row"
        name="Slack"
        onInfo={() => setInfo(true)}
        pill={slackWebhookUrl.trim() !== "" ? "設定済み" : undefined}
        description="議事録ができたら、タイトルと要約を Slack のチャンネルに送ります。"
      >
        <input
          className="text-input service-row__input"
          aria-label="Slack の Webhook URL"
          placeholder="https://hooks.slack.com/services/T000/B000/XXXX"
          value={slackWebhookUrl}
          spellCheck={false}
          onChange={(e) => onSlackWebhookUrlChange(e.target.value)}
        />
      </ServiceRow>
      <NotionRow />
      {info ? (
        <InfoDialog title="Slack に送る" onClose={() => setInfo(false)}>
          <Steps
            items={[
              "Slack を開き、左の「App」→「アプリを追加する」を押す",
              "検索欄に「Incoming Webhook」と入れて追加する",
              "「Slack に追加」を押す",
              "議事録を送りたいチャンネルを選んで「受信 Webhook インテグレーションの追加」を押す",
              "表示された「Webhook URL」をコピーして、設定画面の欄に貼り、「保存」を押す",
            ]}
          />
          <Note>送るのはタイトルと要約（決定事項・アクションアイテムを含む）です。文字起こしと音声は送りません。</Note>
        </InfoDialog>
      ) : null}
    </section>
  );
}

export function NotionRow() {
  const [status, setStatus] = useState<NotionStatus | null>(null);
  const [working, setWorking] = useState(false);
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState(false);
  const live = useRef(true);
  const pollTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const reread = useCallback(async (force: boolean) => {
    const s = await notionStatus(force);
    if (live.current) setStatus(s);
    return s;
  }, []);

  useEffect(() => {
    live.current = true;
    void reread(false);
    const onUpdated = () => void reread(true);
    window.addEventListener(NOTION_UPDATED_EVENT, onUpdated);
    return () => {
      live.current = false;
      window.removeEventListener(NOTION_UPDATED_EVENT, onUpdated);
      if (pollTimer.current) clearTimeout(pollTimer.current);
    };
  }, [reread]);

  const connect = async () => {
    setError(null);
    setWorking(true);
    try {
      const url = await startNotionConnect();
      await openUrl(url);
    } catch {
      if (live.current) {
        setError("Notion の画面を開けませんでした。時間をおいてもう一度お試しください。");
        setWorking(false);
      }
      return;
    }
    setWorking(false);
    setWaiting(true);
    const started = Date.now();
    const poll = async () => {
      if (!live.current) return;
      const s = await reread(true);
      if (!live.current) return;
      if (s?.connected) {
        setWaiting(false);
        announceNotionUpdated();
        return;
      }
      if (Date.now() - started >= NOTION_POLL_LIMIT_MS) {
        setWaiting(false);
        return;
      }
      pollTimer.current = setTimeout(() => void poll(), NOTION_POLL_MS);
    };
    pollTimer.current = setTimeout(() => void poll(), NOTION_POLL_MS);
  };

  const toggleAutoExport = async () => {
    if (!status) return;
    setError(null);
    setWorking(true);
    try {
      await setNotionAutoExport(!status.auto_export);
      announceNotionUpdated();
      await reread(true);
    } catch {
      if (live.current) setError("設定を保存できませんでした。");
    }
    if (live.current) setWorking(false);
  };

  const disconnect = async () => {
    const yes = await ask("これから作る議事録は Notion に書き出されなくなります。書き出し済みのページは Notion に残ります。", {
      title: "Notion との接続を解除しますか？",
      kind: "warning",
      okLabel: "解除する",
      cancelLabel: "やめる",
    }).catch(() => false);
    if (!yes) return;
    setError(null);
    setWorking(true);
    try {
      await disconnectNotion();
      announceNotionUpdated();
      await reread(true);
    } catch {
      if (live.current) setError("解除できませんでした。時間をおいてもう一度お試しください。");
    }
    if (live.current) setWorking(false);
  };

  if (status === null) return null;
  const connected = status.connected === true;
  return (
    <>
      <ServiceRow
        testId="notion-row"
        name="Notion"
        onInfo={() => setInfo(true)}
        pill={connected ? `接続中（${status.workspace_name || "Notion"}）` : undefined}
        description="議事録の要約を、Notion のデータベース「Quellon 議事録」にためていきます。"
        action={
          connected ? (
            <button
              type="button"
              className="btn btn--secondary btn--small"
              onClick={() => void openUrl(status.database_url ?? "").catch(() => {})}
            >
              Notion で開く
            </button>
          ) : (
            <button type="button" className="btn btn--primary btn--small" disabled={working || waiting} onClick={() => void connect()}>
              Notion と接続
            </button>
          )
        }
      >
        {waiting ? (
          <p className="service-row__note" role="status">
            ブラウザで Notion が開きます。議事録をためるページを 1 つ選んで「許可する」を押してください。
          </p>
        ) : null}
        {connected ? (
          <div className="service-row__controls">
            <label className="check-label">
              <input type="checkbox" checked={status.auto_export === true} disabled={working} onChange={() => void toggleAutoExport()} />
              議事録ができたら自動で書き出す
            </label>
            <button type="button" className="link-btn" disabled={working} onClick={() => void disconnect()}>
              接続を解除
            </button>
          </div>
        ) : null}
        {error ? (
          <p className="service-row__error" role="alert">
            {error}
          </p>
        ) : null}
      </ServiceRow>
      {info ? (
        <InfoDialog title="Notion にためる" onClose={() => setInfo(false)}>
          <Steps
            items={[
              "「Notion と接続」を押す（ブラウザで Notion が開きます）",
              "Notion の画面で、議事録をためるページを 1 つ選んで許可する",
              "そのページの中に「Quellon 議事録」というデータベースができ、議事録が 1 件ずつページとしてたまっていきます",
            ]}
          />
          <Note>
            書き出すのは、タイトル・日時・参加者・プロジェクト・長さ・要約です（アクションアイテムはチェックボックスになります）。文字起こしと音声は書き出しません。
            「議事録ができたら自動で書き出す」がオンのときは、議事録ができたときに書き出し、話者名や要約を直すと同じページを上書きします。
            議事録画面の「···」の「Notion に書き出す」からも、いつでも書き出せます。
          </Note>
        </InfoDialog>
      ) : null}
    </>
  );
}
