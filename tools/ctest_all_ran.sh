#!/usr/bin/env bash
# Runs ctest with the given arguments in the current folder, as the suite's
# gate: fails when ctest fails, and on a run that passes without proving
# anything:
# - a test ctest lists as skipped or not run: ctest counts a skip as a pass,
#   and under QUELLON_REQUIRE_TEST_ENV=1 a test has no reason to skip, so a
#   skip route the tests themselves miss still fails here;
# - a test program that ended with status 0 before its last case: each run of
#   one leaves a note in the folder named by QUELLON_GATE_RUNS_DIR that only a
#   finished run removes (tests/test_main.cpp);
# - a test marked WILL_FAIL, which passes by failing;
# - a test program's or node:test entry (those that mark a skip by exit code
#   77, SKIP_RETURN_CODE) with a PASS_REGULAR_EXPRESSION, which makes ctest
#   pass it on its output whatever its exit code says. The suite's guard
#   entries, which check a program's output for a failure or a skip on
#   purpose, carry no SKIP_RETURN_CODE.
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/ctest.txt
runs=$work/runs
mkdir "$runs"
QUELLON_GATE_RUNS_DIR=$runs ctest "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || exit "$status"

failed=0
if grep -qE '^The following tests did not run:|\*\*\*(Skipped|Not Run)' "$log"; then
  echo "ctest-gate: these tests did not run; under the test command every test runs:" >&2
  grep -E '\((Skipped|Not Run|Disabled)\)$|\*\*\*(Skipped|Not Run)' "$log" | sed 's/^[[:space:]]*/  /' | sort -u >&2
  failed=1
fi

unfinished=()
for file in "$runs"/*.unfinished; do
  [ -e "$file" ] || continue
  unfinished+=("  $(cat "${file%.unfinished}" 2>/dev/null || echo "${file##*/}"): ended before its last case")
done
if [ ${#unfinished[@]} -gt 0 ]; then
  echo "ctest-gate: these test programs ended with status 0 before every case had run:" >&2
  printf '%s\n' "${unfinished[@]}" | sort >&2
  failed=1
fi

# The same selection as the run, read back with each test's properties.
if ! ctest --show-only=json-v1 "$@" >"$work/tests.json" 2>"$work/show.txt"; then
  echo "ctest-gate: cannot list the tests' properties:" >&2
  cat "$work/show.txt" >&2
  exit 1
fi
inverted=$(python3 -c '
import json, sys
for test in json.load(sys.stdin).get("tests", []):
    properties = {p.get("name"): p.get("value") for p in test.get("properties", [])}
    if properties.get("WILL_FAIL"):
        print("  " + test["name"] + ": WILL_FAIL")
    if str(properties.get("SKIP_RETURN_CODE")) == "77" and properties.get("PASS_REGULAR_EXPRESSION"):
        print("  " + test["name"] + ": PASS_REGULAR_EXPRESSION")
' <"$work/tests.json") || exit 1
if [ -n "$inverted" ]; then
  echo "ctest-gate: these tests pass by failing or by what they print, which proves nothing:" >&2
  echo "$inverted" >&2
  failed=1
fi
exit "$failed"
