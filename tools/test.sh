#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite. Fails when a
# suite fails or when a suite ran no test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUELLON_BUILD_DIR:-$root/build}
"$root/tools/setup.sh"
. "$root/tools/node_path.sh"
QUELLON_BUILD_DIR=$build "$root/tools/build.sh"

# A test that finds no Xvfb, PulseAudio, xclip or capture helper fails here
# instead of skipping: ctest counts a skip as a pass. A skip the tests
# themselves let through fails the ctest step below.
export QUELLON_REQUIRE_TEST_ENV=1

echo "== UI unit tests (vitest)"
(cd "$root/ui" && npm test)

# The MCP server is checked against the published SDK client, installed again
# only when its lock is newer than the last install.
mcp=$root/tests/mcp
[ -d "$mcp/node_modules" ] && [ "$mcp/node_modules/.package-lock.json" -nt "$mcp/package-lock.json" ] ||
  npm ci --prefix "$mcp" --no-audit --no-fund

echo "== C++ unit and integration tests (ctest)"
cd "$build"
"$root/tools/ctest_all_ran.sh" --output-on-failure --no-tests=error --parallel "$(nproc)" --timeout 900

# Alone, since they run ./tools/run.sh, which builds again.
echo "== The README's try-it block (the stand-in in place of the services)"
"$root/tools/try_without_services_test.sh"
echo "== ./tools/run.sh builds the application alone, and nothing when nothing changed"
"$root/tools/run_build_test.sh"
echo "== ./tools/bench.sh builds the benchmarks alone, and nothing with --help or a build folder of its own"
"$root/tools/bench_build_test.sh"

echo "== Browser end-to-end tests (headless Chromium against quellon)"
(cd "$root/ui" && QUELLON_BUILD_DIR="$build" npm run e2e)
