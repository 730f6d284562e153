#!/usr/bin/env bash
# module_exports.sh NM OUTPUT MODULE...
#
# Writes a linker dynamic list of the symbols the MODULEs leave for the
# loading program to supply (undefined, without a library version), so the
# program exports exactly those instead of every symbol it has: a smaller
# symbol table is less to map and search at start-up.
set -euo pipefail
nm=$1 output=$2
shift 2
{
  echo "{"
  "$nm" -D --undefined-only "$@" | awk '$1 == "U" && $2 !~ /@/ { print "  " $2 ";" }' | sort -u
  echo "};"
} > "$output.tmp"
mv "$output.tmp" "$output"
