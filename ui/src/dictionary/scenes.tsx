// The browser suite's page for the dictionary's screens (built only by that
// suite): the scene named by the `scene` parameter over the real backend,
// with the shell facade exposed so the suite can prepare data.
import "../styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import * as shell from "../shell";
import { DictionaryScene } from "./galleryScenes";

shell.currentTransport();
(window as unknown as { __quellon_shell: typeof shell }).__quellon_shell = shell;
const scene = new URLSearchParams(window.location.search).get("scene") ?? "";
const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <DictionaryScene scene={scene} />
    </StrictMode>,
  );
}
