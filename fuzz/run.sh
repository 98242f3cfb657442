#!/usr/bin/env bash
# Builds the fuzz driver and runs each fuzz target for a while, one after the other.
#
#   fuzz/run.sh [seconds per target] [target...]     (make fuzz FUZZ_SECONDS=… FUZZ_TARGETS=…)
#
# The build is build-fuzz/: the interpreter compiled by afl-clang-fast++ (edge coverage, a fork
# server started in main) with AddressSanitizer and UndefinedBehaviorSanitizer. Debian's clang 14
# lacks std::source_location, which fuzz/clang_compat.h supplies; AFL++'s GCC plugin does not
# load into Debian's GCC, and its older GCC mode runs four times slower. Seeds and dictionaries are generated from the tests each time
# (fuzz/seeds.py). Findings go to build-fuzz/findings/<target>/default/{crashes,hangs}; the run
# before is kept as <target>.old.
#
# Exits with status 1 when a target saved a crash (a sanitizer report, a signal), after printing
# the command that reproduces each with its sanitizer summary. Hangs are listed but do not
# fail: on a loaded machine a slow run can pass the time limit.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(request script unpack)
out=build-fuzz

for tool in afl-fuzz afl-clang-fast++; do
  command -v $tool >/dev/null || { echo "fuzz: $tool is missing (scripts/install-deps.sh installs afl++)"; exit 2; }
done

export AFL_QUIET=1
if [ ! -f $out/build.ninja ]; then
  CXX=afl-clang-fast++ cmake -S . -B $out -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS="-include $(pwd)/fuzz/clang_compat.h" \
    -DORV_SANITIZE=ON -DORV_TESTS=OFF -DORV_FUZZ=ON >/dev/null || exit 2
fi
cmake --build $out -j "$(nproc)" --target orv_fuzz >/dev/null || exit 2
rm -rf $out/corpus $out/dict
python3 fuzz/seeds.py $out || exit 2

# Sanitizers abort so that afl-fuzz sees a signal; status 1 stays the interpreter's own report.
# No allocation stacks while fuzzing (recording them halved the speed); the reproduction below
# prints them.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:handle_abort=1:hard_rss_limit_mb=2048:malloc_context_size=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0
export AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1

stat() { sed -n "s/^$2 *: *//p" "$1" 2>/dev/null; }
driver=$(pwd)/$out/fuzz/orv_fuzz
failed=0
for t in "${targets[@]}"; do
  dir=$out/findings/$t
  rm -rf "$dir.old"
  [ -d "$dir" ] && mv "$dir" "$dir.old"
  mkdir -p "$dir"
  echo "== $t: ${seconds}s"
  start=$(date +%s)
  TIMEFORMAT='%U %S'
  cpu=$( { time afl-fuzz -i $out/corpus/$t -o "$dir" -x $out/dict/$t.dict -m none -t 3000 \
             -V "$seconds" -- "$driver" "$t" @@ >"$dir.log" 2>&1; } 2>&1 )
  s=$dir/default/fuzzer_stats
  crashes=$(find "$dir/default/crashes" -type f -name 'id:*' 2>/dev/null | wc -l)
  hangs=$(find "$dir/default/hangs" -type f -name 'id:*' 2>/dev/null | wc -l)
  if [ ! -f "$s" ]; then
    echo "   afl-fuzz did not start; its log:"; tail -20 "$dir.log"; failed=1; continue
  fi
  echo "   executions $(stat "$s" execs_done), wall $(( $(date +%s) - start ))s," \
       "CPU user+sys ${cpu/ /+}s, paths $(stat "$s" corpus_count), edges $(stat "$s" bitmap_cvg)," \
       "crashes $crashes, hangs $hangs"
  for f in "$dir"/default/hangs/id:*; do
    [ -e "$f" ] && echo "   hang: $driver $t '$f'"
  done
  for f in "$dir"/default/crashes/id:*; do
    [ -e "$f" ] || continue
    failed=1
    echo "   crash: $driver $t '$f'"
    ASAN_OPTIONS=symbolize=1:detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      timeout 20 "$driver" "$t" "$f" 2>&1 >/dev/null | grep -E '^SUMMARY|ERROR: |runtime error' | head -3 | sed 's/^/      /'
  done
done
exit $failed
