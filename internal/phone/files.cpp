// The file browser's relay: four named endpoints of the appliance's files
// API, a fixed method each, a fixed set of query parameters, and downloads and
// uploads streamed through without being held in memory.
#include "internal/phone/files.h"
#include "internal/phone/internal.h"

namespace quelt::phone {

const Error ErrFilesNotAllowed = Error::New("this file request is not allowed");

// Shared with the chat relay.
Result<std::string> ReadRelayBody(BodyStream& body, size_t limit);
void StreamRelayBody(HttpRequest& req, BodyStream body, int64_t limit, std::shared_ptr<Error> failed);

namespace {

struct Endpoint {
  const char* name;
  const char* method;
  const char* path;
  bool streamed;
};

constexpr Endpoint kEndpoints[] = {
    {"read", "GET", "/api/files/read", false},
    {"op", "POST", "/api/files/op", false},
    {"download", "GET", "/api/files/download", true},
    {"upload", "POST", "/api/files/upload", true},
};

constexpr const char* kForwarded[] = {"op", "share", "path", "name", "ifVersion", "ifMtime", "ifSize", "ifAbsent"};

constexpr int64_t kUploadLimit = 4294967296;
constexpr size_t kSmallRequest = 1024 * 1024;
constexpr auto kStreamTimeout = std::chrono::seconds(7200);
constexpr auto kSmallTimeout = std::chrono::seconds(30);

const Endpoint* endpoint(std::string_view name) {
  for (auto& e : kEndpoints) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

Error tooLarge() { return Errorf("attachment is larger than %lld bytes", static_cast<long long>(kUploadLimit)); }

}  // namespace

bool IsFileEndpoint(std::string_view name) { return endpoint(name) != nullptr; }

Result<FilesStream> Files::Relay(const Context& ctx, const std::string& method, const std::string& name,
                                       const Query& query, const std::string& contentType, BodyStream body) {
  const Endpoint* ep = endpoint(name);
  if (!ep || method != ep->method) return ErrFilesNotAllowed;
  const bool hasBody = method == "POST" && static_cast<bool>(body);

  std::optional<std::string> buffered;
  if (hasBody && !ep->streamed) {
    auto [b, err] = ReadRelayBody(body, kSmallRequest);
    if (err) return err;
    buffered = std::move(b);
  }
  // A body known to be too long is refused before anything is sent.
  if (hasBody && ep->streamed && body.length > kUploadLimit) return tooLarge();

  Values forwarded = AllowedValues(query, kForwarded);
  std::string path = ep->path;
  if (!forwarded.empty()) path += "?" + EncodeValues(forwarded);
  const Duration limit = ep->streamed ? Duration(kStreamTimeout) : Duration(kSmallTimeout);

  for (int attempt = 0;; attempt++) {
    auto [c, serr] = session_->streamSession(ctx);
    if (serr) return serr;
    HttpRequest req = ApplianceRequest(c, method, path);
    req.headers.emplace_back("Origin", ApplianceOrigin(c));
    req.headers.emplace_back("Accept", name == "download" ? "*/*" : "application/json");
    auto bodyFailed = std::make_shared<Error>();
    if (hasBody) {
      req.headers.emplace_back("Content-Type", contentType.empty() ? "application/octet-stream" : contentType);
      if (buffered) req.body = *buffered;
      else StreamRelayBody(req, std::move(body), kUploadLimit, bodyFailed);
    }
    auto [rctx, cancel] = Context::WithTimeout(ctx, limit);
    auto [resp, err] = c.http->Do(rctx, req);
    if (err) {
      cancel();
      if (*bodyFailed) return *bodyFailed;
      return Wrapf(err, "cannot reach the appliance at %s: %w", c.authority.c_str());
    }
    // A lost session is opened again for small requests; a streamed body
    // cannot be sent twice, so its answer goes back to the page as it is.
    bool relogin = resp->status == 401 || (resp->status >= 300 && resp->status <= 399);
    if (relogin && attempt == 0 && !ep->streamed) {
      (void)resp->Close();
      cancel();
      session_->markLoggedOut(c.http);
      continue;
    }
    FilesStream s;
    s.Status = resp->status;
    s.ContentType = HeaderValue(resp->header, "Content-Type");
    s.Disposition = HeaderValue(resp->header, "Content-Disposition");
    s.Body = std::move(resp);
    s.release = cancel;
    return s;
  }
}

}  // namespace quelt::phone
