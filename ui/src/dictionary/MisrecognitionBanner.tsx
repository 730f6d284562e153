// Above a finished meeting's minutes: recurring misrecognitions the user can
// add to the dictionary.
import type { MeetingData } from "../rules/types";

export interface MisrecognitionBannerProps {
  meeting: MeetingData;
  /** Called after the dictionary changed, so the view can re-read what it shows. */
  onDictionaryChanged?: () => void;
}

export function MisrecognitionBanner(_props: MisrecognitionBannerProps) {
  return null;
}
