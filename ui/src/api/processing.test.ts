import { beforeEach, describe, expect, it } from "vitest";
import * as shell from "../shell";
import { FakeBackend } from "../shell";
import {
  OFFLINE_PENDING,
  checkProcessingOnline,
  claimTranscription,
  isDroppedTranscription,
  isOfflinePending,
  listTranscriptions,
  onUploadProgress,
  releaseTranscription,
  transcribeOnly,
  type UploadProgress,
} from "./processing";

let backend: FakeBackend;

beforeEach(() => {
  backend = new FakeBackend();
  shell.installTransport(backend.connect("main"));
});

describe("transcription commands", () => {
  it("send the camelCase arguments and answer the result", async () => {
    const result = {
      transcript: "SPEAKER_00: はい",
      transcript_path: "/data/output/transcript_1.txt",
      speakers: [{ id: "SPEAKER_00", sample: "はい" }],
      transcribedLocally: false,
    };
    backend.handle("transcribe_only", () => result);
    await expect(transcribeOnly({ audioPath: "/a.wav", numSpeakers: 0, meetingId: "m1" })).resolves.toEqual(result);
    expect(backend.calls[0]).toEqual({
      window: "main",
      cmd: "transcribe_only",
      args: { audioPath: "/a.wav", numSpeakers: 0, meetingId: "m1" },
    });
  });

  it("tell a pending service from a final failure", async () => {
    backend.handle("transcribe_only", () => {
      throw OFFLINE_PENDING;
    });
    const error = await transcribeOnly({ audioPath: "/a.wav", numSpeakers: 0 }).catch((e: unknown) => e);
    expect(isOfflinePending(error)).toBe(true);
    expect(isOfflinePending("文字起こしに失敗しました")).toBe(false);
  });

  it("ask whether the service is online", async () => {
    backend.handle("check_processing_online", () => true);
    await expect(checkProcessingOnline()).resolves.toBe(true);
  });

  it("take over transcriptions from the main window only", async () => {
    backend.handle("list_transcriptions", () => [{ meetingId: "m1", audioPath: "/a.wav", state: "ended" }]);
    backend.handle("claim_transcription", (args) => (args.meetingId === "m1" ? { error: OFFLINE_PENDING } : null));
    await expect(listTranscriptions()).resolves.toEqual([{ meetingId: "m1", audioPath: "/a.wav", state: "ended" }]);
    await expect(claimTranscription({ meetingId: "m1" })).resolves.toEqual({ error: OFFLINE_PENDING });
    expect(backend.calls.at(-1)).toEqual({ window: "main", cmd: "claim_transcription", args: { meetingId: "m1" } });
    shell.installTransport(backend.connect("mini-recording"));
    await expect(listTranscriptions()).rejects.toMatch(/not allowed/);
    await expect(claimTranscription({ audioPath: "/a.wav" })).rejects.toMatch(/not allowed/);
  });

  it("claim and release each step by meeting, from the main window only", async () => {
    backend.handle("claim_transcription", (args) =>
      args.step === "summary" ? { step: "summary", error: "要約失敗", transcriptPath: "/t.txt", origin: "retry" } : null,
    );
    backend.handle("release_transcription", (args) => args.step === "summary");
    await expect(claimTranscription({ meetingId: "m1" }, "summary")).resolves.toEqual({
      step: "summary",
      error: "要約失敗",
      transcriptPath: "/t.txt",
      origin: "retry",
    });
    await expect(releaseTranscription({ meetingId: "m1" }, "summary")).resolves.toBe(true);
    await expect(releaseTranscription({ audioPath: "/a.wav" })).resolves.toBe(false);
    expect(backend.calls.map((c) => c.args)).toEqual([
      { meetingId: "m1", step: "summary" },
      { meetingId: "m1", step: "summary" },
      { audioPath: "/a.wav" },
    ]);
    shell.installTransport(backend.connect("mini-recording"));
    await expect(releaseTranscription({ meetingId: "m1" }, "summary")).rejects.toMatch(/not allowed/);
  });

  it("tell an answer lost with the connection from a failure", () => {
    expect(isDroppedTranscription("transcribe_only: the backend cannot be reached (the connection closed (1006))")).toBe(true);
    expect(isDroppedTranscription("summarize_transcript: the backend cannot be reached (the connection closed (1006))")).toBe(false);
    expect(isDroppedTranscription("文字起こし結果が空でした。")).toBe(false);
    expect(isDroppedTranscription(undefined)).toBe(false);
    expect(isDroppedTranscription("summarize_transcript: the backend cannot be reached (the connection closed (4001))", "summarize_transcript")).toBe(true);
  });

  it("follow the upload progress", async () => {
    const seen: UploadProgress[] = [];
    const stop = await onUploadProgress((p) => seen.push(p));
    backend.emitFromBackend("upload-progress", { meetingId: "m1", sent: 2, total: 5 });
    await new Promise((resolve) => setTimeout(resolve, 0));
    stop();
    backend.emitFromBackend("upload-progress", { meetingId: "m1", sent: 3, total: 5 });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(seen).toEqual([{ meetingId: "m1", sent: 2, total: 5 }]);
  });
});
