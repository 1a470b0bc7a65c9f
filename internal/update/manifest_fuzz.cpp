// The release manifest as the download server sends it: the product's entry
// is picked and checked, compared with the running version and resolved
// against the manifest's address. The first line names the product.
#include <cstddef>
#include <cstdint>

#include "internal/testutil/fuzz_input.h"
#include "internal/update/update.h"

using namespace quelt;
using namespace quelt::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string product(in.Line());
  std::string_view manifest = in.Rest();

  auto [rel, err] = PickRelease(manifest, product);
  if (err) return 0;
  // Nothing is downloaded for an entry that breaks a rule.
  QUELT_FUZZ_CHECK(!validate(rel));
  QUELT_FUZZ_CHECK(rel.product == product && !rel.hidden && rel.size > 0);
  QUELT_FUZZ_CHECK(rel.file.find('/') == std::string::npos && rel.file.find("..") == std::string::npos);

  // A version is never newer than itself, and of two different ones at most
  // one is newer.
  QUELT_FUZZ_CHECK(!Newer(rel.version, rel.version));
  QUELT_FUZZ_CHECK(!(Newer(rel.version, "1.2.46") && Newer("1.2.46", rel.version)));

  // A plain file name stays on the manifest's server.
  auto [url, uerr] = DownloadURL(rel, "https://download.tessorn.com/quelt-client/manifest.json");
  if (!uerr) QUELT_FUZZ_CHECK(url.rfind("https://download.tessorn.com/quelt-client/", 0) == 0);
  (void)InstallerName(rel.version);
  return 0;
}
