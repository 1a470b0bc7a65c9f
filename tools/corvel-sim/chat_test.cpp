// The chat configuration, the Matrix routes and the PBX's WebSocket, spoken
// to over real TLS.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/testutil/testutil.h"
#include "tools/corvel-sim/sim.h"

namespace quelt::corvelsim {
namespace {

// Gives each test its own simulator, or its own run of the built program in the last one, and
// compares what a network client sees with what the Sim object reports from inside the process.
// Chat requests go through a libcurl wrapper that turns one transfer into a status, a body and a
// header list, and a thin layer above it adds the token and the chat prefix. The PBX tests build
// WebSocket frames by hand, so they can also send malformed, split and early ones. There the order
// is connect, write the upgrade, take the head, then take frames, because head and frames share
// one receive buffer. Counters and records in the simulator add up during a test, so later steps
// rely on earlier ones.
struct Reply {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Header names compare without regard to case and the first match wins. An absent header and an
  // empty one both give an empty string.
  std::string Header(const std::string& name) const {
    for (auto& [k, v] : headers)
      if (EqualFoldASCII(k, name)) return v;
    return {};
  }
  // A body that does not parse gives a default Json rather than an error, so callers that need to
  // know why look at the status or the raw body as well.
  Json JsonBody() const {
    auto [j, err] = JsonParse(body);
    return err ? Json() : j;
  }
};

std::string QueryEscape(const std::string& s) {
  std::string out;
  // The bytes must be unsigned: isalnum is undefined for negative values, and %02X would print a
  // sign-extended number. UTF-8 is escaped byte by byte, so "é" becomes %C3%A9. The '!' and ':' of
  // a room id and any '/' are escaped too, which makes the result usable as a single path segment.
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += Format("%%%02X", c);
    }
  }
  return out;
}

// One cookie jar; certificates are not verified (the pin is the client's job).
class Http {
 public:
  Http() {
    h_ = curl_easy_init();
    // An empty file name turns on curl's cookie engine without reading a file. The session cookie
    // from Login then stays in this handle and goes out with its later requests.
    curl_easy_setopt(h_, CURLOPT_COOKIEFILE, "");
  }
  ~Http() { curl_easy_cleanup(h_); }
  // A copy would clean up the same curl handle twice.
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // The handle is reused and curl options persist, so each call sets again what an earlier one may
  // have changed. A failed transfer is recorded as a test failure but does not stop the test; the
  // caller still gets whatever had arrived.
  Reply Do(const std::string& method, const std::string& url, const std::string& body = "",
           std::vector<std::string> headers = {}, long timeoutMs = 15000) {
    Reply r;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    if (method == "GET") {
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
      // Clears the verb left by an earlier call; otherwise a GET after a PUT on the same handle
      // would still go out as PUT.
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, nullptr);
    } else {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
      // The explicit size lets bodies contain zero bytes, which the media test sends; without it
      // curl would stop at the first one. Curl does not copy the body, so it has to stay alive
      // until the transfer is over.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, long(body.size()));
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 0L);
    // A header name with nothing after the colon removes that header. Without this, curl may
    // announce a larger body with Expect: 100-continue and pause before sending it.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    // Empty strings are skipped, so a caller can loop over header variants and use "" for "no
    // extra header".
    for (auto& h : headers)
      if (!h.empty()) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    // The unary plus turns the lambda into a plain function pointer, which a variadic call such as
    // curl_easy_setopt needs. Returning anything other than the full byte count would make curl
    // abort the transfer.
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(p, s * n);
      return s * n;
    });
    // The handle keeps this address after Do returns, so it must be pointed at the new Reply
    // before every transfer; the same goes for the header target below.
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      std::string_view line(p, s * n);
      // Curl passes one header line at a time. The status line and the blank last line have no
      // colon and are dropped; splitting at the first colon keeps later colons inside the value.
      auto colon = line.find(':');
      if (colon != std::string_view::npos)
        static_cast<Reply*>(u)->headers.emplace_back(std::string(line.substr(0, colon)),
                                                     std::string(TrimSpace(line.substr(colon + 1))));
      return s * n;
    });
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r);
    CURLcode code = curl_easy_perform(h_);
    EXPECT_EQ(code, CURLE_OK) << method << " " << url << ": " << curl_easy_strerror(code);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    return r;
  }

  // Success is the redirect itself: curl does not follow redirects unless told to, so the 302 is
  // what arrives here. The assertion only leaves Login, not the calling test, which would carry on
  // without a session.
  void Login(Sim& sim) {
    auto r = Do("POST", sim.BaseURL() + "/login",
                "username=" + sim.User() + "&password=" + QueryEscape(sim.Password()) + "&redirectTo=%2F",
                {"Content-Type: application/x-www-form-urlencoded", "Origin: https://" + sim.Addr()});
    ASSERT_EQ(r.status, 302);
  }

 private:
  CURL* h_;
};

std::unique_ptr<Sim> start(Options o = {}) {
  auto [sim, err] = Sim::Start(std::move(o));
  EXPECT_FALSE(err) << err.message();
  // The move is needed because a structured binding is not moved implicitly on return, and a
  // unique_ptr cannot be copied. When starting fails the expectation above only records it, so
  // each test asserts the pointer before using it.
  return std::move(sim);
}

// A Matrix client with the demo account's token.
struct Matrix {
  // Held by reference, so the simulator must outlive this client. The tests fill the struct in
  // declaration order: simulator, token, then a fresh curl handle.
  Sim& sim;
  std::string token;
  Http http;

  std::string url(const std::string& path) { return sim.BaseURL() + "/chat" + path; }
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           std::vector<std::string> extra = {}, long timeoutMs = 15000) {
    extra.push_back("Authorization: Bearer " + token);
    // A size of 1 means that only the Authorization header just added is present, so JSON is
    // assumed. A caller that passes any header of its own, as the uploads do, must name the
    // content type itself.
    if (!body.empty() && extra.size() == 1) extra.push_back("Content-Type: application/json");
    return http.Do(method, url(path), body, extra, timeoutMs);
  }
  // Returns the id of the new event. The transaction name goes into the path unescaped, so it has
  // to be made of URL-safe characters, and it must be new for each message that should become a
  // separate event.
  std::string Send(const std::string& room, const std::string& text, const std::string& txn) {
    auto r = Do("PUT", "/_matrix/client/v3/rooms/" + QueryEscape(room) + "/send/m.room.message/" + txn,
                JsonDump(Json{{"msgtype", "m.text"}, {"body", text}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JsonBody().value("event_id", "");
  }
};

// ---- chat configuration and tokens -------------------------------------

TEST(ChatSim, ConfigurationPerAccount) {
  auto sim = start();
  ASSERT_TRUE(sim);
  Http c;
  std::string cfg = sim->BaseURL() + "/api/system/chat/config";
  EXPECT_EQ(c.Do("GET", cfg).status, 401);  // a session is needed
  c.Login(*sim);

  auto r = c.Do("GET", cfg);
  ASSERT_EQ(r.status, 200);
  Json j = r.JsonBody();
  EXPECT_EQ(j["configured"], true);
  EXPECT_EQ(j["userId"], "@demo:127.0.0.1");
  EXPECT_EQ(j["userId"], sim->ChatUserId("demo"));
  EXPECT_EQ(j["homeserver"], sim->BaseURL() + "/chat");
  EXPECT_EQ(j["accessToken"], sim->ChatToken("demo"));
  EXPECT_FALSE(j["deviceId"].get<std::string>().empty());
  EXPECT_TRUE(j["directory"].is_array());
  EXPECT_GT(j["maxAttachmentBytes"].get<int64_t>(), 0);
  // The request refused with 401 before the login is not counted; only the one made with a session
  // is.
  EXPECT_EQ(sim->ChatConfigRequests(), 1);

  // A post is stored and answered back without any token in it.
  r = c.Do("POST", cfg, R"({"invite":["@anna:127.0.0.1"],"accessToken":"x"})", {"Content-Type: application/json"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.JsonBody(), Json::parse(R"({"invite":["@anna:127.0.0.1"]})"));
  EXPECT_EQ(sim->ChatConfigPosts("demo"), Json::parse(R"([{"invite":["@anna:127.0.0.1"]}])"));
  // Valid JSON is not enough: the posted value has to be an object.
  EXPECT_EQ(c.Do("POST", cfg, "[1]", {"Content-Type: application/json"}).status, 400);

  // Without chat: 404 to both, and the token stops working.
  std::string token = sim->ChatToken("demo");
  sim->SetChatEnabled("demo", false);
  EXPECT_EQ(c.Do("GET", cfg).status, 404);
  EXPECT_EQ(c.Do("POST", cfg, "{}", {"Content-Type: application/json"}).status, 404);
  // Of the two refused requests only the GET raises the counter, from 1 to 2. The posts before and
  // after it leave it alone.
  EXPECT_EQ(sim->ChatConfigRequests(), 2);
  Matrix m{*sim, token, {}};
  EXPECT_EQ(m.Do("GET", "/_matrix/client/v3/sync").status, 401);
  sim->SetChatEnabled("demo", true);
  // The very same token works again, so switching chat off suspends the token rather than
  // replacing it.
  EXPECT_EQ(m.Do("GET", "/_matrix/client/v3/sync").status, 200);
}

TEST(ChatSim, BearerTokenIsCheckedOnEveryRoute) {
  auto sim = start();
  ASSERT_TRUE(sim);
  std::string room = sim->ChatRooms("demo").at(0);
  Matrix m{*sim, sim->ChatToken("demo"), {}};
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/_matrix/client/v3/sync"},
      {"POST", "/_matrix/client/v3/createRoom"},
      {"GET", "/_matrix/client/v3/rooms/" + room + "/messages"},
      {"PUT", "/_matrix/client/v3/rooms/" + room + "/send/m.room.message/t1"},
      {"POST", "/_matrix/media/v3/upload"},
      {"GET", "/_matrix/client/v1/media/download/127.0.0.1/nothing"},
      {"POST", "/_matrix/client/v3/pushers/set"},
  };
  // A plain Http adds no Authorization header, which the first pass needs. The two passes then
  // tell a missing token from an unknown one by the error code, since the status is 401 for both.
  Http raw;
  for (auto& [method, path] : routes) {
    auto r = raw.Do(method, m.url(path), method == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.JsonBody()["errcode"], "M_MISSING_TOKEN") << path;
    r = raw.Do(method, m.url(path), method == "GET" ? "" : "{}", {"Authorization: Bearer nope"});
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.JsonBody()["errcode"], "M_UNKNOWN_TOKEN") << path;
  }
  // Nothing was sent without a valid token.
  EXPECT_EQ(m.Do("GET", "/_matrix/client/v3/rooms/" + room + "/event/$nothing").status, 404);

  // Rotation: the old token fails, the new one works; a long poll under the
  // old one ends at once.
  std::string old = m.token;
  std::string next = m.Do("GET", "/_matrix/client/v3/sync").JsonBody()["next_batch"];
  // The poll needs its own client because one curl handle must not be used by two threads at once.
  // The captured locals stay valid: a future from std::async waits for its task when it is
  // destroyed.
  auto poll = std::async(std::launch::async, [&] {
    Matrix other{*sim, old, {}};
    // The server is asked to hold the request for 60 seconds, but Do gives up after 15. A poll
    // that the rotation fails to end therefore becomes a curl error within the 20 second wait
    // below, not a hang.
    return other.Do("GET", "/_matrix/client/v3/sync?timeout=60000&since=" + next);
  });
  // A time-out is the wanted result here: it shows that the request is really being held before
  // the token changes.
  EXPECT_EQ(poll.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  std::string fresh = sim->RotateChatToken("demo");
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(poll.get().status, 401);
  EXPECT_NE(fresh, old);
  // This client still carries the old token, since rotating changes only the simulator's side
  // until the new value is assigned.
  EXPECT_EQ(m.Do("GET", "/_matrix/client/v3/sync").JsonBody()["errcode"], "M_UNKNOWN_TOKEN");
  m.token = fresh;
  EXPECT_EQ(m.Do("GET", "/_matrix/client/v3/sync").status, 200);

  // Revocation: the same token keeps being handed out and keeps failing.
  sim->RevokeChatToken("demo");
  EXPECT_EQ(sim->ChatToken("demo"), fresh);
  EXPECT_EQ(m.Do("GET", "/_matrix/client/v3/sync").status, 401);
  // Rotation also ends a revocation, because it issues a token that was never revoked.
  m.token = sim->RotateChatToken("demo");
  EXPECT_EQ(m.Do("GET", "/_matrix/client/v3/sync").status, 200);
}

// ---- rooms and messages --------------------------------------------------

TEST(ChatSim, SyncLongPollIsWokenBySend) {
  auto sim = start();
  ASSERT_TRUE(sim);
  Matrix m{*sim, sim->ChatToken("demo"), {}};
  // The filter is JSON inside a query string, so its quotes, braces and colons must be escaped.
  std::string filter = QueryEscape(R"({"room":{"timeline":{"limit":30}},"presence":{"not_types":["*"]}})");
  auto first = m.Do("GET", "/_matrix/client/v3/sync?filter=" + filter);
  ASSERT_EQ(first.status, 200);
  Json j = first.JsonBody();
  auto joined = j["rooms"]["join"];
  ASSERT_EQ(joined.size(), 2u);  // the shared room and the direct one
  std::string room = sim->ChatRooms("demo").at(0);
  ASSERT_TRUE(joined.contains(room));
  // Nothing has been sent yet, so a text found here shows that the room starts out with some
  // history.
  bool sawText = false;
  for (auto& e : joined[room]["timeline"]["events"])
    if (e["type"] == "m.room.message") sawText = true;
  EXPECT_TRUE(sawText);
  std::string next = j["next_batch"];

  // Nothing new: a short poll comes back empty with the same position.
  auto idle = m.Do("GET", "/_matrix/client/v3/sync?timeout=200&since=" + next);
  EXPECT_EQ(idle.JsonBody()["rooms"]["join"].size(), 0u);
  EXPECT_EQ(idle.JsonBody()["next_batch"], next);

  // A long poll waits; a send on another connection wakes it.
  auto poll = std::async(std::launch::async, [&] {
    Matrix other{*sim, m.token, {}};
    return other.Do("GET", "/_matrix/client/v3/sync?timeout=60000&since=" + next + "&filter=" + filter);
  });
  // Checks that the poll is still held after 300 ms; otherwise the send below would prove nothing
  // about waking it.
  EXPECT_EQ(poll.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  std::string ev = m.Send(room, "hello there", "txn-1");
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  Json woke = poll.get().JsonBody();
  EXPECT_NE(woke["next_batch"], next);
  auto events = woke["rooms"]["join"][room]["timeline"]["events"];
  // Exactly one event, because a sync with a position returns only what came after it and not the
  // room's earlier timeline.
  ASSERT_EQ(events.size(), 1u) << woke.dump();
  EXPECT_EQ(events[0]["event_id"], ev);
  EXPECT_EQ(events[0]["content"]["body"], "hello there");
  EXPECT_EQ(events[0]["sender"], "@demo:127.0.0.1");
  // The poll uses the same token as the sender, and its copy of the event carries the sender's
  // transaction name.
  EXPECT_EQ(events[0]["unsigned"]["transaction_id"], "txn-1");

  // The same transaction again is the same event, not a second one.
  EXPECT_EQ(m.Send(room, "hello there", "txn-1"), ev);
  // Starts from the position the woken poll returned, so a duplicate made by the repeated send
  // would show up here as a joined room with news.
  auto after = m.Do("GET", "/_matrix/client/v3/sync?timeout=0&since=" + woke["next_batch"].get<std::string>());
  EXPECT_EQ(after.JsonBody()["rooms"]["join"].size(), 0u);

  // A message from someone else reaches the next sync, and a stale token
  // from another run starts over.
  auto other = sim->PostChatMessage(room, "anna", "ping");
  ASSERT_FALSE(other.err);
  auto s = m.Do("GET", "/_matrix/client/v3/sync?since=" + woke["next_batch"].get<std::string>());
  EXPECT_EQ(s.JsonBody()["rooms"]["join"][room]["timeline"]["events"][0]["sender"], "@anna:127.0.0.1");
  auto stale = m.Do("GET", "/_matrix/client/v3/sync?since=s999999");
  EXPECT_EQ(stale.JsonBody()["rooms"]["join"].size(), 2u);
  // A position that is well formed but unknown, as above, gives a full sync with both rooms; one
  // that cannot be read at all is an error.
  EXPECT_EQ(m.Do("GET", "/_matrix/client/v3/sync?since=bogus").status, 400);
}

TEST(ChatSim, MessagesPageBackwardsAndForwards) {
  auto sim = start();
  ASSERT_TRUE(sim);
  Matrix m{*sim, sim->ChatToken("demo"), {}};
  auto created = m.Do("POST", "/_matrix/client/v3/createRoom", R"({"name":"Paging","invite":["@marco:127.0.0.1"]})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string room = created.JsonBody()["room_id"];
  EXPECT_EQ(room.front(), '!');
  EXPECT_NE(room.find(":127.0.0.1"), std::string::npos);
  // Each message gets its own transaction name, p0 to p24. With a shared name the later sends
  // would return the first event and add nothing.
  for (int i = 0; i < 25; i++) m.Send(room, "m" + std::to_string(i), "p" + std::to_string(i));

  // Pages also carry the room's state events, so only messages are kept, in the order the page
  // lists them.
  auto texts = [](const Json& chunk) {
    std::vector<std::string> out;
    for (auto& e : chunk)
      if (e["type"] == "m.room.message") out.push_back(e["content"]["body"]);
    return out;
  };
  std::string base = "/_matrix/client/v3/rooms/" + QueryEscape(room) + "/messages?limit=10";
  std::vector<std::string> back;
  std::string from;
  int pages = 0;
  for (;;) {
    auto r = m.Do("GET", base + "&dir=b" + (from.empty() ? "" : "&from=" + from));
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = r.JsonBody();
    // The limit counts all events, not just messages, so a page may hold fewer than ten texts.
    EXPECT_LE(j["chunk"].size(), 10u);
    for (auto& t : texts(j["chunk"])) back.push_back(t);
    pages++;
    // The last page is marked by a missing "end", not by an empty or short chunk.
    if (!j.contains("end")) break;
    from = j["end"];
    // Stops the loop should the end marker never go away. 25 messages at ten per page need at
    // least three pages, and the room's state adds only a little.
    ASSERT_LT(pages, 10);
  }
  // Together with the first and last text this catches pages that overlap or leave a gap: either
  // would change the count of 25.
  ASSERT_EQ(back.size(), 25u);
  EXPECT_EQ(back.front(), "m24");  // newest first
  EXPECT_EQ(back.back(), "m0");
  EXPECT_GE(pages, 3);

  // Forwards from the start gives creation order; the first page is the
  // room's own state, then the messages.
  std::vector<std::string> fwd;
  from.clear();
  for (int i = 0; i < 10; i++) {
    auto r = m.Do("GET", base + "&dir=f" + (from.empty() ? "" : "&from=" + from));
    Json j = r.JsonBody();
    for (auto& t : texts(j["chunk"])) fwd.push_back(t);
    if (!j.contains("end")) break;
    from = j["end"];
  }
  ASSERT_EQ(fwd.size(), 25u);
  EXPECT_EQ(fwd.front(), "m0");
  EXPECT_EQ(fwd.back(), "m24");

  EXPECT_EQ(m.Do("GET", base + "&dir=x").status, 400);
  EXPECT_EQ(m.Do("GET", base + "&from=garbage").status, 400);
}

TEST(ChatSim, RedactLeaveAndForget) {
  auto sim = start();
  ASSERT_TRUE(sim);
  Matrix m{*sim, sim->ChatToken("demo"), {}};
  std::string room = m.Do("POST", "/_matrix/client/v3/createRoom", "{}").JsonBody()["room_id"];
  std::string r = QueryEscape(room);
  std::string ev = m.Send(room, "oops", "a1");

  auto red = m.Do("PUT", "/_matrix/client/v3/rooms/" + r + "/redact/" + QueryEscape(ev) + "/r1", R"({"reason":"typo"})");
  ASSERT_EQ(red.status, 200) << red.body;
  auto got = m.Do("GET", "/_matrix/client/v3/rooms/" + r + "/event/" + QueryEscape(ev)).JsonBody();
  // The redacted event can still be fetched under its id; only its content is emptied, and its
  // unsigned part points to the redaction.
  EXPECT_EQ(got["content"], Json::object());
  EXPECT_EQ(got["unsigned"]["redacted_because"]["event_id"], red.JsonBody()["event_id"]);

  // Another user's message cannot be redacted in the shared room.
  std::string general = sim->ChatRooms("demo").at(0);
  auto theirs = sim->PostChatMessage(general, "marco", "mine");
  ASSERT_FALSE(theirs.err);
  EXPECT_EQ(m.Do("PUT", "/_matrix/client/v3/rooms/" + QueryEscape(general) + "/redact/" + QueryEscape(theirs.value) + "/r2", "{}").status, 403);

  // Read markers name events of the room.
  std::string rm = "/_matrix/client/v3/rooms/" + r + "/read_markers";
  // The event was redacted above and is still accepted, since it remains an event of the room.
  EXPECT_EQ(m.Do("POST", rm, JsonDump(Json{{"m.read", ev}, {"m.fully_read", ev}})).status, 200);
  EXPECT_EQ(m.Do("POST", rm, R"({"m.read":"$missing"})").status, 400);

  // Forget needs a leave first; after both the room is closed to the user.
  std::string fg = "/_matrix/client/v3/rooms/" + r + "/forget";
  EXPECT_EQ(m.Do("POST", fg, "{}").status, 400);
  EXPECT_EQ(m.Do("POST", "/_matrix/client/v3/rooms/" + r + "/leave", "{}").status, 200);
  // The transaction name is new, so the refusal comes from the membership and cannot be the stored
  // answer to an earlier send.
  EXPECT_EQ(m.Do("PUT", "/_matrix/client/v3/rooms/" + r + "/send/m.room.message/a2", R"({"body":"x"})").status, 403);
  EXPECT_EQ(m.Do("GET", "/_matrix/client/v3/rooms/" + r + "/messages?dir=b").status, 200);  // history up to the leave
  EXPECT_EQ(m.Do("POST", fg, "{}").status, 200);
  EXPECT_EQ(m.Do("GET", "/_matrix/client/v3/rooms/" + r + "/messages?dir=b").status, 403);

  // Joining back needs an invitation to a private room.
  EXPECT_EQ(m.Do("POST", "/_matrix/client/v3/join/" + r, "{}").status, 403);
  // The user is already in this room, so joining again simply succeeds; it does not show that
  // strangers could join.
  EXPECT_EQ(m.Do("POST", "/_matrix/client/v3/join/" + QueryEscape(general), "{}").status, 200);

  // Unknown routes and wrong methods.
  EXPECT_EQ(m.Do("GET", "/_matrix/client/v3/account/whoami").JsonBody()["errcode"], "M_UNRECOGNIZED");
  // A known route with the wrong method gives 405, while the unknown route above is told apart by
  // its error code.
  EXPECT_EQ(m.Do("DELETE", "/_matrix/client/v3/sync").status, 405);
}

TEST(ChatSim, MediaRoundTripAndPushers) {
  auto sim = start();
  ASSERT_TRUE(sim);
  Matrix m{*sim, sim->ChatToken("demo"), {}};
  // The length is given because the literal contains zero bytes, and a plain C string would end at
  // the first: 8 bytes of signature, 3 zeros, 6 letters and 1 last byte make 18.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0binary\xff", 18);
  // Since 7 is odd, i * 7 runs through all 256 byte values, so any text conversion on the way
  // would show. The total of 5018 bytes is also well above the limit set later.
  for (int i = 0; i < 5000; i++) bytes += char(i * 7);
  auto up = m.Do("POST", "/_matrix/media/v3/upload?filename=" + QueryEscape("photo été.png"), bytes,
                 {"Content-Type: image/png"});
  ASSERT_EQ(up.status, 200) << up.body;
  std::string uri = up.JsonBody()["content_uri"];
  std::string prefix = "mxc://" + sim->ChatServerName() + "/";
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  // What follows the prefix is the media id.
  ASSERT_EQ(uri.rfind(prefix, 0), 0u) << uri;
  std::string media = uri.substr(prefix.size());

  // The thumbnail route answers with the original bytes; the requested size has no effect on them.
  for (std::string kind : {"download", "thumbnail"}) {
    auto down = m.Do("GET", "/_matrix/client/v1/media/" + kind + "/127.0.0.1/" + media +
                                (kind == "thumbnail" ? "?width=540&height=540&method=scale" : ""));
    EXPECT_EQ(down.status, 200) << kind;
    EXPECT_EQ(down.body, bytes) << kind;
    EXPECT_EQ(down.Header("Content-Type"), "image/png");
    EXPECT_EQ(down.Header("Content-Disposition"), "inline; filename*=utf-8''photo%20%C3%A9t%C3%A9.png");
  }
  // The id is valid, but the server name in the path is not the simulator's own.
  EXPECT_EQ(m.Do("GET", "/_matrix/client/v1/media/download/elsewhere.org/" + media).status, 404);
  EXPECT_EQ(m.Do("GET", "/_matrix/client/v1/media/download/127.0.0.1/unknown").status, 404);

  // Over the limit, whether the size is declared or only counted.
  sim->SetChatMaxUpload(1000);
  // With the chunked header curl sends no Content-Length, so the size is known only by counting
  // what arrives. The empty string is skipped by Do and leaves the declared length in place.
  for (std::string framing : {"", "Transfer-Encoding: chunked"}) {
    auto big = m.Do("POST", "/_matrix/media/v3/upload", bytes, {"Content-Type: application/octet-stream", framing});
    EXPECT_EQ(big.status, 413) << framing;
    EXPECT_EQ(big.JsonBody()["errcode"], "M_TOO_LARGE") << framing;
  }
  // Exactly 1000 bytes pass with a limit of 1000, so the limit itself is still allowed.
  auto small = m.Do("POST", "/_matrix/media/v3/upload", bytes.substr(0, 1000),
                    {"Content-Type: text/plain", "Transfer-Encoding: chunked"});
  ASSERT_EQ(small.status, 200);
  std::string smallId = small.JsonBody()["content_uri"].get<std::string>().substr(prefix.size());
  EXPECT_EQ(m.Do("GET", "/_matrix/client/v1/media/download/127.0.0.1/" + smallId).body, bytes.substr(0, 1000));

  // Pushers: stored as posted, replaced by app and key, removed with a null kind.
  Json pusher = Json::parse(R"({"kind":"http","app_id":"com.example.app","pushkey":"abc",
      "data":{"url":"https://push.example.org/_matrix/push/v1/notify","format":"event_id_only"},"append":false})");
  EXPECT_EQ(m.Do("POST", "/_matrix/client/v3/pushers/set", JsonDump(pusher)).status, 200);
  Json stored = sim->ChatPushers("demo");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["data"], pusher["data"]);
  // The "append" flag instructs the request and is not part of the stored pusher.
  EXPECT_FALSE(stored[0].contains("append"));
  EXPECT_EQ(m.Do("POST", "/_matrix/client/v3/pushers/set", R"({"kind":"http","app_id":"x"})").status, 400);
  // Removal is matched by app id and push key, so nothing else of the stored pusher has to be
  // repeated.
  EXPECT_EQ(m.Do("POST", "/_matrix/client/v3/pushers/set", R"({"kind":null,"app_id":"com.example.app","pushkey":"abc"})").status, 200);
  EXPECT_EQ(sim->ChatPushers("demo").size(), 0u);
}

// ---- the PBX ---------------------------------------------------------------

// A raw TLS client for the WebSocket.
class Tls {
 public:
  // Connects and completes the handshake while the socket still blocks, which keeps the setup
  // simple. If the connection fails, ssl_ stays null and ok() is false. The certificate is not
  // verified here; PeerFingerprint lets a test compare it.
  explicit Tls(uint16_t port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
    // Reads wait in poll: post-handshake messages make the socket readable
    // without any data for the caller.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Tls() {
    // SSL_set_fd does not hand over the descriptor, so it is closed separately after the SSL
    // object is gone. No TLS shutdown is sent.
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  std::string PeerFingerprint() {
    // This call adds a reference to the certificate, which is why it is freed below. With a null
    // pointer passed in, i2d_X509 allocates the DER buffer itself, and that must go back through
    // OPENSSL_free.
    X509* x = SSL_get1_peer_certificate(ssl_);
    if (!x) return {};
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    std::string fp = Sha256Hex(std::string_view(reinterpret_cast<char*>(der), size_t(n)));
    OPENSSL_free(der);
    X509_free(x);
    return fp;
  }
  // Sends all of the data, waiting in steps of up to a second when the socket is full. It gives up
  // only on an error, as there is no overall time limit.
  bool Write(std::string_view d) {
    while (!d.empty()) {
      int n = SSL_write(ssl_, d.data(), int(d.size()));
      if (n > 0) {
        d.remove_prefix(size_t(n));
        continue;
      }
      // TLS may need to read before it can write, so the wait follows the direction OpenSSL names.
      // A repeated write must pass the same bytes, which holds because d moves on only after a
      // success.
      int e = SSL_get_error(ssl_, n);
      if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
      pollfd p{fd_, short(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      ::poll(&p, 1, 1000);
    }
    return true;
  }
  // Reads what arrives within timeoutMs into buf_; false at the end of the
  // connection (or an error), true on data or time-out.
  bool Fill(int timeoutMs) {
    // Bytes already decrypted inside OpenSSL do not make the socket readable, so polling first
    // could wait for data that is already here.
    if (SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) == 0) return true;
    }
    char tmp[16384];
    int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n <= 0) {
      // The socket was readable but held no application data, for example only a session ticket.
      // That counts as nothing arrived yet, not as the end.
      if (SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) return true;
      // A clean end and a failure are recorded alike, and the flag stays set. Data received
      // earlier remains in buf_ and can still be taken.
      eof_ = true;
      return false;
    }
    buf_.append(tmp, size_t(n));
    return true;
  }
  // The HTTP head of the answer, or empty on time-out.
  std::string Head(int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (buf_.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      // Waits in slices of 50 ms so that the deadline is checked again between them.
      if (!Fill(50)) break;
    }
    auto end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    // Takes only the head. Bytes behind the blank line stay in buf_ as the start of the frames
    // that Next reads; on a time-out nothing is removed at all.
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    return head;
  }
  struct Frame {
    bool fin = false;
    int op = -1;  // -1: none arrived
    std::string payload;
  };
  // Takes one frame from the front of buf_, reading more as needed. Fragments are not joined, and
  // a default Frame comes back on time-out or at the end of the connection.
  Frame Next(int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (buf_.size() >= 2) {
        // The low seven bits hold the length up to 125; 126 means that two big-endian length bytes
        // follow, 127 that eight do. A payload of 300 arrives as 126, 0x01, 0x2C and starts at
        // offset 4; one of 70000 starts at offset 10.
        size_t len = uint8_t(buf_[1]) & 0x7f, at = 2;
        if (len == 126 && buf_.size() >= 4) {
          len = (size_t(uint8_t(buf_[2])) << 8) | uint8_t(buf_[3]);
          at = 4;
        } else if (len == 127 && buf_.size() >= 10) {
          len = 0;
          for (int i = 2; i < 10; i++) len = (len << 8) | uint8_t(buf_[size_t(i)]);
          at = 10;
        } else if (len >= 126) {
          // The longer length field has not fully arrived, so len is still only the marker. Offset
          // 0 keeps it from being used until more is read.
          at = 0;
        }
        if (at && buf_.size() >= at + len) {
          // The parsing leaves no room for a mask key, so a masked frame would be read four bytes
          // off.
          EXPECT_EQ(uint8_t(buf_[1]) & 0x80, 0) << "server frames are not masked";
          Frame f{bool(buf_[0] & 0x80), buf_[0] & 0x0f, buf_.substr(at, len)};
          buf_.erase(0, at + len);
          return f;
        }
      }
      // Comes after the parsing, so a frame that arrived together with the end of the connection
      // is still delivered.
      if (eof_ || std::chrono::steady_clock::now() >= deadline || !Fill(50)) return {};
    }
  }
  bool Closed(int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!eof_ && std::chrono::steady_clock::now() < deadline) Fill(50);
    // True only once the peer has ended the connection. Anything read while waiting is kept in
    // buf_, so Buffered can show whether the peer sent something first.
    return eof_;
  }
  const std::string& Buffered() const { return buf_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  bool eof_ = false;
  std::string buf_;
};

// Builds one client frame. The fin and masked switches exist so that tests can send fragments and
// frames that break the rules. A final text "x" becomes 81 81 12 34 56 78 6A when masked and 81 01
// 78 when not.
std::string clientFrame(int op, std::string_view payload, bool fin = true, bool masked = true) {
  std::string f;
  f += char((fin ? 0x80 : 0) | op);
  size_t n = payload.size();
  char m = masked ? char(0x80) : char(0);
  // The shortest length form that fits is used: 125 goes into the header byte, 126 needs two more
  // bytes and 65536 needs eight.
  if (n < 126) {
    f += char(m | char(n));
  } else if (n < 65536) {
    f += char(m | 126);
    f += char(n >> 8);
    f += char(n & 0xff);
  } else {
    f += char(m | 127);
    for (int i = 7; i >= 0; i--) f += char((uint64_t(n) >> (i * 8)) & 0xff);
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(key, 4);
  // Masking XORs the payload with the four key bytes in turn, and the receiver undoes it in the
  // same way. A fixed key is enough here and keeps the frames repeatable.
  for (size_t i = 0; i < n; i++) f += masked ? char(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

// The WebSocket key is constant, so the accept value derived from it is constant too and a test
// can compare it as text. Without the protocol the whole header line is left out, and the final
// line break still ends the head.
std::string upgrade(const std::string& addr, const std::string& path = "/pabx/ws", bool protocol = true) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + addr +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nOrigin: https://" + addr +
         "\r\nUser-Agent: QueltClient/1.0 (softphone)\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n" +
         (protocol ? "Sec-WebSocket-Protocol: sip\r\n" : "") + "\r\n";
}

TEST(PBXSim, UpgradeIsAnsweredAndRecorded) {
  auto sim = start();
  ASSERT_TRUE(sim);
  ASSERT_NE(sim->PBXPort(), 0);
  EXPECT_NE(sim->PBXPort(), sim->Port());
  EXPECT_EQ(sim->PBXAddr(), "127.0.0.1:" + std::to_string(sim->PBXPort()));
  EXPECT_NE(sim->PBXFingerprint(), sim->LeafFingerprint());

  Tls t(sim->PBXPort());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.PeerFingerprint(), sim->PBXFingerprint());
  std::string req = upgrade(sim->PBXAddr());
  // Bytes right behind the upgrade request belong to the WebSocket.
  ASSERT_TRUE(t.Write(req + clientFrame(0x1, "early")));
  std::string head = t.Head();
  EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nSec-WebSocket-Protocol: sip\r\n"), std::string::npos) << head;
  // The frame was sent before the upgrade had been answered. Getting it echoed shows that the
  // server kept the bytes it read past the request head.
  auto f = t.Next();
  EXPECT_EQ(f.op, 0x1);
  EXPECT_EQ(f.payload, "early");

  auto seen = sim->PBXUpgrades();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, 101);
  EXPECT_EQ(seen[0].target, "/pabx/ws");
  std::vector<std::string> lines;
  // Cuts the request into its lines up to the blank one. The comparison below then demands that
  // the simulator recorded the request line and the headers unchanged and in order.
  std::string_view rest = req;
  while (!rest.empty()) {
    auto eol = rest.find("\r\n");
    if (eol == 0) break;
    lines.emplace_back(rest.substr(0, eol));
    rest.remove_prefix(eol + 2);
  }
  EXPECT_EQ(seen[0].lines, lines);

  // No protocol asked: none answered.
  Tls t2(sim->PBXPort());
  ASSERT_TRUE(t2.Write(upgrade(sim->PBXAddr(), "/pabx/ws", false)));
  head = t2.Head();
  EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
  EXPECT_EQ(head.find("Sec-WebSocket-Protocol"), std::string::npos) << head;
}

TEST(PBXSim, EchoesFramesAndClosesCleanly) {
  auto sim = start();
  ASSERT_TRUE(sim);
  Tls t(sim->PBXPort());
  ASSERT_TRUE(t.Write(upgrade(sim->PBXAddr())));
  ASSERT_FALSE(t.Head().empty());

  // Over 65535 bytes, so the eight-byte length is used, and too large for a single TLS record. The
  // 300 byte payload below covers the two-byte length.
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 31);
  std::string mid(300, 'm');
  struct Case {
    int op;
    std::string payload;
  } cases[] = {{0x1, "REGISTER sip:127.0.0.1 SIP/2.0\r\n\r\n"}, {0x2, big}, {0x2, mid}, {0x1, ""}};
  for (auto& c : cases) {
    ASSERT_TRUE(t.Write(clientFrame(c.op, c.payload)));
    auto f = t.Next();
    EXPECT_TRUE(f.fin);
    EXPECT_EQ(f.op, c.op);
    EXPECT_EQ(f.payload, c.payload) << c.payload.size();
  }

  // A fragmented text with a ping in between: the pong first, then the
  // message whole.
  ASSERT_TRUE(t.Write(clientFrame(0x1, "frag", false) + clientFrame(0x0, "men", false) + clientFrame(0x9, "p!") +
                      clientFrame(0x0, "ted ✓", true)));
  // A control frame may come between fragments and is answered at once. The fragments after the
  // first carry opcode 0, so the joined message takes its type from the first.
  auto pong = t.Next();
  EXPECT_EQ(pong.op, 0xA);
  EXPECT_EQ(pong.payload, "p!");
  auto whole = t.Next();
  EXPECT_EQ(whole.op, 0x1);
  EXPECT_EQ(whole.payload, "fragmented ✓");
  EXPECT_EQ(sim->PBXSessions(), 1);

  // Close: answered with the same code, then the connection ends.
  ASSERT_TRUE(t.Write(clientFrame(0x8, std::string("\x03\xe8", 2) + "bye")));
  auto close = t.Next();
  EXPECT_EQ(close.op, 0x8);
  // The bytes 03 E8 are 1000, the normal closure. Only the code comes back; the reason text "bye"
  // is not repeated.
  EXPECT_EQ(close.payload, std::string("\x03\xe8", 2));
  EXPECT_TRUE(t.Closed());
}

TEST(PBXSim, ProtocolErrorsAndRefusals) {
  auto sim = start();
  ASSERT_TRUE(sim);
  // Frames that break the protocol get a close with the reason code.
  struct Case {
    const char* name;
    std::string frame;
    // 1002 stands for a protocol error and 1007 for text that is not valid UTF-8: the byte C3
    // opens a two-byte sequence, but 28 cannot continue it.
    uint16_t code;
  } cases[] = {
      {"unmasked", clientFrame(0x1, "x", true, false), 1002},
      {"bad utf-8", clientFrame(0x1, "\xc3\x28"), 1007},
      {"continuation first", clientFrame(0x0, "x"), 1002},
      {"fragmented ping", clientFrame(0x9, "x", false), 1002},
      {"reserved opcode", clientFrame(0x3, "x"), 1002},
  };
  for (auto& c : cases) {
    // Each case needs a new connection because the error ends it. The bad frame travels in the
    // same write as the upgrade, which must still be answered before the close.
    Tls t(sim->PBXPort());
    ASSERT_TRUE(t.Write(upgrade(sim->PBXAddr()) + c.frame));
    ASSERT_FALSE(t.Head().empty()) << c.name;
    auto f = t.Next();
    EXPECT_EQ(f.op, 0x8) << c.name;
    ASSERT_EQ(f.payload.size(), 2u) << c.name;
    // The code is big-endian: 03 EA gives 1002. The payload size of 2 checked above means that no
    // reason text follows.
    EXPECT_EQ((uint8_t(f.payload[0]) << 8) | uint8_t(f.payload[1]), c.code) << c.name;
    EXPECT_TRUE(t.Closed()) << c.name;
  }

  // Other paths and plain requests are refused.
  Tls wrong(sim->PBXPort());
  // The trailing slash alone makes it a different path, so the match is exact.
  ASSERT_TRUE(wrong.Write(upgrade(sim->PBXAddr(), "/pabx/ws/")));
  EXPECT_EQ(wrong.Head().rfind("HTTP/1.1 404 ", 0), 0u);
  Tls plain(sim->PBXPort());
  ASSERT_TRUE(plain.Write("GET /pabx/ws HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(plain.Head().rfind("HTTP/1.1 426 ", 0), 0u);
  auto seen = sim->PBXUpgrades();
  ASSERT_GE(seen.size(), 2u);
  // Refused requests are recorded too, in order of arrival. Counting from the back skips the
  // upgrades of the cases above, and the size check keeps the subtraction from wrapping.
  EXPECT_EQ(seen[seen.size() - 2].status, 404);
  EXPECT_EQ(seen.back().status, 426);
}

TEST(PBXSim, SilentModeAndClosingEveryConnection) {
  auto sim = start();
  ASSERT_TRUE(sim);
  // Opened before silent mode is switched on, so there is one answered session to drop alongside
  // the silent one.
  Tls open(sim->PBXPort());
  ASSERT_TRUE(open.Write(upgrade(sim->PBXAddr())));
  ASSERT_FALSE(open.Head().empty());

  sim->SetPBXSilent(true);
  Tls quiet(sim->PBXPort());
  ASSERT_TRUE(quiet.ok());  // TLS is accepted
  ASSERT_TRUE(quiet.Write(upgrade(sim->PBXAddr())));
  EXPECT_TRUE(quiet.Head(700).empty());
  // Silence differs from a refusal: the request got no answer, yet the connection is still open.
  EXPECT_FALSE(quiet.Closed(100));
  auto seen = sim->PBXUpgrades();
  ASSERT_EQ(seen.size(), 2u);
  // The request is recorded although it was never answered, and status 0 marks that.
  EXPECT_EQ(seen[1].status, 0);

  // Dropping: both connections end, the silent one without a byte.
  sim->ClosePBXConnections();
  EXPECT_TRUE(quiet.Closed());
  EXPECT_EQ(quiet.Buffered(), "");
  EXPECT_TRUE(open.Closed());
  // The session count may drop a little after the client sees the end, so it is polled for about
  // two seconds at most.
  for (int i = 0; i < 100 && sim->PBXSessions() != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sim->PBXSessions(), 0);

  sim->SetPBXSilent(false);
  Tls again(sim->PBXPort());
  ASSERT_TRUE(again.Write(upgrade(sim->PBXAddr())));
  EXPECT_EQ(again.Head().rfind("HTTP/1.1 101 ", 0), 0u);
}

TEST(PBXSim, OffByOptionAndIssuedByTheTestCA) {
  Options off;
  off.pbx = false;
  auto sim = start(off);
  ASSERT_TRUE(sim);
  EXPECT_EQ(sim->PBXAddr(), "");
  EXPECT_EQ(sim->PBXPort(), 0);

  Options ca;
  ca.pbxUseCA = true;
  auto sim2 = start(ca);
  ASSERT_TRUE(sim2);
  // The PBX leaf verifies against the test CA for its address.
  std::string caPEM = sim2->CACertPEM(), leafPEM = sim2->PBXCertPEM();
  // A memory BIO reads the string in place without copying it, so the PEM text has to outlive the
  // BIO.
  BIO* b = BIO_new_mem_buf(caPEM.data(), int(caPEM.size()));
  X509* caCert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_TRUE(caCert);
  b = BIO_new_mem_buf(leafPEM.data(), int(leafPEM.size()));
  X509* leaf = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_TRUE(leaf);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to the certificate, so caCert is still freed separately at
  // the end.
  X509_STORE_add_cert(store, caCert);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  // Without this only the chain would be verified. With it the leaf must also name this IP
  // address.
  X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx), "127.0.0.1");
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  // The context refers to the store and the leaf without owning them, so it is freed before both.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(leaf);
  X509_free(caCert);
}

TEST(PBXSim, ProgramPrintsThePBX) {
  // Port 0 lets the system choose a free port, so runs side by side do not collide.
  testutil::Process p({CORVEL_SIM_BINARY, "--pbx-port", "0"});
  // Once the fingerprint line is there, the address is expected to be in the output already, so
  // the next check does not wait.
  auto line = p.WaitForLine("pbx fingerprint: ", std::chrono::seconds(20));
  ASSERT_TRUE(line) << p.Output();
  EXPECT_NE(p.Output().find("pbx: 127.0.0.1:"), std::string::npos) << p.Output();
  testutil::Process off({CORVEL_SIM_BINARY, "--no-pbx"});
  ASSERT_TRUE(off.WaitForLine("fingerprint: ", std::chrono::seconds(20)));
  // The absence of a line cannot be waited for, so a short pause gives a late one the chance to
  // appear before the output is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(off.Output().find("pbx"), std::string::npos) << off.Output();
}

}  // namespace
}  // namespace quelt::corvelsim
