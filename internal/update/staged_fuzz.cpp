// The staged record (staged.json) as the service reads it back at start.
#include <cstddef>
#include <cstdint>

#include "internal/testutil/fuzz_input.h"
#include "internal/update/update.h"

using namespace quelt;
using namespace quelt::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [j, perr] = JsonParse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (perr) return 0;
  Staged rec;
  if (FromJson(j, rec)) return 0;
  (void)Newer(rec.version, "1.2.46");
  (void)parseVersion(rec.version);

  // The record as written reads back the same.
  Staged back;
  auto [j2, perr2] = JsonParse(JsonDumpIndent(ToJson(rec), 2) + "\n");
  QUELT_FUZZ_CHECK(!perr2);
  QUELT_FUZZ_CHECK(!FromJson(j2, back));
  QUELT_FUZZ_CHECK(back.version == rec.version && back.sha256 == rec.sha256 && back.file == rec.file &&
                   back.attempts == rec.attempts);
  return 0;
}
