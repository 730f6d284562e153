#!/usr/bin/env bash
# The list's full-text search over 2,000 meetings, typed into the main
# window: time from the debounce after the last key stroke to the results
# (the view's first search, which reads every transcript, and later ones
# with the transcripts kept) against `grep -l -F` over the same 2,000 files
# and a plain indexOf over the same texts held in the page; and the longest
# gap between frames while typing and searching. The later searches look
# for a term whose character pairs no other transcript holds, one whose
# every pair is in every transcript (so each text is scanned), and an ASCII
# term typed in another case than written; each is found once, and the
# count of hits shown is checked. With a 100 KB transcript of one repeated
# line per meeting and with varied Japanese text of 20-60 KB, each on the
# browser page's worker and on the page's own path (the desktop window's).
#
#   bench/lists_search_bench.sh        (uses $QUELLON_BUILD_DIR or build, bin/quellon)
#   BENCH_ROUNDS=N (default 3); BENCH_DETAIL=1 prints each round
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export QUELLON_BUILD_DIR=${QUELLON_BUILD_DIR:-$root/build}
[ -x "$QUELLON_BUILD_DIR/bin/quellon" ] || { echo "no quellon in $QUELLON_BUILD_DIR/bin (build first)" >&2; exit 1; }
[ -d "$root/ui/node_modules" ] || { echo "ui/node_modules missing (npm ci in ui/)" >&2; exit 1; }
exec node "$root/bench/lists_search_bench.mjs"
