#!/usr/bin/env bash
# The suite's gate (tools/ctest_all_ran.sh) against a scratch project whose
# test programs are registered the way the suite's are (cmake/quellon.cmake):
# a case that calls GTEST_SKIP, in a program of one ctest entry per case and
# in a program run as one entry, fails the gate; the same programs with the
# case passing pass it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/src"
cat > "$work/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(planted_skip CXX)
set(CMAKE_CXX_STANDARD 20)
set(QUELLON_BUILD_TESTS ON)
find_package(GTest REQUIRED)
enable_testing()
include(GoogleTest)
include("$root/cmake/quellon.cmake")
quellon_test(per_case planted_test.cpp)
quellon_test(one_entry planted_test.cpp ONE_PROCESS)
CMAKE
cat > "$work/src/planted_test.cpp" <<'CPP'
#include <gtest/gtest.h>

#include <cstdlib>

TEST(Planted, Passes) { SUCCEED(); }
TEST(Planted, SkipsWhenTold) {
  if (std::getenv("PLANT_SKIP")) GTEST_SKIP() << "planted skip";
}
CPP
cmake -S "$work/src" -B "$work/build" -G Ninja >"$work/configure.txt" 2>&1 || { cat "$work/configure.txt"; exit 1; }
cmake --build "$work/build" >"$work/build.txt" 2>&1 || { cat "$work/build.txt"; exit 1; }

failures=0
# Columns: which entries, whether the case skips, whether the gate passes.
while read -r entries skip passes; do
  plant=(--unset=PLANT_SKIP)
  [ "$skip" = skip ] && plant=(PLANT_SKIP=1)
  set +e
  (cd "$work/build" && env "${plant[@]}" "$root/tools/ctest_all_ran.sh" --no-tests=error -R "$entries") \
    >"$work/gate.txt" 2>&1
  status=$?
  set -e
  if { [ "$passes" = passes ] && [ "$status" -ne 0 ]; } || { [ "$passes" = fails ] && [ "$status" -eq 0 ]; }; then
    echo "ctest gate: entries $entries ($skip): exit $status, where the gate $passes" >&2
    sed 's/^/  | /' "$work/gate.txt" >&2
    failures=$((failures + 1))
  elif [ "$passes" = fails ] && ! grep -q 'ctest-gate: these tests did not run' "$work/gate.txt"; then
    echo "ctest gate: entries $entries failed without naming the tests that did not run" >&2
    sed 's/^/  | /' "$work/gate.txt" >&2
    failures=$((failures + 1))
  fi
done <<'ROWS'
^Planted\. skip fails
^one_entry$ skip fails
^Planted\. - passes
^one_entry$ - passes
ROWS
[ "$failures" -eq 0 ] || exit 1
echo "ctest gate: 4 passed, 0 failed"
