#!/usr/bin/env bash
# The softphone's WebSocket through quelt-client's /ws relay against a direct
# TLS WebSocket to the same PBX echo (corvel-sim), measured by one client in
# alternating rounds of the same run. Prints the median round trips, the
# round-trip time the relay adds (target < 0.2 ms) and the throughput ratio
# relay/direct (target >= 0.8).
#
# The client runs with --serve in a private profile (temporary HOME and XDG
# folders, a private Secret Service) set up for the appliance's demo account.
# BENCH_BUILD names the build folder (default build); extra arguments go to
# the benchmark client (e.g. -rounds 3 -bulk-mib 32).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. "$root/tools/serving.sh"
build=${BENCH_BUILD:-build}

if [ -z "${QUELT_BENCH_WS_INNER:-}" ]; then
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELT_DEVELOPMENT_BUILD=ON >/dev/null
  CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 cmake --build "$build" --target quelt-client corvel-sim >/dev/null
  exec env QUELT_BENCH_WS_INNER=1 bash internal/secret/keyring_session.sh bash "$root/bench/ws.sh" "$@"
fi

# Inside the private session: HOME and the XDG folders are temporary.
bin=$root/$build/cmd/quelt-client/quelt-client
sim=$root/$build/tools/corvel-sim/corvel-sim
work=$XDG_RUNTIME_DIR/bench
mkdir -p "$work"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT INT TERM

GOCACHE="$work/gocache" GO111MODULE=off go build -o "$work/wsbench" bench/ws/wsbench.go

"$sim" --base-path /quelt >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^pbx fingerprint:' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
addr=$(awk '/^address:/ {print $2}' "$work/sim.out")
user=$(awk '/^user:/ {print $2}' "$work/sim.out")
password=$(awk '/^password:/ {print $2}' "$work/sim.out")
pbx=$(awk '/^pbx:/ {print $2}' "$work/sim.out")
fp=$(awk '/^pbx fingerprint:/ {print $3}' "$work/sim.out")
[ -n "$pbx" ] && [ -n "$fp" ] || { echo "corvel-sim did not start:"; cat "$work/sim.err"; exit 1; }

# No VPN service is needed for the relay: the control socket stays private.
mkdir -p "$XDG_RUNTIME_DIR/registry"
export QUELT_REGISTRY_MACHINE=$XDG_RUNTIME_DIR/registry QUELT_CONTROL_SOCKET=$XDG_RUNTIME_DIR/control.sock
"$bin" --serve 2>"$work/client.log" &
pids+=($!)
url=$(serving_url "$work/client.log")
base=${url%%/?token=*}
token=${url##*token=}
local=${base#http://}

code=$(curl -s -o "$work/config.json" -w '%{http_code}' -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' \
  -d "{\"corvel\":\"$addr\",\"username\":\"$user\",\"password\":\"$password\",\"pbxServer\":\"$pbx\"}" \
  "$base/api/config")
[ "$code" = 200 ] || { echo "saving the account answered $code:"; cat "$work/config.json"; exit 1; }

"$work/wsbench" -pbx "$pbx" -fp "$fp" -local "$local" -token "$token" "$@" >"$work/result" ||
  { echo "benchmark failed; client log:"; tail -20 "$work/client.log"; exit 1; }
read -r rtt <"$work/result"
tput=$(sed -n 2p "$work/result")
get() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }
added_ms=$(awk -v us="$(get rtt_added_us "$rtt")" 'BEGIN {printf "%.3f", us / 1000}')
echo "ws round trip: direct $(get rtt_direct_us "$rtt") us, relay $(get rtt_relay_us "$rtt") us, added ${added_ms} ms (target < 0.2 ms)"
echo "ws throughput: direct $(get mbps_direct "$tput") MB/s, relay $(get mbps_relay "$tput") MB/s, ratio $(get ratio "$tput") (target >= 0.8)"
