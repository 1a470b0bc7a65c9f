/*
 * Drives the local server over real loopback sockets and compares the replies with fixed
 * expectations. Tests that send requests to the full server build a Running, register any probe
 * routes through ServerTestAccess and then call Start, so the route table is complete before the
 * serving thread uses it. Requests go out through Fetch, or through RawExchange where the exact
 * bytes matter, as with two requests on one connection or a malformed request line. Token
 * creation, port fallback, range parsing and the pending open target are tried by direct calls,
 * with no request sent.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "internal/server/api.h"
#include "internal/server/server.h"
#include "internal/server/static_files.h"
#include "internal/testutil/testutil.h"

namespace quelt::server {

// Reaches the guards so they can be tried on routes of the test's own.
struct ServerTestAccess {
  // Registers a probe route behind the named guard. The probe echoes the path it was given, so a
  // test sees both that the guard let the request through and which path the handler received. A
  // guard name that matches no branch, such as "none", leaves the route open.
  static void Add(Server& s, const std::string& pattern, const std::string& guard) {
    http::Handler ok = [](http::ResponseWriter& w, http::Request& r) {
      Json j;
      j["path"] = r.path;
      writeJSON(w, 200, j);
    };
    if (guard == "auth") s.mux_.Handle(pattern, Guards(*s.api_).Bearer(ok));
    else if (guard == "authQuery") s.mux_.Handle(pattern, Guards(*s.api_).Query(ok));
    else if (guard == "authEither") s.mux_.Handle(pattern, Guards(*s.api_).Either(ok));
    else if (guard == "stickyPOST")
      s.mux_.Handle(pattern, Guards(*s.api_).Bearer(StickyRoute(*s.api_, "POST", [](http::ResponseWriter& w, http::Request&, StickyHost&) {
        // Runs after the token, the method and the host have been accepted, so a 200 here means
        // that the whole chain passed.
        writeJSON(w, 200, Json::object());
      })));
    else s.mux_.Handle(pattern, ok);
  }
  // Takes the pending target straight from the API state, which spares the test a request.
  static std::optional<NotifyTarget> Take(Server& s) { return s.api_->TakeOpenTarget(); }
};

namespace {

using testutil::Fetch;

// A sticky host with no windows behind it. Only Ready matters to these tests: it counts its calls
// and answers what the test has set.
class CountingHost : public StickyHost {
 public:
  bool Close(const std::string&) override { return false; }
  bool Flushed(const std::string&, bool) override { return false; }
  Listing List() override { return {}; }
  Error Open(const std::string&, const std::string&) override { return {}; }
  bool Paint(const std::string&, const std::string&) override { return false; }
  bool Ready() override {
    readyCalls++;
    return ready;
  }
  // Atomic because the serving side increments it while the test thread reads it.
  std::atomic<int> readyCalls{0};
  bool ready = true;
};

// A running server on a free port.
class Running {
 public:
  Running() {
    // The backend is null, so a test on this fixture can only use routes that work without one.
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    auto [s, err] = Server::New(nullptr, "1.2.46");
    EXPECT_FALSE(err);
    server = std::move(s);
  }
  void Start() {
    // Port 0 lets the system pick a free port, so these tests do not compete for the default one.
    auto [l, err] = http::Listener::Listen("127.0.0.1", 0);
    ASSERT_FALSE(err) << err.message();
    listener = l;
    // Serve blocks until the listener fails, hence the thread of its own. The captured this stays
    // valid because the destructor joins before the members go away.
    thread = std::thread([this] { (void)server->Serve(listener); });
  }
  ~Running() {
    // Shutdown has to come before the join: Serve would otherwise keep running and the join would
    // never return. The thread is not joinable when Start was not called or failed to listen.
    if (server) server->Shutdown();
    if (thread.joinable()) thread.join();
  }
  // Usable only after Start, since the listener is null until then.
  std::string url(const std::string& path) const { return "http://" + listener->Addr() + path; }
  std::string bearer() const { return "Authorization: Bearer " + server->Token(); }

  std::unique_ptr<Server> server;
  std::shared_ptr<http::Listener> listener;
  std::thread thread;
};

TEST(Server, TokensAreFreshAndWellFormed) {
  auto a = Server::New(nullptr, "1.2.46");
  auto b = Server::New(nullptr, "1.2.46");
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  // Anchored at both ends, so a longer token or one with upper-case digits fails as well.
  std::regex hex64("^[0-9a-f]{64}$");
  EXPECT_TRUE(std::regex_match(a.value->Token(), hex64)) << a.value->Token();
  EXPECT_NE(a.value->Token(), b.value->Token());
}

TEST(Server, ListenFallsBackWhenThePortIsTaken) {
  // Hold the default port ourselves (or find it already held by someone else).
  auto held = http::Listener::Listen("127.0.0.1", kDefaultPort);
  // The result in held needs no check: if the bind worked, held keeps the port until the test
  // ends, and if it failed, the port could not be had anyway. Listen must fall back in both cases.
  auto [s, err] = Server::New(nullptr, "1.2.46");
  ASSERT_FALSE(err);
  auto [l, lerr] = s->Listen();
  ASSERT_FALSE(lerr) << lerr.message();
  EXPECT_NE(l->Port(), kDefaultPort);
  // The fallback must change the port only; the address stays on loopback.
  EXPECT_EQ(l->Addr(), "127.0.0.1:" + std::to_string(l->Port()));
}

TEST(Server, GuardsRefuseWrongTokensAndAcceptTheRightOnes) {
  Running r;
  ServerTestAccess::Add(*r.server, "/api/g/auth", "auth");
  ServerTestAccess::Add(*r.server, "/api/g/query", "authQuery");
  ServerTestAccess::Add(*r.server, "/api/g/either", "authEither");
  r.Start();
  std::string good = r.server->Token();
  std::string bad = good;
  // Changes one digit and keeps the length and the hex alphabet. Choosing between 'a' and 'b'
  // guarantees a real difference whatever the random token holds at that place.
  bad[10] = bad[10] == 'a' ? 'b' : 'a';

  // Each row is a request and its exact reply. The prefix "Bearer " is matched with its case:
  // without it the header is taken as the bare token, while "bearer " stays part of the compared
  // value and so fails.
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string body;
  } cases[] = {
      {"header ok", "/api/g/auth", {"Authorization: Bearer " + good}, 200, "{\"path\":\"/api/g/auth\"}\n"},
      {"header without Bearer prefix", "/api/g/auth", {"Authorization: " + good}, 200, "{\"path\":\"/api/g/auth\"}\n"},
      {"one char off", "/api/g/auth", {"Authorization: Bearer " + bad}, 401, "{\"error\":\"unauthorized\"}\n"},
      {"missing", "/api/g/auth", {}, 401, "{\"error\":\"unauthorized\"}\n"},
      {"query is not enough for auth", "/api/g/auth?token=" + good, {}, 401, "{\"error\":\"unauthorized\"}\n"},
      {"lower-case bearer keeps the prefix", "/api/g/auth", {"Authorization: bearer " + good}, 401,
       "{\"error\":\"unauthorized\"}\n"},
      {"query ok", "/api/g/query?token=" + good, {}, 200, "{\"path\":\"/api/g/query\"}\n"},
      {"query wrong is plain text", "/api/g/query?token=" + bad, {}, 401, "unauthorized\n"},
      {"header is not enough for the query guard", "/api/g/query", {"Authorization: Bearer " + good}, 401, "unauthorized\n"},
      {"either: header", "/api/g/either", {"Authorization: Bearer " + good}, 200, "{\"path\":\"/api/g/either\"}\n"},
      {"either: query after a wrong header", "/api/g/either?token=" + good, {"Authorization: Bearer " + bad}, 200,
       "{\"path\":\"/api/g/either\"}\n"},
      {"either: both wrong", "/api/g/either?token=" + bad, {}, 401, "{\"error\":\"unauthorized\"}\n"},
  };
  for (const auto& c : cases) {
    auto reply = Fetch("GET", r.url(c.path), c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
  // The refusals differ by guard: the header guard answers in JSON that may not be cached, the
  // query guard in plain text.
  auto refused = Fetch("GET", r.url("/api/g/auth"));
  EXPECT_EQ(refused.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(refused.headers["cache-control"], "no-store");
  EXPECT_EQ(Fetch("GET", r.url("/api/g/query")).headers["content-type"], "text/plain; charset=utf-8");
}

// A page on another name that resolves to the loopback address (DNS
// rebinding) reaches the server with its own name in Host: refused, on every
// route, before any guard or handler runs.
TEST(Server, OnlyLoopbackNamesOfThisPortAreServed) {
  Running r;
  ServerTestAccess::Add(*r.server, "/api/g/auth", "auth");
  r.Start();
  const std::string port = std::to_string(r.listener->Port());
  // A neighbouring port that is certainly not ours; 65535 has no successor, so it wraps to 1.
  const std::string other = std::to_string(r.listener->Port() == 65535 ? 1 : r.listener->Port() + 1);
  struct Case {
    std::string host;  // "" sends no Host header at all
    long status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},
      {"attacker.example", 403},
      {"attacker.example:" + port, 403},
      {"127.0.0.1", 403},
      {"localhost", 403},
      {"127.0.0.1:" + other, 403},
      {"127.0.0.1:0" + port, 403},
      {"localhost.:" + port, 403},
      {"127.0.0.1.attacker.example:" + port, 403},
      {"[::1]:" + port, 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    std::vector<std::string> host{c.host.empty() ? "Host:" : "Host: " + c.host};
    for (const std::string path : {"/", "/api/g/auth"}) {
      std::vector<std::string> headers = host;
      // The valid token goes along with every request, so a 403 can only come from the host check
      // and not from the guard.
      headers.push_back(r.bearer());
      auto reply = Fetch("GET", r.url(path), headers);
      // Status and body are joined so that one comparison covers both. The body is left out for a
      // 200, because the two paths answer with different content.
      std::string got = std::to_string(reply.status) + (reply.status == 200 ? "" : " " + reply.body);
      EXPECT_EQ(got, c.status == 200 ? "200" : "403 unknown host\n") << c.host << " " << path;
    }
  }
  // The route that needs no token is covered as well.
  auto callback = Fetch("GET", r.url("/sso/callback?code=x"), {"Host: attacker.example:" + port});
  EXPECT_EQ(callback.status, 403);
  EXPECT_EQ(callback.body, "unknown host\n");

  // An absolute request target names the host instead of the header.
  std::string absolute = testutil::RawExchange(
      "127.0.0.1", r.listener->Port(),
      "GET http://attacker.example/ HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n");
  // The Host header alone would have passed, so this 403 shows that the name in the request target
  // decides.
  EXPECT_EQ(absolute.rfind("HTTP/1.1 403", 0), 0u) << absolute;
  std::string ours = testutil::RawExchange(
      "127.0.0.1", r.listener->Port(),
      "GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ours.rfind("HTTP/1.1 200", 0), 0u) << ours;
}

// Cleaning a path must not hand the browser an address on another host:
// browsers read "\\" as "/" and drop tabs, so "/\\evil/" would be "//evil/".
TEST(Server, PathCleaningRedirectsStayOnThisServer) {
  Running r;
  r.Start();
  // The path is cleaned in decoded form and escaped again for the header. In
  // "/x/../%5Cevil.example/" the ".." removes "x" and the backslash goes out as %5C, not raw. An
  // escaped "?" stays %3F so that it cannot start a query, and the real query is passed on
  // unchanged.
  struct Case {
    const char* path;
    const char* location;
  } cases[] = {
      {"/%5Cevil.example/.", "/%5Cevil.example/"},
      {"/./%5C%5Cevil.example", "/%5C%5Cevil.example"},
      {"/x/../%5Cevil.example/", "/%5Cevil.example/"},
      {"/%09/evil.example/.", "/%09/evil.example/"},
      {"/%0A%0D/evil.example//", "/%0A%0D/evil.example/"},
      {"/a%20b/../c%3Fd?q=%5C", "/c%3Fd?q=%5C"},
      {"/api//status", "/api/status"},
  };
  for (const auto& c : cases) {
    auto reply = Fetch("GET", r.url(c.path));
    EXPECT_EQ(reply.status, 301) << c.path;
    EXPECT_EQ(reply.headers["location"], c.location) << c.path;
  }
}

TEST(Server, StickyRouteChecksMethodBeforeTheHost) {
  Running r;
  auto host = std::make_shared<CountingHost>();
  ServerTestAccess::Add(*r.server, "/api/sticky/open", "stickyPOST");
  r.Start();
  auto reply = Fetch("GET", r.url("/api/sticky/open"), {r.bearer()});
  // The method is refused although this server has no sticky host, so the 405 must be decided
  // before the 409.
  EXPECT_EQ(reply.status, 405);
  EXPECT_EQ(reply.body, "{\"error\":\"POST required\"}\n");

  reply = Fetch("POST", r.url("/api/sticky/open"), {r.bearer()}, "{}");
  EXPECT_EQ(reply.status, 409) << "no host";
  EXPECT_EQ(reply.body, "{\"error\":\"stickyUnsupported\"}\n");

  // This GET is wrong in two ways, no token and the wrong method; the 401 shows which check comes
  // first.
  EXPECT_EQ(Fetch("GET", r.url("/api/sticky/open")).status, 401) << "the token is checked first";
}

TEST(Server, StickyHostNotReadyAndReady) {
  Running r;
  auto host = std::make_shared<CountingHost>();
  r.server->SetStickyHost(host);
  ServerTestAccess::Add(*r.server, "/api/sticky/open", "stickyPOST");
  r.Start();
  EXPECT_EQ(Fetch("GET", r.url("/api/sticky/open"), {r.bearer()}).status, 405);
  // The refused GET must not have asked the host anything.
  EXPECT_EQ(host->readyCalls, 0);
  host->ready = false;
  // A host that is not ready is answered with the same status as a missing one.
  EXPECT_EQ(Fetch("POST", r.url("/api/sticky/open"), {r.bearer()}, "{}").status, 409);
  host->ready = true;
  EXPECT_EQ(Fetch("POST", r.url("/api/sticky/open"), {r.bearer()}, "{}").status, 200);
}

TEST(Server, RouterPrefersTheMostSpecificPattern) {
  Running r;
  ServerTestAccess::Add(*r.server, "/api/files/", "authEither");
  ServerTestAccess::Add(*r.server, "/api/files/download", "none");
  ServerTestAccess::Add(*r.server, "/api/chat/_matrix/", "none");
  r.Start();
  // Sent without a token: the open route answers 200, whereas the guarded subtree "/api/files/"
  // would have answered 401.
  EXPECT_EQ(Fetch("GET", r.url("/api/files/download")).status, 200) << "exact beats subtree";
  EXPECT_EQ(Fetch("GET", r.url("/api/files/read")).status, 401) << "subtree guard";
  // The echoed path is the full one; a subtree route does not strip its prefix before calling the
  // handler.
  EXPECT_EQ(Fetch("GET", r.url("/api/chat/_matrix/client/v3/sync")).body, "{\"path\":\"/api/chat/_matrix/client/v3/sync\"}\n");
  // A subtree pattern asked for without its final slash redirects to the form with the slash and
  // keeps the query.
  auto redirect = Fetch("GET", r.url("/api/chat/_matrix?x=1"));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers["location"], "/api/chat/_matrix/?x=1");

  // The token is valid here, so the 404 is the router's own answer and not a disguised refusal.
  auto unknown = Fetch("GET", r.url("/api/unknown"), {r.bearer()});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  EXPECT_EQ(unknown.headers["content-type"], "text/plain; charset=utf-8");

  auto dotted = Fetch("GET", r.url("/api/files/../x"));
  EXPECT_EQ(dotted.status, 301);
  EXPECT_EQ(dotted.headers["location"], "/api/x");
}

TEST(Server, ServesTheBuiltInFront) {
  Running r;
  r.Start();
  auto index = Fetch("GET", r.url("/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.headers["content-type"], "text/html; charset=utf-8");
  // Only looks for some markup, so the front-end can change without breaking this test.
  EXPECT_NE(index.body.find("<"), std::string::npos);
  EXPECT_EQ(index.headers["content-length"], std::to_string(index.body.size()));

  auto redirect = Fetch("GET", r.url("/index.html"));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers["location"], "./");

  // Both ends of a byte range are inclusive: 1-3 is three bytes, hence substr(1, 3).
  auto range = Fetch("GET", r.url("/"), {"Range: bytes=1-3"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, index.body.substr(1, 3));
  EXPECT_EQ(range.headers["content-range"], "bytes 1-3/" + std::to_string(index.body.size()));

  auto suffix = Fetch("GET", r.url("/"), {"Range: bytes=-2"});
  EXPECT_EQ(suffix.body, index.body.substr(index.body.size() - 2));

  // Two separate ranges cannot share one Content-Range header, so they come back as a multipart
  // body.
  auto multi = Fetch("GET", r.url("/"), {"Range: bytes=0-0,2-2"});
  EXPECT_EQ(multi.status, 206);
  EXPECT_EQ(multi.headers["content-type"].rfind("multipart/byteranges; boundary=", 0), 0u);

  auto beyond = Fetch("GET", r.url("/"), {"Range: bytes=99999999-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers["content-range"], "bytes */" + std::to_string(index.body.size()));

  auto head = Fetch("HEAD", r.url("/"));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(Fetch("GET", r.url("/missing.js")).status, 404);
}

// Every header is parsed against a size of 10, and the pairs are start and length. "bytes=-3"
// means the last three bytes, so 10 - 3 gives {7, 3}; "bytes=-30" is clamped to the whole {0, 10},
// and "bytes=8-20" to {8, 2}. A start of 10 is already past the last byte, 9. An empty header is
// valid and yields no ranges.
TEST(StaticFiles, RangeParsing) {
  struct Case {
    const char* header;
    bool ok;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
  } cases[] = {
      {"", true, {}},
      {"bytes=0-4", true, {{0, 5}}},
      {"bytes=5-", true, {{5, 5}}},
      {"bytes=-3", true, {{7, 3}}},
      {"bytes=-30", true, {{0, 10}}},
      {"bytes=8-20", true, {{8, 2}}},
      {"bytes=0-0, 9-9", true, {{0, 1}, {9, 1}}},
      {"bytes=10-", false, {}},
      {"bytes=5-4", false, {}},
      {"bits=0-1", false, {}},
      {"bytes=x-1", false, {}},
      {"bytes=1", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseRange(c.header, 10);
    EXPECT_EQ(got.ok, c.ok) << c.header;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (auto& r : got.ranges) ranges.emplace_back(r.start, r.length);
    // The ranges are compared only for valid headers; what a failed parse leaves in them is not
    // part of the contract.
    if (c.ok) {
      EXPECT_EQ(ranges, c.ranges) << c.header;
    }
  }
  EXPECT_EQ(ContentTypeFor("app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("vendor/x.svg"), "image/svg+xml");
  // The dot belongs to the directory, so the file has no extension and gets the generic type.
  EXPECT_EQ(ContentTypeFor("dir.d/noext"), "application/octet-stream");
}

TEST(HttpServer, KeepAliveBodiesAndBadInput) {
  Running r;
  ServerTestAccess::Add(*r.server, "/echo", "none");
  r.Start();
  int port = r.listener->Port();

  // Two requests on one connection; the second one closes it.
  std::string two = testutil::RawExchange(
      "127.0.0.1", port,
      "GET /echo HTTP/1.1\r\nHost: " + r.listener->Addr() + "\r\n\r\nGET /echo HTTP/1.1\r\nHost: " + r.listener->Addr() +
          "\r\nConnection: close\r\n\r\n");
  size_t first = two.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos) << two;
  // Searching from first + 1 skips the first reply, so this finds the second one only if both
  // requests were answered.
  EXPECT_NE(two.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << two;
  EXPECT_NE(two.find("Connection: close"), std::string::npos);

  // Garbage gets a 400 and the server lives on.
  std::string garbage = testutil::RawExchange("127.0.0.1", port, "NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(garbage.rfind("HTTP/1.1 400", 0), 0u) << garbage;
  std::string badEscape =
      testutil::RawExchange("127.0.0.1", port, "GET /%zz HTTP/1.1\r\nHost: " + r.listener->Addr() + "\r\n\r\n");
  EXPECT_EQ(badEscape.rfind("HTTP/1.1 400", 0), 0u) << badEscape;
  // A new request after both bad ones shows that they cost only their own connections.
  EXPECT_EQ(Fetch("GET", r.url("/echo")).status, 200);
}

// A handler that reads the body through a limit, the way endpoints do.
TEST(HttpServer, BodyLimitsChunkedAndContinue) {
  // A bare router and HTTP server without the loopback check, which is why the raw requests below
  // may send "Host: x".
  http::Mux mux;
  mux.Handle("/body", [](http::ResponseWriter& w, http::Request& r) {
    // The limit is 16 bytes, so the 17-byte body sent below is the smallest that must be refused.
    auto [body, err] = r.ReadAll(16);
    if (err) {
      writeErr(w, 400, Is(err, http::ErrBodyTooLarge) ? "too large" : err.message());
      return;
    }
    writeJSON(w, 200, Json(body));
  });
  mux.Handle("/stream", [](http::ResponseWriter& w, http::Request&) {
    // Three writes of 40000 bytes give the 120000 checked below. The handler sets no
    // Content-Length, and the reply is expected to go out chunked.
    std::string chunk(40000, 'x');
    for (int i = 0; i < 3; i++) w.Write(chunk);
  });
  http::Server srv([&](http::ResponseWriter& w, http::Request& r) { mux.ServeHTTP(w, r); });
  auto [l, err] = http::Listener::Listen("127.0.0.1", 0);
  ASSERT_FALSE(err);
  // From here on only EXPECT is used: an ASSERT would return early and destroy a thread that is
  // still joinable, which ends the process.
  std::thread t([&] { (void)srv.Serve(l); });
  std::string base = "http://" + l->Addr();

  EXPECT_EQ(Fetch("POST", base + "/body", {}, "short").body, "\"short\"\n");
  auto big = Fetch("POST", base + "/body", {}, std::string(17, 'a'));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "{\"error\":\"too large\"}\n");

  std::string chunked = testutil::RawExchange(
      "127.0.0.1", l->Port(),
      "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // The chunks "abc" and "de" must reach the handler joined, without their size lines.
  EXPECT_NE(chunked.find("\"abcde\""), std::string::npos) << chunked;

  std::string cont = testutil::RawExchange(
      "127.0.0.1", l->Port(),
      "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\nhi");
  // The interim 100 reply must come first and be followed directly by the final one on the same
  // connection.
  EXPECT_EQ(cont.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", 0), 0u) << cont;

  auto streamed = Fetch("GET", base + "/stream");
  EXPECT_EQ(streamed.body.size(), 120000u);
  EXPECT_EQ(streamed.headers["transfer-encoding"], "chunked");
  // Stops Serve so that the join can finish; the thread refers to locals of this test and must end
  // before they do.
  srv.Shutdown();
  t.join();
}

TEST(Server, OpenTargetIsDeliveredOnce) {
  auto [s, err] = Server::New(nullptr, "1.2.46");
  ASSERT_FALSE(err);
  // Opening without a target must leave nothing to take.
  s->OpenTarget(std::nullopt);
  EXPECT_FALSE(ServerTestAccess::Take(*s).has_value());
  s->OpenTarget(NotifyTarget{"chat", "!room", ""});
  // There is a single slot: this target replaces the chat one, which is never delivered.
  s->OpenTarget(NotifyTarget{"calendar", "ev1", "2026-01-01T10:00"});
  auto t = ServerTestAccess::Take(*s);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(JsonDump(ToJson(*t)), R"({"view":"calendar","id":"ev1","at":"2026-01-01T10:00"})");
  EXPECT_FALSE(ServerTestAccess::Take(*s).has_value());
  // Empty id and at are left out of the JSON instead of being written as empty strings.
  EXPECT_EQ(JsonDump(ToJson(NotifyTarget{"notes", "", ""})), R"({"view":"notes"})");
}

}  // namespace
}  // namespace quelt::server
