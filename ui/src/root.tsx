// Every window loads the same document and decides here, once, which view it
// shows.
import { useSyncExternalStore, type ComponentType } from "react";
import { SeveredPage } from "./components/SeveredPage";
import { ShellPageDialogs } from "./components/ShellPageDialogs";
import { pageSevered, watchPageSevered } from "./shell";
import { DictationOverlayView } from "./views/DictationOverlayView";
import { MeetingController } from "./views/MeetingController";
import { MeetingPromptView } from "./views/MeetingPromptView";
import { MiniRecorderView } from "./views/MiniRecorderView";

export type RootView = "main" | "mini" | "prompt" | "dictation";

const viewsByLabel: Readonly<Record<string, RootView>> = {
  "mini-recording": "mini",
  "meeting-prompt": "prompt",
  "dictation-overlay": "dictation",
};

/**
 * The view for this document: an address fragment naming an auxiliary window
 * wins over the window label; anything unknown is the main view.
 */
export function selectRootView(hash: string, readLabel: () => string): RootView {
  if (hash === "#mini-recording") return "mini";
  if (hash === "#meeting-prompt") return "prompt";
  let label: string;
  try {
    label = readLabel();
  } catch (err) {
    console.warn("cannot read the window label:", err);
    return "main";
  }
  return Object.hasOwn(viewsByLabel, label) ? viewsByLabel[label] : "main";
}

const components: Readonly<Record<RootView, ComponentType>> = {
  main: MeetingController,
  mini: MiniRecorderView,
  prompt: MeetingPromptView,
  dictation: DictationOverlayView,
};

/** The window's view, or, for a tab that cannot reach the program, only the line saying how to get back. */
export function Root({ view }: { view: RootView }) {
  const severed = useSyncExternalStore(watchPageSevered, pageSevered);
  const View = components[view];
  if (severed !== null) return <SeveredPage why={severed} />;
  return (
    <>
      <View />
      <ShellPageDialogs />
    </>
  );
}
