#!/usr/bin/env bash
# The `service` verb of the real program: it serves the control channel on a
# private socket, answers, and on SIGTERM stops cleanly and removes the socket.
# Without systemd, install-service and uninstall-service fail with a clear error.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${QUELT_BUILD_DIR:-$PWD/build}/cmd/quelt-client/quelt-client
[ -x "$bin" ] || { echo "vpn-service: no client at $bin" >&2; exit 1; }

dir=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
chmod 755 "$dir"
# Updates off, so the checker never reaches out.
mkdir -p "$dir/reg/SOFTWARE/Tessorn"
echo '{"DisableAutoUpdate":{"type":"dword","value":1}}' > "$dir/reg/SOFTWARE/Tessorn/QueltClient.json"
export QUELT_CONTROL_SOCKET=$dir/run/control.sock QUELT_REGISTRY_MACHINE=$dir/reg

"$bin" service >"$dir/out.log" 2>&1 &
pid=$!
for _ in $(seq 50); do [ -S "$QUELT_CONTROL_SOCKET" ] && break; sleep 0.1; done
[ -S "$QUELT_CONTROL_SOCKET" ] || { echo "vpn-service: no socket"; cat "$dir/out.log"; exit 1; }
[ "$(stat -c %a "$QUELT_CONTROL_SOCKET")" = 666 ] || { echo "vpn-service: socket mode $(stat -c %a "$QUELT_CONTROL_SOCKET")"; exit 1; }
health=$(curl -s --unix-socket "$QUELT_CONTROL_SOCKET" http://pipe/health)
[[ $health == '{"openconnect":'* ]] || { echo "vpn-service: /health answered: $health"; exit 1; }
answer=$(curl -s -X POST --unix-socket "$QUELT_CONTROL_SOCKET" http://pipe/disconnect)
[ "$answer" = '{"error":"not connected"}' ] || { echo "vpn-service: /disconnect answered: $answer"; exit 1; }

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || { echo "vpn-service: exit status $status after SIGTERM"; cat "$dir/out.log"; exit 1; }
grep -q '^service: stopping$' "$dir/out.log" || { echo "vpn-service: no stop line"; cat "$dir/out.log"; exit 1; }
[ ! -e "$QUELT_CONTROL_SOCKET" ] || { echo "vpn-service: socket left behind"; exit 1; }

if [ ! -d /run/systemd/system ]; then
  for verb in install-service uninstall-service; do
    status=0
    msg=$("$bin" $verb 2>&1) || status=$?
    [ "$status" = 1 ] && [[ $msg == "error: systemd is not running on this computer"* ]] || {
      echo "vpn-service: $verb without systemd gave status $status: $msg"; exit 1; }
  done
fi
echo "vpn-service: ok"
