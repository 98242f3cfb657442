#!/bin/sh
# DBMAN beside SQLite on the same work (a benchmark, not a test): bench/dbman.sh [ORV]
# Prints the milliseconds of each phase for both. ORV defaults to the release build.
set -e
ORV=$(realpath "${1:-build-release/orv}")
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
echo "DBMAN (ms):"
"$ORV" "$HERE/dbman.orv"
echo "SQLite (s, one line per statement):"
{ echo ".timer on"; cat "$HERE/dbman.sql"; } | sqlite3 bench.sqlite
