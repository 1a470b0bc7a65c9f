// Sticky-note endpoints: checks requests and forwards them to the note host.
#include <cstdint>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/config/config.h"
#include "internal/server/api.h"
#include "internal/sticky/sticky.h"

namespace quelt::server {

const Error ErrStickyLimit = Error::New("the desktop holds the most sticky notes it may");

namespace {

constexpr size_t kStickyBody = 8192;
// Counted in bytes, not characters: an accented letter such as "à" uses two.
constexpr size_t kMaxRef = 512;

// The routes share this one shape and each uses the fields it needs. The optional keeps a missing
// "saved" apart from false, and a missing "request" stays 0.
struct StickyRequest {
  std::string note;
  std::string collection;
  std::string color;
  std::optional<bool> saved;
  uint64_t request = 0;
};

// Reads the body and checks the note reference; false after a 400 reply.
bool readStickyRequest(http::ResponseWriter& w, http::Request& r, StickyRequest& req) {
  auto [body, err] = r.ReadAll(kStickyBody);
  Error derr = err;
  if (!derr) {
    auto [j, perr] = JsonParse(body);
    if (perr) {
      derr = perr;
    } else if (j.is_object()) {
      JsonReader jr(j);
      jr.Str("note", req.note).Str("collection", req.collection).Str("color", req.color).Uint("request", req.request);
      // A value of the wrong type also sets req.saved here, but the reader's error then rejects
      // the whole request.
      if (jr.Raw("saved")) {
        bool saved = false;
        jr.Bool("saved", saved);
        req.saved = saved;
      }
      derr = jr.err();
    } else if (!j.is_null()) {
      derr = Error::New("json: cannot unmarshal into an object");
    }
  }
  // A JSON null body gets here without a parse error, and is refused because its note is still
  // empty.
  if (derr || checkStickyRef(req.note)) {
    writeErr(w, 400, "badRequest");
    return false;
  }
  return true;
}

// The characters of s; false for an invalid sequence.
bool decodeUTF8(std::string_view s, std::vector<uint32_t>& out) {
  // The loop has no increment of its own: DecodeUTF8 moves i past each character it reads.
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (!DecodeUTF8(s, i, cp)) return false;
    out.push_back(cp);
  }
  return true;
}

// Accepts only "#" plus six hex digits in either case, so the short form "#abc" fails on length.
bool isColour(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (char ch : c.substr(1)) {
    bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

// An empty Error means the reference is acceptable. The length is tested first, so an overlong
// text is never decoded.
Error checkStickyRef(std::string_view href) {
  if (href.empty()) return Error::New("an href is required");
  std::vector<uint32_t> chars;
  if (href.size() > kMaxRef || !decodeUTF8(href, chars)) return Error::New("the href is too long or not UTF-8");
  for (uint32_t cp : chars) {
    // Covers the control ranges 0 to 31 and 127 to 159, plus U+FFFD, the character that usually
    // replaces undecodable text.
    if (cp < 32 || (cp >= 127 && cp <= 159) || cp == 0xFFFD) return Error::New("the href holds a control character");
  }
  return {};
}

namespace {

void handleStickyList(http::ResponseWriter& w, http::Request&, StickyHost& host) {
  auto listing = host.List();
  auto [cfg, err] = config::Load();
  // An unreadable profile must not hide the notes, so the listing continues with default settings.
  if (err) cfg = config::Config{};
  Json notes = Json::array();
  for (const auto& n : listing.notes) {
    Json j;
    j["note"] = n.note;
    j["collection"] = n.collection;
    notes.push_back(std::move(j));
  }
  // The cast finds out whether this host offers the optional interface. A host without it is
  // reported as not ordinary.
  auto* ordinary = dynamic_cast<StickyOrdinary*>(&host);
  Json resp;
  resp["notes"] = std::move(notes);
  resp["limit"] = listing.limit;
  resp["account"] = sticky::AccountOf(cfg.CorvelAuthority(), cfg.Username);
  resp["ordinary"] = ordinary != nullptr && ordinary->Ordinary();
  writeJSON(w, 200, resp);
}

void handleStickyOpen(http::ResponseWriter& w, http::Request& r, StickyHost& host) {
  StickyRequest req;
  if (!readStickyRequest(w, r, req)) return;
  if (checkStickyRef(req.collection)) {
    writeErr(w, 400, "badRequest");
    return;
  }
  if (auto err = host.Open(req.note, req.collection)) {
    // Is recognises the limit error even when wrapped. The text comparison catches an equal
    // message from a different error value, but only if nothing was added to it.
    bool full = Is(err, ErrStickyLimit) || err.message() == ErrStickyLimit.message();
    writeErr(w, full ? 409 : 500, full ? "stickyLimit" : "stickyFailed");
    return;
  }
  Json resp;
  resp["open"] = true;
  writeJSON(w, 200, resp);
}

void handleStickyClose(http::ResponseWriter& w, http::Request& r, StickyHost& host) {
  StickyRequest req;
  if (!readStickyRequest(w, r, req)) return;
  Json resp;
  // Closing an unknown note is still a 200 with "closed" false, unlike painting one, which is a
  // 404.
  resp["closed"] = host.Close(req.note);
  writeJSON(w, 200, resp);
}

void handleStickyPaint(http::ResponseWriter& w, http::Request& r, StickyHost& host) {
  StickyRequest req;
  if (!readStickyRequest(w, r, req)) return;
  if (!isColour(req.color)) {
    writeErr(w, 400, "badRequest");
    return;
  }
  // The host gets lower case only: "#A1b2C3" arrives as "#a1b2c3".
  if (!host.Paint(req.note, ToLowerASCII(req.color))) {
    writeErr(w, 404, "notFound");
    return;
  }
  Json resp;
  resp["painted"] = true;
  writeJSON(w, 200, resp);
}

void handleStickyFlushed(http::ResponseWriter& w, http::Request& r, StickyHost& host) {
  StickyRequest req;
  if (!readStickyRequest(w, r, req)) return;
  // A missing "saved" is refused rather than read as false, since false is a real answer.
  if (!req.saved) {
    writeErr(w, 400, "badRequest");
    return;
  }
  bool heard;
  // The request number goes only to a host that can take it. For others it is dropped and the
  // plain Flushed call is used.
  if (auto* requests = dynamic_cast<StickyFlushRequests*>(&host)) {
    heard = requests->FlushedRequest(req.note, *req.saved, req.request);
  } else {
    heard = host.Flushed(req.note, *req.saved);
  }
  if (!heard) {
    writeErr(w, 404, "notFound");
    return;
  }
  Json resp;
  resp["heard"] = true;
  writeJSON(w, 200, resp);
}

void handleStickyDrag(http::ResponseWriter& w, http::Request& r, StickyHost& host) {
  StickyRequest req;
  if (!readStickyRequest(w, r, req)) return;
  // Tested after the body, so a bad note gives 400 even on a host that cannot move notes.
  auto* mover = dynamic_cast<StickyMover*>(&host);
  if (!mover) {
    writeErr(w, 409, "stickyUnsupported");
    return;
  }
  Json resp;
  resp["moving"] = mover->Drag(req.note);
  writeJSON(w, 200, resp);
}

}  // namespace

// Checks come in a fixed order: method, then host readiness, and only then the handler, which
// reads the body. A client waiting for "100 Continue" is therefore refused without sending its
// body. The returned handler keeps a reference to api, which must outlive it.
http::Handler StickyRoute(Api& api, const char* method, StickyHandler h) {
  return [&api, method = std::string(method), h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    if (r.method != method) {
      writeErr(w, 405, method + " required");
      return;
    }
    // Copied once, so the null test, the Ready call and the handler all use the same host.
    auto host = api.stickies;
    if (!host || !host->Ready()) {
      writeErr(w, 409, "stickyUnsupported");
      return;
    }
    h(w, r, *host);
  };
}

// Bearer is the outer wrapper, so a bad token gets 401 before the method or the host is looked at.
void RegisterStickyRoutes(http::Mux& mux, const Guards& guards, Api& api) {
  mux.Handle("/api/sticky/list", guards.Bearer(StickyRoute(api, "GET", handleStickyList)));
  mux.Handle("/api/sticky/open", guards.Bearer(StickyRoute(api, "POST", handleStickyOpen)));
  mux.Handle("/api/sticky/close", guards.Bearer(StickyRoute(api, "POST", handleStickyClose)));
  mux.Handle("/api/sticky/paint", guards.Bearer(StickyRoute(api, "POST", handleStickyPaint)));
  mux.Handle("/api/sticky/flushed", guards.Bearer(StickyRoute(api, "POST", handleStickyFlushed)));
  mux.Handle("/api/sticky/drag", guards.Bearer(StickyRoute(api, "POST", handleStickyDrag)));
}

}  // namespace quelt::server
