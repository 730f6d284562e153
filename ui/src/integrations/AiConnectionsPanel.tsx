// Read access for AI assistants: the local MCP server for the Claude desktop
// application, and the account's remote MCP endpoint with the connections
// that outside assistants hold on it.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { fetchServerFlag, listAiConnections, remoteMcpUrl, revokeAiConnection, type AiConnection } from "../account/client";
import { ask, invoke, openUrl } from "../shell";
import { CopyField, InfoDialog, Note, SectionHeader, ServiceRow, Steps, useCopied } from "./blocks";
import { AI_CONNECTIONS_UPDATED_EVENT } from "./notion";
import { connectionService, formatLastUsed, type AiService } from "./rules";

/** Grok's page of connectors, opened from the steps of its dialog. */
export const GROK_CONNECTORS_URL = "https://grok.com/connectors";

type PanelState = { kind: "loading" } | { kind: "off" } | { kind: "signed-out" } | { kind: "ready"; connections: AiConnection[] };

type DialogId = "about" | "desktop" | AiService | "other";

interface McpSetupInfo {
  binaryPath: string;
  configJson: string;
}

const ROWS: { service: AiService; name: string; text: string }[] = [
  {
    service: "claude",
    name: "Claude（Web・スマホ）",
    text: "Web 版の Claude（claude.ai）のコネクタに Quellon を追加します。スマホの Claude アプリからも使えます。",
  },
  { service: "grok", name: "Grok", text: "Grok のコネクタに Quellon を追加します。" },
  { service: "chatgpt", name: "ChatGPT", text: "ChatGPT の MCP（開発者向けの設定）に Quellon を追加します。" },
  { service: "notion", name: "Notion AI", text: "Notion の「コネクト」に Quellon を追加し、Notion AI から読みます。" },
];

export function AiConnectionsPanel() {
  const [state, setState] = useState<PanelState>({ kind: "loading" });
  const [url, setUrl] = useState("");
  const [dialog, setDialog] = useState<DialogId | null>(null);
  const [revoking, setRevoking] = useState(false);
  const [desktopWorking, setDesktopWorking] = useState(false);
  const [desktopText, setDesktopText] = useState<{ ok: boolean; text: string } | null>(null);
  const [manual, setManual] = useState<McpSetupInfo | null>(null);
  const [manualAsked, setManualAsked] = useState(false);

  const load = useCallback(async () => {
    try {
      if (!(await fetchServerFlag("remote_mcp"))) {
        setState({ kind: "off" });
        return;
      }
    } catch {
      setState({ kind: "off" });
      return;
    }
    try {
      const connections = await listAiConnections();
      setState({ kind: "ready", connections });
    } catch (err) {
      setState({ kind: err instanceof Error && err.message.includes("not-signed-in") ? "signed-out" : "off" });
    }
  }, []);

  useEffect(() => {
    let live = true;
    void load();
    remoteMcpUrl().then(
      (u) => live && setUrl(u),
      () => {},
    );
    const onUpdated = () => void load();
    window.addEventListener(AI_CONNECTIONS_UPDATED_EVENT, onUpdated);
    return () => {
      live = false;
      window.removeEventListener(AI_CONNECTIONS_UPDATED_EVENT, onUpdated);
    };
  }, [load]);

  const connectDesktop = async () => {
    setDesktopWorking(true);
    setDesktopText(null);
    try {
      await invoke("setup_claude_mcp");
      setDesktopText({ ok: true, text: "Claude の画面が開いたら「インストール」を押して完了です。" });
    } catch (err) {
      setDesktopText({ ok: false, text: typeof err === "string" ? err : err instanceof Error ? err.message : String(err) });
    }
    setDesktopWorking(false);
  };

  const openDesktopInfo = () => {
    setDialog("desktop");
    if (manualAsked) return;
    setManualAsked(true);
    invoke<McpSetupInfo>("get_mcp_manual_config").then(
      (m) => m && typeof m.binaryPath === "string" && typeof m.configJson === "string" && setManual(m),
      () => {},
    );
  };

  const revoke = async (name: string, conns: AiConnection[]) => {
    const yes = await ask(`${name} から、議事録が読めなくなります。`, {
      title: "接続を解除しますか？",
      kind: "warning",
      okLabel: "解除する",
      cancelLabel: "やめる",
    }).catch(() => false);
    if (!yes) return;
    setRevoking(true);
    for (const c of conns) {
      try {
        await revokeAiConnection(c.client_id);
      } catch (err) {
        console.error("revoke AI connection failed:", err);
      }
    }
    await load();
    setRevoking(false);
  };

  const connections = state.kind === "ready" ? state.connections : [];
  const others = connections.filter((c) => connectionService(c) === null);

  return (
    <section className="integration-panel" data-testid="ai-panel">
      <SectionHeader
        title="AI から議事録を読む"
        description="つないだ AI に「先週の会議で決まったことは？」のように聞けるようになります。"
        onInfo={() => setDialog("about")}
      />
      <ServiceRow
        testId="claude-desktop-row"
        name="Claude（デスクトップアプリ）"
        onInfo={openDesktopInfo}
        description="Claude のデスクトップアプリから、このパソコンの議事録を読みます。"
        action={
          <button type="button" className="btn btn--primary btn--small" disabled={desktopWorking} onClick={() => void connectDesktop()}>
            Claude に接続
          </button>
        }
      >
        {desktopText ? (
          <p className={desktopText.ok ? "service-row__note" : "service-row__error"} role="status">
            {desktopText.text}
          </p>
        ) : null}
      </ServiceRow>
      {state.kind === "signed-out" ? (
        <p className="integration-message">Grok・ChatGPT・Notion AI とつなぐには、ログインが必要です（設定 &gt; アカウントと料金）。</p>
      ) : null}
      {state.kind === "ready" ? (
        <>
          <p className="integration-message">
            下の AI も、それ以外の MCP に対応した AI も、つなぎ方は同じです。AI の設定の「コネクタ」や「MCP サーバー」にこの URL を貼り、
            このアプリに出る「許可しますか？」で「許可する」を押すとつながります。
          </p>
          <CopyField label="接続先の URL（どの AI でも同じ）" value={url} />
          {ROWS.map((row) => {
            const conns = connections.filter((c) => connectionService(c) === row.service);
            return (
              <ServiceRow
                key={row.service}
                testId={`ai-row-${row.service}`}
                name={row.name}
                onInfo={() => setDialog(row.service)}
                pill={conns.length > 0 ? "接続中" : undefined}
                description={row.text}
                action={
                  conns.length > 0 ? (
                    <button type="button" className="btn btn--secondary btn--small" disabled={revoking} onClick={() => void revoke(row.name, conns)}>
                      解除
                    </button>
                  ) : (
                    <CopyUrlButton url={url} disabled={revoking} />
                  )
                }
              />
            );
          })}
          <ServiceRow
            testId="ai-row-other"
            name="その他の AI"
            onInfo={() => setDialog("other")}
            description="MCP（リモート・HTTP）に対応した AI なら、同じ URL でつながります。"
            action={<CopyUrlButton url={url} disabled={revoking} />}
          />
          {others.length > 0 ? (
            <div className="other-connections" data-testid="other-connections">
              <h4 className="other-connections__title">ほかにつながっているサービス</h4>
              <ul className="stack-list other-connections__list">
                {others.map((c) => (
                  <li key={c.client_id} className="other-connections__item">
                    <span className="other-connections__text">
                      {c.name}
                      {" ・ 最後に使われた日時: "}
                      {formatLastUsed(c.last_used_at)}
                    </span>
                    <button type="button" className="btn btn--secondary btn--small" disabled={revoking} onClick={() => void revoke(c.name, [c])}>
                      解除
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          ) : null}
        </>
      ) : null}
      {dialog !== null ? <AiInfoDialog id={dialog} url={url} manual={manual} onClose={() => setDialog(null)} /> : null}
    </section>
  );
}

function CopyUrlButton({ url, disabled }: { url: string; disabled?: boolean }) {
  const [copied, copy] = useCopied();
  return (
    <button type="button" className="btn btn--secondary btn--small" disabled={disabled || url === ""} onClick={() => void copy(url)}>
      {copied ? "コピーしました ✓" : "URL をコピー"}
    </button>
  );
}

function AiInfoDialog({ id, url, manual, onClose }: { id: DialogId; url: string; manual: McpSetupInfo | null; onClose: () => void }) {
  const urlField = <CopyField label="接続先の URL" value={url} />;
  let title: string;
  let body: ReactNode;
  switch (id) {
    case "about":
      title = "AI から議事録を読むとは";
      body = (
        <>
          <p className="info-text">
            つないだ AI が、Quellon の議事録を検索・参照できるようになります。「先週の会議で決まったことは？」「〇〇さんのタスクは？」のように聞けます。
          </p>
          <p className="info-text">読むだけで、AI が議事録を書き換えたり消したりすることはありません。</p>
          <Note>
            AI が読めるのは、議事録のタイトル・日時・長さ・プロジェクト名・参加者名・要約・文字起こし・タスクです（Claude のデスクトップアプリは、議事録のメモも読めます）。音声と声の特徴は渡しません。
            読んだ内容はそのサービスに渡り、その後の保存や学習の扱いは、そのサービスの規約に従います。
          </Note>
          <p className="info-text">
            Grok・ChatGPT・Notion AI は、Quellon にログインしているアカウントの議事録を読みます。つなぐときはこのアプリに「許可しますか？」が出て、自分で「許可する」を押したときだけつながります。
            やめたいときは、各サービスの行の「解除」を押すと、すぐに読めなくなります。
          </p>
        </>
      );
      break;
    case "desktop":
      title = "Claude（デスクトップアプリ）とつなぐ";
      body = (
        <>
          <Steps
            items={[
              "Claude のデスクトップアプリを入れておく",
              "「Claude に接続」を押す",
              "Claude の画面が開いたら「インストール」を押す",
              "Claude で「Quellon で直近の会議を教えて」と聞く",
            ]}
          />
          <Note>
            Quellon のサーバーを通さず、このパソコンに保存されている議事録（メモを含む）を直接読みます。ログインしていなくても使えます。
            読んだ内容は Claude との会話として Anthropic に送られ、その扱いは Claude の規約に従います。
          </Note>
          {manual ? (
            <>
              <h3 className="info-subtitle">Claude Code などで手動で設定する場合</h3>
              <CopyField label="Claude Code（ターミナルで実行）" value={`claude mcp add quellon -- ${JSON.stringify(manual.binaryPath)}`} />
              <CopyField label="その他の MCP 対応アプリ（設定に追記）" value={manual.configJson} />
            </>
          ) : null}
        </>
      );
      break;
    case "claude":
      title = "Claude（Web・スマホ）とつなぐ";
      body = (
        <>
          <Steps
            items={[
              "Web 版の Claude（claude.ai）の「設定」→「コネクタ」で、「カスタムコネクタを追加」を押す",
              "名前に「Quellon」、URL を貼る（認証などの選択肢は変えずにそのまま）→「追加」",
              "一覧の Quellon で「接続」を押す",
              "このアプリに「許可しますか？」が出たら「許可する」",
            ]}
          />
          {urlField}
          <Note>一度つなげば、同じアカウントのスマホの Claude アプリからも使えます。Claude の無料プランでは、カスタムコネクタは 1 つまでです。</Note>
        </>
      );
      break;
    case "grok":
      title = "Grok とつなぐ";
      body = (
        <>
          <Steps
            items={[
              "「URL をコピー」を押す",
              <>
                Grok の
                <button type="button" className="link-btn" onClick={() => void openUrl(GROK_CONNECTORS_URL).catch(() => {})}>
                  コネクタの画面
                </button>
                を開く
              </>,
              "新しいコネクタを追加し、種類はカスタム（MCP）を選ぶ。名前に「Quellon」、URL を貼って追加する",
              "このアプリに「許可しますか？」が出たら「許可する」",
            ]}
          />
          {urlField}
          <Note>画面の名前は Grok の更新で変わることがあります。見つからないときは、Grok の設定で「コネクタ」「MCP」を探してください。</Note>
        </>
      );
      break;
    case "chatgpt":
      title = "ChatGPT とつなぐ";
      body = (
        <>
          <Steps
            items={[
              "ChatGPT の「プラグイン」を開き、「MCP」タブで「カスタム MCP に接続する」を選ぶ",
              "名前に「Quellon」と入れ、タイプは「ストリーミング可能な HTTP」を選んで、URL を貼って保存する",
              "一覧の Quellon の「認証」を押す",
              "このアプリに「許可しますか？」が出たら「許可する」",
            ]}
          />
          {urlField}
          <Note>
            タイプを「STDIO」のままにすると動きません。MCP の追加ができないときは、ChatGPT の設定で「開発者モード」をオンにしてください（ChatGPT の有料プランで使えます）。
          </Note>
        </>
      );
      break;
    case "other":
      title = "その他の AI とつなぐ";
      body = (
        <>
          <Steps
            items={[
              "「URL をコピー」を押す",
              "使っている AI の設定で、「コネクタ」「MCP サーバー」「カスタムコネクタ」などの追加を開く",
              "名前に「Quellon」、URL を貼る。種類を選ぶ欄があれば「HTTP（ストリーミング可能な HTTP）」を選ぶ",
              "このアプリに「許可しますか？」が出たら「許可する」",
            ]}
          />
          {urlField}
          <Note>
            URL を貼って接続する「リモートの MCP」に対応している AI で使えます。つないだサービスは、この画面の下の「ほかにつながっているサービス」に出て、そこから解除できます。
          </Note>
        </>
      );
      break;
    case "notion":
      title = "Notion AI とつなぐ";
      body = (
        <>
          <Steps
            items={[
              "Notion の「設定」→「コネクト」を開く",
              "「カスタム MCP サーバー」を追加する",
              "MCP サーバー URL に貼り、名前に「Quellon」と入れて「接続」",
              "このアプリに「許可しますか？」が出たら「許可する」",
            ]}
          />
          {urlField}
          <Note>
            カスタム MCP サーバーを追加できないときは、ワークスペースの管理者が「コネクト」の「管理」で、カスタム MCP サーバーを許可している必要があります。
            議事録を Notion のページとしてためたいときは、上の「議事録を届ける」の Notion を使ってください。
          </Note>
        </>
      );
      break;
  }
  return (
    <InfoDialog title={title} onClose={onClose}>
      {body}
    </InfoDialog>
  );
}
