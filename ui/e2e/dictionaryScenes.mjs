// The build of the dictionary's own scene page, shared by its browser tests
// and its benchmark.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { uiDir } from "./support.mjs";

/** The suite's build with the dictionary's scene page beside the main page (the program wants one). */
export async function buildScenes() {
  const { build } = await import("vite");
  const outDir = await mkdtemp(join(tmpdir(), "quellon-e2e-dictionary-"));
  await build({
    root: uiDir,
    mode: "e2e",
    logLevel: "warn",
    build: {
      outDir,
      emptyOutDir: true,
      rollupOptions: { input: { index: resolve(uiDir, "index.html"), scenes: resolve(uiDir, "src/dictionary/scenes.html") } },
    },
  });
  return { outDir, remove: () => rm(outDir, { recursive: true, force: true }) };
}

/** The address of one scene of a running program. */
export const sceneUrl = (app, scene) => `${app.origin}/src/dictionary/scenes.html?window=main&scene=${scene}#secret=${app.info.secret}`;
