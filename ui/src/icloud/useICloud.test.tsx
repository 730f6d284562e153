import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AccountState } from "../account/controller";
import { defaultDeps, LifecycleController } from "../lifecycle/controller";
import { advance, called, fakeTimers, useFakeBackend } from "../testing/harness";
import type { AreaContext } from "../lifecycle/areaContext";
import { useICloud } from "./useICloud";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});
beforeEach(() => localStorage.clear());

function Probe({ area }: { area: AreaContext }) {
  const { onRefresh, syncing } = useICloud(area);
  return onRefresh ? (
    <button type="button" disabled={syncing} onClick={onRefresh}>
      {syncing ? "同期中…" : "iCloud 同期"}
    </button>
  ) : (
    <span>off</span>
  );
}

function mount(settings: Record<string, unknown>, listPending: () => unknown = () => null) {
  const backend = useFakeBackend("main", {
    load_settings: () => settings,
    cloudkit_listener_status: () => true,
    cloudkit_list_pending: listPending,
    cloudkit_log_react: () => null,
    set_processing_count: () => null,
  });
  const ctl = new LifecycleController(defaultDeps());
  const area = { ctl, account: { cloudAudioBackfill: false } as AccountState, meetings: [], folders: [] } as unknown as AreaContext;
  render(<Probe area={area} />);
  return backend;
}

describe("useICloud", () => {
  it("offers the refresh while iCloud sync is on, busy for 1.5 s after asking for the pending recordings", async () => {
    fakeTimers();
    const backend = mount({ icloud_sync_enabled: true });
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "iCloud 同期" }));
    await advance();
    expect(screen.getByRole("button", { name: "同期中…" })).toHaveProperty("disabled", true);
    expect(called(backend, "cloudkit_list_pending")).toHaveLength(1);
    await advance(1499);
    expect(screen.queryByRole("button", { name: "iCloud 同期" })).toBeNull();
    await advance(1);
    expect(screen.getByRole("button", { name: "iCloud 同期" })).toBeTruthy();
  });

  it("follows the setting's event over the stored value, and a failed refresh still ends", async () => {
    fakeTimers();
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const backend = mount({ icloud_sync_enabled: false }, () => {
      throw "iCloud の準備中です";
    });
    await advance();
    expect(screen.getByText("off")).toBeTruthy();
    await act(async () => backend.emitFromBackend("icloud-sync-changed", true));
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "iCloud 同期" }));
    await advance(1500);
    expect(errors).toHaveBeenCalledWith("CloudKit sync failed", "iCloud の準備中です");
    expect(screen.getByRole("button", { name: "iCloud 同期" })).toBeTruthy();
    await act(async () => backend.emitFromBackend("icloud-sync-changed", false));
    await advance();
    expect(screen.getByText("off")).toBeTruthy();
  });
});
