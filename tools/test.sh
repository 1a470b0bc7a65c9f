#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ suites
# (plain, then under AddressSanitizer and UndefinedBehaviorSanitizer) and the
# extra suites of tools/test.d/*.sh. Ends with one summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
bash tools/setup.sh || { echo "setup failed"; exit 1; }

passed=0
failed=0
failures=()
count_ctest() {  # $1: name, $2: log
  local line p f t
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$2" | tail -1)
  if [ -z "$line" ]; then failed=$((failed + 1)); failures+=("$1 (no result)"); return; fi
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  p=$((t - f))
  passed=$((passed + p))
  failed=$((failed + f))
  ((f == 0)) || failures+=("$1")
}

run_ctest() {  # $1: build folder, $2: label for the summary, rest: cmake options
  local dir=$1 name=$2
  shift 2
  echo "== build $name"
  if ! bash tools/build.sh "$dir" "$@"; then
    failed=$((failed + 1))
    failures+=("$name (build)")
    return
  fi
  echo "== test $name"
  local log
  log=$(mktemp)
  ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure --timeout 600 2>&1 | tee "$log"
  count_ctest "$name" "$log"
  rm -f "$log"
}

run_ctest build "c++"
if [ "${QUELT_SKIP_SANITIZERS:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-asan "c++ asan+ubsan" -DQUELT_SANITIZE=ON
fi

for suite in tools/test.d/*.sh; do
  [ -e "$suite" ] || continue
  name=$(basename "$suite" .sh)
  echo "== test $name"
  if QUELT_BUILD_DIR="$PWD/build" bash "$suite"; then passed=$((passed + 1)); else failed=$((failed + 1)); failures+=("$name"); fi
done

echo
echo "took $(( $(date +%s) - start )) s"
((${#failures[@]} == 0)) || echo "failed: ${failures[*]}"
echo "summary: $passed passed, $failed failed"
((failed == 0))
