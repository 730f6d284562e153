export type { AreaContext, AreaProps } from "./context";
export { CalendarArea } from "./CalendarArea";
export { DetailArea } from "./DetailArea";
export { DictationArea } from "./DictationArea";
export { ListArea } from "./ListArea";
export { SettingsArea } from "./SettingsArea";
export { TasksArea } from "./TasksArea";
