import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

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
  },
});
