#!/usr/bin/env bash
# The shared folders' layer under ThreadSanitizer: a build folder of its own
# (build-tsan), only the layer's test targets, run through CTest.
set -euo pipefail
cd "$(dirname "$0")/../.."
targets=(drive_cfapi_test drive_mount_test drive_probe drive_syncroot_test drive_location_test drive_provider_test
  drive_supervisor_test drive_writequeue_test drive_writeback_test drive_delta_test
  drive_conflicts_test drive_moves_test drive_adopt_test drive_diagnostics_test drive_store_test)
bash tools/build.sh build-tsan -DQUELT_TSAN=ON --target "${targets[@]}"
# Any report fails the run (drive-tsan.supp explains the one suppression).
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/test.d/drive-tsan.supp"
# The end-to-end tests need the development appliance built with TSan too: it
# runs in the main suite only.
ctest --test-dir build-tsan --output-on-failure --timeout 600 -R '^drive_' -E '^drive_(writeback_)?appliance_test$'
