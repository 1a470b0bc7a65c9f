// The relays between the front-end and the appliance: the groupware and vault
// proxy, the phone passthrough, chat configuration and the Matrix relay, the
// file browser's relay and the softphone's WebSocket.
#include <array>

#include "internal/server/api.h"

namespace quelt::server {

namespace {

constexpr size_t kRelayBody = 1048576;
constexpr const char* kJSONType = "application/json; charset=utf-8";

// A GET stops with the front-end's request; a write, once started, runs to its
// end or to the time limit even when the front-end goes away.
std::pair<Context, CancelFunc> corvelCallContext(const http::Request& r) {
  if (r.method == "GET") return {r.ctx, nullptr};
  return Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
}

phone::Query queryOf(const http::Request& r) { return ParseQuery(r.rawQuery); }

// The request body for POST and PUT, read whole up to the limit; false when
// it failed or was too large (the answer is written).
bool readRelayBody(http::ResponseWriter& w, http::Request& r, std::optional<std::string>& body) {
  if (r.method != "POST" && r.method != "PUT") return true;
  auto [data, err] = r.ReadAll(kRelayBody);
  if (err) {
    writeErr(w, 400, "invalid request body");
    return false;
  }
  body = std::move(data);
  return true;
}

void writeChatJSON(http::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", kJSONType);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(body);
}

phone::BodyStream requestBody(http::Request& r) {
  phone::BodyStream b;
  if (r.contentLength == 0) return b;
  b.length = r.contentLength;
  b.read = [&r](char* buf, size_t n) { return r.Read(buf, n); };
  return b;
}

// Content from the appliance or from other people (a shared file, a chat
// upload) would otherwise run as a page of this server, whose address holds
// the token: it is never sniffed into something else and never scripted.
void confineRelayed(http::ResponseWriter& w) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", "sandbox");
}

// Copies a relayed answer to the front-end; the stream is closed by its owner
// on every way out.
void copyStream(http::ResponseWriter& w, phone::RelayStream& s, const std::string& disposition) {
  w.Header().Set("Content-Type", s.ContentType.empty() ? kJSONType : s.ContentType);
  w.Header().Set("Cache-Control", "no-store");
  confineRelayed(w);
  if (!disposition.empty()) w.Header().Set("Content-Disposition", disposition);
  // A known length lets the browser show a download's progress.
  if (s.Body) {
    std::string length = phone::HeaderValue(s.Body->header, "Content-Length");
    if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos)
      w.Header().Set("Content-Length", length);
  }
  w.WriteHeader(s.Status);
  static constexpr size_t kChunk = 256 * 1024;
  auto buf = std::make_unique<std::array<char, kChunk>>();
  while (true) {
    auto [n, err] = s.Read(buf->data(), buf->size());
    if (err) {
      // A broken answer must not reach the page as a complete one.
      w.Abort();
      break;
    }
    if (n == 0) break;
    if (!w.Write(std::string_view(buf->data(), n))) break;
  }
}

}  // namespace

namespace {

void handleCorvelProxy(Api& api, http::ResponseWriter& w, http::Request& r, const std::string& name) {
  api.SyncPhone();
  std::optional<std::string> body;
  if (!readRelayBody(w, r, body)) return;
  auto [ctx, release] = corvelCallContext(r);
  auto [reply, err] = api.proxy.CorvelProxy(ctx, r.method, name, queryOf(r), body);
  if (release) release();
  if (err) {
    writeErr(w, 502, err.message());
    return;
  }
  w.Header().Set("Content-Type", reply.contentType);
  w.Header().Set("Cache-Control", "no-store");
  confineRelayed(w);
  w.WriteHeader(reply.status);
  w.Write(reply.body);
}

void handlePhonePassthrough(Api& api, http::ResponseWriter& w, http::Request& r, const std::string& name) {
  api.SyncPhone();
  std::optional<std::string> body;
  if (!readRelayBody(w, r, body)) return;
  auto [reply, err] = api.proxy.Passthrough(r.ctx, r.method, name, body);
  if (err) {
    writeErr(w, 502, err.message());
    return;
  }
  writeChatJSON(w, reply.status, reply.body);
}

void handleChatConfig(Api& api, http::ResponseWriter& w, http::Request& r) {
  api.SyncPhone();
  Result<phone::Reply> res;
  if (r.method == "GET") {
    res = api.chat.Config(r.ctx);
  } else if (r.method == "POST") {
    auto [body, berr] = r.ReadAll(kRelayBody);
    if (berr) {
      writeErr(w, 400, "invalid request body");
      return;
    }
    res = api.chat.SaveConfig(r.ctx, body);
  } else {
    writeErr(w, 405, "GET or POST required");
    return;
  }
  if (res.err) {
    writeErr(w, 502, res.err.message());
    return;
  }
  writeChatJSON(w, res.value.status, res.value.body);
}

void handleChatRelay(Api& api, http::ResponseWriter& w, http::Request& r) {
  api.SyncPhoneForChat();
  static constexpr std::string_view kPrefix = "/api/chat/";
  if (r.rawPath.compare(0, kPrefix.size(), kPrefix) != 0) {
    writeErr(w, 404, "unknown chat endpoint");
    return;
  }
  std::string path = r.rawPath.substr(std::string_view("/api/chat").size());
  auto [stream, err] =
      api.chat.Relay(r.ctx, r.method, path, queryOf(r), r.header.Get("Content-Type"), requestBody(r));
  if (err) {
    if (Is(err, phone::ErrChatNotAllowed)) {
      writeErr(w, 403, "this chat request is not allowed");
    } else {
      writeErr(w, 502, err.message());
    }
    return;
  }
  copyStream(w, stream, "");
  (void)stream.Close();
}

void handleFilesRelay(Api& api, http::ResponseWriter& w, http::Request& r) {
  api.SyncPhone();
  static constexpr std::string_view kPrefix = "/api/files/";
  std::string name;
  if (r.path.compare(0, kPrefix.size(), kPrefix) == 0) name = r.path.substr(kPrefix.size());
  if (name.empty() || !phone::IsFileEndpoint(name)) {
    writeErr(w, 404, "unknown file endpoint");
    return;
  }
  auto [stream, err] =
      api.files.Relay(r.ctx, r.method, name, queryOf(r), r.header.Get("Content-Type"), requestBody(r));
  if (err) {
    if (Is(err, phone::ErrFilesNotAllowed)) {
      writeErr(w, 403, "this file request is not allowed");
    } else {
      writeErr(w, 502, err.message());
    }
    return;
  }
  std::string disposition = stream.Disposition;
  if (name == "download") {
    // A download is saved, never shown, whatever the appliance says; its
    // name is kept in a form no browser reads as a path.
    std::string file = http::SafeFilename(http::DispositionFilename(disposition));
    if (file.empty()) file = http::SafeFilename(r.Query("path"));
    disposition = http::AttachmentDisposition(file);
  }
  copyStream(w, stream, disposition);
  (void)stream.Close();
}

void handleWS(Api& api, http::ResponseWriter& w, http::Request& r) {
  // A page elsewhere that learnt the token may not open the relay.
  if (!fromOwnPage(r)) {
    http::PlainError(w, "origin not allowed", 403);
    return;
  }
  api.SyncPhone();
  api.proxy.WebSocket(w, r);
}

}  // namespace

void RegisterRelayRoutes(http::Mux& mux, const Guards& guards, Api& api) {
  static const char* const kProxyNames[] = {
      "groupware/collections", "groupware/contacts", "groupware/events", "groupware/contact-photo",
      "groupware/notes",       "groupware/notes-board", "groupware/tasks", "cofra/snapshot",
      "cofra/op",
  };
  for (const char* name : kProxyNames) {
    std::string n = name;
    mux.Handle("/api/" + n, guards.Bearer([&api, n](http::ResponseWriter& w, http::Request& r) {
      handleCorvelProxy(api, w, r, n);
    }));
  }
  for (const char* name : {"history", "prefs"}) {
    std::string n = name;
    mux.Handle("/api/phone/" + n, guards.Bearer([&api, n](http::ResponseWriter& w, http::Request& r) {
      handlePhonePassthrough(api, w, r, n);
    }));
  }
  mux.Handle("/api/chat/config", guards.Bearer(Bind(api, handleChatConfig)));
  mux.Handle("/api/chat/_matrix/", guards.Bearer(Bind(api, handleChatRelay)));
  mux.Handle("/api/files/", guards.Bearer(Bind(api, handleFilesRelay)));
  mux.Handle("/api/files/download", guards.Either(Bind(api, handleFilesRelay)));
  mux.Handle("/ws", guards.Query(Bind(api, handleWS)));
}

}  // namespace quelt::server
