#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ suites once,
# under AddressSanitizer and UndefinedBehaviorSanitizer (the few labelled
# "plain", which measure what the sanitizers distort, also in a plain build),
# then the extra suites of tools/test.d/*.sh against a plain build of the
# programs. Ends with one summary line. QUELT_SKIP_SANITIZERS=1 runs the C++
# suites in the plain build instead (quicker while working).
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

build_or_fail() {  # $1: build folder, $2: label, rest: cmake options and --target ...
  local dir=$1 name=$2
  shift 2
  echo "== build $name"
  if ! bash tools/build.sh "$dir" "$@"; then
    failed=$((failed + 1))
    failures+=("$name (build)")
    return 1
  fi
}

run_ctest() {  # $1: build folder, $2: label, rest: ctest selection
  local dir=$1 name=$2 log
  shift 2
  echo "== test $name"
  log=$(mktemp)
  ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure --timeout 600 "$@" 2>&1 | tee "$log"
  count_ctest "$name" "$log"
  rm -f "$log"
}

# The programs the suites of tools/test.d/ run, and the tests labelled "plain".
plain_targets() {
  local t
  printf "%s\n" quelt-client corvel-sim
  for t in $(ctest --test-dir build -N -L '^plain$' 2>/dev/null | sed -nE 's/^ *Test +#[0-9]+: +([^ ]+).*/\1/p'); do
    echo "$t"
  done
}

if [ "${QUELT_SKIP_SANITIZERS:-0}" = 1 ]; then
  build_or_fail build "c++" -DQUELT_DEVELOPMENT_BUILD=ON && run_ctest build "c++"
else
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  build_or_fail build-asan "c++ asan+ubsan" -DQUELT_SANITIZE=ON -DQUELT_DEVELOPMENT_BUILD=ON && run_ctest build-asan "c++ asan+ubsan"
  unset ASAN_OPTIONS UBSAN_OPTIONS
  # Configure first so the labels can be read, then build only what is run.
  [ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELT_DEVELOPMENT_BUILD=ON >/dev/null
  mapfile -t targets < <(plain_targets)
  if build_or_fail build "programs" -DQUELT_DEVELOPMENT_BUILD=ON --target "${targets[@]}" && ((${#targets[@]} > 2)); then
    run_ctest build "c++ plain" -L '^plain$'
  fi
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
