#!/usr/bin/env bash
# Runs the README's "Try it without the services" block as written, typed
# into an interactive shell on a pseudo-terminal, in a throw-away data folder
# and without a display. Checks that a recording is transcribed and
# summarised by the stand-in through the program it starts, then that Ctrl+C
# in that terminal ends the program and the stand-in with it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUELLON_BUILD_DIR:-$root/build}

# The block: the first sh fence after its heading.
block=$(awk '/^## Try it without the services/ {inside = 1; next}
             inside && /^```sh$/ {fence = 1; next}
             fence && /^```$/ {exit}
             fence {print}' "$root/README.md")
if [ -z "$block" ]; then
  echo "try-it: no sh block under the README's heading" >&2
  exit 1
fi

work=$(mktemp -d)
term_pid=

# Every process below `pid`, one "pid command" a line.
descendants() {
  ps -e -o pid=,ppid=,comm= | awk -v top="$1" '
    { parent[$1] = $2; name[$1] = $3 }
    END {
      for (pid in parent) {
        for (p = parent[pid]; p != "" && p != 0 && p != 1; p = parent[p])
          if (p == top) { print pid, name[pid]; break }
      }
    }'
}

cleanup() {
  # Only what this script started: the terminal and what runs in it, found
  # while the terminal still holds them.
  if [ -n "$term_pid" ]; then
    for pid in $(descendants "$term_pid" | awk '{print $1}'); do kill -TERM "$pid" 2>/dev/null || true; done
    kill -TERM "$term_pid" 2>/dev/null || true
  fi
  exec 3>&-
  rm -rf "$work"
}
trap cleanup EXIT

# The block speaks of build/ and tools/ from the source tree; a tree of links
# gives it the build this suite uses, wherever that is.
mkdir -p "$work/tree" "$work/home" "$work/run"
ln -s "$root/tools" "$work/tree/tools"
ln -s "$root/ui" "$work/tree/ui"
ln -s "$build" "$work/tree/build"
chmod 700 "$work/run"

# An interactive shell on a pseudo-terminal (script(1)); what is written to
# the pipe is typed into it, Ctrl+C included.
mkfifo "$work/keys"
(
  cd "$work/tree"
  unset DISPLAY WAYLAND_DISPLAY QUELLON_BUILD_DIR QUELLON_PROCESSING_URL QUELLON_BACKEND_URL QUELLON_APP_TOKEN
  export QUELLON_DATA_DIR="$work/data" HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
  export XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache"
  exec setsid script -qfec "bash --norc --noprofile -i" /dev/null
) <"$work/keys" >"$work/out.txt" 2>&1 &
term_pid=$!
exec 3>"$work/keys"
printf '%s\n' "$block" >&3

fail() {
  echo "try-it: $*" >&2
  sed 's/^/  | /' "$work/out.txt" >&2
  exit 1
}

# run.sh checks the packages and the build first: minutes at most.
address=
for _ in $(seq 1 3000); do
  address=$(grep -ao 'http://127\.0\.0\.1:[0-9]*/?window=main#secret=[^[:space:]]*' "$work/out.txt" | head -n 1 || true)
  [ -n "$address" ] && break
  kill -0 "$term_pid" 2>/dev/null || fail "the terminal ended before quellon printed its address"
  sleep 0.2
done
[ -n "$address" ] || fail "no address from quellon within 10 minutes"
port=$(echo "$address" | sed -E 's|http://127\.0\.0\.1:([0-9]+)/.*|\1|')
secret=${address#*#secret=}

call() {
  curl -sS --max-time 300 -o "$work/reply.json" -w '%{http_code}' -X POST \
    -H "X-Quellon-Secret: $secret" -H "X-Quellon-Window: main" -H "Content-Type: application/json" \
    --data "$2" "http://127.0.0.1:$port/ipc/$1"
}

# 35 seconds of sound: longer than the shortest recording that is kept.
sox -n -r 16000 -c 1 -b 16 "$work/meeting.wav" synth 35 sine 440 vol 0.3
status=$(call transcribe_only "{\"audioPath\":\"$work/meeting.wav\",\"noDiarize\":false,\"numSpeakers\":2,\"altDiarize\":false,\"meetingId\":\"try-it\",\"audioLayout\":null}")
[ "$status" = 200 ] || fail "transcription answered $status: $(cat "$work/reply.json")"
expected_transcript=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["transcript"], end="")' \
  "$root/tests/standins/fixtures/meeting.json")
python3 - "$work/reply.json" "$expected_transcript" <<'PY' || fail "the transcript is not the stand-in's sample"
import json, sys
reply = json.load(open(sys.argv[1]))
sys.exit(0 if reply["transcript"] == sys.argv[2] else 1)
PY
transcript_path=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["transcript_path"])' "$work/reply.json")
status=$(call summarize_transcript "{\"transcriptPath\":\"$transcript_path\",\"speakerMapJson\":\"\",\"participants\":\"\"}")
[ "$status" = 200 ] || fail "the summary answered $status: $(cat "$work/reply.json")"
python3 - "$work/reply.json" "$root/tests/standins/fixtures/meeting.json" <<'PY' || fail "the summary is not the stand-in's sample"
import json, sys
reply = json.load(open(sys.argv[1]))
fixture = json.load(open(sys.argv[2]))
sys.exit(0 if reply["summary"] == fixture["summary_markdown"] else 1)
PY

# Ctrl+C typed in the terminal: quellon ends, and the stand-in with it.
quellon_pid=$(descendants "$term_pid" | awk '$2 == "quellon" {print $1}')
[ -n "$quellon_pid" ] || fail "no quellon in the terminal"
standin_pid=$(descendants "$term_pid" | awk '$2 == "quellon-standin" {print $1}')
[ -n "$standin_pid" ] || fail "no stand-in in the terminal"
printf '\003' >&3
gone() {
  for _ in $(seq 1 150); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.2
  done
  return 1
}
gone "$quellon_pid" || fail "quellon still runs 30 s after Ctrl+C"
gone "$standin_pid" || fail "the stand-in still runs 30 s after Ctrl+C"
# The block has ended when the shell takes the next line; it ended as Ctrl+C
# ends a program (130), or without a failure.
printf 'echo "try-it-status:$?"\n' >&3
status=
for _ in $(seq 1 150); do
  status=$(grep -ao 'try-it-status:[0-9][0-9]*' "$work/out.txt" | head -n 1 | cut -d: -f2 || true)
  [ -n "$status" ] && break
  sleep 0.2
done
[ -n "$status" ] || fail "the block did not end within 30 s of Ctrl+C"
[ "$status" = 0 ] || [ "$status" = 130 ] || fail "the block ended with status $status"
printf 'exit\n' >&3
exec 3>&-
gone "$term_pid" || fail "the terminal's shell did not end"
wait "$term_pid" || true
term_pid=
echo "try-it: 1 passed, 0 failed"
