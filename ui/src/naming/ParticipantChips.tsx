// The meeting's speakers in the detail view's header, each named or to be named.
import type { MeetingData } from "../rules/types";
import type { AreaContext } from "../views/areas/context";

export interface ParticipantChipsProps {
  meeting: MeetingData;
  area: AreaContext;
}

export function ParticipantChips(_props: ParticipantChipsProps) {
  return null;
}
