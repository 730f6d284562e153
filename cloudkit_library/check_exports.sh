#!/bin/sh
# The library must export exactly its eight C functions and nothing else.
set -eu
lib=$1
expected="quellon_cloudkit_drain_events
quellon_cloudkit_fetch_audio
quellon_cloudkit_free_string
quellon_cloudkit_init
quellon_cloudkit_poll
quellon_cloudkit_update_recording
quellon_cloudkit_upload_dictionary
quellon_cloudkit_upload_meeting"
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "unexpected dynamic exports of $lib:" >&2
  echo "$actual" >&2
  exit 1
fi
# Each is a function (T) with C linkage.
count=$(nm -D --defined-only "$lib" | awk '$2 == "T"' | wc -l)
[ "$count" -eq 8 ] || { echo "expected 8 text symbols, got $count" >&2; exit 1; }
echo "exports ok"
