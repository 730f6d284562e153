import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBackend, installTransport } from "../shell";
import { MeetingController } from "./MeetingController";

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  localStorage.clear();
});

const calls = (backend: FakeBackend, cmd: string) => backend.calls.filter((c) => c.cmd === cmd);

describe("the main window's controller", () => {
  it("imports a chosen file into a new meeting and starts its transcription", async () => {
    localStorage.setItem("quellon_seen_version", "0.4.87");
    const backend = new FakeBackend({
      load_settings: () => ({ default_participants: "山田" }),
      load_meetings: () => [],
      load_folders: () => [],
      get_data_dir: () => "/data",
      transcribe_only: () => new Promise(() => {}),
    });
    backend.answerDialogs("/data/output/定例.wav");
    installTransport(backend.connect("main"));
    render(<MeetingController />);
    fireEvent.click(await screen.findByRole("button", { name: "音声ファイルを選択" }));
    // The new meeting opens in the detail view, whose code is fetched on first show.
    await screen.findByText("定例");
    await waitFor(() => expect(calls(backend, "transcribe_only")).toHaveLength(1));
    expect(calls(backend, "transcribe_only")[0].args).toMatchObject({ audioPath: "/data/output/定例.wav", numSpeakers: 0, altDiarize: false });
    const saved = calls(backend, "save_meetings").at(-1)!.args.meetings as { title: string; status: string }[];
    expect(saved[0]).toMatchObject({ title: "定例", status: "transcribing" });
    expect(calls(backend, "set_processing_count").at(-1)!.args).toEqual({ count: 1 });
  });

  describe("a project's record button", () => {
    const projectBackend = () =>
      new FakeBackend({
        load_settings: () => ({ audio_source: "system", default_participants: "山田" }),
        load_meetings: () => [],
        load_folders: () => [{ id: "f1", name: "営業チーム定例" }],
        get_data_dir: () => "/data",
        mic_permission_status: () => "authorized",
        get_memory_status: () => ({ totalGb: 16, availableGb: 8, lowMemMachine: false, lowAvailable: false }),
        start_recording: () => ({ audioPath: "/data/rec/a.wav", systemAudioState: "ok" }),
        recorder_health: () => "ok",
        recording_system_audio_failed: () => "ok",
        transcribe_only: () => new Promise(() => {}),
      });
    const openChoice = async (backend: FakeBackend) => {
      localStorage.setItem("quellon_seen_version", "0.4.87");
      installTransport(backend.connect("main"));
      render(<MeetingController />);
      fireEvent.click(await screen.findByText("営業チーム定例"));
      fireEvent.click(await screen.findByRole("button", { name: "録音" }));
      return screen.findByRole("dialog", { name: "打ち合わせの種類" });
    };
    const lastSaved = (backend: FakeBackend) =>
      calls(backend, "save_meetings").at(-1)!.args.meetings as { folderId?: string; status: string }[];

    it("asks for the kind of meeting and records the chosen one into that project", async () => {
      const backend = projectBackend();
      const dialog = await openChoice(backend);
      expect(calls(backend, "start_recording")).toHaveLength(0);
      fireEvent.click(within(dialog).getByRole("button", { name: /対面の打ち合わせ/ }));
      await waitFor(() => expect(calls(backend, "start_recording")).toHaveLength(1));
      expect(calls(backend, "start_recording")[0].args).toEqual({ audioSource: "mic" });
      await waitFor(() => expect(lastSaved(backend)[0]).toMatchObject({ status: "recording", folderId: "f1" }));
    });

    it("imports a file picked in the choice into that project", async () => {
      const backend = projectBackend();
      backend.answerDialogs("/data/output/定例.wav");
      const dialog = await openChoice(backend);
      fireEvent.click(within(dialog).getByRole("button", { name: "録音済みの音声ファイルから読み込む…" }));
      await waitFor(() => expect(calls(backend, "transcribe_only")).toHaveLength(1));
      expect(lastSaved(backend)[0]).toMatchObject({ folderId: "f1" });
      expect(calls(backend, "start_recording")).toHaveLength(0);
    });

    it("forgets the project when the choice is closed, so the sidebar's next meeting has none", async () => {
      const backend = projectBackend();
      const dialog = await openChoice(backend);
      fireEvent.mouseDown(dialog.parentElement!);
      await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
      fireEvent.click(screen.getByRole("button", { name: "新しい打ち合わせ" }));
      fireEvent.click(await screen.findByRole("button", { name: /オンライン会議/ }));
      await waitFor(() => expect(calls(backend, "start_recording")).toHaveLength(1));
      await waitFor(() => expect(lastSaved(backend)[0].status).toBe("recording"));
      expect(lastSaved(backend)[0].folderId).toBeUndefined();
    });
  });

  it.each([
    ["meetings", "load_meetings", "議事録データが破損していたため退避しました。/data/backups/ から復元できます。"],
    ["projects", "load_folders", "データファイルが破損していたため退避しました。"],
  ])("a %s file the backend could not load is told as a notice instead of the first-start screen", async (_, cmd, text) => {
    localStorage.setItem("quellon_seen_version", "0.4.87");
    const backend = new FakeBackend({
      load_settings: () => ({ default_participants: "山田" }),
      load_meetings: () => [],
      load_folders: () => [],
      [cmd]: () => {
        throw new Error(text);
      },
    });
    installTransport(backend.connect("main"));
    render(<MeetingController />);
    const notice = await screen.findByRole("status");
    expect(notice.textContent).toContain(text);
    expect(screen.queryByText("打ち合わせを開始")).toBeNull();
    fireEvent.click(within(notice).getByRole("button", { name: "閉じる" }));
    await screen.findByText("打ち合わせを開始");
  });

  it("repairs what a stopped run left and saves it once; a clean list is not saved", async () => {
    const backend = new FakeBackend({
      load_settings: () => ({ default_participants: "山田" }),
      load_meetings: () => [
        { id: "1", title: "A", status: "transcribing", audioPath: "/a.wav", source: "mac" },
        { id: "2", title: "B", status: "summarizing" },
      ],
      load_folders: () => [],
    });
    installTransport(backend.connect("main"));
    render(<MeetingController />);
    await screen.findByText("A");
    await waitFor(() => expect(calls(backend, "save_meetings")).toHaveLength(1));
    const saved = calls(backend, "save_meetings")[0].args.meetings as { status: string; errorMessage?: string }[];
    expect(saved.map((m) => m.status)).toEqual(["pending", "error"]);
    expect(saved[1].errorMessage).toBe("処理が中断されました。リトライしてください。");

    const clean = new FakeBackend({ load_settings: () => ({}), load_meetings: () => [], load_folders: () => [] });
    installTransport(clean.connect("main"));
    render(<MeetingController />);
    await waitFor(() => expect(calls(clean, "load_meetings")).toHaveLength(1));
    expect(calls(clean, "save_meetings")).toHaveLength(0);
  });

  it("the network coming back takes a pending meeting at once, even before its retry time", async () => {
    const backend = new FakeBackend({
      load_settings: () => ({ default_participants: "山田" }),
      load_meetings: () => [{ id: "1", title: "A", status: "pending", audioPath: "/a.wav", nextRetryAt: Date.now() + 3_600_000 }],
      load_folders: () => [],
      check_processing_online: () => true,
      transcribe_only: () => new Promise(() => {}),
    });
    installTransport(backend.connect("main"));
    render(<MeetingController />);
    await screen.findByText("A");
    window.dispatchEvent(new Event("online"));
    await waitFor(() => expect(calls(backend, "transcribe_only")).toHaveLength(1));
    expect(calls(backend, "check_processing_online")).toHaveLength(1);
  });

  it("onboarding saves the name into the settings read afresh", async () => {
    let reads = 0;
    const backend = new FakeBackend({
      load_settings: () => {
        reads += 1;
        return reads === 1 ? {} : { slack_webhook_url: "https://hooks.example/new", audio_source: "mic" };
      },
      load_meetings: () => [],
      load_folders: () => [],
    });
    installTransport(backend.connect("main"));
    render(<MeetingController />);
    fireEvent.change(await screen.findByPlaceholderText("例: 山田太郎"), { target: { value: " 花子 " } });
    fireEvent.click(screen.getByRole("button", { name: "はじめる" }));
    await waitFor(() => expect(calls(backend, "save_settings")).toHaveLength(1));
    expect(calls(backend, "save_settings")[0].args).toEqual({
      settings: { slack_webhook_url: "https://hooks.example/new", default_participants: "花子", audio_source: "mic", audio_retention_days: 0 },
    });
    expect(localStorage.getItem("quellon_onboarded")).toBe("1");
  });
});
