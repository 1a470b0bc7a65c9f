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
  [ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELT_DEVELOPMENT_BUILD=ON >/dev/null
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

"$sim" --base-path /quelt --add-user anna "$@" >"$logs/sim.out" 2>"$logs/sim.err" &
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
client_pid=$!
url=$(serving_url "$logs/client.log")

# With Debian's Kamailio installed, it is the PBX (secure WebSocket at
# /pabx/ws on a free port) and a second client signs in as the appliance's
# second account, so two windows can call each other. Without it the phone
# talks to corvel-sim's echo and shows its refusal.
kam_modules=/usr/lib/x86_64-linux-gnu/kamailio/modules
pbx_server=$pbx url2=
if [ -x /usr/sbin/kamailio ] && [ -f "$kam_modules/websocket.so" ] && [ -f "$kam_modules/tls.so" ]; then
  pbx_port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
  pbx_server=127.0.0.1:$pbx_port
  second=$XDG_RUNTIME_DIR/second
  mkdir -p "$second/config" "$second/state" "$second/run" && chmod 700 "$second/run"
  XDG_CONFIG_HOME=$second/config XDG_STATE_HOME=$second/state XDG_RUNTIME_DIR=$second/run \
    "$bin" --serve 2>"$logs/client2.log" &
  pids+=($!)
  url2=$(serving_url "$logs/client2.log")
fi

# Saves an account the way the settings view does; prints the softphone's
# EXTENSION=PASSWORD as the client hands it to its page.
sign_in() {
  local account=$2 base=${1%%/?token=*} token=${1##*token=}
  curl -s -o /dev/null -w '' -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"corvel\":\"$addr\",\"username\":\"$account\",\"password\":\"$password\",\"pbxServer\":\"$pbx_server\"}" "$base/api/config"
  curl -s -o /dev/null -H "Authorization: Bearer $token" "$base/api/features"
  curl -s -H "Authorization: Bearer $token" "$base/api/phone/config" |
    node -e 'let d="";process.stdin.on("data",c=>d+=c).on("end",()=>{const j=JSON.parse(d);if(j.configured)console.log(j.extension+"="+j.password)})'
}
phones=$(sign_in "$url" "$user")
pbx_line="wss://$pbx/pabx/ws  (corvel-sim's echo: the phone cannot register)"
if [ -n "$url2" ]; then
  phones="$phones $(sign_in "$url2" anna)"
  # The SIP passwords go on standard input, never on a command line.
  # shellcheck disable=SC2086
  printf '%s\n' $phones | node "$root/tests/pbx/serve.mjs" --wss-port "$pbx_port" >"$logs/pbx.out" 2>"$logs/pbx.err" &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^pbx:' "$logs/pbx.out" 2>/dev/null && break; sleep 0.1; done
  if grep -q '^pbx:' "$logs/pbx.out"; then
    pbx_line="wss://$pbx_server/pabx/ws  (Kamailio; extensions $(echo $phones | sed 's/=[^ ]*//g'))"
  else
    pbx_line="Kamailio did not start: see $logs/pbx.err"
  fi
fi

cat <<INFO

  Quelt client:      $url
${url2:+  second client:     $url2  (user anna: call one window from the other)
}  appliance:         https://$addr/quelt  (corvel-sim; user $user, password $password)
  PBX WebSocket:     $pbx_line
  private profile:   $HOME
  logs:              $logs

Open the client's address in a browser. Ctrl+C stops everything.
INFO
wait "$client_pid"
