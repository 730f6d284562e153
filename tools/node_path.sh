# Sourced by the scripts in tools/ (with $root set to the source tree): the
# Node.js that tools/setup.sh installs into .node/ when the system's is
# missing or older than the UI needs comes first on the PATH, for the script
# and everything it starts (npm, the UI's suites, the tests ctest runs).
# Without that folder the PATH stays as it is.
if [ -x "$root/.node/bin/node" ]; then
  case "$PATH" in
    "$root/.node/bin:"*) ;;
    *) PATH=$root/.node/bin:$PATH ;;
  esac
  export PATH
fi
