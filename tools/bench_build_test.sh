#!/usr/bin/env bash
# ./tools/bench.sh: --help prints its usage and does nothing else; what its
# build step builds (the `benchmarks` target) is every benchmark program and
# the programs they start, with no test program among them; and with
# --build-dir it runs from that folder as it is, building nothing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUELLON_BUILD_DIR:-$root/build}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failures=0
passed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "bench-build: $what" >&2
    failures=$((failures + 1))
  fi
}
# Whether the output in $1 shows a build step (the UI's or ninja's) or a benchmark run.
built_or_ran() { grep -qE '^(build: |\[[0-9]+/[0-9]+\] |ninja: |setup: |== )' "$1"; }

# --help: the usage on stdout, success, and nothing built or run.
status=0
"$root/tools/bench.sh" --help >"$out/help.txt" 2>&1 || status=$?
check "--help ended with $status" [ "$status" -eq 0 ]
check "--help printed no usage: $(head -n 3 "$out/help.txt")" grep -q '^usage: tools/bench.sh' "$out/help.txt"
check "--help built or ran something" eval '! built_or_ran "$out/help.txt"'

# An unknown option: the usage on stderr and the status of a wrong call.
status=0
"$root/tools/bench.sh" --no-such-option >"$out/wrong.txt" 2>&1 || status=$?
check "an unknown option ended with $status, not 2" [ "$status" -eq 2 ]
check "an unknown option built or ran something" eval '! built_or_ran "$out/wrong.txt"'

# --build-dir with the suite's build folder and a name no benchmark has: it
# says no benchmark ran and fails, having built nothing.
status=0
"$root/tools/bench.sh" --build-dir "$build" no-benchmark-is-named-so >"$out/none.txt" 2>&1 || status=$?
check "a name no benchmark has ended with $status, not 1" [ "$status" -eq 1 ]
check "a name no benchmark has did not say so: $(cat "$out/none.txt")" grep -q 'bench: no benchmark ran' "$out/none.txt"
check "--build-dir built something" eval '! built_or_ran "$out/none.txt"'

# --build-dir with a folder that holds no benchmarks: refused.
mkdir "$out/empty"
status=0
"$root/tools/bench.sh" --build-dir "$out/empty" >"$out/empty.txt" 2>&1 || status=$?
check "a folder without benchmarks ended with $status, not 1" [ "$status" -eq 1 ]
check "a folder without benchmarks was not named: $(cat "$out/empty.txt")" grep -q 'holds no built benchmarks' "$out/empty.txt"

# Everything ninja would link for the build step, from nothing: every
# benchmark program of the folder, and otherwise only programs and modules
# of bin/ (and the tool that embeds the UI), never a test program.
ninja -C "$build" -t commands benchmarks >"$out/commands.txt"
grep -oE ' -o [^ ]+' "$out/commands.txt" | sed 's/^ -o //' | grep -v '\.o$' | sort -u >"$out/linked.txt"
check "the build step links something outside bench/, bin/ and the UI embedding tool: $(grep -vE '^(bench|bin)/|^tools/embed_ui_tool$' "$out/linked.txt" | tr '\n' ' ')" \
  eval '! grep -qvE "^(bench|bin)/|^tools/embed_ui_tool$" "$out/linked.txt"'
for program in "$build"/bench/*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  name=bench/$(basename "$program")
  check "the build step does not build $name" grep -qx "$name" "$out/linked.txt"
done
for program in bin/quellon bin/quellon-mcp bin/quellon-standin bin/libquellon_desktop.so bin/libquellon_websocket.so bin/audiotap; do
  check "the build step does not build $program, which a benchmark starts" grep -qx "$program" "$out/linked.txt"
done

if [ "$failures" -ne 0 ]; then
  echo "bench-build: $passed passed, $failures failed" >&2
  exit 1
fi
echo "bench-build: $passed passed, 0 failed"
