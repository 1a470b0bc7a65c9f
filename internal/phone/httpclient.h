// The appliance HTTP client: one cookie jar and one connection pool per
// client, the trust rule on every handshake, HTTP/2 when offered, TLS 1.2 at
// least, redirects never followed. The networking library stays in
// httpclient_curl.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/phone/trust.h"

namespace quelt::phone {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of a header (names compare without regard to case).
std::string HeaderValue(const HeaderList& h, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  // A whole body, or a streamed one (bodyStream fills the buffer and returns
  // the count, 0 at the end; bodyLength -1 when unknown).
  std::optional<std::string> body;
  std::function<Result<size_t>(char* buf, size_t n)> bodyStream;
  int64_t bodyLength = -1;
};

class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  int status = 0;
  HeaderList header;

  // Reads up to n bytes of the body; 0 at its end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends the transfer (also when unread) and frees the request.
  virtual Error Close() = 0;

  // Reads up to limit bytes; what lies beyond is left unread.
  Result<std::string> ReadAtMost(size_t limit);
};

struct HttpOptions {
  Duration timeout{};  // overall limit per request; zero for none
  Duration connectTimeout = std::chrono::seconds(8);
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // A client with a new, empty cookie jar and connection pool whose
  // handshakes are checked by trust.
  static std::shared_ptr<HttpClient> New(std::shared_ptr<Trust> trust, HttpOptions opts);

  // A client sharing this one's jar and connections with other limits.
  virtual std::shared_ptr<HttpClient> With(HttpOptions opts) const = 0;
  // Identity of the cookie jar (and connection pool).
  virtual const void* Jar() const = 0;

  // Sends a request and returns once the answer's headers are in. The
  // context's cancellation and deadline cover the whole transfer, body
  // included.
  virtual Result<std::unique_ptr<HttpResponse>> Do(const Context& ctx, const HttpRequest& req) = 0;

  // Whether the jar holds a live cookie of that name for the address.
  virtual bool HasCookie(const std::string& url, const std::string& name) const = 0;
};

// A request whose answer body is read up to limit (the rest is dropped).
struct BufferedReply {
  int status = 0;
  HeaderList header;
  std::string body;
};
Result<BufferedReply> DoBuffered(HttpClient& c, const Context& ctx, const HttpRequest& req, size_t limit);

}  // namespace quelt::phone
