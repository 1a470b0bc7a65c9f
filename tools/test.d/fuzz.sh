#!/usr/bin/env bash
# Smoke run of the libFuzzer harnesses: builds them under clang 14 in a build
# folder of their own (build-fuzz, only the harness targets) and runs each
# from its seeds for a short while (FUZZ_SMOKE_SECONDS, 12 by default). Any
# crash, leak, sanitizer report or broken property fails the run; the input
# that did it is kept and its path printed.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
seconds=${FUZZ_SMOKE_SECONDS:-12}
dir=build-fuzz

if ! command -v clang++-14 >/dev/null; then
  echo "fuzz: clang++-14 is missing (tools/packages/fuzz.apt lists it)"
  exit 1
fi
bash tools/build.sh "$dir" -DQUELT_FUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  --target fuzz || exit 1

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
work=$(mktemp -d)
failed=0
while read -r name corpus dict; do
  [ -n "$name" ] || continue
  mkdir -p "$work/$name/corpus" "$work/$name/crash"
  cp "$corpus"/* "$work/$name/corpus/" 2>/dev/null
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -print_funcs=0
    -artifact_prefix="$work/$name/crash/")
  [ "$dict" != - ] && args+=(-dict="$dict")
  log="$work/$name/log"
  if "$root/$dir/fuzz/$name" "${args[@]}" "$work/$name/corpus" >"$log" 2>&1; then
    runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log")
    rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$log")
    echo "fuzz $name: ok, ${runs:-?} runs (${rate:-?}/s)"
  else
    failed=$((failed + 1))
    echo "fuzz $name: FAILED"
    grep -E "ERROR|runtime error|property broken|SUMMARY" "$log" | head -5
    for f in "$work/$name/crash/"*; do [ -e "$f" ] && echo "  input kept: $f"; done
  fi
done <"$dir/fuzz/harnesses.txt"

if ((failed)); then
  echo "fuzz: $failed harness(es) failed; logs in $work"
  exit 1
fi
rm -rf "$work"
