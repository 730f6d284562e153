// The browser suite's page for the dictionary's screens (built only by that
// suite): the scene named by the `scene` parameter over the real backend,
// with the shell facade and the search exposed so the suite can prepare
// data and measure.
import "../styles/styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import * as shell from "../shell";
import { readAllTranscripts } from "./api";
import { searchWithoutPeople } from "./candidates";
import { DictionaryScene } from "./galleryScenes";
import { runSearch } from "./scan";

shell.currentTransport();
// The shell for preparing data; the search's parts for the benchmark that
// compares the search in its worker with the same search on the page.
Object.assign(window, { __quellon_shell: shell, __quellon_dictionary: { readAllTranscripts, runSearch, searchWithoutPeople } });
const scene = new URLSearchParams(window.location.search).get("scene") ?? "";
const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <DictionaryScene scene={scene} />
    </StrictMode>,
  );
}
