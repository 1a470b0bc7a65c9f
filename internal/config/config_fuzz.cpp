// The settings file as read from disk: decoding in file order, the
// migrations of older files, and the record written back.
#include <cstddef>
#include <cstdint>

#include "internal/base/encoding.h"
#include "internal/config/config.h"
#include "internal/testutil/fuzz_input.h"

using namespace quelt;
using namespace quelt::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [stored, err] = detail::Decode(text);
  if (err) return 0;
  const bool oldAddress = TrimSpace(stored.Corvel).empty() &&
                          (!TrimSpace(stored.Server).empty() || !TrimSpace(stored.PhoneServer).empty());
  Config c = detail::Migrate(stored);

  // What Save writes reads back as the same record.
  std::string saved = JsonDumpIndent(ToJson(c), 2) + "\n";
  auto [back, berr] = detail::Decode(saved);
  QUELT_FUZZ_CHECK(!berr);
  QUELT_FUZZ_CHECK(static_cast<Config>(back) == c);
  QUELT_FUZZ_CHECK(back.Server.empty() && back.PhoneServer.empty() && back.PhoneCert.empty() && !back.NotifyOff);

  // A migrated record is already current, except that an address taken from
  // the oldest keys meets the PBX rule only at the next load.
  if (!oldAddress) QUELT_FUZZ_CHECK(detail::Migrate(back) == c);

  // The derived places never fail on what a file holds.
  (void)c.CorvelAuthority();
  (void)c.CorvelBase();
  (void)c.VPN();
  (void)c.PBXAuthority();
  (void)c.TrustRecorded();
  return 0;
}
