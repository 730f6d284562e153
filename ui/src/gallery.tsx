// Only in the browser suite's own build: the frame's components with sample
// data, each scene chosen by the page's `gallery` parameter, so the suite can
// look at every dialog through the real application. A production build
// carries none of this.
import { useEffect, useState } from "react";
import { AppFrame } from "./components/AppFrame";
import { DictationAnnouncement } from "./components/DictationAnnouncement";
import { ImportEmptyState } from "./components/ImportEmptyState";
import { NoticeCard } from "./components/NoticeCard";
import { OnboardingDialog } from "./components/OnboardingDialog";
import { Sidebar, type SidebarProps } from "./components/Sidebar";
import { WhatsNewDialog } from "./components/WhatsNewDialog";
import { WHATS_NEW_ENTRIES, WHATS_NEW_VERSION, entriesSince } from "./components/whatsNew";
import { recordingScene } from "./recording/galleryScenes";
import { currentTransport, installTransport } from "./shell";
import type { EventHandler } from "./shell/transport";
import { DictationOverlayView } from "./views/DictationOverlayView";

const noop = () => {};

const meetings = [
  { id: "1", folderId: "f1", date: "2026-12-10" },
  { id: "2", folderId: "f1", date: "2026-12-08" },
  { id: "3", folderId: "f2", date: "2026-12-01" },
  { id: "4", folderId: "f3", date: "2026-11-20" },
  { id: "5", date: "2026-12-12" },
];
const folders = [
  { id: "f2", name: "採用面接" },
  { id: "f1", name: "営業チーム定例" },
  { id: "f3", name: "新製品プロジェクト「Aurora」の立ち上げと市場調査の進め方" },
  { id: "f4", name: "社内勉強会" },
];

function sidebarProps(scene: string): SidebarProps {
  return {
    meetings,
    folders,
    selectedFolderId: scene === "recording" ? "f1" : null,
    onSelectFolder: noop,
    onAddFolder: noop,
    onRenameFolder: noop,
    onDeleteFolder: noop,
    onMoveMeetingToFolder: noop,
    onNewMeeting: noop,
    recording: scene === "recording",
    onRefreshCloudKit: noop,
    cloudKitSyncing: scene === "recording",
    backupProgress: scene === "recording" ? { done: 12, total: 48 } : null,
    onSelectTasks: noop,
    onSelectCalendar: noop,
    onSelectSettings: noop,
    onSelectDictation: noop,
  };
}

/** Dictation settings are answered here until the backend has dictation. */
function useDictationOff() {
  const [ready, setReady] = useState(false);
  useEffect(() => {
    const real = currentTransport();
    installTransport({
      ...real,
      kind: real.kind,
      label: real.label,
      invoke: (cmd, args) =>
        cmd === "dictation_get_settings"
          ? Promise.resolve({ enabled: false, hotkey: "fn", sound: true })
          : real.invoke(cmd, args),
      emit: (e, p, to) => real.emit(e, p, to),
      subscribe: (h) => real.subscribe(h),
      assetUrl: (p) => real.assetUrl(p),
    });
    setReady(true);
  }, []);
  return ready;
}

/**
 * The dictation overlay with its events fed by the page itself
 * (`window.__galleryEmit`), for as long as the backend opens no such window.
 */
function DictationScene() {
  const [ready, setReady] = useState(false);
  useEffect(() => {
    const real = currentTransport();
    const handlers = new Set<EventHandler>();
    (window as unknown as { __galleryEmit: EventHandler }).__galleryEmit = (name, payload) =>
      handlers.forEach((h) => h(name, payload));
    installTransport({
      kind: real.kind,
      label: "dictation-overlay",
      invoke: (cmd, args) => real.invoke(cmd, args),
      emit: () => Promise.reject(new Error("the overlay only listens")),
      subscribe: (h) => {
        handlers.add(h);
        return Promise.resolve(() => handlers.delete(h));
      },
      assetUrl: (p) => real.assetUrl(p),
    });
    setReady(true);
  }, []);
  return ready ? <DictationOverlayView /> : null;
}

export function Gallery({ scene }: { scene: string }) {
  if (scene === "dictation") return <DictationScene />;
  return <FrameScene scene={scene} />;
}

function FrameScene({ scene }: { scene: string }) {
  const ready = useDictationOff();
  return (
    <div data-view="main" data-gallery={scene} className="main-root">
      <AppFrame sidebar={<Sidebar {...sidebarProps(scene)} />}>
        <ImportEmptyState onImport={noop} />
        {scene === "notice" && (
          <div style={{ position: "absolute", top: 16, left: 16, right: 16 }}>
            <NoticeCard
              text={"録音が止まりました\nマイクの接続が切れたため、録音を止めました。\nここまでの録音は保存されています。\nマイクをつなぎ直してから、もう一度録音してください。"}
              onClose={noop}
            />
          </div>
        )}
      </AppFrame>
      {scene === "onboarding" && <OnboardingDialog onComplete={noop} />}
      {scene === "whats-new" && (
        <WhatsNewDialog version={WHATS_NEW_VERSION} features={entriesSince(WHATS_NEW_ENTRIES, null)} onClose={noop} />
      )}
      {scene === "announcement" && ready && <DictationAnnouncement available blocked={false} onTry={noop} />}
      {recordingScene(scene, folders)}
    </div>
  );
}
