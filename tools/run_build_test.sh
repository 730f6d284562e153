#!/usr/bin/env bash
# ./tools/run.sh's build step, twice in the test suite's build folder: the
# second does no work (the UI is not built again, ninja has nothing to do and
# no program changes), and what the step builds is the application and the
# programs and modules it starts or loads, with no test program or benchmark
# among them.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUELLON_BUILD_DIR:-$root/build}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failures=0
fail() {
  echo "run-build: $*" >&2
  failures=$((failures + 1))
}

build_step() {
  if ! QUELLON_BUILD_DIR=$build QUELLON_RUN_BUILD_ONLY=1 "$root/tools/run.sh" >"$out/$1.txt" 2>&1; then
    sed 's/^/  | /' "$out/$1.txt" >&2
    echo "run-build: the build step failed" >&2
    exit 1
  fi
}

# What the step may build: the programs and modules, and the tool that embeds
# the UI into the program.
expected='bin/audiotap
bin/libquellon_cloudkit.so
bin/libquellon_desktop.so
bin/libquellon_websocket.so
bin/quellon
bin/quellon-cli
bin/quellon-clipboard-keeper
bin/quellon-mcp
bin/quellon-standin
tools/embed_ui_tool'

build_step first
stamps() {
  stat -c '%n %Y' "$root/ui/dist/index.html"
  for file in $expected; do stat -c '%n %Y' "$build/$file"; done
}
stamps >"$out/before.txt"
build_step second
stamps >"$out/after.txt"

grep -q '^build: the UI is up to date' "$out/second.txt" || fail "the second start built the UI again"
grep -q '^ninja: no work to do' "$out/second.txt" || fail "the second start had work for ninja"
grep -E '^\[[0-9]+/[0-9]+\] ' "$out/second.txt" | grep -v 'Re-checking globbed directories' >"$out/steps.txt" || true
[ -s "$out/steps.txt" ] && fail "the second start ran build steps: $(head -n 5 "$out/steps.txt")"
cmp -s "$out/before.txt" "$out/after.txt" || fail "the second start changed programs: $(diff "$out/before.txt" "$out/after.txt" | tail -n +2)"

# Everything ninja would run for those targets, from nothing: each linked
# file is one of the expected ones; none is a test program or a benchmark.
mapfile -t targets < <(grep -Ev '^\s*(#|$)' "$root/tools/app-targets.txt")
ninja -C "$build" -t commands "${targets[@]}" >"$out/commands.txt"
grep -oE ' -o [^ ]+' "$out/commands.txt" | sed 's/^ -o //' | grep -v '\.o$' | sort -u >"$out/linked.txt"
if [ "$(cat "$out/linked.txt")" != "$expected" ]; then
  fail "the step links other files than the application's: $(diff <(echo "$expected") "$out/linked.txt" | grep '^[<>]' | tr '\n' ' ')"
fi
grep -E '^(tests|bench)/' "$out/linked.txt" && fail "the step builds test programs or benchmarks"

if [ "$failures" -ne 0 ]; then
  sed 's/^/  second | /' "$out/second.txt" >&2
  exit 1
fi
echo "run-build: 1 passed, 0 failed"
