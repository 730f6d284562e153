#!/usr/bin/env bash
# The banner's search for misrecognitions over 300 transcripts of about
# 400 KB with 200 dictionary terms, in the real program's page in Chromium:
# the longest stretch the page is kept busy while the search runs in its
# worker, against the same search run on the page itself (baseline); also
# how long the page is held by reading the transcripts over the bridge.
#
#   bench/dictionary_scan_ui_bench.sh    (uses $QUELLON_BUILD_DIR or build, bin/quellon)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export QUELLON_BUILD_DIR=${QUELLON_BUILD_DIR:-$root/build}
[ -x "$QUELLON_BUILD_DIR/bin/quellon" ] || { echo "no quellon in $QUELLON_BUILD_DIR/bin (build first)" >&2; exit 1; }
[ -d "$root/ui/node_modules" ] || { echo "ui/node_modules missing (npm ci in ui/)" >&2; exit 1; }
exec node "$root/bench/dictionary_scan_ui_bench.mjs"
