#!/usr/bin/env bash
# Runs the benchmarks: the programs in build/bench (Google Benchmark and
# whole-program ones) and the scripts bench/*.sh. Each prints its ratio
# against a baseline measured in the same run. Not part of the test command.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

usage() {
  cat <<'EOF'
usage: tools/bench.sh [--build-dir DIR] [name ...]

Builds the benchmarks and the programs they start (not the test programs)
into build/ (or $QUELLON_BUILD_DIR), installing what is missing first, then
runs every benchmark, or with names only those whose names contain one of
them. Fails when a benchmark fails or cannot run, or when none ran.

  --build-dir DIR  run the benchmarks of DIR, an existing build folder, as
                   they are: nothing is installed or built
  -h, --help       print this and exit
EOF
}

build=${QUELLON_BUILD_DIR:-$root/build}
prebuilt=0
names=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --build-dir)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      build=$2
      prebuilt=1
      shift 2
      ;;
    --build-dir=*) build=${1#--build-dir=}; prebuilt=1; shift ;;
    --) shift; names+=("$@"); break ;;
    -*) echo "bench: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) names+=("$1"); shift ;;
  esac
done

if [ "$prebuilt" -eq 1 ]; then
  [ -d "$build/bench" ] || { echo "bench: $build holds no built benchmarks (no bench/ folder)" >&2; exit 1; }
  build=$(cd "$build" && pwd)
else
  "$root/tools/setup.sh" || exit 1
  QUELLON_BUILD_DIR=$build "$root/tools/build.sh" --bench || exit 1
fi
# The Node.js that setup.sh may have installed, for the scripts' benchmarks.
. "$root/tools/node_path.sh"
# What every benchmark may need, as the tests get it: the build folder (the
# scripts' programs and the UI) and the programs and modules that are looked
# up beside the program (a benchmark runs from build/bench, not build/bin).
export QUELLON_BUILD_DIR=$build
export QUELLON_BIN_DIR=$build/bin

wanted() {
  [ ${#names[@]} -gt 0 ] || return 0
  for part in "${names[@]}"; do
    case "$1" in *"$part"*) return 0 ;; esac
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
  wanted "$name" || continue
  echo "== $name"
  ran=$((ran + 1))
  "$program" || failed+=("$name")
done
for script in "$root"/bench/*.sh; do
  [ -f "$script" ] || continue
  name=$(basename "$script" .sh)
  wanted "$name" || continue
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
