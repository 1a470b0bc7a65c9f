#!/usr/bin/env bash
# The softphone's REGISTER-to-200 and INVITE-to-200 through quelt-client's /ws
# relay against the same SIP.js agents straight to Kamailio's WSS, in
# alternating rounds of one run (target ratio at most 1.1), and the client's
# CPU during a relayed call beside Kamailio's (expect near zero: the relay only
# carries signalling). BENCH_ROUNDS (default 10), BENCH_CALL_SECONDS (60),
# BENCH_BUILD (build folder, default build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BENCH_BUILD:-build}

if [ -z "${QUELT_BENCH_PHONE_INNER:-}" ]; then
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELT_DEVELOPMENT_BUILD=ON >/dev/null
  CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 cmake --build "$build" --target quelt-client corvel-sim >/dev/null
  exec env QUELT_BENCH_PHONE_INNER=1 QUELT_BUILD_DIR="$root/$build" bash internal/secret/keyring_session.sh bash "$root/bench/phone.sh" "$@"
fi
[ -x /usr/sbin/kamailio ] || { echo "phone bench: kamailio is not installed (run tools/setup.sh)" >&2; exit 1; }
exec node "$root/bench/phone.mjs"
