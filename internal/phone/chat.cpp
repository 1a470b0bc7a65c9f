// The chat relay: the chat page's Matrix requests pass through here, limited
// to a fixed set of routes and parameters, with the chat token added, a time
// limit per kind of route, capped bodies and push registrations held to the
// product's own gateway.
#include <cstring>

#include "internal/base/text.h"
#include "internal/phone/chat.h"
#include "internal/phone/internal.h"

#ifndef QUELT_PUSH_APP_ID
#define QUELT_PUSH_APP_ID "com.tessorn.quelt.corvel.android"
#endif
#ifndef QUELT_PUSH_GATEWAY
#define QUELT_PUSH_GATEWAY "push.tessorn.com"
#endif

namespace quelt::phone {

const Error ErrChatNotAllowed = Error::New("this chat request is not allowed");

namespace {

constexpr bool reverseDomain(const char* s) {
  bool dot = false;
  for (; *s; ++s) {
    char c = *s;
    if (c == '.') dot = true;
    else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return dot;
}

// Colons and brackets are let through so that a port or an IPv6 literal fits. A slash, an at sign
// or a space is refused, since the text is pasted between the scheme and the path of
// kPushGatewayURL.
constexpr bool plainHost(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    char c = *s;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == ':' || c == '[' || c == ']'))
      return false;
  }
  return true;
}

static_assert(sizeof(QUELT_PUSH_APP_ID) - 1 == 32, "QUELT_PUSH_APP_ID must be 32 characters long");
static_assert(reverseDomain(QUELT_PUSH_APP_ID), "QUELT_PUSH_APP_ID must be a reverse-domain identifier");
static_assert(plainHost(QUELT_PUSH_GATEWAY), "QUELT_PUSH_GATEWAY must be a bare host name");

constexpr const char* kPushAppID = QUELT_PUSH_APP_ID;
const std::string kPushGatewayURL = std::string("https://") + QUELT_PUSH_GATEWAY + "/_matrix/push/v1/notify";

enum Kind { kCall = 0, kSync = 1, kDownload = 2, kUpload = 3, kPusher = 4 };

constexpr int64_t kUploadLimit = 536870912;
constexpr size_t kRelayBody = 1024 * 1024;
constexpr auto kCallTimeout = std::chrono::seconds(30);
constexpr auto kMediaTimeout = std::chrono::seconds(300);
constexpr long long kSyncMaxMs = 110000;
constexpr auto kSyncExtra = std::chrono::seconds(20);
constexpr auto kSyncCeiling = std::chrono::seconds(110);

struct Route {
  const char* method;
  const char* path;
  Kind kind;
  std::vector<const char*> params;
};

// One row per path shape: findRoute stops at the first row that fits and the method is compared
// afterwards, so a second row with the same shape and another method would never be reached. A
// name in braces must be one that paramOK knows, or the row matches nothing; params lists the
// query names that may be forwarded.
const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"GET", "/_matrix/client/v3/sync", kSync, {"filter", "since", "timeout"}},
      {"POST", "/_matrix/client/v3/createRoom", kCall, {}},
      {"POST", "/_matrix/client/v3/join/{room}", kCall, {}},
      {"PUT", "/_matrix/client/v3/rooms/{room}/send/m.room.message/{txn}", kCall, {}},
      {"POST", "/_matrix/client/v3/rooms/{room}/read_markers", kCall, {}},
      {"POST", "/_matrix/client/v3/rooms/{room}/leave", kCall, {}},
      {"POST", "/_matrix/client/v3/rooms/{room}/forget", kCall, {}},
      {"GET", "/_matrix/client/v3/rooms/{room}/messages", kCall, {"dir", "limit", "from"}},
      {"PUT", "/_matrix/client/v3/rooms/{room}/redact/{event}/{txn}", kCall, {}},
      {"GET", "/_matrix/client/v3/rooms/{room}/event/{event}", kCall, {}},
      {"GET", "/_matrix/client/v1/media/download/{server}/{media}", kDownload, {}},
      {"GET", "/_matrix/client/v1/media/thumbnail/{server}/{media}", kDownload, {"width", "height", "method"}},
      {"POST", "/_matrix/media/v3/upload", kUpload, {"filename"}},
      {"POST", "/_matrix/client/v3/pushers/set", kPusher, {}},
  };
  return table;
}

// Keeps empty pieces, so a trailing or doubled slash adds a segment: "a/b/" gives "a", "b" and "".
// This is how findRoute comes to refuse "/sync/". The views point into p, which must outlive them.
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    out.push_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool allOf(std::string_view s, const char* extra) {
  for (unsigned char c : s) {
    // strchr also finds the terminating NUL of extra, so a zero byte needs its own test, or a
    // decoded "%00" would pass.
    if (!alnum(c) && (c == 0 || std::strchr(extra, c) == nullptr)) return false;
  }
  return true;
}

bool paramOK(std::string_view name, std::string_view v) {
  if (name == "room") {
    if (v.size() < 3 || v.size() > 255 || v[0] != '!') return false;
    // With a colon the ID has a server part and may hold dots; without one it must be "!" followed
    // by exactly 43 letters, digits, "-" or "_".
    if (v.find(':') != std::string_view::npos) return allOf(v.substr(1), "._=+-:");
    return v.size() == 44 && allOf(v.substr(1), "-_");
  }
  if (name == "txn") return !v.empty() && v.size() <= 64 && allOf(v, "._-");
  if (name == "event") return v.size() >= 2 && v.size() <= 255 && v[0] == '$' && allOf(v.substr(1), "._=+-:");
  if (name == "server") return !v.empty() && v.size() <= 255 && allOf(v, ".:-_[]");
  if (name == "media") return !v.empty() && v.size() <= 255 && allOf(v, "._-");
  return false;
}

// The first row whose shape the path has; none when no row fits.
const Route* findRoute(std::string_view path) {
  if (path.empty() || path[0] != '/') return nullptr;
  // Split first, decode after: an escaped slash stays inside its segment, where no parameter rule
  // admits it, so "%2F" cannot add a level.
  auto segs = splitPath(path.substr(1));
  std::vector<std::string> decoded(segs.size());
  for (size_t i = 0; i < segs.size(); i++) {
    auto [seg, serr] = PercentDecode(segs[i], UrlPart::Path);
    // Tested in decoded form because Relay forwards the path undecoded: "%2E%2E" satisfies the
    // character rule for txn, yet a receiver could take it as a step up.
    if (serr || seg == "." || seg == "..") return nullptr;
    decoded[i] = std::move(seg);
  }
  for (auto& r : routes()) {
    auto want = splitPath(std::string_view(r.path).substr(1));
    if (want.size() != segs.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < want.size() && ok; i++) {
      std::string_view w = want[i];
      if (!w.empty() && w.front() == '{') ok = paramOK(w.substr(1, w.size() - 2), decoded[i]);
      else ok = w == decoded[i];
    }
    if (ok) return &r;
  }
  return nullptr;
}

// Sync long polls wait as long as the page asked, plus room for the answer.
Duration syncTimeout(const Query& query) {
  long long ms = 0;
  for (auto& [k, v] : query) {
    if (k != "timeout") continue;
    std::string_view s = v;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    bool ok = !s.empty();
    // n stops growing once it is above kSyncMaxMs, so it reaches at most 110000 * 10 + 9 = 1100009
    // and a digit string of any length cannot overflow it.
    long long n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      if (n <= kSyncMaxMs) n = n * 10 + (c - '0');  // anything past the cap stays past it
    }
    // A negative, empty or malformed value counts as no wait. "30000" gives 30 s plus 20 s, so 50
    // s; "500000" is cut to 110 s, and the ceiling brings the sum of 130 s back to 110 s.
    ms = ok && !neg ? std::min(n, kSyncMaxMs) : 0;
    break;
  }
  Duration d = std::chrono::milliseconds(ms) + kSyncExtra;
  return std::min<Duration>(d, kSyncCeiling);
}

Duration timeoutOf(Kind kind, const Query& query) {
  switch (kind) {
    case kSync:
      return syncTimeout(query);
    case kDownload:
    case kUpload:
      return kMediaTimeout;
    default:
      return kCallTimeout;
  }
}

bool pushkeyOK(const Json& j) {
  if (!j.is_string()) return false;
  const std::string& s = j.get_ref<const std::string&>();
  return !s.empty() && s.size() <= 512 && allOf(s, "-_:.");
}

// Only registrations that send notifications to the product's own gateway
// for its own app (or removals) may pass.
bool pusherAllowed(const std::string& body) {
  auto [j, err] = JsonParse(body);
  if (err || !j.is_object()) return false;
  auto kind = j.find("kind");
  auto appID = j.find("app_id");
  auto pushkey = j.find("pushkey");
  auto data = j.find("data");
  if (appID == j.end() || !appID->is_string() || *appID != kPushAppID) return false;
  if (pushkey == j.end() || !pushkeyOK(*pushkey)) return false;
  if (data != j.end() && !data->is_null() && !data->is_object()) return false;
  if (kind == j.end()) return false;
  // A null kind is a removal and needs no gateway. The app ID and push key have been checked by
  // now, and data may be absent, null or an object.
  if (kind->is_null()) return true;
  if (!kind->is_string() || *kind != "http") return false;
  // Exactly two members: with url and format both required below, there is no room for a further
  // one, which would be sent on with the body.
  if (data == j.end() || !data->is_object() || data->size() != 2) return false;
  auto url = data->find("url");
  auto format = data->find("format");
  return url != data->end() && url->is_string() && *url == kPushGatewayURL && format != data->end() &&
         format->is_string() && *format == "event_id_only";
}

}  // namespace

// Gives Relay's verdict on method, path and query without a session, a token or traffic, through
// the same findRoute, AllowedValues and timeoutOf. A refused request gets the ChatCheck as
// constructed. The body plays no part, so a pusher request also needs ChatPusherAllowed.
ChatCheck CheckChatRequest(const std::string& method, const std::string& path, const Query& query) {
  ChatCheck c;
  const Route* route = findRoute(path);
  if (!route || method != route->method) return c;
  c.kind = route->kind;
  c.forwarded = AllowedValues(query, route->params);
  c.limit = timeoutOf(route->kind, query);
  return c;
}

bool ChatPusherAllowed(const std::string& body) { return pusherAllowed(body); }

// Reads a body whole, keeping at most limit bytes; the rest is left unread.
Result<std::string> ReadRelayBody(BodyStream& body, size_t limit) {
  std::string out;
  if (!body) return out;
  char buf[16384];
  while (out.size() < limit) {
    auto [n, err] = body.read(buf, std::min(sizeof buf, limit - out.size()));
    if (err) return Wrapf(err, "cannot read the request body: %w");
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Hands body to req as a stream that fails once more than limit bytes came
// through, or when it ends before the length it announced; *failed then holds
// the reason, which the caller reports instead of a network failure.
void StreamRelayBody(HttpRequest& req, BodyStream body, int64_t limit, std::shared_ptr<Error> failed) {
  auto count = std::make_shared<int64_t>(0);
  req.bodyLength = body.length;
  if (!body) {
    req.body = std::string();
    return;
  }
  req.bodyStream = [read = std::move(body.read), length = body.length, count, limit,
                    failed](char* buf, size_t n) -> Result<size_t> {
    auto [got, err] = read(buf, n);
    if (err) {
      *failed = Wrapf(err, "cannot read the request body: %w");
    } else if (*count += static_cast<int64_t>(got); *count > limit) {
      *failed = Errorf("attachment is larger than %lld bytes", static_cast<long long>(limit));
    } else if (got == 0 && length >= 0 && *count < length) {
      *failed = Errorf("the request body ended after %lld of %lld bytes", static_cast<long long>(*count),
                       static_cast<long long>(length));
    }
    // The chunk that crosses the limit is not passed on, and later reads fail too because the
    // reason stays set. A body announced as 100 bytes that stops after 60 fails here with "ended
    // after 60 of 100 bytes"; a negative length means unknown and skips that test.
    if (*failed) return *failed;
    return got;
  };
}

// Moves the access token from the appliance's answer into token_ and gives the page the rest with
// basePath added. A 404, or a 200 whose body is not a JSON object, becomes a "not configured"
// reply and drops the held token. A failed call or any other status is an error and leaves the
// token as it was.
Result<Reply> Chat::Config(const Context& ctx) {
  auto [r, err] = session_->call(ctx, "GET", "/api/system/chat/config", std::nullopt);
  if (err) return err;
  static const char* kNone = R"({"configured":false})";
  // Without a configuration there is no account, so no token either.
  if (r.status == 404) {
    setToken("");
    return Reply{200, kNone};
  }
  if (r.status != 200) return Errorf("the appliance did not answer about chat (HTTP %d)", r.status);
  auto [j, perr] = JsonParse(r.body);
  if (perr || !j.is_object()) {
    setToken("");
    return Reply{200, kNone};
  }
  std::string token;
  if (auto it = j.find("accessToken"); it != j.end()) {
    if (it->is_string()) token = it->get<std::string>();
    j.erase(it);
  }
  setToken(std::move(token));
  j["basePath"] = "/api/chat";
  return Reply{200, JsonDump(j)};
}

Result<Reply> Chat::SaveConfig(const Context& ctx, const std::string& body) {
  return session_->call(ctx, "POST", "/api/system/chat/config", body);
}

std::string Chat::heldToken() {
  // Read before mu_ is taken, so the session is not called with this lock held; setToken keeps the
  // same order.
  uint64_t epoch = session_->Epoch();
  std::lock_guard<std::mutex> l(mu_);
  // A token of an earlier session is gone with it.
  return tokenEpoch_ == epoch ? token_ : std::string();
}

void Chat::setToken(std::string token) {
  uint64_t epoch = session_->Epoch();
  std::lock_guard<std::mutex> l(mu_);
  token_ = std::move(token);
  tokenEpoch_ = epoch;
}

void Chat::SetLimitWatch(LimitFunc watch) {
  std::lock_guard<std::mutex> l(mu_);
  limitWatch_ = std::move(watch);
}

// stale is the token just refused, or empty when there is none, and then any held token serves.
// renewMu_ stays locked across the request in Config, so concurrent callers wait and find the new
// token on their second look. mu_ is not held during that request.
Result<std::string> Chat::freshToken(const Context& ctx, const std::string& stale) {
  if (std::string t = heldToken(); !t.empty() && t != stale) return t;
  std::lock_guard<std::mutex> renew(renewMu_);
  // Another task may have renewed it while this one waited.
  if (std::string t = heldToken(); !t.empty() && t != stale) return t;
  auto [r, err] = Config(ctx);
  if (err) return err;
  // This one may equal stale, when the appliance hands out the same token again; Relay's single
  // retry keeps that from looping.
  if (std::string t = heldToken(); !t.empty()) return t;
  return Errorf("the appliance has no chat account for this user (HTTP %d)", r.status);
}

Result<ChatStream> Chat::Relay(const Context& ctx, const std::string& method, const std::string& path,
                               const Query& query, const std::string& contentType, BodyStream body) {
  const Route* route = findRoute(path);
  if (!route) return Wrapf(ErrChatNotAllowed, "%w: %s", Quote(path).c_str());
  if (method != route->method) return Wrapf(ErrChatNotAllowed, "%w: method %s", method.c_str());
  const Kind kind = route->kind;
  const bool hasBody = method == "POST" || method == "PUT";

  // Everything refused is refused before any traffic.
  std::optional<std::string> buffered;
  if (kind == kUpload) {
    // Only an announced length can be refused here. An unknown one is negative, passes, and is
    // counted by StreamRelayBody while it is sent.
    if (body.length > kUploadLimit)
      return Errorf("attachment is larger than %lld bytes", static_cast<long long>(kUploadLimit));
  } else if (kind != kDownload && hasBody) {
    auto [b, berr] = ReadRelayBody(body, kRelayBody);
    if (berr) return berr;
    buffered = std::move(b);
  }
  if (kind == kPusher && !pusherAllowed(buffered.value_or(std::string())))
    return Wrapf(ErrChatNotAllowed, "%w: a pusher for another gateway");

  Values forwarded = AllowedValues(query, route->params);
  const Duration limit = timeoutOf(kind, query);

  auto [c, serr] = session_->streamSession(ctx);
  if (serr) return serr;
  std::string url = "https://" + HeaderHost(c.authority) + c.base + "/chat" + path;
  if (!forwarded.empty()) url += "?" + EncodeValues(forwarded);

  std::string stale;
  // At most two rounds: a 401 in the first marks its token stale and repeats the request, and the
  // second answer goes to the caller whatever it is. Each round starts a new time limit, which
  // does not cover freshToken, as that runs under ctx.
  for (int attempt = 0;; attempt++) {
    auto [token, terr] = freshToken(ctx, stale);
    if (terr) return terr;
    HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + token}, {"User-Agent", kUserAgent}, {"Accept", "application/json"}};
    auto bodyFailed = std::make_shared<Error>();
    if (kind == kUpload) {
      req.headers.emplace_back("Content-Type", contentType.empty() ? "application/octet-stream" : contentType);
      StreamRelayBody(req, std::move(body), kUploadLimit, bodyFailed);
    } else if (buffered) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = *buffered;
    }
    {
      LimitFunc watch;
      {
        std::lock_guard<std::mutex> l(mu_);
        // Copied under the lock and called outside it, so a watch may call SetLimitWatch without
        // deadlocking on mu_.
        watch = limitWatch_;
      }
      if (watch) watch(path, limit);
    }
    auto [rctx, cancel] = Context::WithTimeout(ctx, limit);
    auto [resp, err] = c.http->Do(rctx, req);
    if (err) {
      cancel();
      if (*bodyFailed) return *bodyFailed;
      return Wrapf(err, "cannot reach the chat service at %s: %w", c.authority.c_str());
    }
    // An upload's body was moved into the first request and cannot be read again, so its 401 goes
    // back as it is. Other bodies are resent from buffered.
    if (resp->status == 401 && attempt == 0 && kind != kUpload) {
      (void)resp->Close();
      cancel();
      stale = token;
      continue;
    }
    ChatStream s;
    s.Status = resp->status;
    s.ContentType = HeaderValue(resp->header, "Content-Type");
    s.Body = std::move(resp);
    // The timeout context must stay alive while the caller reads the body, so its cancel travels
    // with the stream instead of running here.
    s.release = cancel;
    return s;
  }
}

}  // namespace quelt::phone
