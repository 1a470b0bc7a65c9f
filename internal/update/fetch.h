// HTTPS GET for the checker (libcurl stays in fetch.cpp).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/update/update.h"

namespace quelt::update::detail {

struct Response {
  long status = 0;
  std::string statusText;  // "404 Not Found"
};

// Receives the body of a 200 answer piece by piece; false stops reading (the
// request then ends without an error).
using Sink = std::function<bool(std::string_view)>;

// GET url over HTTPS, following redirects to HTTPS addresses only. The body of
// any other status than 200 is not read.
Result<Response> Get(const Context& ctx, const HttpClient& client, const std::string& url,
                     const std::string& userAgent, const Sink& sink);

}  // namespace quelt::update::detail
