#!/usr/bin/env bash
# Instruction counts and peak memory of ORV on the workloads: steadier than wall time on a
# busy machine, and the figure to compare before and after a change.
#
#   bench/instructions.sh ORV_BINARY [WORKLOAD...]
#
# For each workload: callgrind's instruction count (Ir) with the fast path on and, with
# BENCH_TEXT=1, off (ORV_FAST=0), and the peak RSS in KiB (GNU time, median of three).
# The output is checked against expected/ first. Needs valgrind and GNU time.
set -u
BENCH=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 ORV_BINARY [WORKLOAD...]" >&2; exit 2; }
ORV=$(cd "$(dirname "$1")" && pwd)/$(basename "$1"); shift
[ -x "$ORV" ] || { echo "$0: not executable: $ORV" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "$0: valgrind is not installed" >&2; exit 2; }
TIME_BIN=$(type -P time) || { echo "$0: GNU time is not installed" >&2; exit 2; }
WORKLOADS=("$@")
[ ${#WORKLOADS[@]} -gt 0 ] || WORKLOADS=(hello loop fib strcat array dict dict_2k page)
TMP=$(mktemp -d -t orv-instr.XXXXXX); trap 'rm -rf "$TMP"' EXIT
cd "$TMP" || exit 2

CLEAN_ENV=(env -u REQUEST_METHOD -u QUERY_STRING -u SERVER_NAME -u SCRIPT_NAME
           -u SCRIPT_FILENAME -u PATH_TRANSLATED -u PATH_INFO -u REDIRECT_STATUS
           -u GATEWAY_INTERFACE -u CONTENT_LENGTH -u CONTENT_TYPE)

# run WORKLOAD [PREFIX...]: runs ORV on the workload as run.sh does (page as CGI).
run() {
  local w=$1; shift
  if [ "$w" = page ]; then
    "${CLEAN_ENV[@]}" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET QUERY_STRING= \
      SERVER_NAME=127.0.0.1 REDIRECT_STATUS=200 PATH_TRANSLATED="$BENCH/workloads/$w.orv" \
      "$@" "$ORV"
  else
    "${CLEAN_ENV[@]}" "$@" "$ORV" "$BENCH/workloads/$w.orv"
  fi
}

instructions() {
  local w=$1; shift
  run "$w" "$@" valgrind --tool=callgrind --callgrind-out-file=/dev/null >/dev/null 2>cg.txt
  sed -n 's/.*refs: *//p' cg.txt | tr -d ,
}

if [ "${BENCH_TEXT:-0}" = 1 ]; then
  echo "| workload | instructions | text path (ORV_FAST=0) | peak RSS KiB |"
  echo "|---|---:|---:|---:|"
else
  echo "| workload | instructions | peak RSS KiB |"
  echo "|---|---:|---:|"
fi
for w in "${WORKLOADS[@]}"; do
  [ -f "$BENCH/workloads/$w.orv" ] || { echo "| $w | no such workload |"; continue; }
  run "$w" >out.txt 2>/dev/null
  if [ "$w" = page ]; then
    # The response header and the comment line ORV puts first are not part of the page.
    sed '1,/^\r\{0,1\}$/d' out.txt | sed '1{/^<!--/d}' >body.txt
  else
    cp out.txt body.txt
  fi
  if ! cmp -s body.txt "$BENCH/expected/$w.out"; then
    echo "| $w | wrong output |"
    continue
  fi
  row="| $w | $(instructions "$w")"
  [ "${BENCH_TEXT:-0}" = 1 ] && row+=" | $(instructions "$w" ORV_FAST=0)"
  rss=()
  for _ in 1 2 3; do
    run "$w" "$TIME_BIN" -f %M -o rss.txt >/dev/null 2>&1
    rss+=("$(tail -1 rss.txt)")
  done
  median=$(printf '%s\n' "${rss[@]}" | sort -n | sed -n 2p)
  echo "$row | $median |"
done
