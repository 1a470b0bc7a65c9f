// The check on links the page asks the desktop to open in the browser.
#include <cstddef>
#include <cstdint>

#include <boost/url/parse.hpp>

#include "internal/base/url.h"
#include "internal/server/server.h"
#include "internal/testutil/fuzz_input.h"

using namespace quelt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view address(reinterpret_cast<const char*>(data), size);
  if (server::checkOpenURL(address)) return 0;

  // Nothing that could end an argument or break out of an attribute.
  for (unsigned char c : address) QUELT_FUZZ_CHECK(c > 32 && c != 127 && c != '"' && c != '<' && c != '>' && c != '\\');
  auto [u, err] = ParseURL(address);
  QUELT_FUZZ_CHECK(!err);
  QUELT_FUZZ_CHECK(u.scheme == "http" || u.scheme == "https" || u.scheme == "mailto");
  if (u.scheme == "mailto") return 0;
  QUELT_FUZZ_CHECK(!u.hasUser && !HostnameOf(u.host).empty());

  // A standard reader that takes the address sees no user name in front of
  // the host either (the browser would show the part before "@" as the site).
  auto ref = boost::urls::parse_uri(address);
  if (ref) QUELT_FUZZ_CHECK(!ref->has_userinfo());
  return 0;
}
