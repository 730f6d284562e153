// The main window's side of iCloud: recordings from the phone and the
// write-back of their results, and what the sidebar shows of it.
import { useEffect, useState, useSyncExternalStore } from "react";
import { invoke, listen } from "../shell";
import type { AreaContext } from "../lifecycle/areaContext";
import { ICloudIntake, type IntakeHost, type IntakeView } from "./intake";

export interface ICloudView {
  /** Present while iCloud sync is on: fetches the phone's newest recordings. */
  onRefresh?: () => void;
  syncing: boolean;
}

const IDLE: IntakeView = { syncing: false, syncOn: false, ready: false };

export function useICloud(area: AreaContext): ICloudView {
  const { ctl, account } = area;
  const [intake, setIntake] = useState<ICloudIntake | null>(null);

  useEffect(() => {
    const host: IntakeHost = {
      meetings: () => ctl.meetings.list,
      update: (fn) => {
        const list = ctl.updateMeetings(fn);
        void ctl.saveMeetings(list);
      },
      subscribe: (listener) => ctl.meetings.subscribe(() => listener()),
      inFlight: ctl.inFlight,
      deleting: ctl.deleting,
    };
    const next = new ICloudIntake({
      invoke: (command, args) => invoke(command, args),
      listen: (event, handler) => listen(event, (e) => handler(e.payload)),
      host,
    });
    void next.start();
    setIntake(next);
    return () => next.stop();
  }, [ctl]);

  useEffect(() => {
    intake?.setBackfillFlag(account.cloudAudioBackfill);
  }, [intake, account.cloudAudioBackfill]);

  const view = useSyncExternalStore(
    (notify) => intake?.onView(notify) ?? (() => undefined),
    () => intake?.current() ?? IDLE,
  );

  return {
    onRefresh: view.syncOn && intake ? () => intake.refresh() : undefined,
    syncing: view.syncing,
  };
}
