#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUELLON_BUILD_DIR:-$root/build}
"$root/tools/setup.sh"
QUELLON_BUILD_DIR=$build "$root/tools/build.sh"
if [ ! -x "$build/bin/quellon" ]; then
  echo "run: the application program is not built yet; only the libraries and tests exist so far" >&2
  exit 1
fi
exec "$build/bin/quellon" "$@"
