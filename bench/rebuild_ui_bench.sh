#!/usr/bin/env bash
# "まとめて作り直す" of 14 failed meetings in the main window against a
# processing service whose jobs take BENCH_JOB_MS each (25 s by default),
# from the click until every meeting is done, against 14 transcriptions of
# the same recordings started 1.5 s apart by the benchmark itself with
# nothing holding them back (posted to the bridge, spread over two windows so
# that no window's bound is reached), on the same service, in the same run.
# Target: within 1.2 times the baseline.
#
#   bench/rebuild_ui_bench.sh        (uses $QUELLON_BUILD_DIR or build, bin/quellon)
#   BENCH_JOB_MS=N (default 25000); BENCH_ROUNDS=N (default 1)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export QUELLON_BUILD_DIR=${QUELLON_BUILD_DIR:-$root/build}
[ -x "$QUELLON_BUILD_DIR/bin/quellon" ] || { echo "no quellon in $QUELLON_BUILD_DIR/bin (build first)" >&2; exit 1; }
[ -x "$QUELLON_BUILD_DIR/bin/quellon-standin" ] || { echo "no quellon-standin in $QUELLON_BUILD_DIR/bin (build first)" >&2; exit 1; }
[ -d "$root/ui/node_modules" ] || { echo "ui/node_modules missing (npm ci in ui/)" >&2; exit 1; }
exec node "$root/bench/rebuild_ui_bench.mjs"
