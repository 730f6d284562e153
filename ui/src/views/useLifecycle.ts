// The main window's one LifecycleController, made on the first render with
// the Notion auto-export beside it, and its list of meetings asked for before
// the first paint. The page built for the browser suite exposes it.
import { useEffect, useMemo, type RefObject } from "react";
import type { AccountState } from "../account/controller";
import { createNotionAutoExport } from "../account/notion";
import { exportMeetingToNotion, notionStatus } from "../integrations/notion";
import { defaultDeps, LifecycleController } from "../lifecycle/controller";
import { ask, message } from "../shell";

export function useLifecycle(accountRef: RefObject<AccountState>, restartingRef: RefObject<boolean>) {
  const controller = useMemo(() => {
    let ctl: LifecycleController | null = null;
    const notion = createNotionAutoExport({
      exportable: (id) => {
        const m = ctl?.find(id);
        return !!m && m.status === "done" && !!m.summaryMarkdown?.trim();
      },
      status: () => notionStatus(),
      exportMeeting: async (id) => {
        const m = ctl?.find(id);
        return m && ctl ? exportMeetingToNotion(m, ctl.folders.list) : undefined;
      },
      footprint: (kind, detail) => ctl?.footprint(kind, detail),
    });
    ctl = new LifecycleController(
      defaultDeps({
        ask: (text, options) => ask(text, options),
        message: (text, options) => message(text, options),
        gateUp: () => accountRef.current.gateUp,
        restarting: () => restartingRef.current,
        accountUid: () => accountRef.current.user?.uid ?? undefined,
        scheduleNotionAutoExport: (id) => notion.scheduleNotionAutoExport(id),
      }),
    );
    // The list is what the window waits for: asked for before the first
    // paint rather than after it.
    const loaded = ctl.loadMeetings();
    return { ctl, notion, loaded };
  }, []);
  const ctl = controller.ctl;
  // The browser suite drives the controller of a page built in its own mode.
  if (import.meta.env.MODE === "e2e") {
    const w = window as unknown as Record<string, unknown>;
    w.__quellon_lifecycle = ctl;
    w.__quellon_lifecycle_module = { LifecycleController, defaultDeps };
  }
  useEffect(() => () => controller.notion.cancelAll(), [controller]);
  // Transcriptions that a page gone meanwhile (or this one, its answer lost
  // with its connection) asked for end into their meetings here.
  useEffect(() => ctl.watchTranscriptions(), [ctl]);

  return controller;
}
