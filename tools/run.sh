#!/usr/bin/env bash
# Builds the client and runs it. Without a window it serves the front-end and
# prints the address to open in a browser.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
bash tools/build.sh build >/dev/null
exec build/cmd/quelt-client/quelt-client --serve "$@"
