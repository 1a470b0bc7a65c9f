#!/usr/bin/env bash
# Desktop tests of the sticky notes: the real program's note windows under
# openbox on Xvfb, in a private session bus with its own keyring, against the
# development appliance (tests/desktop/sticky_harness.py starts them and ends
# only what it started). The page's own tests are front-end tests (tests/frontend/sticky*.test.mjs).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QUELT_BUILD_DIR:-build}
client=$build/cmd/quelt-client/quelt-client
sim=$build/tools/corvel-sim/corvel-sim
for f in "$client" "$sim"; do
  if [ ! -x "$f" ]; then
    echo "sticky: $f is missing" >&2
    exit 1
  fi
done
shots=${QUELT_DESKTOP_SHOTS:-$(mktemp -d /tmp/quelt-sticky-shots.XXXXXX)}
echo "sticky: screenshots in $shots"
exec dbus-run-session --config-file=tests/desktop/session.conf -- \
  /usr/bin/python3 tests/desktop/sticky_harness.py "$client" "$sim" "$shots" "$@"
