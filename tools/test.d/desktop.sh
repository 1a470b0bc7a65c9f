#!/usr/bin/env bash
# Desktop tests: the real program's window, tray and notifications on Xvfb in
# a private session bus, with the test tray watcher and dunst
# (tests/desktop/harness.py starts them and ends only what it started).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QUELT_BUILD_DIR:-build}
client=$build/cmd/quelt-client/quelt-client
if [ ! -x "$client" ]; then
  echo "desktop: $client is missing" >&2
  exit 1
fi
shots=${QUELT_DESKTOP_SHOTS:-$(mktemp -d /tmp/quelt-desktop-shots.XXXXXX)}
echo "desktop: screenshots in $shots"
# The private bus activates no services (one it started would escape the
# harness).
exec dbus-run-session --config-file=tests/desktop/session.conf -- \
  /usr/bin/python3 tests/desktop/harness.py "$client" "$shots" "$@"
