#!/usr/bin/env bash
# Configures and builds into build/ (or $QUELLON_BUILD_DIR): everything; with
# --app only the application and what it starts or loads
# (tools/app-targets.txt), which is what ./tools/run.sh needs; with --bench
# only the benchmarks and the programs they start (the `benchmarks` target),
# which is what ./tools/bench.sh needs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUELLON_BUILD_DIR:-$root/build}
scope=all
case "${1:-}" in
  "") ;;
  --app) scope=app ;;
  --bench) scope=bench ;;
  *) echo "usage: build.sh [--app | --bench]" >&2; exit 2 ;;
esac
. "$root/tools/node_path.sh"

# The user interface first: the application serves (and embeds) ui/dist. It
# is built again only when something it is made of changed since (a file or
# a folder newer than the last build's index.html), since a new ui/dist
# makes the program embed it and link again.
(
  cd "$root/ui"
  [ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund
  if [ ! -f dist/index.html ] ||
     [ -n "$(find src public index.html package.json package-lock.json tsconfig.json vite.config.ts \
                  node_modules/.package-lock.json -newer dist/index.html -print -quit)" ]; then
    npm run build
  else
    echo "build: the UI is up to date (ui/dist)"
  fi
)
# This build runs the test suites, so it reads the test switches; a build
# folder configured without them (a release configuration) is switched over.
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELLON_TEST_HOOKS=ON
elif ! grep -qx 'QUELLON_TEST_HOOKS:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -DQUELLON_TEST_HOOKS=ON
fi
if [ "$scope" = app ]; then
  mapfile -t targets < <(grep -Ev '^\s*(#|$)' "$root/tools/app-targets.txt")
  cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}"
elif [ "$scope" = bench ]; then
  cmake --build "$build" --parallel "$(nproc)" --target benchmarks
else
  cmake --build "$build" --parallel "$(nproc)"
fi
