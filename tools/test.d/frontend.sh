#!/usr/bin/env bash
# Front-end tests: the shell's pure rules under node, then the page in Debian's
# headless Chromium against the real `quelt-client --serve` of $QUELT_BUILD_DIR
# (default build/). Installs nothing: tools/setup.sh has run `npm ci`.
set -euo pipefail
cd "$(dirname "$0")/../.."
export QUELT_BUILD_DIR=${QUELT_BUILD_DIR:-$PWD/build}

[ -d node_modules/playwright-core ] || { echo "frontend: node_modules/playwright-core is missing (run tools/setup.sh)" >&2; exit 1; }
[ -x /usr/bin/chromium ] || { echo "frontend: /usr/bin/chromium is missing (run tools/setup.sh)" >&2; exit 1; }
[ -x "$QUELT_BUILD_DIR/cmd/quelt-client/quelt-client" ] || { echo "frontend: no client at $QUELT_BUILD_DIR/cmd/quelt-client/quelt-client" >&2; exit 1; }

# The client stores passwords in a Secret Service: give it a private one when
# the tools are there, so saving settings works as on a desktop.
if command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null && [ -f internal/secret/keyring_session.sh ]; then
  exec bash internal/secret/keyring_session.sh node --test tests/frontend/
fi
exec node --test tests/frontend/
