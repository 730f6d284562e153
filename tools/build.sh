#!/usr/bin/env bash
# Configures and builds everything into build/ (or $QUELLON_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUELLON_BUILD_DIR:-$root/build}

# The user interface first: the application serves (and embeds) ui/dist.
(cd "$root/ui" && { [ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund; } && npm run build)
# This build runs the test suites, so it reads the test switches; a build
# folder configured without them (a release configuration) is switched over.
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELLON_TEST_HOOKS=ON
elif ! grep -qx 'QUELLON_TEST_HOOKS:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -DQUELLON_TEST_HOOKS=ON
fi
cmake --build "$build" --parallel "$(nproc)"
