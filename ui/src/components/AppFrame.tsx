// The main window's layout: our own title bar with the product name (the
// window's title bar is transparent and drawn over), the sidebar and the
// main area.
import type { ReactNode } from "react";
import "./frame.css";

export interface AppFrameProps {
  sidebar?: ReactNode;
  children?: ReactNode;
}

export function AppFrame({ sidebar, children }: AppFrameProps) {
  return (
    <div className="app-frame" data-testid="app-frame">
      <header className="app-titlebar titlebar-drag">
        <span className="app-titlebar__name">Quellon</span>
      </header>
      <div className="app-body">
        {sidebar}
        <main className="app-main">{children}</main>
      </div>
    </div>
  );
}
