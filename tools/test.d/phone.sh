#!/usr/bin/env bash
# Softphone browser tests: headless Chromium with a fake microphone, the real
# `quelt-client --serve` of $QUELT_BUILD_DIR and the development appliance,
# and Kamailio as the PBX (started by the tests themselves).
set -euo pipefail
cd "$(dirname "$0")/../.."
export QUELT_BUILD_DIR=${QUELT_BUILD_DIR:-$PWD/build}

[ -d node_modules/playwright-core ] || { echo "phone: node_modules/playwright-core is missing (run tools/setup.sh)" >&2; exit 1; }
[ -x /usr/bin/chromium ] || { echo "phone: /usr/bin/chromium is missing (run tools/setup.sh)" >&2; exit 1; }
[ -x /usr/sbin/kamailio ] || { echo "phone: kamailio is missing (run tools/setup.sh)" >&2; exit 1; }
for b in cmd/quelt-client/quelt-client tools/corvel-sim/corvel-sim; do
  [ -x "$QUELT_BUILD_DIR/$b" ] || { echo "phone: no $b in $QUELT_BUILD_DIR" >&2; exit 1; }
done

# The client keeps the appliance password in a Secret Service: a private one.
exec bash internal/secret/keyring_session.sh node --test --test-concurrency=1 tests/frontend/phone-browser.mjs
