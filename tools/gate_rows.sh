# Sourced by the self-tests of the test command's gates (tools/*_all_ran_test.sh),
# which run a gate once a row of planted faults: judge_row judges one run,
# rows_done ends the self-test with the count.
failures=0
rows=0

# judge_row WHAT STATUS PASSES SHOWS OUTPUT: the run described by WHAT ended
# with STATUS; PASSES is "passes" or "fails", SHOWS a text its OUTPUT file
# must hold ("-" for none). A row that does not hold prints the output.
judge_row() {
  local what=$1 status=$2 passes=$3 shows=$4 output=$5
  rows=$((rows + 1))
  if { [ "$passes" = passes ] && [ "$status" -ne 0 ]; } || { [ "$passes" = fails ] && [ "$status" -eq 0 ]; }; then
    echo "$what: exit $status, where it $passes" >&2
  elif [ "$shows" != - ] && ! grep -qF -- "$shows" "$output"; then
    echo "$what: the output does not show \"$shows\"" >&2
  else
    return 0
  fi
  sed 's/^/  | /' "$output" >&2
  failures=$((failures + 1))
}

# rows_done NAME: fails when a row failed, else says how many passed.
rows_done() {
  [ "$failures" -eq 0 ] || exit 1
  echo "$1: $rows passed, 0 failed"
}
