import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useEffect, useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FinishingCard } from "./FinishingCard";
import { defaultDeps, LifecycleController } from "../lifecycle/controller";
import type { MeetingData } from "../rules/types";
import { called, useFakeBackend } from "../testing/harness";
import { ParticipantChips } from "../naming/ParticipantChips";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

const stored: MeetingData = {
  id: "m1",
  title: "定例",
  status: "done",
  audioPath: "/data/output/meeting.wav",
  transcriptPath: "/data/output/transcript_1.txt",
  embeddingsPath: "/data/output/embeddings_1.json",
  summaryMarkdown: "## 要約\nSPEAKER_01 が報告した。",
  participants: [
    { id: "SPEAKER_00", name: "SPEAKER_00", originalName: "SPEAKER_00", noName: true },
    { id: "SPEAKER_01", name: "SPEAKER_01", originalName: "SPEAKER_01" },
    { id: "SPEAKER_02", name: "SPEAKER_02", originalName: "SPEAKER_02" },
  ],
};

/** The two components as the detail view places them, over a real controller. */
function Page({ ctl }: { ctl: LifecycleController }) {
  const [meetings, setMeetings] = useState(ctl.meetings.list);
  useEffect(() => ctl.meetings.subscribe(setMeetings), [ctl]);
  const meeting = meetings[0];
  return (
    <>
      <ParticipantChips meeting={meeting} ctl={ctl} />
      <FinishingCard meeting={meeting} doneMeetingsCount={meetings.filter((m) => m.status === "done").length} />
    </>
  );
}

describe("ParticipantChips with the finishing card", () => {
  it("the card counts unnamed speakers and opens the first one's popover; naming reaches the controller and backend", async () => {
    const backend = useFakeBackend("main", {
      file_exists: () => false,
      read_speaker_samples: () => ({ SPEAKER_01: [{ start: 2, end: 5, text: "報告します" }] }),
      read_transcript: () => "SPEAKER_01: 今週の進み具合を報告します、予定どおりです",
      load_dictionary: () => ({ terms: { a: "b" }, people: {} }),
      list_speaker_profiles: () => [],
      list_named_participants: () => [],
      load_settings: () => ({}),
      log_naming_event: () => null,
      rename_speaker_in_transcript: () => "田中: 今週の進み具合を報告します、予定どおりです",
      save_speaker_profiles: () => null,
      save_meetings: () => null,
    });
    const ctl = new LifecycleController(defaultDeps());
    ctl.meetings.update([stored]);
    render(<Page ctl={ctl} />);

    await screen.findByText("2 人の名前がまだありません");
    fireEvent.click(screen.getByRole("button", { name: "話した言葉から付ける" }));
    const input = await screen.findByPlaceholderText("名前を入力して絞り込み");
    expect(document.querySelector("[data-naming-popover]")?.getAttribute("data-naming-popover")).toBe("SPEAKER_01");
    expect(screen.getByText("このパソコンには録音の音声が残っていないため、話した言葉から選んでください。")).toBeTruthy();
    await screen.findByText("「今週の進み具合を報告します、予定どおりです」");
    expect(screen.getByText("登録済みの話者はまだいません")).toBeTruthy();

    fireEvent.change(input, { target: { value: "田中" } });
    fireEvent.click(screen.getByRole("button", { name: "＋「田中」を新しい話者として登録" }));
    await waitFor(() => expect(called(backend, "save_speaker_profiles")).toHaveLength(1));
    const saved = ctl.find("m1")!;
    expect(saved.participants?.map((p) => p.name)).toEqual(["SPEAKER_00", "田中", "SPEAKER_02"]);
    expect(saved.summaryMarkdown).toBe("## 要約\n田中 が報告した。");
    expect(called(backend, "save_speaker_profiles")[0].args.speakerMapJson).toBe(JSON.stringify({ SPEAKER_01: "田中" }));
    expect(called(backend, "rename_speaker_in_transcript")[0].args).toEqual({
      transcriptPath: "/data/output/transcript_1.txt",
      oldName: "SPEAKER_01",
      newName: "田中",
    });
    // No recording on this machine: nothing to enrol from.
    expect(called(backend, "enroll_voiceprint")).toHaveLength(0);
    await screen.findByText("1 人の名前がまだありません");

    fireEvent.click(screen.getAllByRole("button", { name: "参加者を削除" })[2]);
    await waitFor(() => expect(ctl.find("m1")!.participants?.map((p) => p.id)).toEqual(["SPEAKER_00", "SPEAKER_01"]));
    expect(document.querySelector('[data-step="names"]')?.className).toContain("is-done");
  });
});
