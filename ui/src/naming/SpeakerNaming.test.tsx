import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ParticipantData } from "../rules/types";
import { called, useFakeBackend } from "../testing/harness";
import { SpeakerNaming, type SpeakerNamingProps } from "./SpeakerNaming";

afterEach(() => {
  cleanup();
  document.querySelectorAll("audio").forEach((a) => a.remove());
  vi.unstubAllGlobals();
});

/**
 * The page's reads of local files, answered from `files` by address (any
 * other address is not found), and the object addresses the page makes of
 * what it read and releases.
 */
function stubFileReads(files: Record<string, string>) {
  const reads: string[] = [];
  const made: string[] = [];
  const released: string[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string) => {
      reads.push(url);
      return url in files ? new Response(files[url]) : new Response(null, { status: 404 });
    }),
  );
  const objectUrls = class extends URL {
    static createObjectURL(blob: Blob) {
      made.push(`blob:clip-${made.length}-${blob.size}`);
      return made[made.length - 1];
    }
    static revokeObjectURL(url: string) {
      released.push(url);
    }
  };
  vi.stubGlobal("URL", objectUrls);
  return { reads, made, released };
}

const people: ParticipantData[] = [
  { id: "SPEAKER_01", name: "SPEAKER_01", originalName: "SPEAKER_01" },
  { id: "SPEAKER_02", name: "田中", originalName: "SPEAKER_02", suggestedName: "田中" },
  { id: "SPEAKER_03", name: "ミナミ様", originalName: "SPEAKER_03", ambiguousCandidates: ["佐藤", "鈴木"] },
  { id: "SPEAKER_04", name: "SPEAKER_04", originalName: "SPEAKER_04", noName: true },
];

const transcript = [
  "SPEAKER_01: 来週の予定について確認させてください、お願いします",
  "SPEAKER_03: はい",
  "田中: 資料は金曜日までに用意しておきますので安心してください",
].join("\n");

function setup(over: Partial<SpeakerNamingProps> = {}, handlers: Record<string, () => unknown> = {}) {
  const backend = useFakeBackend("main", {
    list_speaker_profiles: () => [
      { name: "ミナミ", count: 2, updatedAt: "2026-03-01" },
      { name: "高橋", count: 5, updatedAt: "2026-06-01" },
    ],
    list_named_participants: () => [{ name: "山本", count: 1 }],
    load_settings: () => ({ default_participants: "山田、佐藤" }),
    log_naming_event: () => null,
    ...handlers,
  });
  const onUpdate = vi.fn();
  const onRemove = vi.fn();
  const onNeedTranscript = vi.fn();
  const props: SpeakerNamingProps = {
    participants: people,
    onUpdate,
    onRemove,
    audioUrl: "/fake-asset/rec.wav",
    audioPath: "/data/rec.wav",
    speakerSamples: {
      SPEAKER_01: [
        { start: 1, end: 3, text: "おはようございます" },
        { start: 8, end: 11, text: "そうしましょう" },
      ],
    },
    canRediarize: true,
    transcript,
    onNeedTranscript,
    ...over,
  };
  const view = render(<SpeakerNaming {...props} />);
  return { backend, onUpdate, onRemove, onNeedTranscript, view, props };
}

const chip = (name: string) => screen.getByRole("button", { name: new RegExp(`^${name}`) });

describe("SpeakerNaming", () => {
  it("draws chips with their hints and opens a popover with the self name, candidates and counts", async () => {
    const { onRemove } = setup();
    expect(screen.getByText("参加者")).toBeTruthy();
    expect(chip("SPEAKER_01").title).toBe("クリックで名前を設定");
    expect(chip("田中").title).toBe("元の表記: SPEAKER_02");
    expect(chip("SPEAKER_04").title).toBe("名前を付けない話者 (クリックで名前を付けられます)");
    fireEvent.click(screen.getAllByRole("button", { name: "参加者を削除" })[1]);
    expect(onRemove).toHaveBeenCalledWith("SPEAKER_02");

    fireEvent.click(chip("SPEAKER_01"));
    const input = screen.getByPlaceholderText("名前を入力して絞り込み") as HTMLInputElement;
    expect(input.value).toBe("");
    expect(document.activeElement).toBe(input);
    await screen.findByText("高橋");
    expect(screen.getByText("山田")).toBeTruthy();
    expect(screen.getByText("自分")).toBeTruthy();
    const names = [...document.querySelectorAll(".naming-pop__row-name")].map((e) => e.textContent);
    expect(names).toEqual(["山田", "高橋", "ミナミ", "山本"]);
    expect(screen.getByText("5回")).toBeTruthy();
    expect(screen.getByText("この人の声を聞く")).toBeTruthy();
    expect(screen.getByText("1/2")).toBeTruthy();
    expect(screen.getByText("「おはようございます」")).toBeTruthy();

    fireEvent.change(input, { target: { value: "みなみ" } });
    expect(screen.queryByText("山田")).toBeNull();
    expect(screen.getByRole("button", { name: "「ミナミ」として登録済みです — この名前を使う" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "＋「みなみ」を新しい話者として登録" }).className).toContain("is-muted");
    fireEvent.change(input, { target: { value: "木村" } });
    expect(screen.getByText("一致する登録済みの話者がいません")).toBeTruthy();
    fireEvent.keyDown(input, { key: "Escape" });
    expect(screen.queryByPlaceholderText("名前を入力して絞り込み")).toBeNull();
  });

  it("offers uncertain voice matches and logs what the choice was", async () => {
    const { backend, onUpdate } = setup();
    fireEvent.click(chip("ミナミ様"));
    expect((screen.getByPlaceholderText("名前を入力して絞り込み") as HTMLInputElement).value).toBe("ミナミ様");
    fireEvent.change(screen.getByPlaceholderText("名前を入力して絞り込み"), { target: { value: "" } });
    expect(screen.getByText("声が似ている登録済みの人 (確信が持てないため自動設定していません)")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /^鈴木/ }));
    expect(onUpdate).toHaveBeenCalledWith("SPEAKER_03", "鈴木");
    await waitFor(() => expect(called(backend, "log_naming_event")).toHaveLength(1));
    expect(called(backend, "log_naming_event")[0].args.kind).toBe("named");
    expect(JSON.parse(String(called(backend, "log_naming_event")[0].args.detail))).toEqual({
      source: "candidate",
      wasSuggested: false,
      acceptedSuggestion: false,
      listened: false,
      candidate: 1,
    });
  });

  it("asks whether ミナミ is the same person as ミナミ様 and names SPEAKER_01 ミナミ様 when confirmed", async () => {
    const { backend, onUpdate } = setup({ audioUrl: null, audioPath: null });
    fireEvent.click(chip("SPEAKER_01"));
    const input = screen.getByPlaceholderText("名前を入力して絞り込み");
    fireEvent.change(input, { target: { value: " ミナミ " } });
    fireEvent.keyDown(input, { key: "Enter" });
    const dialog = screen.getByRole("dialog", { name: "「ミナミ」はほかの話者にも付いています" });
    expect(document.activeElement).toBe(dialog);
    expect(screen.getByText("「ミナミ」は ミナミ様 にも付いています。同じ人ですか？")).toBeTruthy();
    expect(screen.getByText("まとめると「ミナミ様」になります。")).toBeTruthy();
    expect(
      screen.getByText("別の人をまとめてしまうと、名前を直すだけでは 2 人に戻せません (戻すには「話者を分け直す」が要ります)。"),
    ).toBeTruthy();
    expect(screen.getByText("この話者が話したこと")).toBeTruthy();
    expect(screen.getByText("ミナミ様が話したこと")).toBeTruthy();
    expect(screen.getByText("「はい」")).toBeTruthy();
    expect(onUpdate).not.toHaveBeenCalled();

    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.getByPlaceholderText("名前を入力して絞り込み")).toBeTruthy();
    fireEvent.keyDown(screen.getByPlaceholderText("名前を入力して絞り込み"), { key: "Enter" });
    fireEvent.click(screen.getByRole("button", { name: "同じ人としてまとめる" }));
    expect(onUpdate).toHaveBeenCalledWith("SPEAKER_01", "ミナミ様");
    await waitFor(() => expect(called(backend, "log_naming_event")).toHaveLength(1));
    expect(JSON.parse(String(called(backend, "log_naming_event")[0].args.detail)).source).toBe("typed");
  });

  it("a question whose other speaker was renamed meanwhile closes without naming", () => {
    const { onUpdate, view, props } = setup();
    fireEvent.click(chip("SPEAKER_01"));
    fireEvent.change(screen.getByPlaceholderText("名前を入力して絞り込み"), { target: { value: "田中" } });
    fireEvent.keyDown(screen.getByPlaceholderText("名前を入力して絞り込み"), { key: "Enter" });
    expect(screen.getByText("「田中」はほかの話者にも付いています。同じ人ですか？")).toBeTruthy();
    const renamed = people.map((p) => (p.id === "SPEAKER_02" ? { ...p, name: "田中部長" } : p));
    view.rerender(<SpeakerNaming {...props} participants={renamed} />);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(onUpdate).not.toHaveBeenCalled();
  });

  it("without audio it shows the note and what the speaker said, asking for the transcript", () => {
    const { onNeedTranscript, view, props } = setup({ audioUrl: null, transcript: null, noAudioNote: "音声なし" });
    fireEvent.click(chip("SPEAKER_01"));
    expect(onNeedTranscript).toHaveBeenLastCalledWith(true);
    expect(screen.getByText("音声なし")).toBeTruthy();
    expect(screen.getByText("話したことを読み込んでいます…")).toBeTruthy();
    view.rerender(<SpeakerNaming {...props} transcript={transcript} />);
    expect(screen.getByText("話したこと")).toBeTruthy();
    expect(screen.getByText("「来週の予定について確認させてください、お願いします」")).toBeTruthy();
    fireEvent.mouseDown(document.body);
    expect(onNeedTranscript).toHaveBeenLastCalledWith(false);
  });

  it("a failed clip says so and can be retried; a late answer of an earlier request is void", async () => {
    const files = stubFileReads({ "/fake-asset/%2Ftmp%2Fclip_b.wav": "RIFF clip b" });
    let answer: (v: string) => void = () => {};
    const { backend } = setup({}, {
      preview_clip: () => {
        throw new Error("cut failed");
      },
    });
    fireEvent.click(chip("SPEAKER_01"));
    fireEvent.click(screen.getByRole("button", { name: "この人の声を聞く" }));
    await screen.findByText("試聴できませんでした。もう一度お試しください。");
    expect(called(backend, "preview_clip")[0].args).toEqual({ audioPath: "/data/rec.wav", start: 1, end: 3 });

    backend.handle("preview_clip", () => new Promise<string>((r) => (answer = r)));
    fireEvent.click(screen.getByRole("button", { name: "この人の声を聞く" }));
    expect(screen.queryByText("試聴できませんでした。もう一度お試しください。")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "停止" }));
    fireEvent.click(screen.getByRole("button", { name: "別の部分を聞く" }));
    await waitFor(() => expect(called(backend, "preview_clip")).toHaveLength(3));
    expect(called(backend, "preview_clip")[2].args).toEqual({ audioPath: "/data/rec.wav", start: 8, end: 11 });
    expect(screen.getByText("2/2")).toBeTruthy();
    await act(async () => answer("/tmp/clip_b.wav"));
    await waitFor(() => expect(document.querySelectorAll("audio")).toHaveLength(1));
    // The clip is read whole and played from memory.
    expect(files.reads).toEqual(["/fake-asset/%2Ftmp%2Fclip_b.wav"]);
    expect(files.made).toEqual(["blob:clip-0-11"]);
    expect(document.querySelector("audio")?.getAttribute("src")).toBe("blob:clip-0-11");
    fireEvent.mouseDown(document.body);
    expect(document.querySelectorAll("audio")).toHaveLength(0);
    expect(files.released).toEqual(["blob:clip-0-11"]);
  });

  it("a clip that was cut but cannot be read says so, and nothing plays", async () => {
    const files = stubFileReads({});
    setup({}, { preview_clip: () => "/tmp/clip_gone.wav" });
    fireEvent.click(chip("SPEAKER_01"));
    fireEvent.click(screen.getByRole("button", { name: "この人の声を聞く" }));
    const failed = "試聴できませんでした。もう一度お試しください。";
    // Over once the popover says so or an element plays.
    await waitFor(() => expect(screen.queryByText(failed) ?? document.querySelector("audio")).not.toBeNull());
    expect(document.querySelectorAll("audio")).toHaveLength(0);
    expect(screen.getByText(failed)).toBeTruthy();
    expect(files.reads).toEqual(["/fake-asset/%2Ftmp%2Fclip_gone.wav"]);
    expect(files.made).toEqual([]);
  });
});
