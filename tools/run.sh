#!/usr/bin/env bash
# Runs the client against the development appliance, in a private profile:
# temporary HOME and XDG folders, a private Secret Service (gnome-keyring in
# its own D-Bus session), the VPN service in the foreground on a private
# control socket, corvel-sim on loopback, and the desktop client (not
# --serve) set up for the appliance's demo account, so its shares are
# mounted in the private home's Quelt folder. The private session has no
# display: the client serves its page without a window. Prints the address
# to open and where the shares are; Ctrl+C ends everything, takes the mount
# down and removes the profile.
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
shares=$HOME/Quelt
mounted() { grep -q " $shares fuse" /proc/mounts; }
# The desktop client is asked to quit, which takes its mount down; a mount
# left behind (a client that was killed) is detached so the profile can go.
client_pid=
stop_all() {
  local p
  for p in "${pids[@]}"; do [ "$p" = "$client_pid" ] || kill "$p" 2>/dev/null || true; done
  # "quit" waits until no client of the session is left: the others go first.
  [ -z "$client_pid" ] || "$bin" quit >/dev/null 2>&1 || kill "$client_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if mounted; then fusermount3 -u -z "$shares" 2>/dev/null || umount -l "$shares" 2>/dev/null || true; fi
}
trap stop_all EXIT INT TERM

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

# A --serve client saves the demo account (below) the way the settings view
# does; the desktop client then starts with it.
"$bin" --serve 2>"$logs/setup.log" &
setup_pid=$!
pids+=($setup_pid)
setup_url=$(serving_url "$logs/setup.log")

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
phones=$(sign_in "$setup_url" "$user")
kill "$setup_pid" 2>/dev/null || true
wait "$setup_pid" 2>/dev/null || true

# The desktop client. Without a display it would open its page in the
# default browser: that is left to the person (BROWSER=true opens nothing)
# and its address is read from the forwarding page it writes.
BROWSER=true "$bin" 2>"$logs/client.log" &
client_pid=$!
pids+=($client_pid)
url=
for _ in $(seq 100); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?token=[0-9a-f]*' "$XDG_RUNTIME_DIR/quelt-client/open.html" 2>/dev/null | head -1) || true
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "the desktop client did not start:"; cat "$logs/client.log"; exit 1; }
for _ in $(seq 150); do mounted && break; sleep 0.1; done
if mounted; then
  shares_line="$shares  (mounted: $(ls "$shares" | tr '\n' ' '))"
else
  shares_line="not mounted; the client says: $(grep -E 'shared folders unavailable|drive: ' "$logs/client.log" | tail -1)"
fi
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
  shared folders:    $shares_line
  stored files:      $XDG_DATA_HOME/quelt/drive/root  (what was opened, sparse)
  appliance's files: $(awk '/^files:/ {print $2}' "$logs/sim.out")
  private profile:   $HOME
  logs:              $logs

Open the client's address in a browser. Browse the shares from another
terminal, e.g.:
  ls -l '$shares/Documents'    cat '$shares/Documents/Welcome.txt'
Ctrl+C stops everything.
INFO
wait "$client_pid"
