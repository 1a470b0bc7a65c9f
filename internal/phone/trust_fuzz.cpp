// Certificate trust on what a server presents: the recorded pin on the first
// line, the server's authority on the second, then its certificates (DER,
// leaf first), each preceded by its length in two bytes.
#include <cstddef>
#include <cstdint>

#include "internal/base/encoding.h"
#include "internal/phone/session.h"
#include "internal/phone/trust.h"
#include "internal/testutil/fuzz_input.h"

using namespace quelt;
using namespace quelt::phone;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string want(in.Line());
  std::string host(in.Line());
  std::vector<std::string> certs;
  while (!in.empty() && certs.size() < 8) certs.emplace_back(in.Chunk());

  int pins = 0;
  std::string pinned;
  Trust trust(want, host, [&](const std::string&, const std::string& value) {
    pins++;
    pinned = value;
  });
  Error err = trust.Verify(certs);
  QUELT_FUZZ_CHECK(pins <= 1);
  if (certs.empty()) {
    QUELT_FUZZ_CHECK(err);
    return 0;
  }
  const std::string fp = Fingerprint(certs[0]);
  QUELT_FUZZ_CHECK(fp.size() == 64);
  const std::string_view w = TrimSpace(want);
  if (!err && !w.empty() && !IsPublic(w) && !EqualFoldASCII(w, fp)) {
    // Another pin passes only for a certificate the system trusts, which
    // then becomes the record.
    QUELT_FUZZ_CHECK(IsPublic(trust.want()));
  }
  if (!err && w.empty()) {
    // First contact records what it saw, and holds the session to it.
    QUELT_FUZZ_CHECK(pins == 1 && (pinned == fp || pinned == "public"));
    if (pinned == fp) {
      std::vector<std::string> other = certs;
      if (certs.size() > 1 && Fingerprint(certs[1]) != fp) std::swap(other[0], other[1]);
      else other[0] += '\0';
      QUELT_FUZZ_CHECK(trust.Verify(other));
      QUELT_FUZZ_CHECK(!trust.Verify(certs));
    }
  }
  (void)ServerName(host);
  (void)HeaderHost(host);
  return 0;
}
