#!/bin/bash
# DBMAN beside SQLite on the same work (a benchmark, not a test): bench/dbman.sh [ORV]
# Each phase runs as its own process on both sides: an ORV loop (bench/dbman.orv), and for
# SQLite one SQL statement per record in one transaction, as a script would send them. Prints
# the CPU seconds (user + system) and the wall seconds of each. ORV defaults to the release build.
set -e
ORV=$(realpath "${1:-build-release/orv}")
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
N=100000
seq 0 $((N - 1)) | awk '{printf "INSERT INTO rec VALUES(1, \x27k%d\x27, \x27value %d\x27);\n", $1, $1}' > insert.sql
seq 0 $((N - 1)) | awk -v n=$N '{printf "SELECT length(value) FROM rec WHERE parent = 1 AND key = \x27k%d\x27;\n", ($1 * 7919) % n}' > lookup.sql
seq 0 9999 | awk -v n=$N '{printf "UPDATE rec SET value = \x27updated %d\x27 WHERE parent = 1 AND key = \x27k%d\x27;\n", $1, ($1 * 104729) % n}' > update.sql
echo "SELECT key, value FROM rec WHERE parent = 1;" > walk.sql
sqlite3 bench.sqlite "CREATE TABLE rec(parent INTEGER, key TEXT, value TEXT, PRIMARY KEY(parent, key));"
TIMEFORMAT='%U %S %R'
printf '%-8s %22s %22s\n' phase "DBMAN cpu / wall (s)" "SQLite cpu / wall (s)"
for phase in insert lookup update walk; do
  d=$( { time "$ORV" "$HERE/dbman.orv?phase=$phase" > /dev/null; } 2>&1 | tail -1)
  s=$( { time { echo "BEGIN;"; cat $phase.sql; echo "COMMIT;"; } | sqlite3 bench.sqlite > /dev/null; } 2>&1 | tail -1)
  printf '%-8s %22s %22s\n' $phase \
    "$(echo $d | awk '{printf "%.2f / %.2f", $1 + $2, $3}')" \
    "$(echo $s | awk '{printf "%.2f / %.2f", $1 + $2, $3}')"
done
