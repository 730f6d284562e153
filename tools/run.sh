#!/usr/bin/env bash
# Installs what is missing, builds the application and what it starts or
# loads (in the test suite's build folder, with the test switches on, so the
# two never rebuild each other; no test program or benchmark), and starts it.
# With QUELLON_RUN_BUILD_ONLY=1 it stops after the build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUELLON_BUILD_DIR:-$root/build}
"$root/tools/setup.sh"
. "$root/tools/node_path.sh"
QUELLON_BUILD_DIR=$build "$root/tools/build.sh" --app
[ "${QUELLON_RUN_BUILD_ONLY:-}" = 1 ] && exit 0
exec "$build/bin/quellon" "$@"
