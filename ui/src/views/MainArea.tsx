// The main window's area beside the sidebar, as the route picked it. The list
// is what the window opens on; every other area (and its editors, renderers
// and charts) is fetched the first time it is shown.
import { lazy, Suspense } from "react";
import { ImportEmptyState } from "../components/ImportEmptyState";
import type { ImportChosen } from "../components/useImportChoice";
import type { MainArea as Area } from "../lifecycle/rules";
import { ListArea, type AreaContext } from "./areas";

const DetailArea = lazy(() => import("./areas/DetailArea").then((m) => ({ default: m.DetailArea })));
const TasksArea = lazy(() => import("./areas/TasksArea").then((m) => ({ default: m.TasksArea })));
const CalendarArea = lazy(() => import("./areas/CalendarArea").then((m) => ({ default: m.CalendarArea })));
const DictationArea = lazy(() => import("./areas/DictationArea").then((m) => ({ default: m.DictationArea })));
const SettingsArea = lazy(() => import("./areas/SettingsArea").then((m) => ({ default: m.SettingsArea })));

export function MainArea({ area, context, onImport }: { area: Area; context: AreaContext; onImport: ImportChosen }) {
  return (
    <Suspense fallback={null}>
      {area === "import" ? (
        <ImportEmptyState onImport={onImport} />
      ) : area === "detail" ? (
        <DetailArea area={context} />
      ) : area === "list" || area === "folder" ? (
        <ListArea area={context} />
      ) : area === "tasks" ? (
        <TasksArea area={context} />
      ) : area === "calendar" ? (
        <CalendarArea area={context} />
      ) : area === "dictation" ? (
        <DictationArea area={context} />
      ) : area === "settings" ? (
        <SettingsArea area={context} />
      ) : null}
    </Suspense>
  );
}
