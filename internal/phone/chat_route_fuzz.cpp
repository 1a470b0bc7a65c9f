// The chat relay's gate: method on the first line, the path as the page
// sends it on the second, the query on the third, a pusher registration's
// body after that.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>

#include "internal/base/url.h"
#include "internal/phone/internal.h"
#include "internal/testutil/fuzz_input.h"

using namespace quelt;
using namespace quelt::phone;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string method(in.Line());
  std::string path(in.Line());
  Query query = ParseQuery(in.Line());
  std::string body(in.Rest());

  ChatCheck c = CheckChatRequest(method, path, query);
  if (c.kind >= 0) {
    // The path goes to the appliance as it came: it must not end early, reach
    // outside the chat routes, or hide a separator in an escape.
    QUELT_FUZZ_CHECK(path.rfind("/_matrix/", 0) == 0);
    QUELT_FUZZ_CHECK(path.find_first_of("?#\\") == std::string::npos);
    auto [decoded, derr] = PercentDecode(path, UrlPart::Path);
    QUELT_FUZZ_CHECK(!derr);
    QUELT_FUZZ_CHECK(std::count(decoded.begin(), decoded.end(), '/') == std::count(path.begin(), path.end(), '/'));
    QUELT_FUZZ_CHECK(decoded.find("/../") == std::string::npos && decoded.find("/./") == std::string::npos);
    QUELT_FUZZ_CHECK(decoded.find_first_of(std::string("?#\0\r\n", 5)) == std::string::npos);
    // Only known parameters pass, one value each.
    static const std::set<std::string> known = {"filter", "since", "timeout", "dir",    "limit",
                                                "from",   "width", "height",  "method", "filename"};
    for (const auto& [k, v] : c.forwarded) QUELT_FUZZ_CHECK(known.count(k) == 1 && v.size() == 1);
    QUELT_FUZZ_CHECK(c.limit >= std::chrono::seconds(20) && c.limit <= std::chrono::seconds(300));
  } else {
    QUELT_FUZZ_CHECK(c.forwarded.empty());
  }

  if (ChatPusherAllowed(body)) {
    auto [j, err] = JsonParse(body);
    QUELT_FUZZ_CHECK(!err && j.is_object() && j.contains("app_id") && j.contains("pushkey"));
  }
  return 0;
}
