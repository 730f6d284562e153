// What the import accepts, as the file dialog's filter and as the page's own
// file input (in a browser tab, where the program shows no dialog).

export const IMPORT_FILTER = {
  name: "音声・動画ファイル",
  extensions: ["wav", "mp3", "m4a", "ogg", "flac", "aac", "webm", "mp4", "mov", "mkv"],
};

/** The failure shown when a file chosen in the page does not reach the program. */
export const IMPORT_UPLOAD_FAILED = "ファイルの読み込みに失敗しました。";

/** The `accept` list of a file input: the filter's extensions, each with its dot. */
export function acceptList(filter: { extensions: readonly string[] }): string {
  return filter.extensions
    .map((e) => e.trim().replace(/^\.+/, "").toLowerCase())
    .filter((e) => e !== "")
    .map((e) => `.${e}`)
    .join(",");
}
