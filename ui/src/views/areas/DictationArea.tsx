// The dictation view of the main area.
import { DictationPage } from "../../dictation/DictationPage";
import type { AreaProps } from "./context";

export function DictationArea(_props: AreaProps) {
  return <DictationPage />;
}
