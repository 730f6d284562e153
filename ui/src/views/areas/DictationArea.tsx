// The dictation view of the main area.
import type { AreaProps } from "./context";

export function DictationArea(_props: AreaProps) {
  return null;
}
