#!/usr/bin/env bash
# ThreadSanitizer over the modules that share state between threads: the
# local server, the appliance client, the control channel, the VPN manager,
# the update checker and the sticky store. Builds only those tests, in their
# own folder (build-tsan, or $QUELT_TSAN_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${QUELT_TSAN_DIR:-$PWD/build-tsan}
tests=(server_test phone_test phone_relay_test phone_ws_test control_test vpn_test update_test sticky_test)
nice bash tools/build.sh "$dir" -DQUELT_TSAN=ON --target "${tests[@]}"
# Any report fails the run (tsan.supp explains its suppressions).
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp ${TSAN_OPTIONS:-}"
pattern="^($(IFS='|'; echo "${tests[*]}"))\$"
ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure --timeout 600 -R "$pattern" -LE realpeer
