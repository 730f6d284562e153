#!/usr/bin/env bash
# Installs what is missing, builds, and runs every benchmark: the programs in
# build/bench (Google Benchmark and whole-program ones) and the scripts
# bench/*.sh. Each prints its ratio against a baseline measured in the same
# run. Not part of the test command. With arguments, only the benchmarks
# whose names contain one of them run.
#
#   tools/bench.sh [name ...]
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUELLON_BUILD_DIR:-$root/build}
"$root/tools/setup.sh" || exit 1
. "$root/tools/node_path.sh"
QUELLON_BUILD_DIR=$build "$root/tools/build.sh" || exit 1
# What every benchmark may need, as the tests get it: the build folder (the
# scripts' programs and the UI) and the programs and modules that are looked
# up beside the program (a benchmark runs from build/bench, not build/bin).
export QUELLON_BUILD_DIR=$build
export QUELLON_BIN_DIR=$build/bin

wanted() {
  [ $# -gt 1 ] || return 0
  local name=$1
  shift
  for part in "$@"; do
    case "$name" in *"$part"*) return 0 ;; esac
  done
  return 1
}

failed=()
ran=0
for program in "$build"/bench/*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  name=$(basename "$program")
  # A baseline program is started by its benchmark.
  case "$name" in *_baseline) continue ;; esac
  wanted "$name" "$@" || continue
  echo "== $name"
  ran=$((ran + 1))
  "$program" || failed+=("$name")
done
for script in "$root"/bench/*.sh; do
  [ -f "$script" ] || continue
  name=$(basename "$script" .sh)
  wanted "$name" "$@" || continue
  echo "== $name"
  ran=$((ran + 1))
  bash "$script" || failed+=("$name")
done

if [ "$ran" -eq 0 ]; then
  echo "bench: no benchmark ran" >&2
  exit 1
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench: failed: ${failed[*]}" >&2
  exit 1
fi
echo "bench: $ran benchmarks ran"
