// The import's file choice. With the program's window it is the program's
// open dialog, which names a path; in a browser tab there is no such dialog,
// so the page offers a (hidden) file input behind the same button and hands
// the chosen file to the program, which keeps a copy in the data folder and
// names its path. Either way the import then reads a path, as on the desktop.
import { useRef, useState, type ReactNode } from "react";
import { choosesFilesInPage, message, open, uploadFile } from "../shell";
import { acceptList, IMPORT_FILTER, uploadFailureMessage } from "./importChoice";

/**
 * `chosenName`: the name of the file chosen in the page, whose copy at `path`
 * has a made-up name; the meeting is titled from the chosen one.
 */
export type ImportChosen = (path: string, chosenName?: string) => void;

export interface ImportChoice {
  /** Opens the choice; `onChosen` is called once a file is there to import. */
  choose: () => void;
  /** The page's file input, to be placed in the view (nothing with the program's dialog). */
  input: ReactNode;
  /** A chosen file is being handed over. */
  busy: boolean;
}

export function useImportChoice(onChosen: ImportChosen): ImportChoice {
  const inputRef = useRef<HTMLInputElement>(null);
  const [busy, setBusy] = useState(false);
  const inPage = choosesFilesInPage();

  const chooseWithDialog = async () => {
    try {
      const picked = await open({ multiple: false, filters: [IMPORT_FILTER] });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (typeof path === "string" && path !== "") onChosen(path);
    } catch (err) {
      console.error("open dialog failed:", err);
    }
  };

  const handOver = async (file: File) => {
    setBusy(true);
    try {
      const path = await uploadFile(file);
      onChosen(path, file.name);
    } catch (err) {
      console.error("the chosen file could not be handed over:", err);
      await message(uploadFailureMessage(err), { kind: "error" }).catch(() => {});
    } finally {
      setBusy(false);
    }
  };

  const input = inPage ? (
    <input
      ref={inputRef}
      type="file"
      accept={acceptList(IMPORT_FILTER)}
      hidden
      data-testid="import-file-input"
      onChange={(e) => {
        const file = e.currentTarget.files?.[0];
        // Cleared, so that choosing the same file again is a change too.
        e.currentTarget.value = "";
        if (file) void handOver(file);
      }}
    />
  ) : null;

  const choose = () => {
    if (busy) return;
    if (inPage) inputRef.current?.click();
    else void chooseWithDialog();
  };

  return { choose, input, busy };
}
