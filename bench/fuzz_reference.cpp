// The fuzzing engine's own pace on this machine: a harness that only reads
// its input, built and instrumented like the real ones. bench/fuzz.sh runs it
// first and gives each harness's executions per second as a share of it.
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volatile uint8_t sum = 0;
  for (size_t i = 0; i < size; i++) sum = static_cast<uint8_t>(sum + data[i]);
  return 0;
}
