// The settings screen: a column of sections on the left and the chosen
// section on the right. The four keys of the editable record are saved only
// with the footer's button; the switches write through their own commands.
// What the sections show is read once when the screen opens and held here:
// a section is drawn afresh on every visit and reads nothing itself.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { AccountSection } from "../account/AccountSection";
import { DictationSettingsRows } from "../dictation/DictationSettingsRows";
import { DictionaryEditor, DictionaryGrowthPanel, useDictionaryEditor, useDictionaryImpact } from "../dictionary/DictionarySettings";
import { IntegrationsSection } from "../integrations/IntegrationsSection";
import { DOWNLOAD_PAGE_URL } from "../lifecycle/startup";
import { ask, check, getVersion, invoke, openUrl } from "../shell";
import { SettingRow, SwitchRow, useBackedSwitches } from "./controls";
import { RetentionChoice, StorageCleanup, TaskCleanup, useStorageInfo } from "./DataSection";
import { DefaultParticipantsInput } from "./DefaultParticipantsInput";
import { ICloudSyncSwitch, useICloudSync } from "./ICloudSyncSwitch";
import { RegisteredSpeakersList, useSpeakerProfiles } from "./RegisteredSpeakersList";
import { DEFAULT_EDITABLE, editableFrom, isDirty, type EditableSettings } from "./rules";
import { checkForUpdate, UPDATE_PHASE_TEXT, type InstallPhase, type InstallUpdate, type UpdateCheckPhase } from "./updateInstaller";
import "./settings.css";

/** The product's page of changes per version. */
export const CHANGE_HISTORY_URL = "https://quellon.app/changelog";

export const SAVED_NOTICE_MS = 2000;

export type SectionId = "account" | "accuracy" | "data" | "integrations" | "app";

export const SECTIONS: { id: SectionId; label: string }[] = [
  { id: "account", label: "アカウントと料金" },
  { id: "accuracy", label: "議事録の精度" },
  { id: "data", label: "データの管理" },
  { id: "integrations", label: "連携" },
  { id: "app", label: "アプリ情報" },
];

export interface SettingsScreenProps {
  onBack?: () => void;
  onCompleteAllTasks?: () => Promise<number>;
  installUpdate: InstallUpdate;
  /** The installer's current phase (one installer per window). */
  installerPhase: () => InstallPhase;
  /** Told after a save with the saved record. */
  onSaved?: (record: EditableSettings) => void;
}

export function SettingsScreen({ onBack, onCompleteAllTasks, installUpdate, installerPhase, onSaved }: SettingsScreenProps) {
  const [section, setSection] = useState<SectionId>("account");
  const [record, setRecord] = useState<EditableSettings>(DEFAULT_EDITABLE);
  const [saved, setSaved] = useState<EditableSettings>(DEFAULT_EDITABLE);
  const [justSaved, setJustSaved] = useState(false);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const switches = useBackedSwitches();
  const icloud = useICloudSync();
  const { adopt: adoptICloud } = icloud;
  const storage = useStorageInfo();
  const speakers = useSpeakerProfiles();
  const dictionaryImpact = useDictionaryImpact();
  const dictionary = useDictionaryEditor();
  const app = useAppFacts();

  useEffect(() => {
    let live = true;
    invoke<Record<string, unknown>>("load_settings").then(
      (s) => {
        if (!live) return;
        const r = editableFrom(s);
        setRecord(r);
        setSaved(r);
        adoptICloud(s);
      },
      (err) => console.error("load_settings failed:", err),
    );
    return () => {
      live = false;
      if (savedTimer.current) clearTimeout(savedTimer.current);
    };
  }, [adoptICloud]);

  const dirty = isDirty(record, saved);
  const save = async () => {
    const sent = record;
    try {
      await invoke("save_settings", { settings: sent });
      setSaved(sent);
      setJustSaved(true);
      if (savedTimer.current) clearTimeout(savedTimer.current);
      savedTimer.current = setTimeout(() => setJustSaved(false), SAVED_NOTICE_MS);
      onSaved?.(sent);
    } catch (err) {
      console.error("Settings save error:", err);
    }
  };
  const change = (patch: Partial<EditableSettings>) => setRecord((r) => ({ ...r, ...patch }));

  let content: ReactNode;
  switch (section) {
    case "account":
      content = <AccountPane icloud={icloud} />;
      break;
    case "accuracy":
      content = (
        <>
          <DictionaryGrowthPanel impact={dictionaryImpact} />
          <div className="settings-card">
            <SwitchRow
              title="題名を自動で付ける"
              description="題名が日付のままの議事録に、要約から題名を付けます。自分で付けた題名は変えません。"
              checked={switches.values.auto_title}
              onToggle={() => void switches.toggle("auto_title")}
              label="題名を自動で付ける"
            />
          </div>
          <div className="settings-card">
            <DefaultParticipantsInput value={record.default_participants} onChange={(t) => change({ default_participants: t })} />
          </div>
          <DictionaryEditor {...dictionary} />
          <RegisteredSpeakersList {...speakers} />
        </>
      );
      break;
    case "data":
      content = (
        <>
          <RetentionChoice days={record.audio_retention_days} onChange={(d) => change({ audio_retention_days: d })} />
          <StorageCleanup {...storage} />
          {onCompleteAllTasks ? <TaskCleanup onCompleteAllTasks={onCompleteAllTasks} /> : null}
        </>
      );
      break;
    case "integrations":
      content = (
        <IntegrationsSection
          slackWebhookUrl={record.slack_webhook_url}
          onSlackWebhookUrlChange={(url) => change({ slack_webhook_url: url })}
        />
      );
      break;
    case "app":
      content = <AppPane installUpdate={installUpdate} installerPhase={installerPhase} switches={switches} facts={app} />;
      break;
  }

  const label = SECTIONS.find((s) => s.id === section)?.label ?? "";
  return (
    <div className="settings-screen" data-testid="settings-screen">
      <aside className="settings-nav">
        {onBack ? (
          <button type="button" className="settings-nav__back" onClick={onBack}>
            ‹ ホーム
          </button>
        ) : null}
        <h1 className="settings-nav__heading">設定</h1>
        <nav aria-label="設定の項目">
          <ul className="stack-list settings-nav__list">
            {SECTIONS.map((s) => (
              <li key={s.id}>
                <button
                  type="button"
                  className={`settings-nav__item${s.id === section ? " is-selected" : ""}`}
                  aria-current={s.id === section ? "page" : undefined}
                  onClick={() => setSection(s.id)}
                >
                  {s.label}
                </button>
              </li>
            ))}
          </ul>
        </nav>
      </aside>
      <div className="settings-body">
        <div className="settings-scroll">
          <div className="settings-content" data-section={section}>
            <h2 className="settings-content__title">{label}</h2>
            {content}
          </div>
        </div>
        {dirty || justSaved ? (
          <footer className="settings-footer" data-testid="settings-footer">
            <span className="settings-footer__text">{dirty ? "未保存の変更があります" : "保存しました"}</span>
            <button type="button" className="btn btn--primary" disabled={!dirty} onClick={() => void save()}>
              保存
            </button>
          </footer>
        ) : null}
      </div>
    </div>
  );
}

// The account section draws its own sign-out control under the signed-in
// address, so it is not placed a second time here.
function AccountPane({ icloud }: { icloud: ReturnType<typeof useICloudSync> }) {
  return (
    <>
      <div className="settings-card">
        <AccountSection />
      </div>
      <ICloudSyncSwitch {...icloud} />
    </>
  );
}

/** Whether meeting detection can run here, and the version: read when the screen opens. */
function useAppFacts() {
  const [supported, setSupported] = useState(false);
  const [version, setVersion] = useState("");
  useEffect(() => {
    let live = true;
    invoke<boolean>("meeting_detection_supported").then(
      (v) => live && setSupported(v === true),
      () => live && setSupported(false),
    );
    getVersion().then(
      (v) => live && setVersion(typeof v === "string" ? v : ""),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return { supported, version };
}

interface AppPaneProps {
  installUpdate: InstallUpdate;
  installerPhase: () => InstallPhase;
  switches: ReturnType<typeof useBackedSwitches>;
  facts: ReturnType<typeof useAppFacts>;
}

function AppPane({ installUpdate, installerPhase, switches, facts: { supported, version } }: AppPaneProps) {
  const [phase, setPhase] = useState<UpdateCheckPhase>(() => installerPhase());
  const busy = phase === "checking" || phase === "installing" || phase === "waiting" || phase === "restarting";
  const runCheck = () =>
    void checkForUpdate(
      { installerPhase, check, ask, install: installUpdate, openUrl, downloadPageUrl: DOWNLOAD_PAGE_URL },
      setPhase,
    );
  return (
    <>
      <div className="settings-card">
        <SwitchRow
          title="ログイン時に起動"
          description="トレイに常駐します。録音は開始するまで始まりません。"
          checked={switches.values.launch_at_login}
          onToggle={() => void switches.toggle("launch_at_login")}
          label="ログイン時に起動"
        />
        {supported ? (
          <SwitchRow
            title="会議が始まったら知らせる"
            description="オンライン会議が始まったら通知します。録音はトレイから開始できます。"
            checked={switches.values.meeting_detection}
            onToggle={() => void switches.toggle("meeting_detection")}
            label="会議が始まったら知らせる"
          />
        ) : null}
        <SwitchRow
          title="議事録ができたら知らせる"
          description="文字起こしと要約ができたときに通知します。作れなかったときもお知らせします。"
          checked={switches.values.finish_notification}
          onToggle={() => void switches.toggle("finish_notification")}
          label="議事録ができたら知らせる"
        />
      </div>
      <DictationSettingsRows />
      <div className="settings-card">
        <SettingRow
          title="バージョン"
          description={
            <span data-testid="version-line">
              Quellon {version}
              {UPDATE_PHASE_TEXT[phase]}
            </span>
          }
          control={
            <button type="button" className="btn btn--secondary" disabled={busy} onClick={runCheck}>
              更新を確認
            </button>
          }
        />
        <SettingRow
          title="更新履歴"
          description="このバージョンの変更点を見る"
          control={
            <button type="button" className="btn btn--secondary" onClick={() => void openUrl(CHANGE_HISTORY_URL).catch(() => {})}>
              開く
            </button>
          }
        />
      </div>
    </>
  );
}
