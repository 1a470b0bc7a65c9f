/*
 * Runs the phone client against an in-process TLS server whose handler plays the appliance, and
 * checks what the client sends, stores and reports. A typical fixture test sets fields on the
 * fake, calls the client, then compares the returned reason or error with the counted requests.
 * The fixture replaces the clock, so back-off and sign-in deadlines are tested without waiting;
 * the path watch test does wait, in real milliseconds. Settings must be configured after the
 * server has started, because the address includes its port. The address, certificate pin,
 * password and single sign-on rules are each tried with both accepted and refused input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <map>

#include "internal/base/encoding.h"
#include "internal/phone/internal.h"
#include "internal/phone/testclient.h"
#include "internal/phone/testserver.h"

namespace quelt::phone {
namespace {

using testing::Cert;
using testing::TestRequest;
using testing::TestResponse;
using testing::TLSServer;

// A small appliance: the login form, single sign-on discovery and exchange,
// unlock and a few JSON endpoints, under the base path "/quelt".
struct FakeAppliance {
  // Guards the counters and the session list, which change while a request is handled. Tests read
  // the counters through hit and total, which take the same lock.
  std::mutex mu;
  std::string password = "secret";
  bool ssoEnabled = false;
  std::string authEndpoint = "https://idp.example/authorize?tenant=a+b";
  std::string exchangeError;        // when set, the exchange answers this code
  bool loginSetsCookie = true;
  std::string unlockError;          // when set, unlock answers this code
  // Goes down by one with each 401 the features route gives. A value of 1 is one lost session that
  // a new login repairs; 5 outlasts the client's single repeat, so the second 401 reaches the
  // caller.
  int features401Left = 0;          // features answers 401 this many times
  int featuresStatus = 200;
  std::string featuresBody = R"({"vpn":true,"phone":false,"groupware":true,"cofra":false,"drive":true,"notes":false,"tasks":true})";
  std::string softphoneBody = R"({"configured":true,"extension":"201","password":"x","displayName":"Ann","iceServers":[{"urls":"stun:s"}]})";
  std::string proxyBody = "{}";
  std::map<std::string, int> hits;  // "METHOD path" without query
  std::vector<std::string> cookies;  // valid session cookies

  // Counts the request first, so refused and unknown ones show up in hit and total too. The query
  // is cut off for the count and the routing; tests that care about parameters read the recorded
  // target from the server instead.
  TestResponse handle(const TestRequest& r) {
    std::lock_guard<std::mutex> l(mu);
    std::string path = r.target.substr(0, r.target.find('?'));
    hits[r.method + " " + path]++;
    auto has = [&](const char* h) { return r.headers.count(h) ? r.headers.at(h) : std::string(); };
    bool session = false;
    for (auto& c : cookies) {
      if (has("cookie").find("quelt_session=" + c) != std::string::npos) session = true;
    }
    auto json = [](int status, std::string body) {
      return TestResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
    };
    // Names the session after the list length, so the first login gets "s1" and a second one "s2".
    // After the features route clears the list the numbering starts again, and the next login gets
    // "s1" once more.
    auto newSession = [&]() {
      std::string c = "s" + std::to_string(cookies.size() + 1);
      cookies.push_back(c);
      return "quelt_session=" + c + "; Path=/quelt; Secure; HttpOnly";
    };
    // Discovery answers 404 when single sign-on is off, and the client then goes on to the
    // password form. The tests that leave ssoEnabled false depend on this.
    if (path == "/quelt/api/system/client/sso" && r.method == "GET") {
      if (!ssoEnabled) return json(404, "{}");
      return json(200, Json{{"enabled", true}, {"authorizationEndpoint", authEndpoint}, {"clientId", "quelt"},
                            {"scope", "openid"}}
                           .dump());
    }
    if (path == "/quelt/api/system/client/sso" && r.method == "POST") {
      // The refusal code travels in the JSON body of a 400. The client decides by that code, not
      // by the status: "wrongUser", "off", "unknownUser" and "boom" lead to four different
      // outcomes in SingleSignOnSessions.
      if (!exchangeError.empty()) return json(400, Json{{"ok", false}, {"error", exchangeError}}.dump());
      TestResponse resp = json(200, R"({"ok":true,"refreshToken":"rt-new"})");
      resp.headers.emplace_back("Set-Cookie", newSession());
      return resp;
    }
    if (path == "/quelt/login" && r.method == "POST") {
      auto v = ParseValues(r.body);
      // Compares the whole list of values, so a missing or repeated password field is refused as
      // well as a wrong one. A refusal is a 200 that shows the form again, not a 401, so the
      // client has to tell success by the redirect and its cookie.
      if (v["password"] != std::vector<std::string>{password}) return TestResponse{200, {}, "<form>"};
      TestResponse resp{302, {{"Location", "/quelt/"}}, ""};
      if (loginSetsCookie) resp.headers.emplace_back("Set-Cookie", newSession());
      return resp;
    }
    // The routes above open a session and so must come before this check. Everything below needs a
    // valid cookie, which means that an unknown path such as "/x" gives 401 without a session and
    // 404 with one.
    if (!session) return json(401, R"({"error":"unauthorized"})");
    if (path == "/quelt/api/account/unlock") {
      if (!unlockError.empty()) return json(400, Json{{"ok", false}, {"error", unlockError}}.dump());
      return json(200, R"({"ok":true})");
    }
    if (path == "/quelt/api/system/client/features") {
      if (features401Left > 0) {
        // Both steps matter. The counter limits how many times this happens, and clearing the
        // sessions makes the old cookie worthless, so a client that repeats the request without
        // logging in again gets the 401 from the session check.
        features401Left--;
        cookies.clear();  // the session has ended on the appliance
        return json(401, "{}");
      }
      return json(featuresStatus, featuresBody);
    }
    // Must stand before the prefix test below, since "/quelt/api/system/pbx/softphone-config" also
    // begins with "/quelt/api/system/pbx/" and would otherwise get proxyBody.
    if (path == "/quelt/api/system/pbx/softphone-config") return json(200, softphoneBody);
    if (path == "/quelt/big") return TestResponse{200, {{"Content-Type", "application/octet-stream"}}, bigBody()};
    // The answer has no Content-Type header, so the type the proxy reports in the tests has to
    // come from the body itself.
    if (path.rfind("/quelt/api/groupware/", 0) == 0 || path.rfind("/quelt/api/system/pbx/", 0) == 0)
      return TestResponse{200, {}, proxyBody};
    return json(404, "{}");
  }

  // Builds 3145745 bytes that can be computed again for comparison. As 7 and 26 share no factor,
  // the letters run a, h, o, v, c and repeat after 26 bytes, so a lost or swapped block shifts the
  // pattern or changes the length.
  static std::string bigBody() {
    std::string b(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<char>('a' + (i * 7) % 26);
    return b;
  }

  int hit(const std::string& k) {
    std::lock_guard<std::mutex> l(mu);
    // Looks before indexing, because operator[] on a map would add a zero entry for a request that
    // was never made.
    return hits.count(k) ? hits[k] : 0;
  }
  int total() {
    std::lock_guard<std::mutex> l(mu);
    int n = 0;
    for (auto& [k, v] : hits) n += v;
    return n;
  }
};

// Holds one appliance, its server and a client already configured for it. The fake is declared
// before the server, so it is destroyed after it and the handler does not outlive the object it
// calls.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate is signed by no other one, so the client has no chain to rely on and must go
    // by the fingerprint. Tests compare the recorded or pinned value with this certificate.
    cert_ = testing::MakeLeaf({"127.0.0.1"}, nullptr);
    server_ = std::make_unique<TLSServer>(cert_, std::vector<Cert>{},
                                          [this](const TestRequest& r) { return app_.handle(r); });
    // The clock and the pin callback are in place before the first configure, so the first contact
    // is already timed by now_ and its fingerprint is recorded.
    client_->SetClock([this] { return now_.load(); });
    client_->SetPinCallbacks(
        [this](const std::string& h, const std::string& v) {
          std::lock_guard<std::mutex> l(mu_);
          corvelPins_.emplace_back(h, v);
        },
        nullptr);
    configure();
  }

  // Called again with the same arguments it keeps the session; a different password or pin starts
  // a new one. The PBX address stays empty, so tests that dial the PBX call Configure themselves.
  void configure(const std::string& password = "secret", const std::string& pin = "") {
    client_->Configure("https://127.0.0.1:" + std::to_string(server_->port()) + "/quelt/", "Ann", password, pin, "",
                      "");
  }

  // Moves the test clock forward and is the one place that changes it after construction. The load
  // and the store are separate steps, so two threads advancing at once could lose a step; call it
  // from the test's own thread.
  void advance(Duration d) { now_.store(now_.load() + d); }

  FakeAppliance app_;
  Cert cert_;
  std::unique_ptr<TLSServer> server_;
  testing::Appliance client_;
  std::atomic<Clock::time_point> now_{Clock::now()};
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> corvelPins_;
  Context bg_ = Context::Background();
};

// The three forms differ in two points, the port and the brackets. ServerName drops both,
// HeaderHost keeps the brackets and drops only port 443, and HostName drops the port but keeps the
// brackets. So "[fe80::1]:8443" becomes "fe80::1", "[fe80::1]:8443" and "[fe80::1]".
TEST(AddressRules, ServerNameHeaderHostHostName) {
  struct Case {
    const char* authority;
    const char* serverName;
    const char* headerHost;
    const char* hostName;
  } cases[] = {
      {"corvel.example.org:443", "corvel.example.org", "corvel.example.org", "corvel.example.org"},
      {"corvel.example.org:8443", "corvel.example.org", "corvel.example.org:8443", "corvel.example.org"},
      {"[fe80::1]:443", "fe80::1", "[fe80::1]", "[fe80::1]"},
      {"[fe80::1]:8443", "fe80::1", "[fe80::1]:8443", "[fe80::1]"},
      {"10.0.0.5:443", "10.0.0.5", "10.0.0.5", "10.0.0.5"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ServerName(c.authority), c.serverName) << c.authority;
    EXPECT_EQ(HeaderHost(c.authority), c.headerHost) << c.authority;
    EXPECT_EQ(HostName(c.authority), c.hostName) << c.authority;
  }
  // Surrounding blanks and case do not matter, but the whole word has to be there.
  EXPECT_TRUE(IsPublic(" PUBLIC "));
  EXPECT_FALSE(IsPublic("publi"));
}

// The origin leaves the base path out, while the request address puts it between host and
// endpoint: "/portal" and "/api/x" give "/portal/api/x". A port other than 443 must appear in
// both.
TEST(AddressRules, RequestURLsAndOriginFollowTheAddress) {
  // Port 443 and a trailing slash: no port in the address or the origin.
  Session::Conn c443{nullptr, "corvel.example.org:443", "/portal", {}};
  HttpRequest r = ApplianceRequest(c443, "GET", "/api/x");
  EXPECT_EQ(r.url, "https://corvel.example.org/portal/api/x");
  EXPECT_EQ(ApplianceOrigin(c443), "https://corvel.example.org");
  EXPECT_EQ(HeaderValue(r.headers, "user-agent"), "QueltClient/1.0 (softphone)");
  Session::Conn c8443{nullptr, "corvel.example.org:8443", "/quelt", {}};
  EXPECT_EQ(ApplianceRequest(c8443, "GET", "/login").url, "https://corvel.example.org:8443/quelt/login");
  EXPECT_EQ(ApplianceOrigin(c8443), "https://corvel.example.org:8443");
}

// A PBX address without a port gets 443, and one with a port keeps it. The domain drops the port
// but keeps the brackets of an IPv6 address. Before Configure the host is empty, not ":443".
TEST(ClientBasics, PBXHostAndDomain) {
  testing::Appliance c;
  EXPECT_EQ(c->PBXHost(), "");
  c->Configure("corvel.example.org", "ann", "pw", "", "pbx.example.org", "");
  EXPECT_EQ(c->PBXHost(), "pbx.example.org:443");
  EXPECT_EQ(c->PBXDomain(), "pbx.example.org");
  c->Configure("corvel.example.org", "ann", "pw", "", "[fe80::1]:5061", "");
  EXPECT_EQ(c->PBXHost(), "[fe80::1]:5061");
  EXPECT_EQ(c->PBXDomain(), "[fe80::1]");
}

// With nothing known yet, vpn and phone are reported as on and the other features as off, with the
// reason beside them. No server runs here: both answers come from the settings alone, first
// without an address, then with an address but no user or password.
TEST(ClientBasics, FeaturesWithoutSettingsExplainWhy) {
  testing::Appliance c;
  Features f = c.profile.Features(Context::Background());
  EXPECT_EQ(JsonDump(f.ToJson()),
            R"({"vpn":true,"phone":true,"groupware":false,"cofra":false,"drive":false,"notes":false,"tasks":false,"known":false,"reason":"notConfigured"})");
  c->Configure("corvel.example.org", "", "", "", "", "");
  EXPECT_EQ(c.profile.Features(Context::Background()).Reason, "noCredentials");
}

TEST_F(ClientTest, LoginSendsTheFormAndKeepsTheSession) {
  Features f = client_.profile.Features(bg_);
  EXPECT_TRUE(f.Known);
  EXPECT_EQ(f.Reason, "");
  EXPECT_TRUE(f.Groupware);
  EXPECT_FALSE(f.Phone);
  auto reqs = server_->Requests();
  ASSERT_GE(reqs.size(), 3u);
  // Index 1, because the client asks for single sign-on first and turns to the form after the 404.
  // The features request follows, hence at least three requests in total.
  const TestRequest& login = reqs[1];
  EXPECT_EQ(login.target, "/quelt/login");
  std::string origin = "https://127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(login.headers.at("origin"), origin);
  EXPECT_EQ(login.headers.at("referer"), origin + "/quelt/login");
  EXPECT_EQ(login.headers.at("user-agent"), "QueltClient/1.0 (softphone)");
  EXPECT_EQ(login.headers.at("content-type"), "application/x-www-form-urlencoded");
  // The fields are in alphabetical order and the slash is escaped, so the whole body can be
  // compared as one string.
  EXPECT_EQ(login.body, "password=secret&redirectTo=%2F&username=Ann");
  EXPECT_EQ(reqs[0].headers.count("origin"), 0u);  // discovery sends none
  // First contact recorded the self-signed fingerprint once.
  ASSERT_EQ(corvelPins_.size(), 1u);
  EXPECT_EQ(corvelPins_[0].second, Fingerprint(cert_.der));

  // Same settings: the session stays.
  configure();
  client_.profile.Features(bg_);
  EXPECT_EQ(app_.hit("POST /quelt/login"), 1);
  // Any field changed (the pin included): a new login.
  configure("secret", Fingerprint(cert_.der));
  EXPECT_TRUE(client_.profile.Features(bg_).Known);
  EXPECT_EQ(app_.hit("POST /quelt/login"), 2);
  EXPECT_EQ(corvelPins_.size(), 1u);  // a matching pin records nothing
}

TEST_F(ClientTest, RefusedLoginBacksOffTenMinutes) {
  configure("wrong");
  EXPECT_EQ(client_.profile.Features(bg_).Reason, "rejected");
  EXPECT_EQ(app_.hit("POST /quelt/login"), 1);
  // The refusal happened at minute 0. At minute 9 the client still answers from memory. One minute
  // later, at exactly ten, it tries again and the login count goes from 1 to 2, so the limit
  // itself no longer belongs to the back-off.
  advance(std::chrono::minutes(9));
  int before = app_.total();
  // Goes to the session directly, since Features turns errors into a reason text and would hide
  // the message checked here.
  auto [r, err] = SessionTestAccess::Call(*client_.session, bg_, "GET", "/api/system/client/features", std::nullopt);
  EXPECT_TRUE(Is(err, ErrRejected));
  EXPECT_EQ(err.message(), "Corvel rejected the credentials");
  EXPECT_EQ(app_.total(), before);  // no traffic during the back-off
  advance(std::chrono::minutes(1));
  EXPECT_EQ(client_.profile.Features(bg_).Reason, "rejected");
  EXPECT_EQ(app_.hit("POST /quelt/login"), 2);
  // New settings clear the back-off at once.
  configure("secret");
  EXPECT_TRUE(client_.profile.Features(bg_).Known);
}

// Features requests are counted through the three parts. The first call makes 1. The lost session
// adds a refused request and its repeat, making 3. With the lasting 401 the same pair makes 5, and
// the client stops there, after one more login.
TEST_F(ClientTest, ExactlyOneRepeatAfter401) {
  ASSERT_TRUE(client_.profile.Features(bg_).Known);
  app_.features401Left = 1;  // the appliance forgot the session
  EXPECT_TRUE(client_.profile.Features(bg_).Known);
  EXPECT_EQ(app_.hit("POST /quelt/login"), 2);
  EXPECT_EQ(app_.hit("GET /quelt/api/system/client/features"), 3);

  app_.features401Left = 5;  // still 401 after logging in again
  auto [r, err] = SessionTestAccess::Call(*client_.session, bg_, "GET", "/api/system/client/features", std::nullopt);
  // A second 401 is not an error at this level: the caller gets the response with its status.
  // Features is what turns it into "rejected", as the last check shows.
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(app_.hit("GET /quelt/api/system/client/features"), 5);
  EXPECT_EQ(app_.hit("POST /quelt/login"), 3);
  app_.features401Left = 5;
  EXPECT_EQ(client_.profile.Features(bg_).Reason, "rejected");
}

// Three different faults share one reason: a redirect without a cookie, a 500 from the features
// route and a 200 whose body is not JSON. None of them counts as "rejected", which is kept for
// refused credentials.
TEST_F(ClientTest, LoginWithoutCookieAndServerErrors) {
  app_.loginSetsCookie = false;
  auto [r, err] = SessionTestAccess::Call(*client_.session, bg_, "GET", "/api/system/client/features", std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrNoSession));
  EXPECT_EQ(err.message(), "Corvel answered without a session: login returned no session cookie");
  EXPECT_EQ(client_.profile.Features(bg_).Reason, "serverError");

  app_.loginSetsCookie = true;
  app_.featuresStatus = 500;
  EXPECT_EQ(client_.profile.Features(bg_).Reason, "serverError");
  app_.featuresStatus = 200;
  app_.featuresBody = "not json";
  EXPECT_EQ(client_.profile.Features(bg_).Reason, "serverError");
}

TEST_F(ClientTest, TransportFailureIsUnreachableAndKeepsTheSession) {
  ASSERT_TRUE(client_.profile.Features(bg_).Known);
  // Read now, because the server object is gone after the reset and the expected message still
  // needs its port.
  int port = server_->port();
  server_.reset();  // nothing listens any more
  Features f = client_.profile.Features(bg_);
  EXPECT_EQ(f.Reason, "unreachable");
  auto [r, err] = SessionTestAccess::Call(*client_.session, bg_, "GET", "/x", std::nullopt);
  // Only the beginning is compared; what follows the last colon is the text of the underlying
  // network error, which differs between systems.
  EXPECT_EQ(err.message().rfind("cannot reach Corvel at 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << err.message();
  // A failed connection says nothing about the cookie, so the session is kept and no new login is
  // needed for that reason alone.
  EXPECT_TRUE(client_->loggedIn());
}

TEST_F(ClientTest, RefusedPinReachesTheCallerWrapped) {
  // A second certificate for the same address. Pinning it while the server shows cert_ gives a
  // mismatch in which the fingerprint is the only thing wrong.
  Cert other = testing::MakeLeaf({"127.0.0.1"}, nullptr);
  configure("secret", Fingerprint(other.der));
  auto [r, err] = SessionTestAccess::Call(*client_.session, bg_, "GET", "/x", std::nullopt);
  ASSERT_TRUE(err);
  // The message quotes the first 16 characters of the fingerprint that was presented, not of the
  // one that was pinned, so the user can see what the server offered.
  std::string want = "cannot reach Corvel at " + server_->authority() + ": certificate for " + server_->authority() +
                     " does not match the pinned fingerprint (" + Fingerprint(cert_.der).substr(0, 16) + "\xE2\x80\xA6)";
  EXPECT_EQ(err.message().rfind(want, 0), 0u) << err.message();
  // A refused certificate must not be recorded or replace the pin; otherwise the next attempt
  // would accept it.
  EXPECT_TRUE(corvelPins_.empty());
  EXPECT_EQ(client_->corvelTrust()->want(), Fingerprint(other.der));
}

TEST_F(ClientTest, SingleSignOnSessions) {
  // A token store in memory that records what it is asked.
  struct Store {
    std::map<std::string, std::string> tokens;
    std::vector<std::string> sets, deletes;
    int gets = 0;
    TokenStore callbacks() {
      return TokenStore{[this](const std::string& a) -> Result<std::string> {
                          gets++;
                          return tokens.count(a) ? tokens[a] : std::string();
                        },
                        [this](const std::string& a, const std::string& t) -> Error {
                          sets.push_back(a + "=" + t);
                          tokens[a] = t;
                          return {};
                        },
                        [this](const std::string& a) -> Error {
                          deletes.push_back(a);
                          tokens.erase(a);
                          return {};
                        }};
    }
  };
  std::string corvel = "https://127.0.0.1:" + std::to_string(server_->port()) + "/quelt/";
  std::string key = "ann@" + server_->authority();
  app_.ssoEnabled = true;

  // No token: sign in in the browser, after the discovery alone.
  {
    Store store;
    client_->SetTokenStore(store.callbacks());
    auto [r, err] = SessionTestAccess::Call(*client_.session, bg_, "GET", "/api/system/client/features", std::nullopt);
    EXPECT_TRUE(Is(err, ErrSignIn)) << err.message();
    EXPECT_EQ(app_.total(), 1);
    EXPECT_FALSE(client_->SignedInWithSSO());
    EXPECT_EQ(store.gets, 1);  // the empty answer is cached too
  }

  // A stored token is exchanged and replaced; the password unlocks.
  {
    // Declared before the client, because the callbacks point into this store and it has to
    // outlive the client that calls them.
    Store store;
    store.tokens[key] = "rt-old";
    testing::Appliance c;
    c->SetTokenStore(store.callbacks());
    c->Configure(corvel, "Ann", "secret", "", "", "");
    auto [r, err] = SessionTestAccess::Call(*c.session, bg_, "GET", "/api/system/client/features", std::nullopt);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(r.status, 200);
    auto reqs = server_->Requests();
    // Searches from the end for the latest exchange. The method has to be checked too, as
    // discovery uses the same path with GET.
    auto it = std::find_if(reqs.rbegin(), reqs.rend(), [](const TestRequest& q) {
      return q.method == "POST" && q.target == "/quelt/api/system/client/sso";
    });
    ASSERT_NE(it, reqs.rend());
    auto [j, jerr] = JsonParse(it->body);
    ASSERT_FALSE(jerr);
    EXPECT_EQ(j["grant"], "refresh");
    EXPECT_EQ(j["refreshToken"], "rt-old");
    EXPECT_EQ(j["username"], "Ann");
    // The exchange returned a new refresh token, and it must reach the store under the same key;
    // with "rt-old" left there, a restarted client would present a token that has been replaced.
    EXPECT_EQ(store.sets, std::vector<std::string>{key + "=rt-new"});
    EXPECT_EQ(app_.hit("POST /quelt/api/account/unlock"), 1);
    EXPECT_TRUE(c->SignedInWithSSO());
    // Keeping the token already cached writes nothing.
    SessionTestAccess::KeepToken(*c.session, "rt-new", Settings{corvel, "Ann"});
    EXPECT_EQ(store.sets.size(), 1u);
    // Sign-out forgets the token.
    c->SignOut();
    EXPECT_EQ(store.deletes, std::vector<std::string>{key});
    EXPECT_FALSE(c->SignedInWithSSO());
  }

  // The appliance names another user: the token is forgotten.
  {
    Store store;
    store.tokens[key] = "rt-x";
    // The token is valid for someone else, so the password is not tried in its place: the token is
    // deleted and the user is asked to sign in.
    app_.exchangeError = "wrongUser";
    testing::Appliance c;
    c->SetTokenStore(store.callbacks());
    c->Configure(corvel, "Ann", "secret", "", "", "");
    auto [r, err] = SessionTestAccess::Call(*c.session, bg_, "GET", "/api/system/client/features", std::nullopt);
    EXPECT_TRUE(Is(err, ErrSignIn)) << err.message();
    EXPECT_EQ(store.deletes, std::vector<std::string>{key});
  }

  // Single sign-on off on the exchange: the password form is used, and
  // without a password there are no credentials.
  {
    Store store;
    store.tokens[key] = "rt";
    app_.exchangeError = "off";
    testing::Appliance c;
    c->SetTokenStore(store.callbacks());
    c->Configure(corvel, "Ann", "", "", "", "");
    // With "off" the client falls back to the form, which needs a password. This client has a
    // token but no password, so it ends with no credentials rather than a request to sign in.
    EXPECT_TRUE(Is(SessionTestAccess::Call(*c.session, bg_, "GET", "/api/system/client/features", std::nullopt).err, ErrNoCredentials));
    c->Configure(corvel, "Ann", "secret", "", "", "");
    auto [r, err] = SessionTestAccess::Call(*c.session, bg_, "GET", "/api/system/client/features", std::nullopt);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(r.status, 200);
    // An unknown user is a refusal with the back-off.
    app_.exchangeError = "unknownUser";
    // The client above now holds a session and would not exchange its token again, so this case
    // and the next start from a new client on the same store.
    testing::Appliance u;
    u->SetTokenStore(store.callbacks());
    u->Configure(corvel, "Ann", "secret", "", "", "");
    EXPECT_TRUE(Is(SessionTestAccess::Call(*u.session, bg_, "GET", "/x", std::nullopt).err, ErrRejected));
    // A code the client gives no special meaning to is passed on in the message with the HTTP
    // status, so it can be found in a log.
    app_.exchangeError = "boom";
    testing::Appliance b;
    b->SetTokenStore(store.callbacks());
    b->Configure(corvel, "Ann", "secret", "", "", "");
    EXPECT_EQ(SessionTestAccess::Call(*b.session, bg_, "GET", "/x", std::nullopt).err.message(),
              "Corvel answered without a session: single sign-on answered HTTP 400 boom");
  }
}

// The password is sent along by itself once after single sign-on. If it is refused, repeating it
// with each new session could use up the attempts the appliance allows, so later sessions skip it
// until someone calls Unlock.
TEST_F(ClientTest, RefusedAutomaticUnlockIsNotRepeated) {
  app_.ssoEnabled = true;
  app_.unlockError = "invalid";
  // Only the lookup is given, and it returns the same token each time, so the second session can
  // be opened without storing the replacement.
  client_->SetTokenStore(TokenStore{[](const std::string&) -> Result<std::string> { return std::string("rt"); }});
  // The refused unlock does not spoil the session: the features are still read and reported as
  // known.
  ASSERT_TRUE(client_.profile.Features(bg_).Known);
  EXPECT_EQ(app_.hit("POST /quelt/api/account/unlock"), 1);
  app_.features401Left = 1;  // the session ends; the refresh token opens a new one
  ASSERT_TRUE(client_.profile.Features(bg_).Known);
  EXPECT_EQ(app_.hit("POST /quelt/api/system/client/sso"), 2);
  EXPECT_EQ(app_.hit("POST /quelt/api/account/unlock"), 1);  // no automatic unlock
  Error err = client_->Unlock(bg_, "secret");
  EXPECT_TRUE(Is(err, ErrPasswordRefused));
  EXPECT_EQ(app_.hit("POST /quelt/api/account/unlock"), 2);  // an explicit one is sent
  app_.unlockError = "tooManyAttempts";
  EXPECT_TRUE(Is(client_->Unlock(bg_, "secret"), ErrTooManyAttempts));
  app_.unlockError = "";
  EXPECT_FALSE(client_->Unlock(bg_, "secret"));
}

TEST_F(ClientTest, BrowserSignIn) {
  app_.ssoEnabled = true;
  auto [url1, e1] = client_->BeginSignIn(bg_, "http://127.0.0.1:9/cb", "it");
  ASSERT_FALSE(e1) << e1.message();
  auto [url2, e2] = client_->BeginSignIn(bg_, "http://127.0.0.1:9/cb", "");
  ASSERT_FALSE(e2) << e2.message();
  // The endpoint's own parameter stays; keys are sorted.
  std::string prefix = "https://idp.example/authorize?client_id=quelt&code_challenge=";
  // The endpoint began with "tenant", yet client_id now comes first, which shows that its
  // parameters were merged and sorted with the new ones instead of being placed in front.
  ASSERT_EQ(url1.rfind(prefix, 0), 0u) << url1;
  auto q1 = ParseValues(url1.substr(url1.find('?') + 1));
  auto q2 = ParseValues(url2.substr(url2.find('?') + 1));
  std::vector<std::string> keys;
  for (auto& [k, v] : q1) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method", "login_hint",
                                            "redirect_uri", "response_type", "scope", "state", "tenant",
                                            "ui_locales"}));
  EXPECT_EQ(q1["tenant"][0], "a b");
  EXPECT_EQ(q1["login_hint"][0], "Ann");
  EXPECT_EQ(q1["code_challenge_method"][0], "S256");
  EXPECT_EQ(q1["state"][0].size(), 22u);
  // A SHA-256 hash has 256 bits, and base64url without padding carries 6 bits per character, so 43
  // characters are needed.
  EXPECT_EQ(q1["code_challenge"][0].size(), 43u);
  EXPECT_EQ(q2.count("ui_locales"), 0u);
  EXPECT_NE(url1.find("tenant=a+b"), std::string::npos);

  // Only the second sign-in can complete.
  Error stale = client_->CompleteSignIn(bg_, {{"state", q1["state"][0]}, {"code", "c"}});
  EXPECT_TRUE(Is(stale, ErrNoSignIn));
  EXPECT_EQ(stale.message(), "no sign-in in progress");
  advance(std::chrono::minutes(10));  // exactly ten minutes is still in time
  Error ok = client_->CompleteSignIn(bg_, {{"state", q2["state"][0]}, {"code", "the-code"}, {"iss", "https://idp"}});
  ASSERT_FALSE(ok) << ok.message();
  EXPECT_TRUE(client_->loggedIn());
  auto reqs = server_->Requests();
  // The configured password makes the client send an unlock after the exchange. When that is the
  // last request recorded, the exchange is the one before it.
  auto [j, jerr] = JsonParse(reqs.back().target == "/quelt/api/account/unlock" ? reqs[reqs.size() - 2].body
                                                                              : reqs.back().body);
  ASSERT_FALSE(jerr);
  EXPECT_EQ(j["grant"], "code");
  EXPECT_EQ(j["code"], "the-code");
  EXPECT_EQ(j["redirectUri"], "http://127.0.0.1:9/cb");
  EXPECT_EQ(j["iss"], "https://idp");
  // Ties the two halves together: hashing the verifier sent to the appliance must give the
  // challenge that was put in the browser address.
  EXPECT_EQ(CodeChallenge(j["verifier"].get<std::string>()), q2["code_challenge"][0]);
  // Used once.
  EXPECT_TRUE(Is(client_->CompleteSignIn(bg_, {{"state", q2["state"][0]}, {"code", "c"}}), ErrNoSignIn));

  // Ten minutes and a second is too late.
  auto [url3, e3] = client_->BeginSignIn(bg_, "http://127.0.0.1:9/cb", "");
  ASSERT_FALSE(e3);
  auto q3 = ParseValues(url3.substr(url3.find('?') + 1));
  advance(std::chrono::minutes(10) + std::chrono::seconds(1));
  EXPECT_TRUE(Is(client_->CompleteSignIn(bg_, {{"state", q3["state"][0]}, {"code", "c"}}), ErrNoSignIn));

  // A refusal from the provider carries both texts and consumes the sign-in.
  auto [url4, e4] = client_->BeginSignIn(bg_, "http://127.0.0.1:9/cb", "");
  ASSERT_FALSE(e4);
  auto q4 = ParseValues(url4.substr(url4.find('?') + 1));
  Error refused = client_->CompleteSignIn(
      bg_, {{"state", q4["state"][0]}, {"error", "access_denied"}, {"error_description", "user said no"}});
  EXPECT_TRUE(Is(refused, ErrSSORefused));
  EXPECT_EQ(refused.message(), "single sign-on refused: access_denied user said no");
  EXPECT_TRUE(Is(client_->CompleteSignIn(bg_, {{"state", q4["state"][0]}, {"code", "c"}}), ErrNoSignIn));
  // A wrong state does not consume the pending one.
  auto [url5, e5] = client_->BeginSignIn(bg_, "http://127.0.0.1:9/cb", "");
  ASSERT_FALSE(e5);
  auto q5 = ParseValues(url5.substr(url5.find('?') + 1));
  EXPECT_TRUE(Is(client_->CompleteSignIn(bg_, {{"state", "forged"}, {"code", "c"}}), ErrNoSignIn));
  // The state is right, but a callback with neither a code nor an error cannot be exchanged, and
  // it is answered like a sign-in that does not exist.
  EXPECT_TRUE(Is(client_->CompleteSignIn(bg_, {{"state", q5["state"][0]}}), ErrNoSignIn));  // no code
}

// The address comes from the appliance and is opened in a browser, so plain http and an address
// that cannot be parsed are both refused, with the address quoted in the message. Single sign-on
// being off has an error of its own.
TEST_F(ClientTest, SignInAddressMustBeHttps) {
  app_.ssoEnabled = true;
  for (const char* bad : {"http://idp.example/authorize", "https://[bad/authorize"}) {
    app_.authEndpoint = bad;
    auto [url, err] = client_->BeginSignIn(bg_, "http://127.0.0.1:9/cb", "");
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(Is(err, ErrNoSession));
    EXPECT_EQ(err.message(), std::string("Corvel answered without a session: unusable sign-in address \"") + bad + "\"");
  }
  app_.ssoEnabled = false;
  auto [url, err] = client_->BeginSignIn(bg_, "http://127.0.0.1:9/cb", "");
  EXPECT_TRUE(Is(err, ErrSSOOff));
  // A fixed pair checks the transform by itself. The comparison in BrowserSignIn uses the same
  // function on both sides and would pass even if that function were wrong.
  EXPECT_EQ(CodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(ClientTest, AccountAndPassthrough) {
  auto [a, err] = client_.profile.Account(bg_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(a.Extension, "201");
  EXPECT_EQ(JsonDump(a.ToJson()),
            R"({"configured":true,"extension":"201","password":"x","displayName":"Ann","iceServers":[{"urls":"stun:s"}]})");
  // Not being configured is a valid answer, without an error. Once "configured" is true the other
  // fields are required, and the body after this one fails because it stops at the extension.
  app_.softphoneBody = R"({"configured":false})";
  auto [none, e2] = client_.profile.Account(bg_);
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_FALSE(none.Configured);
  app_.softphoneBody = R"({"configured":true,"extension":"201"})";
  EXPECT_EQ(client_.profile.Account(bg_).err.message(), "Corvel returned an incomplete softphone configuration");
  app_.softphoneBody = "{";
  EXPECT_EQ(client_.profile.Account(bg_).err.message().rfind("unreadable softphone configuration: ", 0), 0u);

  auto [p, perr] = client_.proxy.Passthrough(bg_, "POST", "prefs", std::string(R"({"a":1})"));
  ASSERT_FALSE(perr);
  EXPECT_EQ(p.status, 200);
  auto last = server_->Requests().back();
  EXPECT_EQ(last.target, "/quelt/api/system/pbx/softphone-prefs");
  EXPECT_EQ(last.headers.at("content-type"), "application/json");
  // The short name is checked against the known endpoints before it becomes part of a path;
  // "prefs" turns into "softphone-prefs", while "calls" is refused.
  EXPECT_EQ(client_.proxy.Passthrough(bg_, "GET", "calls", std::nullopt).err.message(), "unknown endpoint \"calls\"");
  // A method from outside cannot add lines to the request.
  int before = app_.total();
  auto [bad, berr] = client_.proxy.Passthrough(bg_, "GET /x HTTP/1.1\r\nX-Evil: 1\r\n", "prefs", std::nullopt);
  ASSERT_TRUE(berr);
  EXPECT_EQ(berr.message().rfind("cannot reach Corvel at ", 0), 0u) << berr.message();
  EXPECT_EQ(app_.total(), before);
}

// The proxy passes on chosen parameters only: "limit" is dropped, and of the two "href" values the
// first is kept. The values are escaped, so "a/b c" is sent as "a%2Fb+c" and its slash cannot be
// read as part of a path.
TEST_F(ClientTest, ProxyFiltersParametersAndSniffsContent) {
  auto [r, err] = client_.proxy.CorvelProxy(bg_, "GET", "groupware/contacts",
                                      {{"collection", "a/b c"}, {"limit", "5"}, {"href", "x"}, {"href", "y"}}, {});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(server_->Requests().back().target, "/quelt/api/groupware/contacts?collection=a%2Fb+c&href=x");
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8");

  // The three refusals below are decided from the method and the endpoint name, and the unchanged
  // total shows that none of them reached the appliance.
  int before = app_.total();
  EXPECT_EQ(client_.proxy.CorvelProxy(bg_, "POST", "groupware/collections", {}, std::string("{}")).err.message(),
            "groupware/collections is read-only");
  EXPECT_EQ(client_.proxy.CorvelProxy(bg_, "DELETE", "groupware/contacts", {}, {}).err.message(),
            "method DELETE not allowed");
  EXPECT_EQ(client_.proxy.CorvelProxy(bg_, "GET", "vault", {}, {}).err.message(), "unknown Corvel endpoint \"vault\"");
  EXPECT_EQ(app_.total(), before);

  app_.proxyBody = std::string("\x89PNG\r\n\x1A\n", 8) + "data";
  auto [png, perr] = client_.proxy.CorvelProxy(bg_, "GET", "groupware/contact-photo", {{"href", "h"}}, {});
  ASSERT_FALSE(perr);
  EXPECT_EQ(png.contentType, "image/png");
  EXPECT_EQ(png.body, app_.proxyBody);
  EXPECT_EQ(server_->Requests().back().target, "/quelt/api/groupware/contact-photo?href=h");

  // Most signatures are paired with one cut short by a byte. Seven bytes of the PNG mark are not
  // enough, and a RIFF file counts as WebP only if "WEBP" follows the four size bytes. Whatever is
  // not recognised is reported as JSON.
  struct Case {
    std::string body;
    const char* type;
  } cases[] = {
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\xFF\xD8", "application/json; charset=utf-8"},
      {std::string("\x89PNG\r\n\x1A", 7), "application/json; charset=utf-8"},
      {"GIF89a", "image/gif"},
      {"GIF87a", "image/gif"},
      {"RIFF\x01\x02\x03\x04WEBPx", "image/webp"},
      {"RIFF\x01\x02\x03\x04WEB", "application/json; charset=utf-8"},
      {"BM", "image/bmp"},
      {"B", "application/json; charset=utf-8"},
      {"{\"error\":\"x\"}", "application/json; charset=utf-8"},
  };
  for (auto& c : cases) EXPECT_EQ(SniffContentType(c.body), c.type) << c.body;
}

// Long transfers use a client of their own but share the cookie jar, so one login serves both. The
// cached client belongs to its jar: when new settings bring a new jar, the old client must not be
// handed out again.
TEST_F(ClientTest, StreamSessionSharesTheJarAndStreamsLargeBodies) {
  auto [s1, e1] = client_->streamSession(bg_);
  ASSERT_FALSE(e1) << e1.message();
  auto [plain, pe] = client_->connection();
  ASSERT_FALSE(pe);
  EXPECT_EQ(s1.http->Jar(), plain.http->Jar());
  EXPECT_NE(s1.http, plain.http);
  auto [s2, e2] = client_->streamSession(bg_);
  ASSERT_FALSE(e2);
  EXPECT_EQ(s2.http, s1.http);  // cached while the jar is the same

  // A body larger than the client's buffer arrives whole through small reads.
  HttpRequest req = ApplianceRequest(s1, "GET", "/big");
  auto [resp, derr] = s1.http->Do(bg_, req);
  ASSERT_FALSE(derr) << derr.message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(HeaderValue(resp->header, "content-type"), "application/octet-stream");
  std::string got;
  char buf[1000];
  while (true) {
    auto [n, rerr] = resp->Read(buf, sizeof buf);
    ASSERT_FALSE(rerr) << rerr.message();
    // Zero bytes without an error mark the end of the body; an error would have stopped the test
    // on the line before.
    if (n == 0) break;
    got.append(buf, n);
  }
  // Compared inside EXPECT_TRUE, so a failure prints the received length instead of two strings of
  // three megabytes.
  EXPECT_TRUE(got == FakeAppliance::bigBody()) << got.size();
  (void)resp->Close();

  // A cancelled context ends a transfer in progress with its error.
  auto [ctx, cancel] = Context::WithCancel(bg_);
  auto [r2, d2] = s1.http->Do(ctx, req);
  ASSERT_FALSE(d2) << d2.message();
  // Cancelled after the headers have arrived and before the first read. Some reads may still
  // deliver data already received, so the loop goes on until the error appears. If the body ended
  // normally, last would stay empty and the check would fail.
  cancel();
  Error last;
  size_t total = 0;
  while (true) {
    auto [n, rerr] = r2->Read(buf, sizeof buf);
    if (rerr) {
      last = rerr;
      break;
    }
    if (n == 0) break;
    total += n;
  }
  EXPECT_TRUE(Is(last, ErrCanceled)) << last.message() << " after " << total;

  // New settings: a new jar and a new long-request client.
  configure("secret", Fingerprint(cert_.der));
  auto [s3, e3] = client_->streamSession(bg_);
  ASSERT_FALSE(e3);
  EXPECT_NE(s3.http->Jar(), s1.http->Jar());
}

// The lookup given to SetPathWatch stands in for the routing table: it names the local address
// that would be used to reach the PBX. The watch compares it with the address the connection was
// made from and closes on a difference. mu is shared because lookup and log run on the watch
// thread.
TEST(PathWatch, ClosesOnPathChangeButNeverDuringACall) {
  testing::Appliance c;
  std::mutex mu;
  std::string source = "10.0.0.2";
  bool fail = false;
  c->SetPathWatch(std::chrono::milliseconds(20), [&](const std::string& remote) -> Result<std::string> {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(remote, "192.0.2.7");
    if (fail) return Error::New("network is unreachable");
    return source;
  });
  std::vector<std::string> lines;
  SetLog([&](std::string_view m) {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(m);
  });
  std::atomic<int> closed{0};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread watch([&] { SessionTestAccess::WatchPathAddrs(*c.session, ctx, "10.0.0.2", "192.0.2.7", [&] { closed++; }); });
  // About five checks at 20 milliseconds each, enough to show that an unchanged address closes
  // nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(closed.load(), 0);  // same path
  // The call has to be up before the address changes; the other way round, a check falling between
  // the two steps would close the connection.
  c->SetInCall(true);
  {
    std::lock_guard<std::mutex> l(mu);
    source = "10.0.0.9";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(closed.load(), 0);  // a call is up
  // The changed address is still there, so a check after the call has ended acts on it. The single
  // log line below shows that nothing was reported while the call was up.
  c->SetInCall(false);
  watch.join();  // the watch ends after closing
  EXPECT_EQ(closed.load(), 1);
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "phone: the path to the PBX at 192.0.2.7 now leaves from 10.0.0.9, not 10.0.0.2; reopening the "
              "connection on it");
    lines.clear();
    // A lookup that fails is treated like a changed path and also closes, but the log line gives
    // the error instead of a new address.
    fail = true;
  }
  std::thread watch2([&] { SessionTestAccess::WatchPathAddrs(*c.session, ctx, "10.0.0.2", "192.0.2.7", [&] { closed++; }); });
  watch2.join();
  EXPECT_EQ(closed.load(), 2);
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "phone: the PBX at 192.0.2.7 cannot be reached from here any more (network is unreachable); closing "
              "the connection made from 10.0.0.2");
  }
  // A missing address ends the watch at once; a cancelled context too.
  SessionTestAccess::WatchPathAddrs(*c.session, ctx, "", "192.0.2.7", [&] { closed++; });
  cancel();
  {
    std::lock_guard<std::mutex> l(mu);
    fail = false;
    // Back to the original address, so a changed path cannot be what ends the next watch. It
    // returns because the context is cancelled, and closed stays at 2.
    source = "10.0.0.2";
  }
  SessionTestAccess::WatchPathAddrs(*c.session, ctx, "10.0.0.2", "192.0.2.7", [&] { closed++; });
  EXPECT_EQ(closed.load(), 2);
  // The log callback refers to local variables of this test, so it has to be removed before they
  // go out of scope.
  SetLog(nullptr);
  // The system lookup answers for loopback.
  EXPECT_EQ(SystemSourceOf("127.0.0.1").value, "127.0.0.1");
}

TEST_F(ClientTest, DialTLSNeedsTheSessionAndPinsThePBX) {
  // The PBX gets a certificate of its own, so the recorded fingerprint shows which of the two
  // servers was pinned.
  Cert pbxCert = testing::MakeLeaf({"127.0.0.1"}, nullptr);
  TLSServer pbx(pbxCert);  // echoes
  std::vector<std::string> pbxPins;
  client_->SetPinCallbacks(nullptr, [&](const std::string& h, const std::string& v) { pbxPins.push_back(h + " " + v); });
  std::string corvel = "https://127.0.0.1:" + std::to_string(server_->port()) + "/quelt/";
  client_->Configure(corvel, "Ann", "secret", "", "", "");
  // The appliance settings are complete here, so a missing PBX address alone is enough to refuse
  // the dial.
  EXPECT_TRUE(Is(client_->DialTLS(bg_).err, ErrNotConfigured));  // no PBX
  client_->Configure(corvel, "Ann", "secret", "", pbx.authority(), "");
  auto [d, err] = client_->DialTLS(bg_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(d.authority, pbx.authority());
  EXPECT_EQ(pbxPins, std::vector<std::string>{pbx.authority() + " " + Fingerprint(pbxCert.der)});
  ASSERT_FALSE(d.conn->Write("GET /pabx/ws HTTP/1.1\r\n\r\n"));
  char buf[64];
  auto [n, rerr] = d.conn->Read(buf, sizeof buf);
  ASSERT_FALSE(rerr);
  // Looks at the first three characters only, since one read may return less than the whole echoed
  // request.
  EXPECT_EQ(std::string(buf, n).substr(0, 3), "GET");
  // Without a session the PBX is not dialled.
  configure("wrong");
  client_->Configure(corvel, "Ann", "wrong", "", pbx.authority(), "");
  // Taken before the refused attempt. An equal count afterwards shows that the failed login
  // stopped DialTLS before it opened a connection to the PBX.
  int handshakes = pbx.Handshakes();
  EXPECT_TRUE(Is(client_->DialTLS(bg_).err, ErrRejected));
  EXPECT_EQ(pbx.Handshakes(), handshakes);
}

}  // namespace
}  // namespace quelt::phone
