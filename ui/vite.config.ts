import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";
import { AllRanReporter, requireAllRan } from "./scripts/vitest-all-ran.ts";

// Tests read and write local times as a user in Japan does; pin the zone so
// they mean the same on every machine.
process.env.TZ = "Asia/Tokyo";

export default defineConfig({
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The backend embeds these files; no source maps, so the build is only
    // what the windows load.
    sourcemap: false,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // A bound against hangs, not a speed check. A component test renders a
    // whole view into jsdom, and the first test of a file also pays for
    // transforming the view's modules (a lazily loaded one on its first
    // show); beside other work on a loaded 2-core machine that takes many
    // times vitest's default 5 s, which failed tests that had nothing wrong.
    testTimeout: 180_000,
    hookTimeout: 180_000,
    // Named from this file, not the root: the gate's own test runs the suite's
    // settings over a planted folder of its own.
    setupFiles: [fileURLToPath(new URL("./src/testing/waits.ts", import.meta.url))],
    // Under the test command every test runs: a skipped, todo or only test
    // fails the run, and so does one marked to fail. A developer's own run
    // may still skip what needs a missing tool.
    ...(requireAllRan ? { allowOnly: false, reporters: ["default", new AllRanReporter()] } : {}),
  },
});
