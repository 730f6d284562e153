// The browser suite's page for the dictionary's screens (built only by that
// suite): the scene named by the `scene` parameter over the real backend,
// with the shell facade and the search exposed so the suite can prepare
// data and measure.
import "../styles/styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import * as shell from "../shell";
import { DictionaryScene } from "./galleryScenes";
import { scanOnPage, scanTranscripts } from "./scan";

shell.currentTransport();
// The shell for preparing data; the scan as the page runs it and the page's
// own path, for the benchmark that compares the two.
Object.assign(window, { __quellon_shell: shell, __quellon_dictionary: { scanTranscripts, scanOnPage } });
const scene = new URLSearchParams(window.location.search).get("scene") ?? "";
const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <DictionaryScene scene={scene} />
    </StrictMode>,
  );
}
