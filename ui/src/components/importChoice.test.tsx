import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBackend, installTransport, UploadRefused } from "../shell";
import { sharedFixture } from "../testing/sharedFixtures";
import { acceptList, IMPORT_FILTER, IMPORT_UPLOAD_FAILED } from "./importChoice";
import { ImportEmptyState } from "./ImportEmptyState";
import { SourceChoiceDialog } from "./SourceChoiceDialog";

afterEach(cleanup);

describe("the import's file types", () => {
  it("are the extensions the backend keeps on an uploaded copy, which its tests read from the same list", () => {
    expect(IMPORT_FILTER.extensions).toEqual(sharedFixture<string[]>("import_extensions.json"));
  });
});

describe("acceptList", () => {
  it.each([
    [IMPORT_FILTER.extensions, ".wav,.mp3,.m4a,.ogg,.flac,.aac,.webm,.mp4,.mov,.mkv"],
    [["WAV", ".m4a", " mp3 "], ".wav,.m4a,.mp3"],
    [["", "."], ""],
    [[], ""],
  ])("gives %j as %j", (extensions, accept) => {
    expect(acceptList({ extensions })).toBe(accept);
  });
});

// A page in a browser tab: the fake backend's window with an upload that the
// test answers.
function inBrowser(upload: (file: Blob, name: string) => Promise<string>) {
  const backend = new FakeBackend();
  installTransport({ ...backend.connect("main"), upload });
  return backend;
}

const chosen = (name: string) => new File(["RIFF....WAVE"], name, { type: "audio/wav" });

describe("the import's file choice in a browser tab", () => {
  it("opens the page's own file input behind the button and hands over the copy with the chosen file's name", async () => {
    const upload = vi.fn(async () => "/data/output/upload_0123.wav");
    const backend = inBrowser(upload);
    const onImport = vi.fn();
    render(<ImportEmptyState onImport={onImport} />);
    const input = screen.getByTestId("import-file-input") as HTMLInputElement;
    expect(input.type).toBe("file");
    expect(input.accept).toBe(acceptList(IMPORT_FILTER));
    expect(input.hidden).toBe(true);
    const clicked = vi.spyOn(input, "click");
    fireEvent.click(screen.getByRole("button", { name: "音声ファイルを選択" }));
    expect(clicked).toHaveBeenCalledTimes(1);
    // The program's open dialog is not asked: there is none behind a tab.
    expect(backend.dialogs).toHaveLength(0);

    const file = chosen("定例会議 2026-12.wav");
    fireEvent.change(input, { target: { files: [file] } });
    await waitFor(() => expect(onImport).toHaveBeenCalledWith("/data/output/upload_0123.wav", "定例会議 2026-12.wav"));
    expect(upload).toHaveBeenCalledWith(file, "定例会議 2026-12.wav");
  });

  it("says so when the file cannot be handed over, and imports nothing", async () => {
    const backend = inBrowser(async () => {
      throw "the file is too large";
    });
    const onImport = vi.fn();
    render(<ImportEmptyState onImport={onImport} />);
    fireEvent.change(screen.getByTestId("import-file-input"), { target: { files: [chosen("a.wav")] } });
    await waitFor(() => expect(backend.dialogs).toHaveLength(1));
    expect(backend.dialogs[0].args).toMatchObject({ message: IMPORT_UPLOAD_FAILED, kind: "error" });
    expect(onImport).not.toHaveBeenCalled();
    await waitFor(() => expect((screen.getByRole("button", { name: "音声ファイルを選択" }) as HTMLButtonElement).disabled).toBe(false));
  });

  it.each([
    ["a refusal with the program's reason", new UploadRefused(507, "ディスクの空きが足りないため、ファイルを保存できませんでした。"),
      `${IMPORT_UPLOAD_FAILED}\nディスクの空きが足りないため、ファイルを保存できませんでした。`],
    ["a refusal without a reason", new UploadRefused(403, ""), IMPORT_UPLOAD_FAILED],
    ["a program out of reach", "upload: the backend cannot be reached (fetch failed)", IMPORT_UPLOAD_FAILED],
  ])("shows the program's reason under the failure: %s", async (_what, err, shown) => {
    const backend = inBrowser(async () => {
      throw err;
    });
    render(<ImportEmptyState onImport={vi.fn()} />);
    fireEvent.change(screen.getByTestId("import-file-input"), { target: { files: [chosen("a.wav")] } });
    await waitFor(() => expect(backend.dialogs).toHaveLength(1));
    expect(backend.dialogs[0].args).toMatchObject({ message: shown, kind: "error" });
  });

  it("is the same in the source choice, which closes once the file is imported", async () => {
    inBrowser(async () => "/data/output/upload_4567.m4a");
    const onImport = vi.fn();
    const onClose = vi.fn();
    render(<SourceChoiceDialog onChoose={() => {}} onImport={onImport} onClose={onClose} />);
    fireEvent.change(screen.getByTestId("import-file-input"), { target: { files: [chosen("room.m4a")] } });
    await waitFor(() => expect(onImport).toHaveBeenCalledWith("/data/output/upload_4567.m4a", "room.m4a"));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("is not there with the program's window, whose open dialog names a path", () => {
    installTransport(new FakeBackend().connect("main"));
    render(<ImportEmptyState onImport={() => {}} />);
    expect(screen.queryByTestId("import-file-input")).toBeNull();
  });
});
