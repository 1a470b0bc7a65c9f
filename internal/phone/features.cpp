// Features, the softphone account, the PBX passthrough and the allow-listed
// proxy to the appliance's groupware and vault endpoints.
#include <cstring>

#include "internal/phone/features.h"
#include "internal/phone/internal.h"

namespace quelt::phone {

// Sends requests to the appliance through the session and turns the replies into feature flags, a
// softphone account or a relayed answer. The feature lookup has no error result: a failure becomes
// a fallback list with a reason, while the account lookup hands its errors to the caller. The
// proxy calls match the endpoint name against fixed names before anything is sent, so a caller's
// text never becomes the path. Replies they relay keep their status, even when it reports a
// failure.
Json Features::ToJson() const {
  Json j = Json::object();
  j["vpn"] = VPN;
  j["phone"] = Phone;
  j["groupware"] = Groupware;
  j["cofra"] = Cofra;
  j["drive"] = Drive;
  j["notes"] = Notes;
  j["tasks"] = Tasks;
  j["known"] = Known;
  JsonSetOmitEmpty(j, "reason", Reason);
  return j;
}

Result<Features> Features::FromJson(std::string_view text) {
  Features f;
  Error err = JsonDecodeObject(text, [&](JsonReader& r) {
    r.Bool("vpn", f.VPN)
        .Bool("phone", f.Phone)
        .Bool("groupware", f.Groupware)
        .Bool("cofra", f.Cofra)
        .Bool("drive", f.Drive)
        .Bool("notes", f.Notes)
        .Bool("tasks", f.Tasks)
        .Bool("known", f.Known)
        .Str("reason", f.Reason);
  });
  if (err) return err;
  return f;
}

Json Account::ToJson() const {
  Json j = Json::object();
  j["configured"] = Configured;
  j["extension"] = Extension;
  j["password"] = Password;
  j["displayName"] = DisplayName;
  j["iceServers"] = Json::array();
  for (auto& s : IceServers) j["iceServers"].push_back(s);
  return j;
}

Result<Account> Account::FromJson(std::string_view text) {
  Account a;
  Error err = JsonDecodeObject(text, [&](JsonReader& r) {
    r.Bool("configured", a.Configured)
        .Str("extension", a.Extension)
        .Str("password", a.Password)
        .Str("displayName", a.DisplayName);
    if (const Json* ice = r.Raw("iceServers")) {
      if (ice->is_array()) {
        // The elements are copied as they are, whatever their type, and ToJson writes them back in
        // the same order.
        for (auto& s : *ice) a.IceServers.push_back(s);
      }
    }
  });
  if (err) return err;
  // The callback above returns nothing and so cannot report a wrong type. The text is parsed again
  // for that: a missing or null iceServers leaves the list empty, while a string or an object is
  // an error.
  if (auto [j, perr] = JsonParse(text); !perr && j.is_object()) {
    auto it = j.find("iceServers");
    if (it != j.end() && !it->is_null() && !it->is_array())
      return Error::New("json: cannot unmarshal field iceServers: want array");
  }
  return a;
}

namespace {

// VPN and Phone stay on and the rest off when the lookup fails. Known remains false, which tells
// this list from one the appliance gave.
Features fallback(std::string reason) {
  Features f;
  f.VPN = true;
  f.Phone = true;
  f.Reason = std::move(reason);
  return f;
}

// The first match wins, and an error that matches none of these is reported as "unreachable".
std::string reasonOf(const Error& err) {
  if (Is(err, ErrNotConfigured)) return "notConfigured";
  if (Is(err, ErrNoCredentials)) return "noCredentials";
  if (Is(err, ErrSignIn)) return "signIn";
  if (Is(err, ErrRejected)) return "rejected";
  if (Is(err, ErrNoSession)) return "serverError";
  return "unreachable";
}

// The post flag allows POST in addition to GET, which is accepted on each route.
struct ProxyRoute {
  const char* name;
  const char* path;
  bool post;
};

constexpr ProxyRoute kProxyRoutes[] = {
    {"groupware/collections", "/api/groupware/collections", false},
    {"groupware/contacts", "/api/groupware/contacts", true},
    {"groupware/events", "/api/groupware/events", true},
    {"groupware/contact-photo", "/api/groupware/contact-photo", false},
    {"groupware/notes", "/api/groupware/notes", true},
    {"groupware/notes-board", "/api/groupware/notes-board", true},
    {"groupware/tasks", "/api/groupware/tasks", true},
    {"cofra/snapshot", "/api/cofra/snapshot", false},
    {"cofra/op", "/api/cofra/op", true},
};

// Query parameters with other names are not forwarded to the appliance.
constexpr const char* kForwarded[] = {"collection", "href", "from", "to", "notes"};

bool startsWith(std::string_view b, std::string_view p) { return b.size() >= p.size() && b.substr(0, p.size()) == p; }

}  // namespace

std::string SniffContentType(std::string_view b) {
  if (b.size() > 2 && startsWith(b, "\xFF\xD8\xFF")) return "image/jpeg";
  if (b.size() > 7 && startsWith(b, std::string_view("\x89PNG\r\n\x1A\n", 8))) return "image/png";
  if (b.size() > 5 && (startsWith(b, "GIF87a") || startsWith(b, "GIF89a"))) return "image/gif";
  // Other formats also begin with RIFF, so the tag at byte 8 must match too, and the length test
  // makes sure all twelve bytes are there.
  if (b.size() > 11 && startsWith(b, "RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.size() > 1 && startsWith(b, "BM")) return "image/bmp";
  // Whatever matches no image, an empty body or an HTML error page included, is labelled as JSON.
  return "application/json; charset=utf-8";
}

phone::Features Profile::Features(const Context& ctx) {
  auto [r, err] = session_->call(ctx, "GET", "/api/system/client/features", std::nullopt);
  if (err) return fallback(reasonOf(err));
  if (r.status == 401) return fallback("rejected");
  if (r.status != 200) return fallback("serverError");
  // Lookup of a name before :: skips functions, so this finds the struct and not the method being
  // defined.
  auto [f, perr] = Features::FromJson(r.body);
  if (perr) return fallback("serverError");
  // A readable 200 answer counts as known, whatever the body itself said in these two fields.
  f.Known = true;
  f.Reason.clear();
  return f;
}

Result<phone::Account> Profile::Account(const Context& ctx) {
  auto [r, err] = session_->call(ctx, "GET", "/api/system/pbx/softphone-config", std::nullopt);
  if (err) return err;
  if (r.status != 200) return Errorf("Corvel refused the softphone configuration (HTTP %d)", r.status);
  auto [a, perr] = Account::FromJson(r.body);
  if (perr) return Wrapf(perr, "unreadable softphone configuration: %w");
  // An account that is not set up is a valid answer and is returned before its empty fields could
  // be taken for an error.
  if (!a.Configured) return a;
  // A configured account that leaves here therefore has both an extension and a password.
  if (a.Extension.empty() || a.Password.empty())
    return Error::New("Corvel returned an incomplete softphone configuration");
  return a;
}

Result<Reply> Proxy::Passthrough(const Context& ctx, const std::string& method, const std::string& name,
                                  const std::optional<std::string>& body) {
  // The method is not checked here, unlike in CorvelProxy, and goes to the session as given.
  std::string path;
  if (name == "prefs") path = "/api/system/pbx/softphone-prefs";
  else if (name == "history") path = "/api/system/pbx/softphone-cdr";
  else return Errorf("unknown endpoint %s", JsonDump(Json(name)).c_str());
  return session_->call(ctx, method, path, body);
}

Result<ProxyReply> Proxy::CorvelProxy(const Context& ctx, const std::string& method, const std::string& name,
                                       const Query& query, const std::optional<std::string>& body) {
  const ProxyRoute* route = nullptr;
  for (auto& r : kProxyRoutes) {
    if (name == r.name) route = &r;
  }
  // Dumping the name as JSON quotes it and escapes control characters in the message.
  if (!route) return Errorf("unknown Corvel endpoint %s", JsonDump(Json(name)).c_str());
  // Methods are compared exactly, in capitals. POST to "groupware/collections" is answered as
  // read-only, and DELETE as not allowed on any route.
  if (method == "POST") {
    if (!route->post) return Errorf("%s is read-only", name.c_str());
  } else if (method != "GET") {
    return Errorf("method %s not allowed", method.c_str());
  }
  Values forwarded = AllowedValues(query, kForwarded);
  std::string path = route->path;
  if (!forwarded.empty()) path += "?" + EncodeValues(forwarded);
  auto [r, err] = session_->call(ctx, method, path, body);
  if (err) return err;
  ProxyReply out;
  out.status = r.status;
  // The type must be judged before the next line moves the body away, or there might be no bytes
  // left to look at.
  out.contentType = SniffContentType(r.body);
  out.body = std::move(r.body);
  return out;
}

}  // namespace quelt::phone
