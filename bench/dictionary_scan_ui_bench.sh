#!/usr/bin/env bash
# The scan of past transcripts for recurring misrecognitions, over 60 and
# then 300 transcripts of about 400 KB with 200 dictionary terms, in the real
# program's page in Chromium: the longest stretch the page is kept busy over
# the whole scan (reading every transcript and searching them) as the page
# runs it, against the same scan on the page's own path (baseline), and the
# same page idle for as long (what the machine itself holds a page). The
# target is under 50 ms; a missed one is printed as a MISSED line and the
# script then exits 1 (so does a scan whose candidates differ from the
# baseline's). Other counts can be given as arguments.
#
#   bench/dictionary_scan_ui_bench.sh [transcripts ...]   (uses $QUELLON_BUILD_DIR or build, bin/quellon)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export QUELLON_BUILD_DIR=${QUELLON_BUILD_DIR:-$root/build}
[ -x "$QUELLON_BUILD_DIR/bin/quellon" ] || { echo "no quellon in $QUELLON_BUILD_DIR/bin (build first)" >&2; exit 1; }
[ -d "$root/ui/node_modules" ] || { echo "ui/node_modules missing (npm ci in ui/)" >&2; exit 1; }
exec node "$root/bench/dictionary_scan_ui_bench.mjs" "$@"
