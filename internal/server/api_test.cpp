// The configuration, password, connect, features, softphone and sign-in
// endpoints against the development appliance and a private keyring.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/config/config.h"
#include "internal/secret/secret.h"
#include "internal/server/server.h"
#include "internal/testutil/testutil.h"
#include "tools/corvel-sim/sim.h"

namespace quelt::server {
namespace {

using testutil::Fetch;

// Takes the place of the service behind the server: the answers are fixed, except that Connect
// keeps the options it was given and returns connectErr, which a test can set beforehand.
class RecordingBackend : public Backend {
 public:
  Error CheckUpdate() override { return {}; }
  Error Connect(const vpn::Options& o) override {
    // Connect is called from the server's side while the test runs on its own thread. The tests
    // read the list without the lock, but only once the reply to their request has arrived.
    std::lock_guard lock(mu);
    connects.push_back(o);
    return connectErr;
  }
  Error Disconnect() override { return {}; }
  Health GetHealth() override { return {true, false}; }
  Result<vpn::Snapshot> Snapshot() override {
    vpn::Snapshot s;
    // The connect endpoint is expected to answer with this state as "connecting".
    s.state = vpn::kConnecting;
    return s;
  }
  Result<update::State> UpdateState() override {
    update::State s;
    // One step above the 1.2.46 the server is started with; the configuration reply must show it
    // as updateVersion.
    s.staged = "1.2.47";
    return s;
  }
  std::mutex mu;
  std::vector<vpn::Options> connects;
  Error connectErr;
};

// Each test gets its own simulated appliance, server, port and configuration directory. The
// keyring is the one thing shared between tests, which is why SetUp clears the user names they
// store passwords under.
class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping keeps the test body from running, but TearDown still runs, with no server made and
    // no thread started.
    if (!secret::Available()) GTEST_SKIP() << "no keyring: " << secret::Problem();
    // Results are ignored because a missing password is the normal case here.
    for (const char* user : {"demo", "Demo", "other", "nobody"}) (void)secret::Delete(user);
    corvelsim::Options o;
    o.password = "demo-pass";
    o.basePath = "/quelt";  // the base path the client assumes when none is typed
    auto [sim, serr] = corvelsim::Sim::Start(o);
    ASSERT_FALSE(serr) << serr.message();
    sim_ = std::move(sim);
    auto [s, err] = Server::New(backend_, "1.2.46");
    ASSERT_FALSE(err);
    server_ = std::move(s);
    // Records the address in place of starting a browser. The empty Error reports success, which
    // the start endpoint passes on as "opened": true.
    server_->SetBrowserOpener([this](const std::string& url) {
      opened_ = url;
      return Error();
    });
    // Port 0 lets the system pick a free one, so the tests take the address from the listener and
    // never assume a port.
    auto [l, lerr] = http::Listener::Listen("127.0.0.1", 0);
    ASSERT_FALSE(lerr);
    listener_ = l;
    thread_ = std::thread([this] { (void)server_->Serve(listener_); });
  }
  void TearDown() override {
    // Shutdown has to come before join, since the thread ends only when Serve returns. The checks
    // cover a SetUp that was skipped or stopped halfway.
    if (server_) server_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  testutil::HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Fetch(method, "http://" + listener_->Addr() + path, {"Authorization: Bearer " + server_->Token()}, body);
  }
  // A wrong status is recorded without ending the test, and the body is parsed either way, so
  // refusals can be examined through the same helper.
  Json callJSON(const std::string& method, const std::string& path, const std::string& body = "", long want = 200) {
    auto r = call(method, path, body);
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    return JsonParse(r.body).value;
  }
  // Completes a browser sign-in the way the identity provider's page would.
  void signInWithSSO() {
    sim_->SetSSO(true);
    // The start reply holds the provider's address, ApproveSignIn turns it into the callback
    // address, and fetching that completes the sign-in. The callback is fetched without the bearer
    // token, as a browser would do it.
    Json start = callJSON("POST", "/api/sso/start", "{}");
    auto back = sim_->ApproveSignIn(start["url"].get<std::string>());
    ASSERT_FALSE(back.err) << back.err.message();
    // A failed ASSERT leaves only this helper; the test that called it carries on.
    ASSERT_EQ(Fetch("GET", back.value).status, 200);
  }
  std::string saveBody(const std::string& user, const std::string& password) {
    // The spaces around the address make every save exercise the trimming too.
    Json j{{"corvel", "  " + sim_->Addr() + "  "}, {"username", user}, {"password", password}};
    return JsonDump(j);
  }

  // Must stay ahead of the two environment overrides, whose values are built from it: members are
  // initialised in the order they are declared. All of them are in place before SetUp creates the
  // server.
  testutil::TempDir dir_;
  testutil::ScopedEnv config_{"XDG_CONFIG_HOME", dir_ / "config"};
  testutil::ScopedEnv state_{"XDG_STATE_HOME", dir_ / "state"};
  std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();
  std::unique_ptr<corvelsim::Sim> sim_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<http::Listener> listener_;
  std::thread thread_;
  std::string opened_;
};

TEST_F(Api, FirstStartShowsAnEmptyConfiguration) {
  Json j = callJSON("GET", "/api/config");
  EXPECT_EQ(j["corvel"], "");
  EXPECT_EQ(j["configured"], false);
  EXPECT_EQ(j["platform"], "linux");
  EXPECT_EQ(j["version"], "1.2.46");
  EXPECT_EQ(j["updateVersion"], "1.2.47");
  EXPECT_EQ(j["service"], true);
  EXPECT_EQ(j["openconnect"], false);
  EXPECT_EQ(j["keyring"], true);
  // The reason is left out altogether while the keyring works, not sent as an empty string.
  EXPECT_FALSE(j.contains("keyringProblem"));
  // Compared as text, so the order of the two keys counts as well as their values.
  EXPECT_EQ(JsonDump(j["notifications"]), R"({"chat":true,"calendar":true})");
  EXPECT_EQ(call("PUT", "/api/config").body, "{\"error\":\"GET or POST required\"}\n");
}

TEST_F(Api, SaveRefusalsChangeNothing) {
  struct Case {
    std::string body;
    const char* error;
  } cases[] = {
      {"{", "invalid request body"},
      {R"({"corvel":5})", "invalid request body"},
      {R"({"corvel":" ","username":"demo"})", "the Corvel address and a username are required"},
      {R"({"corvel":":8443","username":"demo"})", "the Corvel address needs a host, not just a port"},
      {R"({"corvel":"corvel.example","username":"de\u0001mo"})", "the username is not valid"},
      {R"({"corvel":"corvel.example","username":"demo","vpnServer":"2001:db8::1"})",
       "an IPv6 server must be written in brackets, e.g. [2001:db8::1]"},
      {R"({"corvel":"corvel.example","username":"demo","vpnServer":"vpn.example:99999"})",
       "the server's port must be a number between 1 and 65535"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/config", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(JsonParse(r.body).value["error"], c.error) << c.body;
  }
  // No settings file existed before these requests, so its absence shows that none of the refusals
  // got as far as saving.
  EXPECT_FALSE(std::filesystem::exists(config::Path()));
  EXPECT_EQ(call("POST", "/api/config", std::string(70000, ' ')).status, 400) << "over the body limit";
}

TEST_F(Api, SavingRecordsTrustAndReachesTheAppliance) {
  Json saved = callJSON("POST", "/api/config", saveBody("demo", "demo-pass"));
  EXPECT_EQ(saved["corvel"], sim_->Addr()) << "trimmed";
  EXPECT_EQ(saved["hasPassword"], true);
  EXPECT_EQ(saved["configured"], true);

  // The first contact records the appliance's certificate in the file.
  Json features = callJSON("GET", "/api/features");
  // Asking for the features is what makes the server contact the appliance; the save alone is not
  // relied on for the fingerprint checked below.
  EXPECT_EQ(features["known"], true) << JsonDump(features);
  auto [c, err] = config::Load();
  ASSERT_FALSE(err);
  EXPECT_EQ(c.CorvelCert, sim_->LeafFingerprint());
  EXPECT_EQ(callJSON("GET", "/api/config")["corvelCert"], sim_->LeafFingerprint());

  // Saving the same account again without a password keeps the password
  // and clears both trust records.
  Json again = callJSON("POST", "/api/config", saveBody("demo", ""));
  EXPECT_EQ(again["hasPassword"], true);
  EXPECT_EQ(again["corvelCert"], "");
  // Checked in the file as well as in the reply, so the record is really gone and not just hidden
  // from the answer.
  EXPECT_EQ(config::Load().value.CorvelCert, "");
}

// Follows one password through a change of letter case, a move to another user and a move that has
// to fail because there is nothing to move.
TEST_F(Api, UserNameChangesMoveThePassword) {
  callJSON("POST", "/api/config", saveBody("demo", "secret-1"));
  // Only the letter case differs: not a change.
  callJSON("POST", "/api/config", saveBody("Demo", ""));
  EXPECT_TRUE(secret::Has("demo"));

  // The empty password in the request means "keep the stored one", so the server has to carry it
  // over to the new name.
  Json moved = callJSON("POST", "/api/config", saveBody("other", ""));
  EXPECT_EQ(moved["hasPassword"], true);
  EXPECT_EQ(secret::Get("other").value, "secret-1");
  EXPECT_FALSE(secret::Has("demo")) << "the old credential is gone";

  // Moving away from a user without a password saves nothing.
  (void)secret::Delete("other");
  auto r = call("POST", "/api/config", saveBody("nobody", ""));
  EXPECT_EQ(r.status, 400);
  // The part before the colon is a fixed code, and the rest is the store's own text for a missing
  // password.
  EXPECT_EQ(JsonParse(r.body).value["error"], "passwordNotMoved: no stored password");
  // The settings must still name the old user, or they would point at an account whose password
  // was never moved.
  EXPECT_EQ(config::Load().value.Username, "other");
}

TEST_F(Api, TrustForAnotherAuthorityIsDropped) {
  callJSON("POST", "/api/config", saveBody("demo", "demo-pass"));
  // A trust value learnt for a server the settings no longer name.
  config::Config c = config::Load().value;
  c.Corvel = "elsewhere.example";
  ASSERT_FALSE(config::Save(c));
  callJSON("GET", "/api/features");  // reaches nothing: the address does not resolve here
  EXPECT_EQ(config::Load().value.CorvelCert, "");
  // Surrounding spaces and letter case do not make two records differ, while a single changed
  // character does.
  EXPECT_TRUE(sameTrustRecord(" ABcd ", "abcd"));
  EXPECT_FALSE(sameTrustRecord("abcd", "abce"));
}

// Goes through the refusals in the order a new user meets them, first without settings and then
// without a password, before a connection is accepted.
TEST_F(Api, ConnectRefusalsAndTheOneTimeCode) {
  auto r = call("POST", "/api/connect", R"({"otp":"123456"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(JsonParse(r.body).value["error"], "not configured \u2014 set the server and credentials first");
  EXPECT_TRUE(backend_->connects.empty()) << "the service is not asked";

  callJSON("POST", "/api/config", saveBody("demo", ""));
  r = call("POST", "/api/connect", R"({"otp":"1"})");
  EXPECT_EQ(JsonParse(r.body).value["error"], "no stored password \u2014 open settings and save your credentials");

  callJSON("POST", "/api/config", saveBody("demo", "pw"));
  // A code made only of spaces is accepted and reaches the service as no code at all. The status
  // is 202 because the connection is merely under way when the reply is sent.
  Json snap = callJSON("POST", "/api/connect", R"({"otp":"   "})", 202);
  EXPECT_EQ(snap["state"], "connecting");
  ASSERT_EQ(backend_->connects.size(), 1u);
  EXPECT_EQ(backend_->connects[0].OTP, "");
  EXPECT_EQ(backend_->connects[0].Password, "pw");
  // The saved settings name no VPN server, so the address has to be derived from the appliance's.
  EXPECT_EQ(backend_->connects[0].Server, config::DeriveVPN(sim_->Addr()));

  // Set between two requests, when no Connect call is running that could read it at the same time.
  backend_->connectErr = Error::New("serverNotAllowed: the administrator does not allow this VPN server");
  r = call("POST", "/api/connect", R"({"otp":"42"})");
  EXPECT_EQ(r.status, 400);
  // The service's own message arrives unchanged, code included.
  EXPECT_EQ(JsonParse(r.body).value["error"], "serverNotAllowed: the administrator does not allow this VPN server");
  EXPECT_EQ(call("POST", "/api/connect", "not json").status, 400);
  EXPECT_EQ(call("GET", "/api/connect").status, 405);
}

TEST_F(Api, FeaturesAndSoftphoneWithoutCredentials) {
  EXPECT_EQ(callJSON("GET", "/api/features")["reason"], "notConfigured");
  EXPECT_EQ(callJSON("GET", "/api/phone/config")["reason"], "notConfigured");
  callJSON("POST", "/api/config", saveBody("demo", ""));
  EXPECT_EQ(callJSON("GET", "/api/features")["reason"], "noCredentials");
  EXPECT_EQ(callJSON("GET", "/api/phone/config")["reason"], "noCredentials");
  // Both endpoints must decide from the local settings alone, so the simulator has seen no
  // request, not even a failed sign-in.
  EXPECT_TRUE(sim_->Requests().empty()) << "nothing asked of the appliance";
  EXPECT_EQ(call("POST", "/api/phone/config").body, "{\"error\":\"GET required\"}\n");
}

// The softphone's relay address comes from the checked host alone: a page on
// a rebound name never learns an address (or the token) of its own making.
TEST_F(Api, SoftphoneAddressNamesOnlyThisServer) {
  sim_->SetSoftphone("demo", Json{{"configured", true}, {"extension", "201"}, {"password", "sip-pw"}});
  callJSON("POST", "/api/config", saveBody("demo", "demo-pass"));
  const std::string port = std::to_string(listener_->Port());
  const std::string url = "http://" + listener_->Addr() + "/api/phone/config";
  const std::string bearer = "Authorization: Bearer " + server_->Token();

  // The token is correct here and only the Host header is wrong, so the 403 comes from the host
  // check. The body is searched because a refusal must not carry the token or the phone password
  // either.
  auto rebound = Fetch("GET", url, {bearer, "Host: attacker.example:" + port});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body.find(server_->Token()), std::string::npos) << rebound.body;
  EXPECT_EQ(rebound.body.find("sip-pw"), std::string::npos) << rebound.body;

  // Host names compare without regard to case, and the address in the reply uses the lower-case
  // form and not the caller's spelling.
  auto named = Fetch("GET", url, {bearer, "Host: LOCALHOST:" + port});
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(JsonParse(named.body).value["wsUrl"], "ws://localhost:" + port + "/ws?token=" + server_->Token());
}

TEST_F(Api, SoftphoneAccountAndInCallFlag) {
  sim_->SetSoftphone("demo", Json{{"configured", true}, {"extension", "201"}, {"password", "sip-pw"},
                                  {"displayName", "Demo"}, {"iceServers", Json::array({Json{{"urls", "stun:x"}}})}});
  callJSON("POST", "/api/config", saveBody("demo", "demo-pass"));
  Json p = callJSON("GET", "/api/phone/config");
  EXPECT_EQ(p["configured"], true) << JsonDump(p);
  EXPECT_EQ(p["extension"], "201");
  // The request went to the listener's numeric address, so the relay address names that host,
  // whereas a request to localhost gets localhost back.
  EXPECT_EQ(p["wsUrl"], "ws://" + listener_->Addr() + "/ws?token=" + server_->Token());
  // The appliance's list is handed on as it came.
  EXPECT_EQ(JsonDump(p["iceServers"]), R"([{"urls":"stun:x"}])");

  struct Case {
    const char* body;
    long status;
    // Written without the line feed that ends each reply; the comparison below adds it.
    const char* reply;
  } cases[] = {
      {R"({"active":true})", 200, R"({"active":true})"},
      {R"({"active":false})", 200, R"({"active":false})"},
      {R"({"active":null})", 400, R"({"error":"expected {\"active\": true|false}"})"},
      {"{}", 400, R"({"error":"expected {\"active\": true|false}"})"},
      {R"({"active":"yes"})", 400, R"({"error":"expected {\"active\": true|false}"})"},
  };
  // Null, a missing field and a string are all refused and not read as false, which would silently
  // mark a call as ended.
  for (const auto& c : cases) {
    auto r = call("POST", "/api/phone/call", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, std::string(c.reply) + "\n") << c.body;
  }
}

TEST_F(Api, PasswordUnlock) {
  auto r = call("POST", "/api/password", R"({"password":""})");
  // Nothing is configured yet, so this answer also shows that the empty password is refused before
  // the settings are looked at.
  EXPECT_EQ(r.body, "{\"error\":\"a password is required\"}\n");
  EXPECT_EQ(call("POST", "/api/password", R"({"password":"x"})").body, "{\"ok\":false,\"error\":\"notConfigured\"}\n");

  callJSON("POST", "/api/config", saveBody("demo", ""));
  // Gives the account a session while no password is stored, which is the situation this endpoint
  // unlocks.
  signInWithSSO();
  // Makes the simulated appliance turn the password down; the empty outcome further on lets it
  // through again.
  sim_->SetUnlockOutcome("invalid");
  r = call("POST", "/api/password", R"({"password":"wrong"})");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"invalid\"}\n");
  EXPECT_FALSE(secret::Has("demo")) << "a refused password is not stored";

  sim_->SetUnlockOutcome("");
  r = call("POST", "/api/password", R"({"password":"demo-pass"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // The password reaches the keyring only after the appliance has accepted it.
  EXPECT_EQ(secret::Get("demo").value, "demo-pass");
}

// The shared folders must not wait for their next check after the account
// was set up or signed in: each of these tells the owner, refusals do not.
TEST_F(Api, SavesAndSignInsTellTheOwner) {
  // Atomic because the callback runs on the server's side while the test thread reads the count.
  std::atomic<int> told{0};
  server_->SetAccountChanged([&] { told++; });
  EXPECT_EQ(call("POST", "/api/config", R"({"corvel":" ","username":"demo"})").status, 400);
  EXPECT_EQ(told, 0) << "a refused save";
  callJSON("POST", "/api/config", saveBody("demo", ""));
  EXPECT_EQ(told, 1) << "a settings save";
  signInWithSSO();
  // A browser sign-in takes two requests, the start and the callback, yet the count rises by one
  // only.
  EXPECT_EQ(told, 2) << "a browser sign-in";
  sim_->SetUnlockOutcome("invalid");
  EXPECT_EQ(call("POST", "/api/password", R"({"password":"wrong"})").status, 403);
  EXPECT_EQ(told, 2) << "a refused password";
  sim_->SetUnlockOutcome("");
  EXPECT_EQ(call("POST", "/api/password", R"({"password":"demo-pass"})").status, 200);
  EXPECT_EQ(told, 3) << "a sign-in with the password";
}

// Follows a sign-in from a callback nobody asked for, through start, approval and result page, to
// a replayed callback and signing out.
TEST_F(Api, SingleSignOnEndToEnd) {
  sim_->SetSSO(true);
  callJSON("POST", "/api/config", saveBody("demo", ""));
  EXPECT_EQ(callJSON("GET", "/api/sso")["signedIn"], false);

  // A callback without a start.
  auto early = Fetch("GET", "http://" + listener_->Addr() + "/sso/callback?code=x&state=y");
  EXPECT_EQ(early.status, 400);
  EXPECT_NE(early.body.find("Questo accesso non \u00e8 pi\u00f9 valido."), std::string::npos) << "no start: Italian";

  // The language sent here decides that of the result page; "EN-us" must lead to the English text,
  // so neither the capitals nor the region may get in the way.
  Json start = callJSON("POST", "/api/sso/start", R"({"locale":"EN-us"})");
  ASSERT_TRUE(start["url"].is_string()) << JsonDump(start);
  EXPECT_EQ(start["opened"], true);
  EXPECT_EQ(opened_, start["url"].get<std::string>());
  auto back = sim_->ApproveSignIn(start["url"].get<std::string>());
  ASSERT_FALSE(back.err) << back.err.message();
  // Searching backwards from position 0 tests for a prefix. The sign-in has to come back to this
  // listener's own port, while the code and state after the question mark vary.
  EXPECT_EQ(back.value.rfind("http://127.0.0.1:" + std::to_string(listener_->Port()) + "/sso/callback?", 0), 0u)
      << back.value;
  auto page = Fetch("GET", back.value);
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("Signed in. You can close this tab"), std::string::npos);
  // Compared in full: nothing may load or run on the page apart from its inline styles, and it
  // cannot be framed or submit a form.
  EXPECT_EQ(page.headers["content-security-policy"],
            "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(callJSON("GET", "/api/sso")["signedIn"], true);
  EXPECT_EQ(callJSON("GET", "/api/features")["known"], true) << "the session works without a password";

  // Single use: the same callback again is refused.
  auto reused = Fetch("GET", back.value);
  // The first use has consumed the pending sign-in, so the same code and state meet the refusal of
  // a callback without a start.
  EXPECT_EQ(reused.status, 400);

  EXPECT_EQ(call("POST", "/sso/callback").body, "{\"error\":\"GET required\"}\n");
  // The deletion answers with the new state, and the separate GET after it confirms that the
  // session is really gone.
  EXPECT_EQ(callJSON("DELETE", "/api/sso")["signedIn"], false);
  EXPECT_EQ(callJSON("GET", "/api/sso")["signedIn"], false);
}

}  // namespace
}  // namespace quelt::server
