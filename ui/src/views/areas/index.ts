export type { AreaContext, AreaProps } from "./context";
export { ListArea } from "./ListArea";
