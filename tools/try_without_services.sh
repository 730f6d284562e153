#!/usr/bin/env bash
# Runs Quellon against the stand-in of the processing service and the web
# backend (quellon-standin): builds what ./tools/run.sh builds, starts the
# stand-in, points Quellon at it and runs ./tools/run.sh with the arguments
# given. The stand-in stops however Quellon ends: "Quellon を終了", Ctrl+C in
# this terminal, or a failure.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUELLON_BUILD_DIR:-$root/build}

QUELLON_RUN_BUILD_ONLY=1 "$root/tools/run.sh"

standin=
standin_out=$(mktemp)
stop_standin() {
  if [ -n "$standin" ]; then
    kill -TERM "$standin" 2>/dev/null || true
    wait "$standin" 2>/dev/null || true
  fi
  rm -f "$standin_out"
}
trap stop_standin EXIT
# Ctrl+C reaches this script too: it ends here, through the trap above, once
# Quellon (which has it as well) has ended.
trap 'exit 130' INT TERM HUP

"$build/bin/quellon-standin" >"$standin_out" &
standin=$!
until [ -s "$standin_out" ]; do
  kill -0 "$standin" 2>/dev/null || { echo "try-it: the stand-in did not start" >&2; exit 1; }
  sleep 0.1
done
port=$(head -n 1 "$standin_out" | python3 -c 'import json, sys; print(json.load(sys.stdin)["port"])')
echo "try-it: the stand-in answers on http://127.0.0.1:$port"

export QUELLON_PROCESSING_URL=http://127.0.0.1:$port
export QUELLON_BACKEND_URL=http://127.0.0.1:$port
export QUELLON_APP_TOKEN=try-it
"$root/tools/run.sh" "$@"
