// The relays to the appliance: proxy, passthrough, chat, files and the
// softphone's WebSocket, against the development appliance.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/base/encoding.h"
#include "internal/secret/secret.h"
#include "internal/server/server.h"
#include "internal/testutil/testutil.h"
#include "tools/corvel-sim/sim.h"

namespace quelt::server {
namespace {

using testutil::Fetch;

// Answers the server's calls with success and default values, so it runs with no VPN or updater
// behind it; what these tests vary is the appliance, which the simulator plays.
class NoBackend : public Backend {
 public:
  Error CheckUpdate() override { return {}; }
  Error Connect(const vpn::Options&) override { return {}; }
  Error Disconnect() override { return {}; }
  Health GetHealth() override { return {true, true}; }
  Result<vpn::Snapshot> Snapshot() override { return vpn::Snapshot{}; }
  Result<update::State> UpdateState() override { return update::State{}; }
};

// Runs a real Server on a loopback port against a simulated appliance, with the account "demo"
// already saved. Tests act as the front-end through call() or Fetch, then ask sim_ what reached
// the appliance, so both sides of a relay can be checked.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!secret::Available()) GTEST_SKIP() << "no keyring: " << secret::Problem();
    (void)secret::Delete("demo");
    corvelsim::Options o;
    o.password = "demo-pass";
    o.basePath = "/quelt";
    auto [sim, serr] = corvelsim::Sim::Start(o);
    ASSERT_FALSE(serr) << serr.message();
    sim_ = std::move(sim);
    auto [s, err] = Server::New(std::make_shared<NoBackend>(), "1.0.0");
    ASSERT_FALSE(err);
    server_ = std::move(s);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide; url()
    // reads the chosen one back from the listener.
    auto [l, lerr] = http::Listener::Listen("127.0.0.1", 0);
    ASSERT_FALSE(lerr);
    listener_ = l;
    // Serve holds its thread until Shutdown, so it gets one of its own and the test's thread stays
    // free to make calls.
    thread_ = std::thread([this] { (void)server_->Serve(listener_); });
    Json save{{"corvel", sim_->Addr()}, {"username", "demo"}, {"password", "demo-pass"}};
    // The account is saved through the API itself, so the relays under test work from the same
    // configuration a front-end would have written.
    auto r = call("POST", "/api/config", JsonDump(save));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // GoogleTest runs this even when SetUp skipped or failed early, so server_ may be null and
  // thread_ may never have been started.
  void TearDown() override {
    // Shutdown comes before join because it is what makes Serve return; the other way round, join
    // would wait forever.
    if (server_) server_->Shutdown();
    if (thread_.joinable()) thread_.join();
    (void)secret::Delete("demo");
  }
  std::string url(const std::string& path) { return "http://" + listener_->Addr() + path; }
  // Sends the token in the Authorization header. Tests that need a request without that header, or
  // with the token in the query, use Fetch directly. The headers are taken by value so that the
  // token can be added to this copy.
  testutil::HttpReply call(const std::string& method, const std::string& path, const std::string& body = "",
                           std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + server_->Token());
    return Fetch(method, url(path), headers, body);
  }

  // Declared first because the two variables below take their paths from it. Members are
  // initialised in this order and before SetUp, so the server starts with its folders already
  // redirected.
  testutil::TempDir dir_;
  testutil::ScopedEnv config_{"XDG_CONFIG_HOME", dir_ / "config"};
  testutil::ScopedEnv state_{"XDG_STATE_HOME", dir_ / "state"};
  // Members are destroyed in reverse order, so the simulator outlives the server that talks to it.
  // The thread goes first and must be joined by then, since destroying a joinable std::thread ends
  // the program.
  std::unique_ptr<corvelsim::Sim> sim_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<http::Listener> listener_;
  std::thread thread_;
};

// Follows handleCorvelProxy through its three outcomes: a relayed answer, a refusal by the proxy
// client and a body refused before the client is called.
TEST_F(Relay, ProxyRelaysMethodsBodiesAndHeaders) {
  sim_->ClearRequests();
  // The unknown parameter junk is there to be dropped: the appliance must see an empty query.
  auto list = call("GET", "/api/groupware/collections?junk=1");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.headers["cache-control"], "no-store");
  EXPECT_EQ(list.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(list.headers["content-type"], "application/json; charset=utf-8");
  auto seen = sim_->RequestsTo("/api/groupware/collections");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "");

  // Methods the appliance client does not relay come back as its refusal.
  sim_->ClearRequests();
  // readRelayBody passes DELETE through without reading a body, so the refusal comes from
  // CorvelProxy as an error. The handler answers its errors with 502, which is why this is not a
  // 405.
  auto del = call("DELETE", "/api/groupware/events?id=1");
  EXPECT_EQ(del.status, 502);
  EXPECT_EQ(del.body, "{\"error\":\"method DELETE not allowed\"}\n");
  EXPECT_TRUE(sim_->RequestsTo("/api/groupware/events").empty());

  sim_->ClearRequests();
  // One byte more than kRelayBody (1048576). The read fails inside readRelayBody, which answers
  // 400 itself, so nothing is sent on.
  auto big = call("POST", "/api/groupware/notes", std::string(1048577, 'x'), {"Content-Type: application/json"});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "{\"error\":\"invalid request body\"}\n");
  EXPECT_TRUE(sim_->RequestsTo("/api/groupware/notes").empty());
}

// The proxy holds the whole reply before it writes a status, so an answer cut midway can still
// become a proper 502. The streamed relays cannot do this once they have begun; see
// AnAnswerCutMidwayFailsAtThePageToo.
TEST_F(Relay, ApplianceFailuresBecome502) {
  sim_->SetFault("/api/groupware/tasks", {.status = 0, .delayMs = 0, .cutBody = true});
  auto r = call("GET", "/api/groupware/tasks");
  EXPECT_EQ(r.status, 502) << r.body;
  // value() gives "" when the field is absent, so this fails for a missing error as well as for an
  // empty one.
  EXPECT_NE(JsonParse(r.body).value.value("error", ""), "");
}

// The passthrough answers through writeChatJSON, which sets the type and the cache header itself
// instead of copying them from the appliance.
TEST_F(Relay, PhonePassthroughIsJSON) {
  auto r = call("GET", "/api/phone/history");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  EXPECT_TRUE(JsonParse(r.body).value.contains("rows"));
}

TEST_F(Relay, ChatConfigMethods) {
  // PUT falls to the last branch of handleChatConfig, which answers without calling the chat
  // client.
  EXPECT_EQ(call("PUT", "/api/chat/config").body, "{\"error\":\"GET or POST required\"}\n");
  auto big = call("POST", "/api/chat/config", std::string(1048577, 'x'));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "{\"error\":\"invalid request body\"}\n");
}

// Two kinds of refusal: 404 when the handler does not know the endpoint's name, 403 when the
// client behind it rejects the method or path with its "not allowed" error.
TEST_F(Relay, RefusedFileAndChatRequestsNeverReachTheAppliance) {
  sim_->ClearRequests();
  // "list" is not a file endpoint and "/api/files/" leaves an empty name, hence 404. "upload" and
  // "download" are known names with the wrong method, hence 403. In the last row the room id
  // decodes to "!a/b:example.org"; the chat relay gets the raw path, so the escaped slash is still
  // visible when the path is judged.
  struct Case {
    std::string method, path;
    long status;
    std::string body;
  } cases[] = {
      {"GET", "/api/files/list", 404, "{\"error\":\"unknown file endpoint\"}\n"},
      {"GET", "/api/files/", 404, "{\"error\":\"unknown file endpoint\"}\n"},
      {"GET", "/api/files/upload", 403, "{\"error\":\"this file request is not allowed\"}\n"},
      {"POST", "/api/files/download", 403, "{\"error\":\"this file request is not allowed\"}\n"},
      {"DELETE", "/api/chat/_matrix/client/v3/sync", 403, "{\"error\":\"this chat request is not allowed\"}\n"},
      {"GET", "/api/chat/_matrix/client/v3/sync/", 403, "{\"error\":\"this chat request is not allowed\"}\n"},
      {"GET", "/api/chat/_matrix/client/v3/rooms/%21a%2Fb%3Aexample.org/messages", 403,
       "{\"error\":\"this chat request is not allowed\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  // Requests were cleared once, before the loop, so these two checks cover every row of the table.
  EXPECT_TRUE(sim_->RequestsTo("/api/files").empty());
  EXPECT_TRUE(sim_->RequestsTo("/chat").empty());
}

TEST_F(Relay, DownloadTakesTheTokenFromTheQueryOnlyThere) {
  // No header: the download route accepts the query token, the others do not.
  auto read = Fetch("GET", url("/api/files/read?op=shares&token=" + server_->Token()));
  // This path falls under the "/api/files/" route, whose Bearer guard looks at the header alone.
  // Only "/api/files/download" is registered with Either.
  EXPECT_EQ(read.status, 401);
  EXPECT_EQ(read.body, "{\"error\":\"unauthorized\"}\n");
  sim_->ClearRequests();
  // The share does not exist and the outcome does not matter: the test needs the request to pass
  // the guard and reach the appliance.
  auto dl = Fetch("GET", url("/api/files/download?share=none&path=x&token=" + server_->Token()));
  EXPECT_NE(dl.status, 401) << dl.body;
  auto seen = sim_->RequestsTo("/api/files/download");
  ASSERT_EQ(seen.size(), 1u);
  // Only the file parameters travel on.
  EXPECT_EQ(seen[0].query.find("token"), std::string::npos) << seen[0].query;

  // The reverse case: /ws reads the token from the query alone, so a valid header does not help.
  // Its refusal is plain text, where the other guards answer in JSON. The guard runs first, so no
  // upgrade headers are needed here.
  auto ws = Fetch("GET", url("/ws"), {"Authorization: Bearer " + server_->Token()});
  EXPECT_EQ(ws.status, 401);
  EXPECT_EQ(ws.body, "unauthorized\n");
}

TEST_F(Relay, FilesUploadAndDownloadStreamThrough) {
  std::string content;
  // 300000 bytes are more than the 262144 of one copyStream buffer, so the download takes at least
  // two rounds of its loop. The running alphabet makes a lost or swapped piece show up in the
  // comparison.
  for (int i = 0; i < 300000; i++) content += static_cast<char>('a' + i % 26);
  // No content type of its own ("Content-Type:" makes the test client leave it out).
  auto up = call("POST", "/api/files/upload?share=Documents&path=Reports&name=big.txt&sort=1", content,
                 {"Content-Type:"});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.headers["cache-control"], "no-store");
  auto seen = sim_->RequestsTo("/api/files/upload");
  ASSERT_EQ(seen.size(), 1u);
  // sort is not a parameter of uploads and is gone; the rest arrives sorted by name, not in the
  // order the page sent it.
  EXPECT_EQ(seen[0].query, "name=big.txt&path=Reports&share=Documents");
  std::string sentType;
  for (auto& [k, v] : seen[0].headers)
    if (EqualFoldASCII(k, "Content-Type")) sentType = v;
  // With no type from the page, the relay sends the general binary type instead of an empty
  // header.
  EXPECT_EQ(sentType, "application/octet-stream");

  auto dl = Fetch("GET", url("/api/files/download?share=Documents&path=Reports/big.txt&token=" + server_->Token()));
  ASSERT_EQ(dl.status, 200) << dl.body;
  EXPECT_EQ(dl.body, content);
  EXPECT_NE(dl.headers["content-disposition"].find("big.txt"), std::string::npos);
  // The length survives the relay because copyStream passes on a Content-Length made of digits
  // only.
  EXPECT_EQ(dl.headers["content-length"], std::to_string(content.size()));
  EXPECT_EQ(dl.headers["x-content-type-options"], "nosniff");

  // An appliance refusal comes back with its own status and body.
  auto missing = call("GET", "/api/files/read?op=stat&share=Documents&path=nothing-here");
  // A refusal by the appliance is an answer and not an error of the relay, so copyStream passes
  // its status on; 502 is kept for requests that got no usable answer.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(JsonParse(missing.body).value.value("error", ""), "notFound");
}

TEST_F(Relay, ChatConfigAndRelay) {
  auto cfg = call("GET", "/api/chat/config");
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  Json j = JsonParse(cfg.body).value;
  EXPECT_EQ(j.value("basePath", ""), "/api/chat");
  // The chat token stays on the server's side. The field must be missing, and the next line checks
  // that the token's value does not turn up under some other name either.
  EXPECT_FALSE(j.contains("accessToken"));
  EXPECT_EQ(cfg.body.find(sim_->ChatToken("demo")), std::string::npos);

  auto sync = call("GET", "/api/chat/_matrix/client/v3/sync?timeout=0&junk=1");
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_TRUE(JsonParse(sync.body).value.contains("next_batch"));
  EXPECT_EQ(sync.headers["cache-control"], "no-store");

  // A room id travels still escaped and is understood by the chat service.
  auto rooms = sim_->ChatRooms("demo");
  ASSERT_FALSE(rooms.empty());
  // QueryEscape turns the "!" and ":" of a room id into %21 and %3A. handleChatRelay cuts its path
  // from rawPath, so those escapes reach the chat client as they were sent.
  auto msgs = call("GET", "/api/chat/_matrix/client/v3/rooms/" + http::QueryEscape(rooms[0]) + "/messages?dir=b&limit=5");
  EXPECT_EQ(msgs.status, 200) << msgs.body;
  EXPECT_TRUE(JsonParse(msgs.body).value.contains("chunk"));
}

// copyStream may have sent status 200 before the cut shows, and a status cannot be taken back.
// Aborting the transfer is then the only way left to tell the page that the answer is incomplete.
TEST_F(Relay, AnAnswerCutMidwayFailsAtThePageToo) {
  ASSERT_EQ(call("GET", "/api/chat/config").status, 200);
  sim_->SetFault("/chat/_matrix/client/v3/rooms/", {.status = 0, .delayMs = 0, .cutBody = true});
  auto rooms = sim_->ChatRooms("demo");
  ASSERT_FALSE(rooms.empty());
  auto r = call("GET", "/api/chat/_matrix/client/v3/rooms/" + http::QueryEscape(rooms[0]) + "/messages?limit=50");
  // The page's transfer breaks (or the relay had no answer to give): never
  // a short body passed off as whole.
  EXPECT_TRUE(!r.error.empty() || r.status == 502) << r.status << " " << r.body;
}

// The name an appliance gives a download, rewritten as a forced attachment
// under a name that cannot climb folders or split the header.
TEST(Disposition, DownloadsAreAttachmentsUnderASafeName) {
  // Three rules explain most rows. filename* wins over filename and is decoded from its own
  // charset: Latin-1 %E9 becomes %C3%A9 in UTF-8. The plain filename is an ASCII fallback in which
  // each byte of "é", a quote or a percent sign becomes "_", so "é" gives two. Folders are cut at
  // either kind of slash, so "../../.bashrc" leaves ".bashrc", while ".." leaves no name and the
  // header is a bare "attachment".
  struct Case {
    std::string header, want;
  } cases[] = {
      {"inline; filename=\"page.html\"", "attachment; filename=\"page.html\"; filename*=UTF-8''page.html"},
      {"inline", "attachment"},
      {"", "attachment"},
      {"attachment; filename=plain.txt; size=3", "attachment; filename=\"plain.txt\"; filename*=UTF-8''plain.txt"},
      {"attachment; filename=\"r__sum__.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf",
       "attachment; filename=\"r__sum__.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
      {"attachment; FILENAME*=iso-8859-1'en'caf%E9.txt",
       "attachment; filename=\"caf__.txt\"; filename*=UTF-8''caf%C3%A9.txt"},
      {"attachment; filename=\"a\\\"b;c.txt\"", "attachment; filename=\"a_b;c.txt\"; filename*=UTF-8''a%22b%3Bc.txt"},
      {"attachment; filename=\"../../.bashrc\"", "attachment; filename=\".bashrc\"; filename*=UTF-8''.bashrc"},
      {"attachment; filename=\"C:\\\\Users\\\\x.exe\"", "attachment; filename=\"x.exe\"; filename*=UTF-8''x.exe"},
      {"attachment; filename=\"..\"", "attachment"},
      {"attachment; filename=\"a\tb\x7f.txt\"", "attachment; filename=\"ab.txt\"; filename*=UTF-8''ab.txt"},
      {"attachment; filename=\"100%.txt\"", "attachment; filename=\"100_.txt\"; filename*=UTF-8''100%25.txt"},
      {"attachment; filename*=UTF-8''%ZZ", "attachment"},
  };
  for (const auto& c : cases) {
    // These are the two ends of what handleFilesRelay does for a download; the handler also puts
    // SafeFilename between them and falls back to the requested path when no name is left.
    EXPECT_EQ(http::AttachmentDisposition(http::DispositionFilename(c.header)), c.want) << c.header;
  }
}

// A reply given up halfway is not completed for the peer.
TEST(Abort, AStreamedReplyEndsWithoutItsLastChunk) {
  http::Server srv([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    w.Write(std::string(40000, 'x'));
    // Flush pushes the status and the data out before the abort, so the client has already seen a
    // good beginning and can learn of the failure only from the missing end.
    w.Flush();
    w.Abort();
  });
  auto [l, err] = http::Listener::Listen("127.0.0.1", 0);
  ASSERT_FALSE(err);
  std::thread t([&] { (void)srv.Serve(l); });
  auto r = Fetch("GET", "http://" + l->Addr() + "/");
  EXPECT_FALSE(r.error.empty()) << "status " << r.status << ", " << r.body.size() << " bytes";
  srv.Shutdown();
  t.join();
}

namespace {

// A masked client frame (the browser side of a WebSocket).
std::string maskedFrame(const std::string& payload) {
  std::string f;
  // FIN bit plus opcode 1: a whole text message in a single frame.
  f += static_cast<char>(0x81);
  // The high bit says the frame is masked, as a client's must be; the low seven bits are the
  // length. This form holds for payloads up to 125 bytes, since 126 and 127 announce a longer
  // length field. "REGISTER sip:pbx" has 16 bytes, which gives 0x90.
  f += static_cast<char>(0x80 | payload.size());
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  // The four mask bytes repeat along the payload: "R" (0x52) at index 0 is sent as 0x52 ^ 0x11 =
  // 0x43.
  for (size_t i = 0; i < payload.size(); i++) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// The page's upgrade request for the softphone's relay; an empty origin
// leaves the header out.
std::string upgradeRequest(const std::string& host, const std::string& origin, const std::string& token) {
  // The token goes in the address because a browser's WebSocket cannot set an Authorization
  // header. The host is a parameter because the server checks it before routing and later compares
  // Origin with it.
  return "GET /ws?token=" + token + " HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + (origin.empty() ? "" : "Origin: " + origin + "\r\n") +
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Protocol: sip\r\n\r\n";
}

// Returns a connected socket that the caller must close, or -1 when the connection fails.
int dialLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // A read that gets nothing for five seconds fails instead of blocking, so a relay that stays
  // silent makes the test fail rather than hang.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends req on a new connection and reads the answer's status line and
// headers (the connection may stay open after them).
std::string answerHead(uint16_t port, const std::string& req) {
  int fd = dialLoopback(port);
  if (fd < 0) return "cannot connect";
  std::string got;
  if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    // The head may arrive in several pieces, so reading goes on until the blank line. A closed
    // connection or the timeout ends the loop too, and the caller then gets whatever had come.
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

}  // namespace

TEST_F(Relay, WebSocketReachesThePBX) {
  // Saves the configuration again, now with the simulator's PBX as the target of the relay.
  Json save{{"corvel", sim_->Addr()}, {"username", "demo"}, {"password", ""}, {"pbxServer", sim_->PBXAddr()}};
  auto saved = call("POST", "/api/config", JsonDump(save));
  ASSERT_EQ(saved.status, 200) << saved.body;

  int fd = dialLoopback(listener_->Port());
  ASSERT_GE(fd, 0);
  // The first frame rides in the same write as the upgrade request.
  std::string req =
      upgradeRequest(listener_->Addr(), "http://" + listener_->Addr(), server_->Token()) + maskedFrame("REGISTER sip:pbx");
  // If the server dropped the bytes it had read beyond the request's head, this frame would be
  // lost and the echo below would never arrive.
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  // The echo as a server's frame: text, length 0x10 = 16, and no mask, because only clients mask.
  const std::string echo = std::string("\x81\x10") + "REGISTER sip:pbx";
  while (got.find(echo) == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 101") << got;
  // The accept value that the WebSocket standard derives from the fixed key in upgradeRequest; a
  // browser would refuse the connection without it.
  EXPECT_NE(got.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << got;
  EXPECT_NE(got.find(echo), std::string::npos) << got;

  auto ups = sim_->PBXUpgrades();
  ASSERT_EQ(ups.size(), 1u);
  // The PBX is asked for its own path, not for the /ws the page used.
  EXPECT_EQ(ups[0].target, "/pabx/ws");
}

// Another site's page that learnt the token still cannot open the relay: the
// browser names that page in Origin, and only the page's own is taken.
TEST_F(Relay, WebSocketFromAnotherOriginNeverReachesThePBX) {
  // With a working PBX configured, the absence of an upgrade can only mean that the request was
  // refused, not that there was nowhere to send it.
  Json save{{"corvel", sim_->Addr()}, {"username", "demo"}, {"password", ""}, {"pbxServer", sim_->PBXAddr()}};
  ASSERT_EQ(call("POST", "/api/config", JsonDump(save)).status, 200);
  const std::string self = listener_->Addr();
  const std::string port = std::to_string(listener_->Port());
  struct Case {
    std::string host, origin;
  } cases[] = {
      {self, "http://attacker.example"},
      {self, "http://attacker.example:" + port},
      {self, "null"},
      {self, "https://" + self},
      {self, "http://localhost:" + port},  // a loopback name, but not the page's own
      {self, "http://" + self + ".attacker.example"},
      {"localhost:" + port, "http://" + self},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so that an upgrade that slips through is reported with the row that
    // caused it.
    sim_->ClearPBXUpgrades();
    std::string got = answerHead(listener_->Port(), upgradeRequest(c.host, c.origin, server_->Token()));
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << c.host << " " << c.origin << ": " << got;
    EXPECT_TRUE(sim_->PBXUpgrades().empty()) << c.host << " " << c.origin;
  }
}

// What the appliance or another chat member sent is never run as a page of
// this server, where the token sits in the address.
TEST_F(Relay, RelayedContentCannotRunHere) {
  // Run as a page of this server, the script could call the API from the server's own origin.
  const std::string page = "<!doctype html><script>fetch('/api/config')</script>";
  auto up =
      call("POST", "/api/files/upload?share=Documents&path=Reports&name=page.html", page, {"Content-Type: text/html"});
  ASSERT_EQ(up.status, 200) << up.body;
  auto dl = Fetch("GET", url("/api/files/download?share=Documents&path=Reports/page.html&token=" + server_->Token()));
  ASSERT_EQ(dl.status, 200) << dl.body;
  EXPECT_EQ(dl.body, page);
  EXPECT_EQ(dl.headers["content-security-policy"], "sandbox");
  EXPECT_EQ(dl.headers["x-content-type-options"], "nosniff");
  // The page is still delivered byte for byte; what keeps it from running is the headers, here the
  // forced attachment.
  EXPECT_EQ(dl.headers["content-disposition"], "attachment; filename=\"page.html\"; filename*=UTF-8''page.html");
  // Even the appliance's refusal of a download is not shown in the page.
  auto missing = Fetch("GET", url("/api/files/download?share=Documents&path=Reports/none.html&token=" + server_->Token()));
  // The handler rewrites the disposition whatever the status is. When the appliance names no file,
  // the name comes from the path parameter; the semicolon in the next check shows that a name is
  // there.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers["content-security-policy"], "sandbox");
  EXPECT_EQ(missing.headers["content-disposition"].rfind("attachment;", 0), 0u) << missing.headers["content-disposition"];

  auto media = call("POST", "/api/chat/_matrix/media/v3/upload?filename=page.html", page, {"Content-Type: text/html"});
  ASSERT_EQ(media.status, 200) << media.body;
  std::string uri = JsonParse(media.body).value.value("content_uri", "");
  ASSERT_EQ(uri.rfind("mxc://", 0), 0u) << media.body;
  auto got = call("GET", "/api/chat/_matrix/client/v1/media/download/" + uri.substr(6));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, page);
  EXPECT_EQ(got.headers["content-security-policy"], "sandbox");
  EXPECT_EQ(got.headers["x-content-type-options"], "nosniff");

  // The buffered proxy does not go through copyStream and calls confineRelayed on its own, so it
  // needs a check of its own.
  auto proxied = call("GET", "/api/groupware/collections");
  EXPECT_EQ(proxied.headers["content-security-policy"], "sandbox");
}

// A front-end that goes away cancels what its request was doing.
TEST(PeerWatch, ADroppedConnectionCancelsTheRequest) {
  // The handler sets both flags on a server thread while the test polls them from this one, so
  // they must be atomic.
  std::atomic<bool> canceled{false};
  std::atomic<bool> started{false};
  http::Mux mux;
  mux.Handle("/wait", [&](http::ResponseWriter& w, http::Request& r) {
    started = true;
    int rounds = std::atoi(r.Query("rounds").c_str());
    // Each round takes 10 ms, so rounds=1000 keeps the request busy for some ten seconds unless
    // its context ends sooner.
    for (int i = 0; i < rounds && !r.ctx.Err(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    canceled = static_cast<bool>(r.ctx.Err());
    w.Write(canceled ? "canceled" : "live");
  });
  http::Server srv([&](http::ResponseWriter& w, http::Request& r) { mux.ServeHTTP(w, r); });
  auto [l, err] = http::Listener::Listen("127.0.0.1", 0);
  ASSERT_FALSE(err);
  std::thread t([&] { (void)srv.Serve(l); });

  // A bare socket, because the test has to hang up in the middle of a request, while Fetch waits
  // for the answer.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(l->Port());
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /wait?rounds=1000 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // Closing before the handler runs would prove nothing, so the test waits up to two seconds for
  // it to start.
  for (int i = 0; i < 200 && !started; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(started);
  close(fd);
  // Six seconds at the most, less than the ten the handler would take by itself, so a wait that
  // succeeds means the loop was cut short.
  for (int i = 0; i < 600 && !canceled; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(canceled);

  // A client that stays gets its answer with the context live.
  auto r = Fetch("GET", "http://" + l->Addr() + "/wait?rounds=30");
  EXPECT_EQ(r.body, "live");
  // The handler holds this test's variables by reference, so the server's thread must have ended
  // before they go out of scope.
  srv.Shutdown();
  t.join();
}

}  // namespace
}  // namespace quelt::server
