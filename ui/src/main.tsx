import "./styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Root, selectRootView } from "./root";
import * as shell from "./shell";

// Choosing the transport first also takes a loopback secret out of the address.
shell.currentTransport();
const view = selectRootView(window.location.hash, () => shell.getCurrentWindow().label);

// The browser suite drives the facade of a page built in its own mode; a
// production build carries no such handle.
if (import.meta.env.MODE === "e2e") {
  (window as unknown as { __quellon_shell: typeof shell }).__quellon_shell = shell;
}

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <Root view={view} />
    </StrictMode>,
  );
}
