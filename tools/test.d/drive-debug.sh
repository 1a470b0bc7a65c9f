#!/usr/bin/env bash
# `quelt-client --drive-debug` against the development appliance, in a
# private home with its own keyring: the report and the trace lines, the
# shares in the mount while it runs, the refusal of a second client, and
# Ctrl+C (SIGINT on a terminal) ending it with exit status 0 and no mount left.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${QUELT_BUILD_DIR:-build}")
if [ -z "${QUELT_KEYRING_SESSION:-}" ]; then
  exec env QUELT_BUILD_DIR="$build" bash internal/secret/keyring_session.sh bash "$0" "$@"
fi
. tools/serving.sh
client=$build/cmd/quelt-client/quelt-client
sim=$build/tools/corvel-sim/corvel-sim
for f in "$client" "$sim"; do
  [ -x "$f" ] || { echo "drive-debug: $f is missing" >&2; exit 1; }
done
if ! [ -c /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
  echo "drive-debug: skipped, FUSE is not usable here (/dev/fuse, fusermount3)"
  exit 0
fi

logs=$XDG_RUNTIME_DIR/logs
mkdir -p "$logs"
shares=$HOME/Quelt
pids=()
failed=0
mounted() { awk -v p="$shares" '$5 == p' /proc/self/mountinfo | grep -q .; }
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if mounted; then fusermount3 -u -z "$shares" 2>/dev/null || umount -l "$shares" 2>/dev/null || true; fi
}
trap cleanup EXIT
fail() {
  echo "drive-debug: FAIL: $*" >&2
  failed=1
}
wait_for() {  # tries, then a command
  local n=$1
  shift
  for _ in $(seq "$n"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# A run on a terminal of its own, as a person starts it; stop_run sends the
# Ctrl+C (or the signal given) and leaves its exit status in $status.
start_run() {
  out=$logs/$1.out
  rm -f "$logs/$1.pid"
  script -qfec "echo \$\$ >'$logs/$1.pid'; exec '$client' --drive-debug" /dev/null >"$out" 2>&1 &
  term=$!
  pids+=($term)
  wait_for 100 test -s "$logs/$1.pid" || { echo "the run did not start" >&2; exit 1; }
  run=$(cat "$logs/$1.pid")
  pids+=($run)
}
stop_run() {
  kill "-${1:-INT}" "$run"
  set +e
  wait "$term"
  status=$?
  set -e
}
expect() {  # a line of the output, as an extended regular expression without the time
  grep -qE "^([0-9]{2}:){2}[0-9]{2}\.[0-9]{3} $1"$'\r?$' "$out" || fail "no line like: $1"
}
show_failed() {
  if [ "$failed" != 0 ]; then
    echo "--- the run's output:" >&2
    cat "$out" >&2
    exit 1
  fi
}

"$sim" --base-path /quelt >"$logs/sim.out" 2>"$logs/sim.err" &
pids+=($!)
wait_for 100 grep -q '^password:' "$logs/sim.out" || { echo "corvel-sim did not start:" >&2; cat "$logs/sim.err" >&2; exit 1; }
addr=$(awk '/^address:/ {print $2}' "$logs/sim.out")
user=$(awk '/^user:/ {print $2}' "$logs/sim.out")
password=$(awk '/^password:/ {print $2}' "$logs/sim.out")
export QUELT_CONTROL_SOCKET=$XDG_RUNTIME_DIR/control.sock QUELT_CONTROL_OWNER_UID=$(id -u)

# Nothing saved yet: the run says so, never mounts, and still stops cleanly.
start_run unset
wait_for 100 grep -q 'Running\. Open' "$out" || fail "the run without settings did not get going"
sleep 1
stop_run
[ "$status" = 0 ] || fail "the run without settings ended with status $status"
expect "corvel:      \(not set\)"
expect "username:   \(not set\)"
expect "password:   NOT saved; the appliance cannot be asked anything"
expect "corvel cert: nothing recorded yet; this run may be the first contact"
expect "Stopped\. Callbacks delivered: .*"
grep -q 'drive: serving' "$out" && fail "the run without settings started the provider"
mounted && fail "the run without settings left a mount"
show_failed

# The account is saved the way the settings view saves it.
"$client" --serve 2>"$logs/setup.log" &
setup=$!
pids+=($setup)
url=$(serving_url "$logs/setup.log")
base=${url%%/?token=*} token=${url##*token=}
curl -sf -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d "{\"corvel\":\"$addr\",\"username\":\"$user\",\"password\":\"$password\"}" "$base/api/config"
curl -sf -o /dev/null -H "Authorization: Bearer $token" "$base/api/features"
kill "$setup"
wait "$setup" 2>/dev/null || true

start_run debug

if ! wait_for 300 grep -q -- '--- the shell, now that the root is registered ---' "$out"; then
  fail "the provider did not start"
  cat "$out" >&2
  exit 1
fi
mounted || fail "nothing is mounted at $shares while the run goes on"
listing=$(ls "$shares" | tr '\n' ' ')
[[ " $listing " == *" Documents "* && " $listing " == *" Projects "* ]] || fail "the shares are not in the mount: $listing"
welcome=$(cat "$shares/Documents/Welcome.txt")
[ "$welcome" = "Welcome to the shared folders of the Corvel appliance." ] || fail "Welcome.txt reads \"$welcome\""

# A second client while this one runs is refused at once.
set +e
second_err=$("$client" --drive-debug 2>&1 >/dev/null)
second=$?
set -e
[ "$second" = 1 ] || fail "a second run ended with $second"
want='error: a client is already running in this session and it owns the drive; close it, or run `quelt-client quit`, and try again'
[ "$second_err" = "$want" ] || fail "a second run said: $second_err"

stop_run
[ "$status" = 0 ] || fail "the run ended with status $status"
mounted && fail "the mount was left behind"

expect "quelt-client [0-9.]+, shared folders diagnostic run"
expect "corvel:      127\.0\.0\.1:[0-9]+"
expect "username:   $user"
expect "password:   on file in the session's keyring"
expect "corvel cert: (pinned [0-9a-f]{64}|publicly trusted)"
expect "kernel:     Linux .*"
expect "libfuse:    libfuse3 3\.[0-9.]+"
expect "fuse:       usable, and every entry point this client uses resolves"
expect "root:       $shares"
expect "sync root:  Quelt!$(id -u)!.*"
expect "mount:      mounted \(fuse\.quelt, .*\)"
expect "bookmark:   file://.* Quelt"
expect "Running\. Open $shares in a file manager and use it; press Ctrl\+C to stop\."
expect "drive: asking the appliance which shares this account can open"
expect "drive: hydrated .*Welcome\.txt.*"
expect "Stopped\. Callbacks delivered: .*"
expect "$shares is still registered, to a provider that is no longer running\."
grep -qF -- "$password" "$out" && fail "the password was printed"
show_failed

# Stopped, the root stays registered and unmounted; the next run says so,
# and ends on SIGTERM as on Ctrl+C.
start_run again
wait_for 300 grep -q -- '--- the shell, now that the root is registered ---' "$out" || fail "the next run did not start the provider"
stop_run TERM
[ "$status" = 0 ] || fail "the next run ended with status $status"
expect "            the folder is there"
expect "            empty"
expect "stored:     .*/quelt/drive/root \(what the mount shows\)"
expect "              Documents +dir placeholder( in-sync)?"
expect "              Projects +dir placeholder( in-sync)? partial"
expect "shell:      1 sync root\(s\) registered: Quelt!$(id -u)!.*"
expect "mount:      not mounted"
mounted && fail "the next run left a mount"
show_failed
echo "drive-debug: ok"
