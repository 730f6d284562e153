// The card that walks a finished meeting's last steps.
import type { MeetingData } from "../rules/types";
import type { AreaContext } from "../views/areas/context";

export interface FinishingCardProps {
  meeting: MeetingData;
  area: AreaContext;
}

export function FinishingCard(_props: FinishingCardProps) {
  return null;
}
