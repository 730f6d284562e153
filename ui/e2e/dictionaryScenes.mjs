// The build of the dictionary's own scene page, shared by its browser tests
// and its benchmark.
import { buildSuiteUi } from "./support.mjs";

/** The suite's build with the dictionary's scene page beside the main page (the program wants one). */
export const buildScenes = () => buildSuiteUi({ label: "dictionary" });

/** The address of one scene of a running program. */
export const sceneUrl = (app, scene) => `${app.origin}/src/dictionary/scenes.html?window=main&scene=${scene}#secret=${app.info.secret}`;
