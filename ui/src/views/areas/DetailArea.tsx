// One meeting, opened from a list.
import { ListArea } from "./ListArea";
import type { AreaProps } from "./context";

export function DetailArea({ area }: AreaProps) {
  return <ListArea area={area} />;
}
