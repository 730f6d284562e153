import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, called, fakeTimers, useFakeBackend } from "../testing/harness";
import type { FakeBackend } from "../shell";
import type { MeetingData } from "../rules/types";
import type { RecordingHost } from "./flow";
import { RecordingLayer, useRecording, type Recording } from "./RecordingLayer";

let backend: FakeBackend;
let list: MeetingData[];
let processed: unknown[][];
let flowRef: Recording | null;

const host: RecordingHost = {
  meetings: () => list,
  setAndSaveMeetings: (l) => (list = l),
  select: () => {},
  processAudio: async (...args) => processed.push(args),
  footprint: () => {},
  message: async () => {},
  ask: async () => true,
  updateRestarting: () => false,
  accountUid: () => undefined,
  now: () => Date.now(),
  log: () => {},
};

function Main() {
  const [choice, setChoice] = useState(false);
  const recording = useRecording({ host, gateUp: () => false, isProcessing: () => false, onOpenSettings: () => {} });
  flowRef = recording;
  return (
    <>
      <button type="button" onClick={() => setChoice(true)}>
        新しい打ち合わせ
      </button>
      <RecordingLayer
        recording={recording}
        folders={[{ id: "f1", name: "営業チーム定例" }]}
        onCreateFolder={(name) => ({ id: "new", name })}
        sourceChoiceOpen={choice}
        onCloseSourceChoice={() => setChoice(false)}
        onImport={() => {}}
        supportEmail="support@quellon.app"
      />
    </>
  );
}

beforeEach(() => {
  fakeTimers();
  list = [];
  processed = [];
  backend = useFakeBackend("main", {
    mic_permission_status: () => "authorized",
    get_memory_status: () => ({ totalGb: 16, availableGb: 8, lowMemMachine: false, lowAvailable: false }),
    start_recording: () => ({ audioPath: "/data/rec/a.wav", systemAudioState: "ok" }),
    stop_recording: () => "/data/rec/a.wav",
    recorder_health: () => "ok",
    recording_system_audio_failed: () => "ok",
    notify_recording_state: () => null,
    open_mini_recording: () => null,
    close_mini_recording: () => null,
    show_main_window: () => null,
    log_meeting_prompt_event: () => null,
    micwatch_suppress: () => null,
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the recording layer", () => {
  it("records from the source choice and saves through the stop dialog opened by the mini window", async () => {
    render(<Main />);
    fireEvent.click(screen.getByRole("button", { name: "新しい打ち合わせ" }));
    fireEvent.click(screen.getByRole("button", { name: /対面の打ち合わせ/ }));
    await advance(0);
    expect(screen.queryByRole("dialog", { name: "打ち合わせの種類" })).toBeNull();
    expect(called(backend, "start_recording")[0].args).toEqual({ audioSource: "mic" });
    expect(list[0].status).toBe("recording");
    await advance(31_000);
    backend.emitFromBackend("mini-num-speakers-changed", 3);
    backend.emitFromBackend("mini-stop-clicked");
    await advance(0);
    screen.getByRole("dialog", { name: "録音を停止" });
    expect(screen.getByRole("button", { name: "3人" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.change(screen.getByPlaceholderText("例: 広告戦略MTG"), { target: { value: "週次MTG" } });
    fireEvent.click(screen.getByRole("button", { name: "未分類のまま" }));
    fireEvent.click(screen.getByRole("option", { name: "営業チーム定例" }));
    fireEvent.click(screen.getByRole("button", { name: "停止して保存" }));
    await advance(0);
    expect(list[0]).toMatchObject({ title: "週次MTG", status: "transcribing", duration: "00:31", folderId: "f1" });
    expect(processed).toEqual([[list[0].id, "/data/rec/a.wav", "週次MTG", 3]]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("starts from the tray and shows the notice of a recorder problem", async () => {
    render(<Main />);
    backend.emitFromBackend("tray-action", "start_system");
    await advance(0);
    expect(flowRef!.state.recording).toBe(true);
    backend.handle("recording_system_audio_failed", () => "failed");
    await advance(6_000);
    screen.getByRole("alertdialog", { name: "相手の声が録れていません" });
    fireEvent.click(screen.getByRole("button", { name: "このまま録音を続ける" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });
});
