// The dictation view of the main area. Once the page has been opened the
// announcement of dictation on the home view has done its work.
import { useEffect } from "react";
import { DICTATION_INTRO_KEY } from "../../components/DictationAnnouncement";
import { writeKey } from "../../components/storage";
import { DictationPage } from "../../dictation/DictationPage";
import type { AreaProps } from "../../lifecycle/areaContext";

export function DictationArea(_props: AreaProps) {
  useEffect(() => writeKey(DICTATION_INTRO_KEY, "1"), []);
  return <DictationPage />;
}
