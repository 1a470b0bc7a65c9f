/*
 * Sends HTTP requests to the sticky-note routes of a real server and checks both the reply and
 * what reached the note host. Two fakes stand in for the host: a basic one, and one that adds the
 * optional interfaces, so tests can compare the two paths. Each fake writes its calls to a list
 * that a test empties with take. The fixture points the profile folder at a temporary directory,
 * then start creates the server, attaches the host and serves on a second thread until TearDown.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/config/config.h"
#include "internal/server/server.h"
#include "internal/testutil/testutil.h"

namespace quelt::server {
namespace {

using testutil::Fetch;

// A note host that records what reaches it.
class FakeHost : public StickyHost {
 public:
  bool Close(const std::string& note) override {
    record("close " + note);
    return result;
  }
  // The saved flag is written as a word, so a swapped value shows up in the recorded text.
  bool Flushed(const std::string& note, bool saved) override {
    record("flushed " + note + (saved ? " saved" : " unsaved"));
    return result;
  }
  Listing List() override {
    record("list");
    return listing;
  }
  Error Open(const std::string& note, const std::string& collection) override {
    record("open " + note + " " + collection);
    return openErr;
  }
  bool Paint(const std::string& note, const std::string& colour) override {
    record("paint " + note + " " + colour);
    return result;
  }
  // Not recorded, so an empty call list proves that no handler reached the host even though
  // readiness was asked.
  bool Ready() override { return ready; }

  // The lock is needed because host methods run on server threads while the test thread reads the
  // list.
  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  // Returns the calls and leaves the list empty, so the next take covers only what came after.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  // Atomic because a test switches it while the server is running.
  std::atomic<bool> ready{true};
  // The shared answer of the yes-or-no calls. Setting it to false makes the host act as if it did
  // not know the note.
  bool result = true;
  Error openErr;
  Listing listing;
  std::mutex mu;
  std::vector<std::string> calls;
};

// A host with every optional capability.
class FullHost : public FakeHost, public StickyFlushRequests, public StickyMover, public StickyOrdinary {
 public:
  // Recorded under a different word than the basic Flushed, so the list shows which of the two the
  // route chose.
  bool FlushedRequest(const std::string& note, bool saved, uint64_t request) override {
    record("flushedRequest " + note + (saved ? " saved " : " unsaved ") + std::to_string(request));
    return result;
  }
  bool Drag(const std::string& note) override {
    record("drag " + note);
    return result;
  }
  bool Ordinary() override { return ordinary; }
  bool ordinary = true;
};

class StickyRoutes : public ::testing::Test {
 protected:
  // A null host is simply not attached, which leaves the server as it is before any host is set.
  void start(std::shared_ptr<StickyHost> h) {
    auto [s, err] = Server::New(nullptr, "1.2.46");
    ASSERT_FALSE(err);
    server = std::move(s);
    if (h) server->SetStickyHost(h);
    auto [l, lerr] = http::Listener::Listen("127.0.0.1", 0);
    ASSERT_FALSE(lerr);
    listener = l;
    thread = std::thread([this] { (void)server->Serve(listener); });
  }
  // Serve returns only after Shutdown, so the order of these two steps matters. The checks cover a
  // start that failed halfway.
  void TearDown() override {
    if (server) server->Shutdown();
    if (thread.joinable()) thread.join();
  }
  testutil::HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Fetch(method, "http://" + listener->Addr() + path, {"Authorization: Bearer " + server->Token()}, body);
  }
  // Joins status and body into one string, as in "200 {...}", and drops the last character, the
  // newline that ends each JSON reply. An empty body is left alone.
  std::string reply(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = call(method, path, body);
    return std::to_string(r.status) + " " + r.body.substr(0, r.body.size() - (r.body.empty() ? 0 : 1));
  }

  testutil::TempDir dir;
  // Declared after dir because members are built in this order and the path must exist first. It
  // keeps the tests away from the real user's profile.
  testutil::ScopedEnv configHome{"XDG_CONFIG_HOME", dir.path()};
  std::unique_ptr<Server> server;
  std::shared_ptr<http::Listener> listener;
  std::thread thread;
};

const char* const kPostRoutes[] = {"/api/sticky/open", "/api/sticky/close", "/api/sticky/paint", "/api/sticky/flushed",
                                   "/api/sticky/drag"};

// Fixes the order of refusals while the host is not ready: a wrong method gives 405, and the right
// method gives 409.
TEST_F(StickyRoutes, MethodThenReadiness) {
  auto host = std::make_shared<FullHost>();
  host->ready = false;
  start(host);
  EXPECT_EQ(reply("POST", "/api/sticky/list"), R"(405 {"error":"GET required"})");
  EXPECT_EQ(reply("GET", "/api/sticky/list"), R"(409 {"error":"stickyUnsupported"})");
  for (const char* path : kPostRoutes) {
    EXPECT_EQ(reply("GET", path), R"(405 {"error":"POST required"})") << path;
    // The body is broken JSON, yet the answer is 409 and not 400, so readiness is settled before
    // parsing.
    EXPECT_EQ(reply("POST", path, "{malformed"), R"(409 {"error":"stickyUnsupported"})") << path;
  }
  EXPECT_TRUE(host->take().empty());
  EXPECT_EQ(call("POST", "/api/sticky/open").status, 409);
  // The wrong token gives 401 even though the host is not ready, so the token check comes first of
  // all.
  auto unauth = Fetch("POST", "http://" + listener->Addr() + "/api/sticky/open", {"Authorization: Bearer nope"}, "{}");
  EXPECT_EQ(unauth.status, 401);
}

// Having no host looks the same to the client as a host that is not ready.
TEST_F(StickyRoutes, NoHostAtAll) {
  start(nullptr);
  EXPECT_EQ(reply("GET", "/api/sticky/list"), R"(409 {"error":"stickyUnsupported"})");
  EXPECT_EQ(reply("POST", "/api/sticky/open", R"({"note":"n","collection":"c"})"), R"(409 {"error":"stickyUnsupported"})");
}

// The refusal comes before the body is read: a request that waits for
// "100 Continue" before sending its body gets the refusal instead.
TEST_F(StickyRoutes, NotReadyAnswersWithoutReadingTheBody) {
  auto host = std::make_shared<FakeHost>();
  host->ready = false;
  start(host);
  // The header announces 20 bytes that are never sent. A server that tried to read them would
  // first have to answer "100 Continue".
  std::string req = "POST /api/sticky/open HTTP/1.1\r\nHost: " + listener->Addr() +
                    "\r\nAuthorization: Bearer " + server->Token() +
                    "\r\nContent-Type: application/json\r\nContent-Length: 20\r\nExpect: 100-continue\r\n\r\n";
  std::string got = testutil::RawExchange("127.0.0.1", listener->Port(), req, 3000);
  EXPECT_EQ(got.rfind("HTTP/1.1 409", 0), 0u) << got;  // no "100 Continue" first
  EXPECT_NE(got.find(R"({"error":"stickyUnsupported"})"), std::string::npos) << got;

  // Once ready the same route asks for the body.
  host->ready = true;
  // The same bytes are sent again, so the changed readiness alone explains the different answer.
  got = testutil::RawExchange("127.0.0.1", listener->Port(), req, 500);
  EXPECT_EQ(got.rfind("HTTP/1.1 100", 0), 0u) << got;
  EXPECT_EQ(got.find("409"), std::string::npos) << got;
  // A cut-off JSON text now reaches the parser and is refused as a bad request.
  EXPECT_EQ(reply("POST", "/api/sticky/open", "{\"no"), R"(400 {"error":"badRequest"})");
}

TEST_F(StickyRoutes, BodyAndNoteChecks) {
  auto host = std::make_shared<FullHost>();
  start(host);
  // Exactly the longest reference allowed. The table uses it as a good case, and with one more
  // letter as a bad one.
  const std::string ok512(512, 'n');
  struct Case {
    std::string body;
    bool ok;
  };
  // The bad rows cover the body itself, wrong types, a missing or empty note, length, control
  // characters, the replacement character, a broken byte and a negative request number. The note
  // "città" shows that ordinary accented text passes.
  const std::vector<Case> cases = {
      {"", false},
      {"{bad", false},
      {"[]", false},
      {R"({"note":5})", false},
      {R"({"collection":"c"})", false},
      {R"({"note":""})", false},
      {"{\"note\":\"" + ok512 + "n\"}", false},
      {R"({"note":"a\nb"})", false},
      {R"({"note":"a\u0000b"})", false},
      {R"({"note":"a\u007fb"})", false},
      {R"({"note":"a\u009fb"})", false},
      {R"({"note":"a\ufffdb"})", false},
      {"{\"note\":\"a\xff\"}", false},
      {R"({"note":"n","request":-1})", false},
      {"{\"note\":\"" + ok512 + "\"}", true},
      {R"({"note":"/notes/città.ics"})", true},
  };
  for (const auto& c : cases) {
    // The close route suits this table because it needs no field besides the note.
    auto r = reply("POST", "/api/sticky/close", c.body);
    if (c.ok) {
      EXPECT_EQ(r, R"(200 {"closed":true})") << c.body.substr(0, 60);
    } else {
      EXPECT_EQ(r, R"(400 {"error":"badRequest"})") << c.body.substr(0, 60);
    }
  }
  // Two rows are marked good, so two calls are expected and no refused body may add another.
  EXPECT_EQ(host->take().size(), 2u) << "only the good requests reach the host";
  EXPECT_FALSE(checkStickyRef("x"));
  EXPECT_EQ(checkStickyRef("").message(), "an href is required");
  EXPECT_EQ(checkStickyRef(ok512 + "n").message(), "the href is too long or not UTF-8");
  // These three bytes encode the surrogate U+D800, which valid UTF-8 may not contain.
  EXPECT_EQ(checkStickyRef("\xed\xa0\x80").message(), "the href is too long or not UTF-8");
  // The value 0x1f is 31, the last one below the limit of 32.
  EXPECT_EQ(checkStickyRef("a\x1f").message(), "the href holds a control character");
}

TEST_F(StickyRoutes, Open) {
  auto host = std::make_shared<FakeHost>();
  start(host);
  EXPECT_EQ(reply("POST", "/api/sticky/open", R"({"note":"/n/1","collection":"/c/"})"), R"(200 {"open":true})");
  // A missing collection stays an empty string and fails the same check as an empty note.
  EXPECT_EQ(reply("POST", "/api/sticky/open", R"({"note":"/n/1"})"), R"(400 {"error":"badRequest"})");
  EXPECT_EQ(reply("POST", "/api/sticky/open", R"({"note":"/n/1","collection":"a\tb"})"), R"(400 {"error":"badRequest"})");
  // Wrapping changes the message, so comparing texts would not match here. The 409 depends on the
  // wrapped error being recognised.
  host->openErr = Wrapf(ErrStickyLimit, "sticky notes: %w");
  EXPECT_EQ(reply("POST", "/api/sticky/open", R"({"note":"/n/2","collection":"/c/"})"), R"(409 {"error":"stickyLimit"})");
  // Any other error becomes a general 500, and its text is not passed on to the client.
  host->openErr = Error::New("sticky notes: the client window is not there");
  EXPECT_EQ(reply("POST", "/api/sticky/open", R"({"note":"/n/3","collection":"/c/"})"), R"(500 {"error":"stickyFailed"})");
  // The second and third requests are absent: a bad collection stops them before the host is
  // called.
  EXPECT_EQ(host->take(), (std::vector<std::string>{"open /n/1 /c/", "open /n/2 /c/", "open /n/3 /c/"}));
}

TEST_F(StickyRoutes, CloseAndPaint) {
  auto host = std::make_shared<FakeHost>();
  start(host);
  EXPECT_EQ(reply("POST", "/api/sticky/paint", R"({"note":"n","color":"#A1b2C3"})"), R"(200 {"painted":true})");
  // The rows fail in different ways: too short, no "#", too long, a "g" that is not a hex digit,
  // empty, and a leading space that is not trimmed.
  for (const char* colour : {"#abc", "a1b2c3", "#a1b2c3d", "#a1b2cg", "", " #a1b2c3"}) {
    EXPECT_EQ(reply("POST", "/api/sticky/paint", std::string(R"({"note":"n","color":")") + colour + "\"}"),
              R"(400 {"error":"badRequest"})")
        << colour;
  }
  // With the host saying no, paint answers 404 while close answers 200 with "closed" false.
  host->result = false;
  EXPECT_EQ(reply("POST", "/api/sticky/paint", R"({"note":"m","color":"#000000"})"), R"(404 {"error":"notFound"})");
  EXPECT_EQ(reply("POST", "/api/sticky/close", R"({"note":"m"})"), R"(200 {"closed":false})");
  // The first colour was sent in mixed case and must arrive in lower case. None of the six bad
  // colours appear.
  EXPECT_EQ(host->take(), (std::vector<std::string>{"paint n #a1b2c3", "paint m #000000", "close m"}));
}

TEST_F(StickyRoutes, FlushedAndDragWithoutCapabilities) {
  auto host = std::make_shared<FakeHost>();
  start(host);
  // This host has no use for the number 7. The request still succeeds and the number is left out
  // of the recorded call.
  EXPECT_EQ(reply("POST", "/api/sticky/flushed", R"({"note":"n","saved":false,"request":7})"), R"(200 {"heard":true})");
  EXPECT_EQ(reply("POST", "/api/sticky/flushed", R"({"note":"n"})"), R"(400 {"error":"badRequest"})");
  // Neither null nor text counts as an answer, so both are refused like a missing field.
  EXPECT_EQ(reply("POST", "/api/sticky/flushed", R"({"note":"n","saved":null})"), R"(400 {"error":"badRequest"})");
  EXPECT_EQ(reply("POST", "/api/sticky/flushed", R"({"note":"n","saved":"yes"})"), R"(400 {"error":"badRequest"})");
  host->result = false;
  EXPECT_EQ(reply("POST", "/api/sticky/flushed", R"({"note":"n","saved":true})"), R"(404 {"error":"notFound"})");
  EXPECT_EQ(reply("POST", "/api/sticky/drag", R"({"note":"n"})"), R"(409 {"error":"stickyUnsupported"})");
  // The empty note is reported before the missing ability to drag, so this is 400 while the line
  // above gets 409.
  EXPECT_EQ(reply("POST", "/api/sticky/drag", R"({"note":""})"), R"(400 {"error":"badRequest"})");
  EXPECT_EQ(host->take(), (std::vector<std::string>{"flushed n unsaved", "flushed n saved"}));
}

TEST_F(StickyRoutes, FlushedAndDragWithCapabilities) {
  auto host = std::make_shared<FullHost>();
  start(host);
  // The number is the largest 64-bit value. It would come back changed if it passed through a
  // floating-point number on the way.
  EXPECT_EQ(reply("POST", "/api/sticky/flushed", R"({"note":"n","saved":true,"request":18446744073709551615})"),
            R"(200 {"heard":true})");
  // Without a request number the extended call is still the one used, with 0 in its place.
  EXPECT_EQ(reply("POST", "/api/sticky/flushed", R"({"note":"n","saved":false})"), R"(200 {"heard":true})");
  EXPECT_EQ(reply("POST", "/api/sticky/drag", R"({"note":"n"})"), R"(200 {"moving":true})");
  host->result = false;
  // A refused drag is not an error: the reply stays 200 and only the "moving" value changes.
  EXPECT_EQ(reply("POST", "/api/sticky/drag", R"({"note":"n"})"), R"(200 {"moving":false})");
  EXPECT_EQ(host->take(), (std::vector<std::string>{"flushedRequest n saved 18446744073709551615",
                                                    "flushedRequest n unsaved 0", "drag n", "drag n"}));
}

TEST_F(StickyRoutes, List) {
  auto basic = std::make_shared<FakeHost>();
  basic->listing.limit = 10;
  start(basic);
  // No profile has been saved yet, so the account is empty. The basic host lacks the optional
  // interface, so "ordinary" is false.
  EXPECT_EQ(reply("GET", "/api/sticky/list"), R"(200 {"notes":[],"limit":10,"account":"","ordinary":false})");

  // Saved while the server is already running, so the expected account shows that the profile is
  // read again for each list request. In the result the name is trimmed, name and host are in
  // lower case, and the https default port 443 is written out.
  config::Config c;
  c.Corvel = "https://Corvel.Example.org/";
  c.Username = " Mario ";
  ASSERT_FALSE(config::Save(c));
  basic->listing.notes = {{"/n/1", "/c/"}, {"/n/2", "/c/"}};
  EXPECT_EQ(reply("GET", "/api/sticky/list"),
            R"(200 {"notes":[{"note":"/n/1","collection":"/c/"},{"note":"/n/2","collection":"/c/"}],"limit":10,)"
            R"("account":"mario@corvel.example.org:443","ordinary":false})");

  // An unreadable profile gives the empty account.
  testutil::WriteFile(config::Path(), "{oops");
  EXPECT_EQ(JsonParse(call("GET", "/api/sticky/list").body).value["account"], "");
}

// With the interface present, the reply follows the host's current answer, which is asked for on
// each request and not remembered.
TEST_F(StickyRoutes, ListReportsTheOrdinaryDesktop) {
  auto host = std::make_shared<FullHost>();
  host->listing.limit = 10;
  start(host);
  EXPECT_EQ(JsonParse(call("GET", "/api/sticky/list").body).value["ordinary"], true);
  host->ordinary = false;
  EXPECT_EQ(JsonParse(call("GET", "/api/sticky/list").body).value["ordinary"], false);
}

}  // namespace
}  // namespace quelt::server
