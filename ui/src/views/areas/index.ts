export type { AreaContext, AreaProps } from "../../lifecycle/areaContext";
export { ListArea } from "./ListArea";
