// Every window loads the same document and decides here, once, which view it
// shows.
import type { ComponentType } from "react";
import { ShellPageDialogs } from "./components/ShellPageDialogs";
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

export function Root({ view }: { view: RootView }) {
  const View = components[view];
  return (
    <>
      <View />
      <ShellPageDialogs />
    </>
  );
}
