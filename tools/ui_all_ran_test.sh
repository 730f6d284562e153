#!/usr/bin/env bash
# The UI suites' gates, as the test command runs them (`npm test` and
# `npm run e2e` in ui/ with QUELLON_REQUIRE_TEST_ENV=1), against a planted test
# file in a scratch folder: a skipped, todo or only test, or a Vitest test
# marked to fail, fails the suite and is named; the same file without it
# passes, and so does a skip in a developer's own run (the variable unset). A
# browser test file that ends its process with status 0 before a failing test
# fails either run and is named.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/tools/node_path.sh"
ui=$root/ui
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The Vitest scratch project resolves its packages from the UI's; the run
# keeps no cache, so nothing of it lands there.
mkdir -p "$work/vitest/src" "$work/e2e" "$work/e2e-ui"
ln -s "$ui/node_modules" "$work/vitest/node_modules"

# A test file of the suite: a passing test, and beside it the planted kind
# (skip, todo, only, fails, exit, or none).
plant() {
  local suite=$1 kind=$2 line=
  case "$suite $kind" in
    "vitest skip") line='it.skip("planted", () => {});' ;;
    "vitest todo") line='it.todo("planted");' ;;
    "vitest only") line='it.only("planted", () => {});' ;;
    "vitest fails") line='it.fails("planted", () => expect(1).toBe(2));' ;;
    "e2e skip") line='test("planted", { skip: true }, () => {});' ;;
    "e2e todo") line='test.todo("planted");' ;;
    "e2e only") line='test.only("planted", () => {});' ;;
    "e2e exit") line='test("exits", () => process.exit(0)); test("planted", () => { throw new Error("planted"); });' ;;
  esac
  if [ "$suite" = vitest ]; then
    printf '%s\n' '// @vitest-environment node' 'import { expect, it } from "vitest";' \
      'it("runs", () => expect(1).toBe(1));' "$line" >"$work/vitest/src/planted.test.ts"
  else
    printf '%s\n' 'import { test } from "node:test";' 'test("runs", () => {});' "$line" >"$work/e2e/planted.test.mjs"
  fi
}

. "$root/tools/gate_rows.sh"
# Columns: the suite, what is planted beside a passing test, whether the run
# is the test command's (required) or a developer's own, whether the suite
# passes, and what its output must show.
while read -r suite kind run passes shows; do
  required=(--unset=QUELLON_REQUIRE_TEST_ENV)
  [ "$run" = required ] && required=(QUELLON_REQUIRE_TEST_ENV=1)
  plant "$suite" "$kind"
  set +e
  if [ "$suite" = vitest ]; then
    (cd "$ui" && env "${required[@]}" npm test -- --config "$ui/vite.config.ts" --root "$work/vitest" --no-cache) \
      >"$work/out.txt" 2>&1
  else
    # The planted file needs no UI: an empty folder stands for the suite's build.
    (cd "$ui" && env "${required[@]}" QUELLON_E2E_UI="$work/e2e-ui" npm run e2e -- "$work/e2e/planted.test.mjs") \
      >"$work/out.txt" 2>&1
  fi
  status=$?
  set -e
  judge_row "ui gate: $suite with $kind planted ($run)" "$status" "$passes" "$shows" "$work/out.txt"
done <<'ROWS'
vitest skip required fails src/planted.test.ts > planted (skipped)
vitest todo required fails src/planted.test.ts > planted (todo)
vitest only required fails Unexpected .only modifier
vitest fails required fails src/planted.test.ts > planted (marked to fail)
vitest skip own passes -
vitest none required passes -
e2e skip required fails planted.test.mjs > planted (skipped)
e2e todo required fails planted.test.mjs > planted (todo)
e2e only required fails planted.test.mjs (marks a test only)
e2e skip own passes -
e2e exit required fails planted.test.mjs: ended before
e2e exit own fails planted.test.mjs: ended before
e2e none required passes -
ROWS
rows_done "ui gate"
