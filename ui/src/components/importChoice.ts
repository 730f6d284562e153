// What the import accepts, as the file dialog's filter and as the page's own
// file input (in a browser tab, where the program shows no dialog).
import { UploadRefused } from "../shell";

export const IMPORT_FILTER = {
  name: "音声・動画ファイル",
  extensions: ["wav", "mp3", "m4a", "ogg", "flac", "aac", "webm", "mp4", "mov", "mkv"],
};

/** The failure shown when a file chosen in the page does not reach the program. */
export const IMPORT_UPLOAD_FAILED = "ファイルの読み込みに失敗しました。";

/**
 * What the page says when a chosen file does not reach the program: the
 * program's own reason under the failure when it refused the file and said why.
 */
export function uploadFailureMessage(err: unknown): string {
  if (err instanceof UploadRefused && err.reason.trim() !== "") return `${IMPORT_UPLOAD_FAILED}\n${err.reason}`;
  return IMPORT_UPLOAD_FAILED;
}

/** The `accept` list of a file input: the filter's extensions, each with its dot. */
export function acceptList(filter: { extensions: readonly string[] }): string {
  return filter.extensions
    .map((e) => e.trim().replace(/^\.+/, "").toLowerCase())
    .filter((e) => e !== "")
    .map((e) => `.${e}`)
    .join(",");
}
