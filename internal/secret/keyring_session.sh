#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with its own GNOME Keyring,
# unlocked with a throw-away password, so the credential store's tests use a
# real Secret Service on any machine (also as root and without a display) and
# never touch the user's own keyring.
set -euo pipefail

for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "keyring_session: $tool is missing (run tools/setup.sh)" >&2; exit 1; }
done

if [ -z "${QUELT_KEYRING_SESSION:-}" ]; then
  exec env QUELT_KEYRING_SESSION=1 dbus-run-session -- bash "$0" "$@"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quelt-keyring-XXXXXX")
gkd=
cleanup() {
  if [ -n "$gkd" ]; then kill "$gkd" 2>/dev/null || true; wait "$gkd" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" \
  XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY

printf '%s' "quelt-test-keyring" | gnome-keyring-daemon --foreground --unlock --components=secrets >"$tmp/gkd.log" 2>&1 &
gkd=$!

owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 1 200); do
  owned && break
  kill -0 "$gkd" 2>/dev/null || { echo "keyring_session: gnome-keyring-daemon ended:" >&2; cat "$tmp/gkd.log" >&2; exit 1; }
  sleep 0.05
done
owned || { echo "keyring_session: the keyring did not appear on the bus" >&2; cat "$tmp/gkd.log" >&2; exit 1; }

"$@"
