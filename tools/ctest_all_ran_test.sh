#!/usr/bin/env bash
# The suite's gate (tools/ctest_all_ran.sh) against a scratch project whose
# test programs are registered the way the suite's are (cmake/quellon.cmake),
# with what makes a run prove nothing planted in them: a case that skips, is
# disabled or ends the process with status 0; a program that registers no
# case or whose cases are all disabled; a test marked WILL_FAIL; a program
# whose entry passes on its output (PASS_REGULAR_EXPRESSION); a node:test
# file with a skipped test, or that ends its process with status 0 before a
# failing test. Each fails the gate and is named, in a program of one ctest
# entry per case and in one run as a single entry; a failure beside a skip is
# printed; the same programs with nothing planted pass, and so does an entry
# that checks a program's output on purpose, as the suite's guard entries do.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/tools/node_path.sh"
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
quellon_test(per_case_disabled disabled_test.cpp)
quellon_test(one_entry_disabled disabled_test.cpp ONE_PROCESS)
quellon_test(one_entry_all_disabled all_disabled_test.cpp ONE_PROCESS)
quellon_test(per_case_no_case no_case_test.cpp)
quellon_test(one_entry_no_case no_case_test.cpp ONE_PROCESS)
quellon_test(one_entry_inverted planted_test.cpp ONE_PROCESS)
set_tests_properties(one_entry_inverted PROPERTIES WILL_FAIL TRUE)
# A program's entry as quellon_test makes it, passing on its output.
add_test(NAME one_entry_by_output COMMAND one_entry)
set_tests_properties(one_entry_by_output PROPERTIES SKIP_RETURN_CODE 77 PASS_REGULAR_EXPRESSION "Planted")
add_test(NAME guard_by_output COMMAND one_entry --gtest_filter=Planted.FailsWhenTold)
set_tests_properties(guard_by_output PROPERTIES PASS_REGULAR_EXPRESSION "planted failure")
quellon_node_test(node_entry \${CMAKE_CURRENT_SOURCE_DIR}/planted.test.mjs)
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
TEST(Planted, ExitsWhenTold) {
  if (std::getenv("PLANT_EXIT")) std::exit(0);
}
TEST(Planted, RunsLast) { SUCCEED(); }
CPP
cat > "$work/src/disabled_test.cpp" <<'CPP'
#include <gtest/gtest.h>

TEST(Disabled, Runs) { SUCCEED(); }
TEST(Disabled, DISABLED_Planted) { SUCCEED(); }
CPP
cat > "$work/src/all_disabled_test.cpp" <<'CPP'
#include <gtest/gtest.h>

TEST(AllDisabled, DISABLED_Planted) { SUCCEED(); }
CPP
cat > "$work/src/no_case_test.cpp" <<'CPP'
// Every case compiled out.
#include <gtest/gtest.h>

#if 0
TEST(NoCase, Planted) { SUCCEED(); }
#endif
CPP
cat > "$work/src/planted.test.mjs" <<'JS'
import assert from "node:assert/strict";
import { test } from "node:test";

test("runs", () => {});
test("skips when told", { skip: process.env.PLANT_SKIP ? "planted skip" : false }, () => {});
test("exits when told", () => {
  if (process.env.PLANT_EXIT) process.exit(0);
});
test("fails when told", () => assert.ok(!process.env.PLANT_FAIL, "planted failure"));
JS
cmake -S "$work/src" -B "$work/build" -G Ninja >"$work/configure.txt" 2>&1 || { cat "$work/configure.txt"; exit 1; }
cmake --build "$work/build" >"$work/build.txt" 2>&1 || { cat "$work/build.txt"; exit 1; }

. "$root/tools/gate_rows.sh"
# Columns: which entries, what is planted (a skip, a failure, an early exit,
# some of them, or nothing), whether the gate passes, and what its output
# must show.
while read -r entries plant passes shows; do
  planted=(--unset=PLANT_SKIP --unset=PLANT_FAIL --unset=PLANT_EXIT)
  case "$plant" in *skip*) planted+=(PLANT_SKIP=1) ;; esac
  case "$plant" in *fail*) planted+=(PLANT_FAIL=1) ;; esac
  case "$plant" in *exit*) planted+=(PLANT_EXIT=1) ;; esac
  set +e
  (cd "$work/build" &&
    env "${planted[@]}" "$root/tools/ctest_all_ran.sh" --output-on-failure --no-tests=error -R "$entries") \
    >"$work/gate.txt" 2>&1
  status=$?
  set -e
  judge_row "ctest gate: entries $entries ($plant)" "$status" "$passes" "$shows" "$work/gate.txt"
done <<'ROWS'
^Planted\. skip fails Planted.SkipsWhenTold (Skipped)
^one_entry$ skip fails one_entry (Skipped)
^one_entry$ skip+fail fails [  FAILED  ] Planted.FailsWhenTold
^Planted\. exit fails per_case --gtest_filter=Planted.ExitsWhenTold: ended before its last case
^one_entry$ exit fails one_entry: ended before its last case
^Disabled\. - fails Disabled.Planted (Disabled)
^one_entry_disabled$ - fails one_entry_disabled (Skipped)
^one_entry_all_disabled$ - fails one_entry_all_disabled: no test case ran
^per_case_no_case$ - fails per_case_no_case: registers no test case
^one_entry_no_case$ - fails one_entry_no_case: no test case ran
^one_entry_inverted$ fail fails one_entry_inverted: WILL_FAIL
^one_entry_by_output$ fail fails one_entry_by_output: PASS_REGULAR_EXPRESSION
^guard_by_output$ fail passes -
^node_entry$ skip fails node_entry (Skipped)
^node_entry$ skip+fail fails planted failure
^node_entry$ exit+fail fails planted.test.mjs: ended before
^Planted\. - passes -
^one_entry$ - passes -
^Disabled\.Runs$ - passes -
^node_entry$ - passes -
ROWS
rows_done "ctest gate"
