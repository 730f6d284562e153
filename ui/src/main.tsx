import "./styles/styles.css";
import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { Root, selectRootView } from "./root";
import * as shell from "./shell";
import { loadMarks } from "./components/storage";

// Choosing the transport first also takes a loopback secret out of the address.
shell.currentTransport();
const view = selectRootView(window.location.hash, () => shell.getCurrentWindow().label);

const container = document.getElementById("root");
const show = (node: ReactNode) => {
  if (container) createRoot(container).render(<StrictMode>{node}</StrictMode>);
};

// The browser suite drives the facade of a page built in its own mode, and
// may ask for one of the frame's scenes; a production build carries neither.
const scene = import.meta.env.MODE === "e2e" ? new URLSearchParams(window.location.search).get("gallery") : null;
if (import.meta.env.MODE === "e2e") {
  (window as unknown as { __quellon_shell: typeof shell }).__quellon_shell = shell;
}
if (import.meta.env.MODE === "e2e" && scene !== null) {
  void import("./gallery").then(({ Gallery }) => show(<Gallery scene={scene} />));
} else if (shell.pageSevered() !== null) {
  // A tab without the launch secret has nothing to read.
  show(<Root view={view} />);
} else {
  // The marks are read before the first render: the start decides on the
  // first-run and what's-new dialogs from them.
  void loadMarks().finally(() => show(<Root view={view} />));
}
