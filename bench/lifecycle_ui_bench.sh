#!/usr/bin/env bash
# The main window's start-up with 5,000 meetings (page load until the list is
# drawn and the meetings count as loaded) against a plain page served by the
# same bridge that fetches load_meetings and draws the same rows without our
# code, in the same run; and the UI's own time for one processing run (every
# backend call answered at once).
#
#   bench/lifecycle_ui_bench.sh        (uses $QUELLON_BUILD_DIR or build, bin/quellon)
#   BENCH_ROUNDS=N (default 5); BENCH_DETAIL=1 prints each round's IPC timings
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export QUELLON_BUILD_DIR=${QUELLON_BUILD_DIR:-$root/build}
[ -x "$QUELLON_BUILD_DIR/bin/quellon" ] || { echo "no quellon in $QUELLON_BUILD_DIR/bin (build first)" >&2; exit 1; }
[ -d "$root/ui/node_modules" ] || { echo "ui/node_modules missing (npm ci in ui/)" >&2; exit 1; }
exec node "$root/bench/lifecycle_ui_bench.mjs"
