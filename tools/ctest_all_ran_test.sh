#!/usr/bin/env bash
# The suite's gate (tools/ctest_all_ran.sh) against a scratch project whose
# test programs are registered the way the suite's are (cmake/quellon.cmake):
# a case that calls GTEST_SKIP, in a program of one ctest entry per case and
# in a program run as one entry, fails the gate; a case that fails beside one
# that skips in a program run as one entry fails it too, and its failure is
# printed; the same programs with every case passing pass it.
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
TEST(Planted, FailsWhenTold) {
  if (std::getenv("PLANT_FAIL")) ADD_FAILURE() << "planted failure";
}
CPP
cmake -S "$work/src" -B "$work/build" -G Ninja >"$work/configure.txt" 2>&1 || { cat "$work/configure.txt"; exit 1; }
cmake --build "$work/build" >"$work/build.txt" 2>&1 || { cat "$work/build.txt"; exit 1; }

. "$root/tools/gate_rows.sh"
# Columns: which entries, what is planted (a skip, a failure, both, or
# nothing), whether the gate passes, and what its output must show.
while read -r entries plant passes shows; do
  planted=(--unset=PLANT_SKIP --unset=PLANT_FAIL)
  case "$plant" in *skip*) planted+=(PLANT_SKIP=1) ;; esac
  case "$plant" in *fail*) planted+=(PLANT_FAIL=1) ;; esac
  set +e
  (cd "$work/build" &&
    env "${planted[@]}" "$root/tools/ctest_all_ran.sh" --output-on-failure --no-tests=error -R "$entries") \
    >"$work/gate.txt" 2>&1
  status=$?
  set -e
  judge_row "ctest gate: entries $entries ($plant)" "$status" "$passes" "$shows" "$work/gate.txt"
done <<'ROWS'
^Planted\. skip fails ctest-gate: these tests did not run
^one_entry$ skip fails ctest-gate: these tests did not run
^one_entry$ skip+fail fails [  FAILED  ] Planted.FailsWhenTold
^Planted\. - passes -
^one_entry$ - passes -
ROWS
rows_done "ctest gate"
