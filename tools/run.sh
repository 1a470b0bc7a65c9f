#!/usr/bin/env bash
# Runs the client against the development appliance, in a private profile:
# temporary XDG folders, a private Secret Service (gnome-keyring in its own
# D-Bus session), the VPN service in the foreground on a private control
# socket, corvel-sim on loopback, and `quelt-client --serve` already set up
# for the appliance's demo account. Prints the address to open; Ctrl+C ends
# everything and removes the profile.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. "$root/tools/serving.sh"

if [ -z "${QUELT_RUN_INNER:-}" ]; then
  bash tools/setup.sh
  [ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 cmake --build build --target quelt-client corvel-sim
  exec env QUELT_RUN_INNER=1 bash internal/secret/keyring_session.sh bash "$root/tools/run.sh" "$@"
fi

# Inside the private session: HOME and the XDG folders are temporary.
bin=$root/build/cmd/quelt-client/quelt-client
sim=$root/build/tools/corvel-sim/corvel-sim
logs=$XDG_RUNTIME_DIR/logs
mkdir -p "$logs"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT INT TERM

"$sim" --base-path /quelt "$@" >"$logs/sim.out" 2>"$logs/sim.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^password:' "$logs/sim.out" 2>/dev/null && break; sleep 0.1; done
addr=$(awk '/^address:/ {print $2}' "$logs/sim.out")
user=$(awk '/^user:/ {print $2}' "$logs/sim.out")
password=$(awk '/^password:/ {print $2}' "$logs/sim.out")
pbx=$(awk '/^pbx:/ {print $2}' "$logs/sim.out")
[ -n "$addr" ] || { echo "corvel-sim did not start:"; cat "$logs/sim.err"; exit 1; }

# A private machine policy: updates off, so the service's checker never
# reaches for the download server from a development run.
mkdir -p "$XDG_RUNTIME_DIR/registry/SOFTWARE/Tessorn"
echo '{"DisableAutoUpdate":{"type":"dword","value":1}}' >"$XDG_RUNTIME_DIR/registry/SOFTWARE/Tessorn/QueltClient.json"
export QUELT_REGISTRY_MACHINE=$XDG_RUNTIME_DIR/registry
export QUELT_CONTROL_SOCKET=$XDG_RUNTIME_DIR/control.sock QUELT_CONTROL_OWNER_UID=$(id -u)
"$bin" service >"$logs/service.log" 2>&1 &
pids+=($!)

"$bin" --serve 2>"$logs/client.log" &
pids+=($!)
url=$(serving_url "$logs/client.log")
base=${url%%/?token=*}
token=${url##*token=}

# The demo account, saved the way the settings view saves it.
curl -s -o /dev/null -w '' -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d "{\"corvel\":\"$addr\",\"username\":\"$user\",\"password\":\"$password\",\"pbxServer\":\"$pbx\"}" "$base/api/config"
curl -s -o /dev/null -H "Authorization: Bearer $token" "$base/api/features"

cat <<INFO

  Quelt client:      $url
  appliance:         https://$addr/quelt  (corvel-sim; user $user, password $password)
  PBX WebSocket:     wss://$pbx/pabx/ws  (corvel-sim's echo)
  private profile:   $HOME
  logs:              $logs

Open the client's address in a browser. Ctrl+C stops everything.
INFO
wait "${pids[2]}"
