#!/usr/bin/env bash
# Runs ctest with the given arguments in the current folder, as the suite's
# gate: fails when ctest fails, and when ctest lists any test as skipped or
# not run. ctest counts a skip as a pass, and under QUELLON_REQUIRE_TEST_ENV=1
# a test has no reason to skip, so a skip route the tests themselves miss
# still fails here.
set -uo pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || exit "$status"
if grep -qE '^The following tests did not run:|\*\*\*(Skipped|Not Run)' "$log"; then
  echo "ctest-gate: these tests did not run; under the test command every test runs:" >&2
  grep -E '\((Skipped|Not Run|Disabled)\)$|\*\*\*(Skipped|Not Run)' "$log" | sed 's/^[[:space:]]*/  /' | sort -u >&2
  exit 1
fi
