/*
 * Runs a real server on a loopback port and checks the status, update and disconnect routes over
 * HTTP. The fake backend returns whatever the test has put in its fields, and the fixture connects
 * it to the server, serves on a second thread and sends requests with the server's token. A test
 * first arranges the fake, then calls start, then compares replies. Bodies are mostly compared as
 * exact text, so field order and the closing newline are part of what is checked.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/server/server.h"
#include "internal/testutil/testutil.h"

namespace quelt::server {
namespace {

using testutil::Fetch;

// A service whose answers the test sets.
class FakeBackend : public Backend {
 public:
  // The call is counted before the error is returned. A test can thus tell a route that refused by
  // itself (0 calls) from one where the service failed (1 call).
  Error CheckUpdate() override {
    checks++;
    return checkErr;
  }
  Error Connect(const vpn::Options&) override { return {}; }
  Error Disconnect() override { return disconnectErr; }
  Health GetHealth() override { return {true, true}; }
  Result<vpn::Snapshot> Snapshot() override {
    // A set error wins over the stored snapshot, which is how a test simulates a service that is
    // down.
    if (snapErr) return snapErr;
    return snap;
  }
  Result<update::State> UpdateState() override {
    if (stateErr) return stateErr;
    return state;
  }
  vpn::Snapshot snap;
  Error snapErr, stateErr, checkErr, disconnectErr;
  update::State state;
  int checks = 0;
};

class Endpoints : public ::testing::Test {
 public:
  // The backend pointer and the applier switch are read here, so changing either of them later has
  // no effect on the running server. Fields inside the backend are read at each call.
  void start() {
    auto [s, err] = Server::New(backend, "1.2.46");
    ASSERT_FALSE(err);
    server = std::move(s);
    // The lambda reads applyErr when it runs and counts its calls. With the switch off no applier
    // is set, which stands for a build that cannot install.
    if (applier) server->SetUpdateApplier([this] {
      applied++;
      return applyErr;
    });
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The
    // listener's Addr then gives the real one.
    auto [l, lerr] = http::Listener::Listen("127.0.0.1", 0);
    ASSERT_FALSE(lerr);
    listener = l;
    // Serve blocks until Shutdown, so it needs its own thread.
    thread = std::thread([this] { (void)server->Serve(listener); });
  }
  // Shutdown has to come before join, or join would wait for a Serve that never returns. Both
  // steps are conditional because a test may call this itself before the framework does.
  void TearDown() override {
    if (server) server->Shutdown();
    if (thread.joinable()) thread.join();
  }
  testutil::HttpReply call(const std::string& method, const std::string& path) {
    return Fetch(method, "http://" + listener->Addr() + path, {"Authorization: Bearer " + server->Token()});
  }

  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  bool applier = true;
  Error applyErr;
  int applied = 0;
  std::unique_ptr<Server> server;
  std::shared_ptr<http::Listener> listener;
  std::thread thread;
};

TEST_F(Endpoints, StatusWithTheServiceDownAndAnOpenTarget) {
  backend->snapErr = Error::New("the service is not running");
  start();
  auto r = call("GET", "/api/status");
  EXPECT_EQ(r.status, 200);
  // With no snapshot every field has its default, and "disconnected" is filled in by the handler.
  // The optional "inUse" and "open" fields are absent.
  EXPECT_EQ(r.body,
            R"({"state":"disconnected","server":"","username":"","ip":"","error":"","since":0,"uptime":0,"downBps":0.0,)"
            R"("upBps":0.0,"rxBytes":0,"txBytes":0,"latencyMs":0.0,"windowVisible":true})"
            "\n");
  server->OpenTarget(NotifyTarget{"chat", "!r:x", ""});
  // The status route takes POST as well as GET, and this request uses up the target. Its empty
  // third field is left out of the JSON.
  auto withTarget = JsonParse(call("POST", "/api/status").body).value;
  EXPECT_EQ(JsonDump(withTarget["open"]), R"({"view":"chat","id":"!r:x"})");
  EXPECT_FALSE(JsonParse(call("GET", "/api/status").body).value.contains("open")) << "delivered once";
}

TEST_F(Endpoints, StatusCarriesTheSnapshotAndVisibility) {
  backend->snap.state = vpn::kConnected;
  backend->snap.ip = "10.0.0.2";
  // In the first status test this flag was false and the field was missing, so here it must
  // appear.
  backend->snap.inUse = true;
  start();
  auto j = JsonParse(call("GET", "/api/status").body).value;
  EXPECT_EQ(j["state"], "connected");
  EXPECT_EQ(j["ip"], "10.0.0.2");
  EXPECT_EQ(j["inUse"], true);
  EXPECT_EQ(j["windowVisible"], true);
}

// Each row starts from a working backend, changes at most one condition and expects one exact
// reply. The "service down" row is the exception to refusal: both reads fail and the install still
// goes ahead.
TEST_F(Endpoints, UpdateRefusals) {
  struct Case {
    const char* name;
    std::function<void(Endpoints&)> arrange;
    const char* method;
    const char* path;
    long status;
    const char* body;
  } cases[] = {
      {"state", [](Endpoints&) {}, "GET", "/api/update", 200,
       R"({"running":"","staged":"","checked":0,"busy":false,"error":"","disabled":false})"},
      {"state unreachable", [](Endpoints& t) { t.backend->stateErr = Error::New("dial: no service"); }, "GET", "/api/update",
       503, R"({"error":"dial: no service"})"},
      {"check", [](Endpoints&) {}, "POST", "/api/update/check", 202, R"({"started":true})"},
      {"check needs POST", [](Endpoints&) {}, "GET", "/api/update/check", 405, R"({"error":"POST required"})"},
      {"check disabled", [](Endpoints& t) { t.backend->state.disabled = true; }, "POST", "/api/update/check", 409,
       R"({"error":"updatesDisabled: updating is turned off on this computer by its administrator"})"},
      {"check fails", [](Endpoints& t) { t.backend->checkErr = Error::New("busy"); }, "POST", "/api/update/check", 503,
       R"({"error":"busy"})"},
      {"apply without applier", [](Endpoints& t) { t.applier = false; }, "POST", "/api/update/apply", 409,
       R"({"error":"this build cannot install updates"})"},
      {"apply disabled", [](Endpoints& t) { t.backend->state.disabled = true; }, "POST", "/api/update/apply", 409,
       R"({"error":"updatesDisabled: updating is turned off on this computer by its administrator"})"},
      {"apply while connecting", [](Endpoints& t) { t.backend->snap.state = vpn::kConnecting; }, "POST",
       "/api/update/apply", 409, R"({"error":"tunnelUp: disconnect the VPN first: installing restarts the client"})"},
      {"apply while another user's tunnel is up", [](Endpoints& t) { t.backend->snap.inUse = true; }, "POST",
       "/api/update/apply", 409, R"({"error":"tunnelUp: disconnect the VPN first: installing restarts the client"})"},
      {"apply with the service down", [](Endpoints& t) { t.backend->snapErr = t.backend->stateErr = Error::New("down"); },
       "POST", "/api/update/apply", 202, R"({"applying":true})"},
      {"apply fails", [](Endpoints& t) { t.applyErr = Error::New("no update is staged"); }, "POST", "/api/update/apply",
       409, R"({"error":"no update is staged"})"},
      {"disconnect fails", [](Endpoints& t) { t.backend->disconnectErr = Error::New("the tunnel belongs to another user"); },
       "POST", "/api/disconnect", 409, R"({"error":"the tunnel belongs to another user"})"},
      {"disconnect needs POST", [](Endpoints&) {}, "GET", "/api/disconnect", 405, R"({"error":"POST required"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh state must be in place before arrange runs, otherwise a disabled flag or an error from
    // one row would leak into the next.
    backend = std::make_shared<FakeBackend>();
    applier = true;
    applyErr = {};
    applied = 0;
    c.arrange(*this);
    start();
    auto r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, std::string(c.body) + "\n");
    if (std::string(c.path) == "/api/update/check") {
      // Calls reach the service for 202 and 503, and stop earlier for 405 and 409.
      EXPECT_EQ(backend->checks, c.status == 202 || c.status == 503 ? 1 : 0);
    }
    // The thread must be joined before the next start assigns a new one, because assigning over a
    // running std::thread ends the program. The reset leaves nothing for the framework's final
    // TearDown to shut down again.
    TearDown();
    server.reset();
  }
}

}  // namespace
}  // namespace quelt::server
