// The chat relay: which routes and parameters pass, time limits, the token
// renewal, upload limits and push registrations.
#include <gtest/gtest.h>

#include <thread>

#include "internal/phone/relaytest.h"

namespace quelt::phone {

namespace {

using relaytest::Bytes;
using relaytest::FakeAppliance;
using relaytest::Generated;
using relaytest::ReadAll;
using relaytest::Take;
using relaytest::Rig;
using testing::TestRequest;
using testing::TestResponse;

// Must equal kUploadLimit in the relay: the upload test sends exactly this many bytes, and then
// one more.
constexpr int64_t kLimit = 536870912;

// An unconfigured client answers every request that passes the relay's rules
// with "not configured", before any traffic; refusals come first.
Error refusalOf(const std::string& method, const std::string& path, BodyStream body = {}) {
  testing::Appliance c;
  auto [s, err] = c.chat.Relay(Context::Background(), method, path, {}, "", std::move(body));
  EXPECT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrChatNotAllowed) || Is(err, ErrNotConfigured)) << err.message();
  // ErrNotConfigured shows that the request passed the rules, so it is turned into an empty Error;
  // a refusal is returned as it is, for its text.
  return Is(err, ErrNotConfigured) ? Error() : err;
}

TEST(ChatRoutes, MatcherAndParameterRules) {
  // 44 bytes with the "!", the one length paramOK takes for a room ID without a server part.
  const std::string room44 = "!" + std::string(43, 'A');
  const std::string v3 = "/_matrix/client/v3";
  struct Case {
    std::string method, path;
    bool allowed;
  };
  // The transaction IDs "." and "%2E%2E" consist of characters that the txn rule allows, so it is
  // the dot-segment test in findRoute that refuses them. The download path ending in "/corvel/"
  // has an empty last segment, which splitPath keeps and the media rule refuses. A lone "$" fails
  // because an event ID needs at least two bytes.
  const Case cases[] = {
      {"GET", v3 + "/sync", true},
      {"GET", v3 + "/sync/", false},  // one segment more
      {"GET", "_matrix/client/v3/sync", false},
      {"GET", v3 + "/../v3/sync", false},
      {"POST", v3 + "/createRoom", true},
      {"POST", v3 + "/join/!abc:corvel.example.org", true},
      {"POST", v3 + "/join/%21abc%3Acorvel.example.org", true},  // decoded first
      {"POST", v3 + "/join/!abcdef", false},                     // no server and not 44 bytes
      {"POST", v3 + "/join/" + room44, true},
      {"POST", v3 + "/join/" + room44.substr(0, 43), false},
      {"POST", v3 + "/join/!" + std::string(42, 'A') + ".", false},  // "." only with a server part
      {"POST", v3 + "/join/!ab", false},                             // too short
      {"POST", v3 + "/join/!abc%2Fdef:corvel", false},               // an encoded "/" is still a "/"
      {"POST", v3 + "/join/!abc%zz:corvel", false},                  // undecodable
      {"POST", v3 + "/join/!abc%2:corvel", false},
      {"POST", v3 + "/join/!a b:corvel", false},
      {"POST", v3 + "/join/!" + std::string(249, 'a') + ":host", true},  // 255 bytes
      {"POST", v3 + "/join/!" + std::string(250, 'a') + ":host", false},
      {"PUT", v3 + "/rooms/!r:h/send/m.room.message/t-1.x_2", true},
      {"PUT", v3 + "/rooms/!r:h/send/m.room.message/.", false},
      {"PUT", v3 + "/rooms/!r:h/send/m.room.message/%2E%2E", false},
      {"PUT", v3 + "/rooms/!r:h/send/m.room.message/" + std::string(64, 't'), true},
      {"PUT", v3 + "/rooms/!r:h/send/m.room.message/" + std::string(65, 't'), false},
      {"PUT", v3 + "/rooms/!r:h/send/m.room.other/t1", false},
      {"PUT", v3 + "/rooms/!r:h/redact/$ev+=_.-:h/t1", true},
      {"PUT", v3 + "/rooms/!r:h/redact/$/t1", false},
      {"PUT", v3 + "/rooms/!r:h/redact/ev:h/t1", false},
      {"GET", v3 + "/rooms/!r:h/event/%24ev", true},
      {"GET", v3 + "/rooms/!r:h/messages", true},
      {"POST", v3 + "/rooms/!r:h/leave", true},
      {"POST", v3 + "/rooms/!r:h/forget", true},
      {"POST", v3 + "/rooms/!r:h/read_markers", true},
      {"GET", "/_matrix/client/v1/media/download/[::1]:8448/abc-DEF_1.x", true},
      {"GET", "/_matrix/client/v1/media/thumbnail/corvel.example.org/m1", true},
      {"GET", "/_matrix/client/v1/media/download/corvel/a:b", false},
      {"GET", "/_matrix/client/v1/media/download/cor%20vel/m1", false},
      {"GET", "/_matrix/client/v1/media/download/corvel/", false},
      {"POST", "/_matrix/media/v3/upload", true},
      {"GET", "/_matrix/client/v3/account/whoami", false},
      {"GET", "", false},
  };
  for (auto& c : cases) {
    Error err = refusalOf(c.method, c.path);
    if (c.allowed) {
      EXPECT_FALSE(err) << c.method << " " << c.path << ": " << err.message();
    } else {
      EXPECT_TRUE(Is(err, ErrChatNotAllowed)) << c.method << " " << c.path;
    }
  }
}

// A path that fits a row but comes with another method is refused by naming the method; a path
// that fits no row is quoted. The GET on a send path is of the first sort: the PUT row matches,
// then its method differs.
TEST(ChatRoutes, RefusalTexts) {
  EXPECT_EQ(refusalOf("DELETE", "/_matrix/client/v3/sync").message(), "this chat request is not allowed: method DELETE");
  EXPECT_EQ(refusalOf("GET", "/_matrix/client/v3/rooms/!r:h/send/m.room.message/t1").message(),
            "this chat request is not allowed: method GET");
  EXPECT_EQ(refusalOf("GET", "/_matrix/x").message(), "this chat request is not allowed: \"/_matrix/x\"");
  // Quoted the way Go's %q does.
  EXPECT_EQ(refusalOf("GET", std::string("/a\"b\\c\n\x01\x7f\xff") + "\xC3\xA9\xE2\x80\xA8").message(),
            "this chat request is not allowed: \"/a\\\"b\\\\c\\n\\x01\\x7f\\xff\xC3\xA9\\u2028\"");
}

TEST(ChatPushers, OnlyTheProductGatewayAndApp) {
  const std::string app = "com.tessorn.quelt.corvel.android";
  const std::string gw = "https://push.tessorn.com/_matrix/push/v1/notify";
  // Builds a registration body. A discarded Json as data leaves the member out, whereas a null
  // would be written as null. pusherAllowed does not look at the display name and the language.
  auto pusher = [&](Json kind, Json data, std::string appID, Json pushkey) {
    Json j = {{"kind", kind}, {"app_id", appID}, {"app_display_name", "Quelt"}, {"lang", "it"}, {"pushkey", pushkey}};
    if (!data.is_discarded()) j["data"] = data;
    return j.dump();
  };
  const Json good = {{"url", gw}, {"format", "event_id_only"}};
  const Json none = Json(Json::value_t::discarded);
  struct Case {
    const char* name;
    std::string body;
    bool allowed;
  };
  // The other app's ID also has 32 characters, so it is the comparison that refuses it and not a
  // length. Data that is a string is refused even for a removal, where the member is otherwise
  // optional. Push keys of 512 and 513 characters sit on either side of pushkeyOK's limit.
  const Case cases[] = {
      {"registration", pusher("http", good, app, "abc-DEF_1:2.3"), true},
      {"removal", pusher(nullptr, Json::object(), app, "abc"), true},
      {"removal without data", pusher(nullptr, none, app, "abc"), true},
      {"other gateway", pusher("http", {{"url", "https://evil.example/_matrix/push/v1/notify"}, {"format", "event_id_only"}}, app, "k"), false},
      {"gateway without https", pusher("http", {{"url", "http://push.tessorn.com/_matrix/push/v1/notify"}, {"format", "event_id_only"}}, app, "k"), false},
      {"third data member", pusher("http", {{"url", gw}, {"format", "event_id_only"}, {"x", 1}}, app, "k"), false},
      {"full events", pusher("http", {{"url", gw}, {"format", "full"}}, app, "k"), false},
      {"no data", pusher("http", none, app, "k"), false},
      {"data not an object", pusher(nullptr, "x", app, "k"), false},
      {"email kind", pusher("email", good, app, "k"), false},
      {"kind missing", Json{{"app_id", app}, {"pushkey", "k"}, {"data", good}}.dump(), false},
      {"other app", pusher("http", good, "com.example.other.app.android.xx", "k"), false},
      {"empty pushkey", pusher("http", good, app, ""), false},
      {"pushkey charset", pusher("http", good, app, "a/b"), false},
      {"pushkey 512", pusher("http", good, app, std::string(512, 'k')), true},
      {"pushkey 513", pusher("http", good, app, std::string(513, 'k')), false},
      {"pushkey number", pusher("http", good, app, 5), false},
      {"not an object", "[]", false},
      {"not JSON", "{", false},
      {"no body", "", false},
  };
  for (auto& c : cases) {
    // An allowed body gets as far as the missing configuration, so refusalOf returns an empty
    // Error. The refused ones, malformed JSON and the empty body included, share one text.
    Error err = refusalOf("POST", "/_matrix/client/v3/pushers/set", Bytes(c.body));
    if (c.allowed) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), "this chat request is not allowed: a pusher for another gateway") << c.name;
      EXPECT_TRUE(Is(err, ErrChatNotAllowed)) << c.name;
    }
  }
}

TEST(ChatConfig, TokenIsKeptAndHiddenFromThePage) {
  Rig rig;
  auto [r, err] = rig.client.chat.Config(rig.bg);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.status, 200);
  // Compared as text, so the member order counts: basePath is last because Config adds it after
  // parsing, and accessToken is gone.
  EXPECT_EQ(r.body, R"({"configured":true,"userId":"@ann:corvel","basePath":"/api/chat"})");
  EXPECT_EQ(ChatTestAccess::HeldToken(rig.client.chat), "tok1");

  {
    std::lock_guard<std::mutex> l(rig.app.mu);
    // The page sees this 404 as a 200 with "configured":false, and the token held from the first
    // call is cleared.
    rig.app.chatConfigStatus = 404;
  }
  Take(r, err, rig.client.chat.Config(rig.bg));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"configured":false})");
  EXPECT_EQ(ChatTestAccess::HeldToken(rig.client.chat), "");
  auto [tok, terr] = ChatTestAccess::FreshToken(rig.client.chat, rig.bg, "");
  // No token is held, so freshToken asks through Config, which again turns the 404 into a 200;
  // that is why the text says HTTP 200.
  EXPECT_EQ(terr.message(), "the appliance has no chat account for this user (HTTP 200)");

  {
    std::lock_guard<std::mutex> l(rig.app.mu);
    rig.app.chatConfigStatus = 500;
  }
  // Unlike the 404, this status comes back as an error, with no substitute reply for the page.
  Take(r, err, rig.client.chat.Config(rig.bg));
  EXPECT_EQ(err.message(), "the appliance did not answer about chat (HTTP 500)");
}

TEST(ChatRelay, RequestShapeAndTimeLimits) {
  Rig rig;
  std::mutex mu;
  std::vector<std::pair<std::string, Duration>> limits;
  rig.client.chat.SetLimitWatch([&](const std::string& path, Duration d) {
    std::lock_guard<std::mutex> l(mu);
    limits.emplace_back(path, d);
  });
  rig.app.chat = [](const TestRequest&) {
    return TestResponse{200, {{"Content-Type", "application/json"}}, R"({"next_batch":"s1"})"};
  };
  using std::chrono::seconds;
  const std::string sync = "/_matrix/client/v3/sync";
  struct Case {
    std::string path;
    Query query;
    Duration limit;
    std::string target;  // as the appliance saw it
  };
  // The limits follow syncTimeout: 30000 ms plus 20 s is 50 s, 89000 ms gives 109 s, 90000 ms
  // reaches the 110 s ceiling, and "-5" and "1e3" count as no wait, which leaves 20 s. Only the
  // relay's own limit is adjusted; the parameter goes on unchanged, as timeout=500000 shows. Of
  // two timeouts the first is used for both. Parameters leave in name order, so height comes
  // before width.
  const Case cases[] = {
      {sync, {{"timeout", "30000"}, {"since", "s0"}, {"set_presence", "online"}}, seconds(50),
       "/quelt/chat" + sync + "?since=s0&timeout=30000"},
      {sync, {{"timeout", "500000"}}, seconds(110), "/quelt/chat" + sync + "?timeout=500000"},
      {sync, {{"timeout", "89000"}}, seconds(109), "/quelt/chat" + sync + "?timeout=89000"},
      {sync, {{"timeout", "90000"}, {"timeout", "1"}}, seconds(110), "/quelt/chat" + sync + "?timeout=90000"},
      {sync, {}, seconds(20), "/quelt/chat" + sync},
      {sync, {{"timeout", "-5"}}, seconds(20), "/quelt/chat" + sync + "?timeout=-5"},
      {sync, {{"timeout", "1e3"}}, seconds(20), "/quelt/chat" + sync + "?timeout=1e3"},
      {sync, {{"timeout", "99999999999999999999999"}}, seconds(110),
       "/quelt/chat" + sync + "?timeout=99999999999999999999999"},
      {"/_matrix/client/v3/rooms/%21r%3Ah/messages", {{"dir", "b"}, {"limit", "2"}, {"filter", "x"}}, seconds(30),
       "/quelt/chat/_matrix/client/v3/rooms/%21r%3Ah/messages?dir=b&limit=2"},
      {"/_matrix/client/v1/media/thumbnail/h/m1", {{"width", "32"}, {"height", "32"}, {"allow_redirect", "true"}},
       seconds(300), "/quelt/chat/_matrix/client/v1/media/thumbnail/h/m1?height=32&width=32"},
  };
  for (auto& c : cases) {
    {
      std::lock_guard<std::mutex> l(mu);
      limits.clear();
    }
    // Requests pile up over the cases, so each case compares with the count before it. One more
    // means that the request was not repeated; the first case's token fetch goes to another path
    // and does not show here.
    size_t before = rig.Under("/quelt/chat/").size();
    auto [s, err] = rig.client.chat.Relay(rig.bg, "GET", c.path, c.query, "", {});
    ASSERT_FALSE(err) << c.path << ": " << err.message();
    EXPECT_EQ(s.Status, 200);
    EXPECT_EQ(s.ContentType, "application/json");
    EXPECT_EQ(ReadAll(s), R"({"next_batch":"s1"})");
    EXPECT_FALSE(s.Close());
    {
      std::lock_guard<std::mutex> l(mu);
      ASSERT_EQ(limits.size(), 1u) << c.path;
      EXPECT_EQ(limits[0].first, c.path);
      EXPECT_EQ(limits[0].second, c.limit) << c.target;
    }
    auto seen = rig.Under("/quelt/chat/");
    ASSERT_EQ(seen.size(), before + 1);
    auto& req = seen.back().req;
    EXPECT_EQ(req.target, c.target);
    // One token serves all the cases: the first fetches it and the later ones find it held.
    EXPECT_EQ(req.headers["authorization"], "Bearer tok1");
    EXPECT_EQ(req.headers["user-agent"], "QueltClient/1.0 (softphone)");
    EXPECT_EQ(req.headers["accept"], "application/json");
  }
}

TEST(ChatRelay, RenewsTheTokenOnceWithTheSameBody) {
  Rig rig;
  std::string body = R"({"msgtype":"m.text","body":"ciao"})";
  const std::string send = "/_matrix/client/v3/rooms/!r:h/send/m.room.message/t1";
  // A first request fetches the token.
  {
    auto [s, err] = rig.client.chat.Relay(rig.bg, "PUT", send, {}, "text/plain", Bytes(body));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(s.Status, 200);
  }
  // The appliance drops the token: one renewal, and the same body again.
  {
    std::lock_guard<std::mutex> l(rig.app.mu);
    // tok1 is still held but no longer accepted: the next send gets a 401, freshToken finds the
    // held token equal to the stale one, and Config brings tok2.
    rig.app.validToken = "revoked";
  }
  auto [s, err] = rig.client.chat.Relay(rig.bg, "PUT", send, {}, "text/plain", Bytes(body));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.Status, 200);
  auto sends = rig.Under("/quelt/chat/");
  // One send from the first request, then the refused one and its repeat.
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[1].req.headers["authorization"], "Bearer tok1");
  EXPECT_EQ(sends[2].req.headers["authorization"], "Bearer tok2");
  for (auto& x : sends) {
    EXPECT_EQ(x.req.body, body);
    // The caller's text/plain is not used: buffered bodies go out as application/json.
    EXPECT_EQ(x.req.headers["content-type"], "application/json");
  }
  EXPECT_EQ(rig.Under("/quelt/api/system/chat/config").size(), 2u);

  // A token refused twice: the second answer goes back to the caller.
  rig.app.chat = [](const TestRequest&) { return FakeAppliance::json(401, R"({"errcode":"M_UNKNOWN_TOKEN"})"); };
  Take(s, err, rig.client.chat.Relay(rig.bg, "PUT", send, {}, "", Bytes(body)));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.Status, 401);
  // Two more sends and one more fetch: the second 401 ends the loop, since only attempt 0 may be
  // repeated.
  EXPECT_EQ(rig.Under("/quelt/chat/").size(), 5u);
  EXPECT_EQ(rig.Under("/quelt/api/system/chat/config").size(), 3u);
}

TEST(ChatToken, OneRenewalForManyWaiters) {
  Rig rig;
  // The held token equals the stale one that each thread passes, so none may use it. The first
  // thread to get renewMu_ fetches tok1; the others find it on their first look or, after waiting
  // for the lock, on the second.
  ChatTestAccess::SetToken(rig.client.chat, "old");
  std::vector<std::string> got(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); i++) {
    threads.emplace_back([&, i] {
      auto [t, err] = ChatTestAccess::FreshToken(rig.client.chat, rig.bg, "old");
      got[i] = err ? err.message() : t;
    });
  }
  // Each thread writes its own element of got, and the joins come before the reads, so no lock is
  // needed.
  for (auto& t : threads) t.join();
  for (auto& t : got) EXPECT_EQ(t, "tok1");
  EXPECT_EQ(rig.Under("/quelt/api/system/chat/config").size(), 1u);
  // A held token that is not the stale one is used without asking.
  auto [t, err] = ChatTestAccess::FreshToken(rig.client.chat, rig.bg, "");
  EXPECT_EQ(t, "tok1");
  EXPECT_EQ(rig.Under("/quelt/api/system/chat/config").size(), 1u);
}

TEST(ChatRelay, UploadIsStreamedNotRepeatedAndLimited) {
  Rig rig;
  const std::string upload = "/_matrix/media/v3/upload";
  // An upload answered 401 goes back unchanged: its body cannot be sent twice.
  ChatTestAccess::SetToken(rig.client.chat, "stale");
  // The parameter x is not listed for this route and is dropped, the space in the file name is
  // encoded as "+", and the empty content type becomes application/octet-stream.
  auto [s, err] = rig.client.chat.Relay(rig.bg, "POST", upload, {{"filename", "a b.png"}, {"x", "y"}}, "",
                                       Bytes("png-bytes"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.Status, 401);
  (void)s.Close();
  auto ups = rig.Under("/quelt/chat/");
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].req.target, "/quelt/chat" + upload + "?filename=a+b.png");
  EXPECT_EQ(ups[0].req.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(ups[0].req.headers["authorization"], "Bearer stale");
  EXPECT_EQ(ups[0].req.body, "png-bytes");

  const std::string tooLarge = "attachment is larger than 536870912 bytes";
  // A length known to be too long is refused before anything is sent.
  size_t before = rig.server->Requests().size();
  Take(s, err, rig.client.chat.Relay(rig.bg, "POST", upload, {}, "image/png", Generated(kLimit + 1, true)));
  EXPECT_EQ(err.message(), tooLarge);
  // Not even a token fetch is seen: Relay checks the announced length before streamSession and
  // freshToken.
  EXPECT_EQ(rig.server->Requests().size(), before);

  ChatTestAccess::SetToken(rig.client.chat, "");  // fetched anew
  for (bool told : {true, false}) {
    SCOPED_TRACE(told ? "length told" : "length unknown");
    // Exactly the limit passes, as both checks refuse only what is greater. With an unknown length
    // the request carries no content-length, and the running count in StreamRelayBody is the only
    // bound.
    Take(s, err, rig.client.chat.Relay(rig.bg, "POST", upload, {}, "image/png", Generated(kLimit, told)));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(s.Status, 200);
    (void)s.Close();
    auto last = rig.Under("/quelt/chat/").back();
    EXPECT_TRUE(last.complete);
    EXPECT_EQ(last.bodyBytes, kLimit);
    EXPECT_EQ(last.req.headers["content-type"], "image/png");
    EXPECT_EQ(last.req.headers.count("content-length"), told ? 1u : 0u);
  }
  // Unknown length: fails as soon as the count passes the limit.
  Take(s, err, rig.client.chat.Relay(rig.bg, "POST", upload, {}, "image/png", Generated(kLimit + 1, false)));
  // The text is the body's own although it was the send that failed: Relay looks at bodyFailed
  // before it wraps the transport error.
  EXPECT_EQ(err.message(), tooLarge);
  auto last = rig.Under("/quelt/chat/").back();
  EXPECT_FALSE(last.complete);
  // The chunk that takes the count past the limit is not handed on, so at most kLimit bytes can
  // arrive. The 64 MiB margin below leaves room for data that had not arrived when the request
  // broke off.
  EXPECT_LE(last.bodyBytes, kLimit);
  EXPECT_GT(last.bodyBytes, kLimit - 64 * 1024 * 1024);  // it went on up to the limit
}

TEST(ChatRelay, TransportFailureNamesTheChatService) {
  Rig rig;
  // This request opens the session and fetches the token; without it the next one would fail
  // earlier, in streamSession or freshToken, and not in the send under test.
  auto [s, err] = rig.client.chat.Relay(rig.bg, "POST", "/_matrix/client/v3/createRoom", {}, "", Bytes("{}"));
  ASSERT_FALSE(err) << err.message();
  (void)s.Close();
  // The appliance goes away while the session and the token are held.
  rig.server.reset();
  Take(s, err, rig.client.chat.Relay(rig.bg, "POST", "/_matrix/client/v3/createRoom", {}, "", Bytes("{}")));
  ASSERT_TRUE(err);
  // Only the start is compared, because the transport error wrapped after the colon can vary.
  EXPECT_EQ(err.message().rfind("cannot reach the chat service at " + rig.authority + ": ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace quelt::phone
