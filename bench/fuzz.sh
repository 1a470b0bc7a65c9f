#!/usr/bin/env bash
# Long runs of the libFuzzer harnesses, one after the other on one job at the
# lowest priority: each until BENCH_FUZZ_RUNS executions (10 million by
# default) or BENCH_FUZZ_SECONDS (3600), whichever comes first; the corpus
# each run grows is kept in build-fuzz/bench-corpus/ for the next.
#
# Reference: the engine alone (bench/fuzz_reference.cpp, built the same way)
# runs for BENCH_FUZZ_REFERENCE_SECONDS (10) right before each harness; the
# harness's pace is given as a share of it, which says how much of the time
# is the parser's whatever else the machine is doing.
#
#   bash bench/fuzz.sh [harness ...]
# One line per harness: executions, seconds, executions per second, share of
# the reference, crashes (a run stops at its first crash, leak or sanitizer
# report, whose input is kept) and the corpus size.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${BENCH_FUZZ_RUNS:-10000000}
limit=${BENCH_FUZZ_SECONDS:-3600}
refsecs=${BENCH_FUZZ_REFERENCE_SECONDS:-10}
dir=build-fuzz

bash tools/build.sh "$dir" -DQUELT_FUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  --target fuzz fuzz_reference >/dev/null || exit 1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
out="$root/$dir/bench-corpus"
mkdir -p "$out"
logs=$(mktemp -d)

stat() {  # $1: log, $2: name
  sed -nE "s/^stat::$2: *([0-9]+).*/\1/p" "$1" | tail -1
}

# $1: name, $2: binary, $3: corpus folder, rest: libFuzzer options. Prints
# "runs seconds rate crashes".
run() {
  local name=$1 bin=$2 corpus=$3 log="$logs/$1.log" start end status crashes
  shift 3
  mkdir -p "$out/$name.crash"
  start=$(date +%s.%N)
  # One job; its worker writes fuzz-0.log into the folder it runs in.
  (cd "$logs" && nice -n 19 "$bin" -jobs=1 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -print_funcs=0 \
    -artifact_prefix="$out/$name.crash/" "$@" "$corpus" >"$log" 2>&1)
  status=$?
  end=$(date +%s.%N)
  crashes=0
  ((status == 0)) || crashes=1
  echo "$(stat "$log" number_of_executed_units) $(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }') $(stat "$log" average_exec_per_sec) $crashes"
}

mkdir -p "$out/reference"
printf '%-16s %12s %9s %9s %9s %9s %8s %7s\n' harness executions seconds exec/s ref-exec/s of-ref crashes corpus

failed=0
while read -r name corpus dict; do
  [ -n "$name" ] || continue
  if (($#)) && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  mkdir -p "$out/$name"
  cp -n "$corpus"/* "$out/$name/" 2>/dev/null
  read -r _ _ refrate _ < <(run reference "$root/$dir/fuzz/fuzz_reference" "$out/reference" -max_total_time="$refsecs")
  args=(-runs="$runs" -max_total_time="$limit")
  [ "$dict" != - ] && args+=(-dict="$dict")
  read -r n secs rate crashes < <(run "$name" "$root/$dir/fuzz/$name" "$out/$name" "${args[@]}")
  share=$(awk -v a="${rate:-0}" -v b="${refrate:-0}" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "?" }')
  printf '%-16s %12s %9.0f %9s %9s %9s %8s %7s\n' "$name" "${n:-?}" "$secs" "${rate:-?}" "${refrate:-?}" "$share" "$crashes" \
    "$(ls "$out/$name" | wc -l)"
  if ((crashes)); then
    failed=1
    grep -E "ERROR|runtime error|property broken|SUMMARY" "$logs/$name.log" | head -5 | sed 's/^/  /'
    ls "$out/$name.crash/" | sed "s|^|  input kept: $out/$name.crash/|"
  fi
done <"$dir/fuzz/harnesses.txt"
echo "logs: $logs"
exit $failed
