// The sim answers over real TLS the way the appliance client expects.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <csignal>
#include <set>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/testutil/testutil.h"
#include "tools/corvel-sim/sim.h"

namespace quelt::corvelsim {
namespace {

// The outcome of one request. code tells whether the transfer itself worked and status what the
// server answered, so tests of broken transfers look at code: a reply cut short can carry a normal
// status and still fail. status is 0 when no response arrived at all.
struct Reply {
  long status = 0;
  CURLcode code = CURLE_OK;
  std::string body;
  std::vector<std::string> headers;  // raw header lines
  std::string fingerprint;           // of the leaf the server presented
  // Returns the value of the first line whose name matches, ignoring case. The status line and the
  // blank line that ends the headers are also in the vector, but neither "HTTP/1.1 200 OK" nor an
  // empty string has a colon, so both are passed over. A missing header and an empty one both give
  // an empty string.
  std::string Header(const std::string& name) const {
    for (auto& h : headers) {
      auto colon = h.find(':');
      if (colon != std::string::npos && EqualFoldASCII(h.substr(0, colon), name)) {
        return std::string(TrimSpace(std::string_view(h).substr(colon + 1)));
      }
    }
    return {};
  }
  // A body that does not parse becomes a default Json value instead of an error, so a wrong reply
  // shows up as a failed comparison in the test that reads it.
  Json JsonBody() const {
    auto [j, err] = JsonParse(body);
    return err ? Json() : j;
  }
};

// Hashes the DER bytes and not the PEM text, because that is how KeyCert::fingerprint is defined;
// line breaks in the PEM therefore don't matter. Text that is no certificate gives an empty
// string, which matches no real fingerprint.
std::string pemFingerprint(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!x) return {};
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself and returns its length, so it has to be
  // released with OPENSSL_free.
  int n = i2d_X509(x, &der);
  std::string fp = Sha256Hex(std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_free(der);
  X509_free(x);
  return fp;
}

// A browser-like client: one cookie jar, one connection pool.
class Client {
 public:
  // caPEM empty: the certificate is not verified (pinning is the client's
  // business; these tests look at the fingerprint instead).
  explicit Client(std::string caPEM = "") : ca_(std::move(caPEM)) {
    h_ = curl_easy_init();
    // An empty file name reads nothing but switches on the handle's cookie engine. Without it the
    // session cookie set by a login would not be sent with later requests.
    curl_easy_setopt(h_, CURLOPT_COOKIEFILE, "");
  }
  ~Client() { curl_easy_cleanup(h_); }

  // Sends one request and waits for the whole reply. The curl handle, with its cookies and open
  // connections, is shared by all calls on a Client, and options stay set on it, so what differs
  // between requests is set again here. Redirects are not followed, which lets tests see the 302
  // and its Location.
  Reply Do(const std::string& method, const std::string& url, const std::string& body = "",
           std::vector<std::string> headers = {}, long timeoutMs = 10000) {
    Reply r;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h_, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    // A POST with an empty body still comes this way, so it goes out as a real POST of length 0.
    // curl does not copy POSTFIELDS; body has to live until the transfer is done. The explicit
    // size keeps bytes after a NUL from being lost.
    if (method == "POST" || !body.empty()) {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, long(body.size()));
    } else {
      // Takes the handle out of the POST mode an earlier call may have left, so that no old body
      // is sent again. The method name is then put back over the plain GET.
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Makes curl keep the certificates from the handshake; the fingerprint below is taken from
    // them. It has to be on before the connection is made.
    curl_easy_setopt(h_, CURLOPT_CERTINFO, 1L);
    curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    if (ca_.empty()) {
      curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
      // The blob struct is local to this block, and CURL_BLOB_COPY makes curl take its own copy of
      // the PEM. Peer and host checks stay at curl's defaults here, which are on, so the
      // certificate must chain to this CA and name the host in the URL.
      curl_blob blob{ca_.data(), ca_.size(), CURL_BLOB_COPY};
      curl_easy_setopt(h_, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_slist* list = nullptr;
    for (auto& h : headers) list = curl_slist_append(list, h.c_str());
    // curl keeps the pointer and not a copy, so the list is freed only after the transfer. With no
    // headers given the list is null, which also clears those of the previous call.
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    // The unary plus turns the lambda into a plain function pointer, which is needed because
    // curl_easy_setopt is variadic and does no conversion. Returning a count other than s * n
    // would make curl abort the transfer.
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      // curl hands over one header line per call with its line ending still attached. Stripping it
      // here keeps "\r" out of the stored lines.
      std::string line(p, s * n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      static_cast<std::vector<std::string>*>(u)->push_back(line);
      return s * n;
    });
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.headers);
    r.code = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_certinfo* ci = nullptr;
    if (curl_easy_getinfo(h_, CURLINFO_CERTINFO, &ci) == CURLE_OK && ci && ci->num_of_certs > 0) {
      // Entry 0 is the server's own certificate; issuers, if sent, come after it. Its fields are
      // "name:value" strings, and the PEM is the one starting with "Cert:", whose five characters
      // are cut off before hashing.
      for (curl_slist* s = ci->certinfo[0]; s; s = s->next) {
        std::string d = s->data;
        if (d.rfind("Cert:", 0) == 0) r.fingerprint = pemFingerprint(d.substr(5));
      }
    }
    curl_slist_free_all(list);
    return r;
  }

  // Lists the jar in Netscape format, one cookie per line with tab-separated fields: domain,
  // subdomain flag, path, secure flag, expiry, name, value. A path of /corvel/ on a Secure cookie
  // thus reads "/corvel/\tTRUE\t".
  std::string Cookies() {
    std::string out;
    curl_slist* list = nullptr;
    curl_easy_getinfo(h_, CURLINFO_COOKIELIST, &list);
    for (curl_slist* s = list; s; s = s->next) out += std::string(s->data) + "\n";
    curl_slist_free_all(list);
    return out;
  }

  // Posts the login form with the sim's own origin, as a browser would. The password goes into the
  // body unescaped, so it must not contain characters such as '&', '+' or '%'. Success is a 302; a
  // wrong password gives 200 with the form.
  Reply Login(Sim& sim, const std::string& password) {
    std::string body = "username=" + sim.User() + "&password=" + password + "&redirectTo=%2F";
    return Do("POST", sim.BaseURL() + "/login", body,
              {"Content-Type: application/x-www-form-urlencoded", "Origin: https://" + sim.Addr()});
  }

 private:
  CURL* h_;
  std::string ca_;
};

const char* kForm = "Content-Type: application/x-www-form-urlencoded";
const char* kJson = "Content-Type: application/json";

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// start the pointer may therefore be null, and a caller that wants to stop there has to check it.
std::unique_ptr<Sim> start(Options o = {}) {
  auto [sim, err] = Sim::Start(std::move(o));
  EXPECT_FALSE(err) << err.message();
  // The explicit move is needed: sim names a part of the returned pair and not a local variable,
  // so a plain return would try to copy the unique_ptr.
  return std::move(sim);
}

TEST(CorvelSim, LoginSetsTheSessionCookieUnderTheBasePath) {
  Options o;
  // The trailing slash is given on purpose. BaseURL must come back without it, so that paths
  // starting with "/" can be appended, while the cookie path and the redirect after login keep it.
  o.basePath = "/corvel/";
  o.useCA = true;
  auto sim = start(o);
  ASSERT_TRUE(sim);
  EXPECT_EQ(sim->BaseURL(), "https://127.0.0.1:" + std::to_string(sim->Port()) + "/corvel");
  Client c(sim->CACertPEM());  // verified against the test CA

  auto r = c.Do("GET", sim->BaseURL() + "/api/system/client/features");
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.JsonBody()["error"], "unauthorized");

  // The refused attempt comes first, while the jar is still empty; after a good login the check
  // for a missing cookie would prove nothing.
  r = c.Login(*sim, "not-" + sim->Password());
  EXPECT_EQ(r.status, 200);  // the form again
  EXPECT_NE(r.body.find("<form"), std::string::npos);
  EXPECT_EQ(c.Cookies().find("quelt_session"), std::string::npos);

  r = c.Login(*sim, sim->Password());
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/corvel/");
  std::string cookies = c.Cookies();
  EXPECT_NE(cookies.find("/corvel/\tTRUE\t"), std::string::npos) << cookies;  // Path, Secure
  EXPECT_NE(cookies.find("quelt_session"), std::string::npos);

  r = c.Do("GET", sim->BaseURL() + "/api/system/client/features", "", {"Accept: application/json"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.JsonBody()["vpn"], true);
  EXPECT_EQ(r.JsonBody()["drive"], true);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");

  r = c.Do("GET", sim->BaseURL() + "/api/system/pbx/softphone-config");
  EXPECT_EQ(r.JsonBody()["configured"], true);
  EXPECT_FALSE(r.JsonBody()["extension"].get<std::string>().empty());
  r = c.Do("GET", sim->BaseURL() + "/api/system/pbx/softphone-cdr");
  EXPECT_TRUE(r.JsonBody()["rows"].is_array());
  EXPECT_GT(r.JsonBody()["rows"].size(), 0u);
  r = c.Do("POST", sim->BaseURL() + "/api/system/pbx/softphone-prefs", R"({"outputVolume":40})", {kJson});
  EXPECT_EQ(r.JsonBody()["prefs"]["outputVolume"], 40);
  EXPECT_TRUE(r.JsonBody()["prefs"]["blf"].is_array());

  // Outside the base path nothing is served; the log names full paths.
  r = c.Do("GET", "https://" + sim->Addr() + "/api/system/client/features");
  EXPECT_EQ(r.status, 404);
  // RequestsTo takes the path below the base path, while the logged entry holds the full one. The
  // two entries are the refused and the accepted login, and the last must be the accepted one with
  // its 302.
  EXPECT_EQ(sim->RequestsTo("/login").size(), 2u);
  auto logged = sim->RequestsTo("/login").back();
  EXPECT_EQ(logged.path, "/corvel/login");
  EXPECT_EQ(logged.status, 302);

  // Expired sessions: 401 by default, a redirect to the form when switched.
  sim->ExpireSessions();
  EXPECT_EQ(c.Do("GET", sim->BaseURL() + "/api/system/client/features").status, 401);
  // The switch changes how the missing session is reported, not whether it is: the same request
  // that just got 401 now gets a redirect.
  sim->SetRedirectWithoutSession(true);
  r = c.Do("GET", sim->BaseURL() + "/api/system/client/features");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/corvel/login");
}

TEST(CorvelSim, LoginRedirectStaysOnTheAppliance) {
  auto sim = start();
  Client c;
  // Decoded, these are a scheme-relative address, an absolute one and a local path. The first two
  // would leave the host, so they must fall back to "/"; "/api/x" may be kept. A check for a
  // leading slash alone would let "//evil.example/" through.
  for (std::string to : {"%2F%2Fevil.example%2F", "https%3A%2F%2Fevil.example%2F", "%2Fapi%2Fx"}) {
    sim->ExpireSessions();
    auto r = c.Do("POST", sim->BaseURL() + "/login",
                  "username=demo&password=" + sim->Password() + "&redirectTo=" + to, {kForm});
    EXPECT_EQ(r.status, 302);
    std::string loc = r.Header("Location");
    EXPECT_TRUE(loc == "/" || loc == "/api/x") << loc;
  }
  // A state-changing request from another origin is refused.
  auto r = c.Do("POST", sim->BaseURL() + "/login", "username=demo&password=" + sim->Password(),
                {kForm, "Origin: https://evil.example"});
  EXPECT_EQ(r.status, 403);
}

TEST(CorvelSim, UnlockOutcomes) {
  auto sim = start();
  Client c;
  std::string url = sim->BaseURL() + "/api/account/unlock";
  // Sent before any login: without a session the answer is 401 whatever the password, and the
  // attempt is not part of the count checked at the end.
  EXPECT_EQ(c.Do("POST", url, "password=x", {kForm}).status, 401);
  ASSERT_EQ(c.Login(*sim, sim->Password()).status, 302);

  // An empty forced value lets the sim judge the password itself. A set one wins over the
  // password, which is why the last two cases fail with the right one.
  struct Case {
    std::string forced, password;
    int status;
    Json want;
  } cases[] = {
      {"", sim->Password(), 200, Json{{"ok", true}}},
      {"", "wrong", 403, Json{{"ok", false}, {"error", "invalid"}}},
      {"invalid", sim->Password(), 403, Json{{"ok", false}, {"error", "invalid"}}},
      {"tooManyAttempts", sim->Password(), 429, Json{{"ok", false}, {"error", "tooManyAttempts"}}},
  };
  for (auto& k : cases) {
    sim->SetUnlockOutcome(k.forced);
    auto r = c.Do("POST", url, "password=" + k.password, {kForm, "Accept: application/json"});
    EXPECT_EQ(r.status, k.status) << k.forced << " " << k.password;
    EXPECT_EQ(r.JsonBody(), k.want) << r.body;
  }
  // Wrong passwords in a row lock unlocking, even for the right one.
  sim->SetUnlockOutcome("");
  std::string last;
  // Just the last answer is kept, so the lock may set in at any of the five tries as long as it is
  // in place by the end.
  for (int i = 0; i < 5; i++) last = c.Do("POST", url, "password=wrong", {kForm}).JsonBody()["error"];
  EXPECT_EQ(last, "tooManyAttempts");
  EXPECT_EQ(c.Do("POST", url, "password=" + sim->Password(), {kForm}).JsonBody()["error"], "tooManyAttempts");
  // Four cases from the table, five wrong passwords and one right one make ten. Refused attempts
  // count too; the one without a session does not.
  EXPECT_EQ(sim->Unlocks(), 10);
}

// The PKCE S256 challenge: base64url of the 32 raw digest bytes, not of their hex form. The sim
// has to arrive at the same text from the verifier sent later in the exchange.
std::string challengeOf(const std::string& verifier) {
  auto d = Sha256(verifier);
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// What the client's BeginSignIn builds.
std::string authURL(Sim& sim, const std::string& endpoint, const std::string& verifier, const std::string& state,
                    const std::string& redirect) {
  // redirect and state are inserted as they are. A loopback address can be passed percent-encoded
  // or plain, since ':' and '/' are allowed in a query and both forms decode to the same address.
  return endpoint + "?client_id=quelt-client&code_challenge=" + challengeOf(verifier) +
         "&code_challenge_method=S256&login_hint=demo&redirect_uri=" + redirect +
         "&response_type=code&scope=openid&state=" + state + "&ui_locales=en";
  (void)sim;
}

std::map<std::string, std::string> queryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  std::string_view rest = q == std::string::npos ? "" : std::string_view(url).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
    auto eq = pair.find('=');
    char* v = curl_unescape(pair.substr(eq + 1).data(), int(pair.size() - eq - 1));
    out[std::string(pair.substr(0, eq))] = v;
    curl_free(v);
  }
  return out;
}

TEST(CorvelSim, SingleSignOnCodeAndRefreshGrants) {
  Options o;
  o.sso = true;
  auto sim = start(o);
  sim->AddUser("other", "other-password");
  Client c;
  std::string sso = sim->BaseURL() + "/api/system/client/sso";
  auto disc = c.Do("GET", sso, "", {"Accept: application/json"}).JsonBody();
  ASSERT_EQ(disc["enabled"], true);
  EXPECT_EQ(disc["clientId"], "quelt-client");
  std::string endpoint = disc["authorizationEndpoint"];
  EXPECT_EQ(endpoint, sim->BaseURL() + "/sso/authorize");

  // 43 characters is the shortest verifier PKCE allows. redirect is kept in plain form because the
  // exchange must name the same address the code was issued for; only the URL below carries it
  // encoded.
  std::string verifier = std::string(43, 'v'), redirect = "http://127.0.0.1:47316/sso/callback";
  std::string url = authURL(*sim, endpoint, verifier, "st1", "http%3A%2F%2F127.0.0.1%3A47316%2Fsso%2Fcallback");

  // The provider's page, as a browser sees it: a form, then the callback.
  auto pageR = c.Do("GET", url);
  EXPECT_EQ(pageR.status, 200);
  EXPECT_NE(pageR.body.find("name=\"password\""), std::string::npos);
  // The form sends the whole authorization request again together with the credentials, so the
  // provider decides from this POST alone. A wrong password shows the page again with 200 and
  // sends no code to the callback.
  auto wrong = c.Do("POST", endpoint, "client_id=quelt-client&redirect_uri=" + redirect +
                                          "&response_type=code&state=st1&code_challenge=" + challengeOf(verifier) +
                                          "&code_challenge_method=S256&username=demo&password=no&decision=approve",
                    {kForm});
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("Wrong user name or password"), std::string::npos);
  auto approved = c.Do("POST", endpoint,
                       "client_id=quelt-client&redirect_uri=" + redirect + "&response_type=code&state=st1&code_challenge=" +
                           challengeOf(verifier) + "&code_challenge_method=S256&username=demo&password=" +
                           sim->Password() + "&decision=approve",
                       {kForm});
  ASSERT_EQ(approved.status, 302);
  std::string loc = approved.Header("Location");
  EXPECT_EQ(loc.rfind(redirect + "?", 0), 0u) << loc;
  auto q = queryOf(loc);
  EXPECT_EQ(q["state"], "st1");
  EXPECT_EQ(q["iss"], sim->BaseURL());

  auto exch = [&](Json fields) {
    return c.Do("POST", sso, JsonDump(fields), {kJson, "Accept: application/json"});
  };
  // A wrong verifier is refused, and the code is spent.
  auto r = exch(Json{{"grant", "code"}, {"code", q["code"]}, {"verifier", std::string(43, 'w')},
                     {"redirectUri", redirect}, {"iss", q["iss"]}, {"username", "demo"}});
  EXPECT_EQ(r.JsonBody()["error"], "refused");
  r = exch(Json{{"grant", "code"}, {"code", q["code"]}, {"verifier", verifier}, {"redirectUri", redirect},
                {"username", "demo"}});
  EXPECT_EQ(r.JsonBody()["error"], "refused");
  EXPECT_EQ(c.Cookies().find("quelt_session"), std::string::npos);

  // A fresh sign-in with the right verifier opens a session.
  auto [loc2, aerr] = sim->ApproveSignIn(authURL(*sim, endpoint, verifier, "st2", redirect));
  ASSERT_FALSE(aerr) << aerr.message();
  auto q2 = queryOf(loc2);
  EXPECT_EQ(q2["state"], "st2");
  // "Demo" stands for the account demo: user names are matched without regard to case.
  r = exch(Json{{"grant", "code"}, {"code", q2["code"]}, {"verifier", verifier}, {"redirectUri", redirect},
                {"iss", q2["iss"]}, {"username", "Demo"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.JsonBody()["ok"], true);
  std::string token = r.JsonBody()["refreshToken"];
  EXPECT_FALSE(token.empty());
  EXPECT_NE(c.Cookies().find("quelt_session"), std::string::npos);
  EXPECT_EQ(c.Do("GET", sim->BaseURL() + "/api/system/client/features").status, 200);

  // Refresh: the token is replaced, the old one no longer works.
  r = exch(Json{{"grant", "refresh"}, {"refreshToken", token}, {"username", "demo"}});
  ASSERT_EQ(r.JsonBody()["ok"], true);
  std::string token2 = r.JsonBody()["refreshToken"];
  EXPECT_NE(token2, token);
  EXPECT_EQ(exch(Json{{"grant", "refresh"}, {"refreshToken", token}, {"username", "demo"}}).JsonBody()["error"],
            "refused");

  // Error codes of the exchange.
  std::string otherToken = sim->IssueRefreshToken("other");
  EXPECT_EQ(exch(Json{{"grant", "refresh"}, {"refreshToken", otherToken}, {"username", "demo"}}).JsonBody()["error"],
            "wrongUser");
  EXPECT_EQ(exch(Json{{"grant", "refresh"}, {"refreshToken", otherToken}, {"username", "nobody"}}).JsonBody()["error"],
            "unknownUser");
  auto [denied, derr] = sim->DenySignIn(authURL(*sim, endpoint, verifier, "st3", redirect));
  ASSERT_FALSE(derr);
  EXPECT_EQ(queryOf(denied)["error"], "access_denied");
  EXPECT_EQ(queryOf(denied)["state"], "st3");
  // The forced error wins over a token that would otherwise be good. It is cleared before single
  // sign-on is switched off, so that the second "off" comes from the switch and not from here.
  sim->SetExchangeError("off");
  EXPECT_EQ(exch(Json{{"grant", "refresh"}, {"refreshToken", token2}, {"username", "demo"}}).JsonBody()["error"], "off");
  sim->SetExchangeError("");
  sim->SetSSO(false);
  EXPECT_EQ(c.Do("GET", sso).JsonBody(), Json({{"enabled", false}}));
  EXPECT_EQ(exch(Json{{"grant", "refresh"}, {"refreshToken", token2}, {"username", "demo"}}).JsonBody()["error"], "off");

  // A callback that is not a loopback address never gets a code.
  auto [bad, berr] = sim->ApproveSignIn(authURL(*sim, endpoint, verifier, "s", "https%3A%2F%2Fevil.example%2Fcb"));
  EXPECT_TRUE(berr);
  EXPECT_EQ(c.Do("GET", authURL(*sim, endpoint, verifier, "s", "http%3A%2F%2Fevil.example%2Fcb")).status, 400);
}

TEST(CorvelSim, FaultSwitches) {
  auto sim = start();
  Client c;
  ASSERT_EQ(c.Login(*sim, sim->Password()).status, 302);
  std::string url = sim->BaseURL() + "/api/system/client/features";

  // A fault set on a path ending in "/" covers what lies below it, here the features route. times
  // = 1 lets it hit one request, after which the normal answer returns.
  sim->SetFault("/api/system/client/", {.status = 503, .times = 1});
  EXPECT_EQ(c.Do("GET", url).status, 503);
  EXPECT_EQ(c.Do("GET", url).status, 200);  // used up

  sim->SetFault("/api/system/client/features", {.cutBody = true});
  auto r = c.Do("GET", url);
  EXPECT_NE(r.code, CURLE_OK);  // the body ends early
  // A reply that was cut is logged with status 0, although its headers were sent.
  EXPECT_EQ(sim->Requests().back().status, 0);

  // Replaces the fault set on the same path above. The delay is far longer than the 300 ms the
  // client allows, so the client gives up first.
  sim->SetFault("/api/system/client/features", {.delayMs = 5000});
  r = c.Do("GET", url, "", {}, 300);
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);

  sim->ClearFaults();
  EXPECT_EQ(c.Do("GET", url).status, 200);
}

TEST(CorvelSim, RotationChangesTheCertificate) {
  auto sim = start();
  Client c;
  std::string url = sim->BaseURL() + "/login";
  auto r = c.Do("GET", url);
  std::string first = sim->LeafFingerprint();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(r.fingerprint, first);

  // false asks for a self-signed certificate, true for one issued by the test CA. Either way the
  // running server switches to it on the same port.
  sim->RotateCertificate(false);
  EXPECT_NE(sim->LeafFingerprint(), first);
  r = c.Do("GET", url);  // the kept-alive connection was dropped
  EXPECT_EQ(r.code, CURLE_OK);
  // The fingerprint comes from a handshake, so this also shows that the client connected anew
  // instead of reusing the old session.
  EXPECT_EQ(r.fingerprint, sim->LeafFingerprint());

  // Issued by the test CA, it verifies against it; the self-signed one did not.
  Client verified(sim->CACertPEM());
  EXPECT_EQ(verified.Do("GET", url).code, CURLE_PEER_FAILED_VERIFICATION);
  sim->RotateCertificate(true);
  r = verified.Do("GET", url);
  EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.fingerprint, sim->LeafFingerprint());
}


TEST(CorvelSim, GroupwareAnswersWithDemoDataAndRefusesStaleWrites) {
  auto sim = start();
  Client c;
  ASSERT_EQ(c.Login(*sim, sim->Password()).status, 302);
  std::string gw = sim->BaseURL() + "/api/groupware/";
  auto cols = c.Do("GET", gw + "collections?notes=1").JsonBody();
  ASSERT_TRUE(cols["contacts"].is_array() && cols["calendars"].is_array() && cols["notes"].is_array()) << cols;
  EXPECT_FALSE(c.Do("GET", gw + "collections").JsonBody().contains("notes"));
  std::string book = cols["contacts"][0]["href"], team, notes = cols["notes"][0]["href"];
  // Found by its display name, since hrefs are chosen by the sim. If no calendar has that name,
  // team stays empty and the event requests below fail.
  for (auto& cal : cols["calendars"])
    if (cal["displayName"] == "Team") team = cal["href"];

  auto contacts = c.Do("GET", gw + "contacts?collection=" + book).JsonBody()["contacts"];
  ASSERT_GT(contacts.size(), 0u);
  EXPECT_EQ(c.Do("GET", gw + "contacts").status, 400);
  EXPECT_EQ(c.Do("GET", gw + "contacts?collection=/nope/").status, 404);

  // A week of the daily series: one occurrence a day, all under the series' href.
  auto events = c.Do("GET", gw + "events?collection=" + team + "&from=2030-01-07T00:00:00Z&to=2030-01-13T23:59:59Z");
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(c.Do("GET", gw + "events?collection=" + team).status, 400);  // a range is required
  // In spite of its name, week covers five years. The range has to hold the whole series for the
  // count to reach 40; seven days of a daily event could give seven at most.
  Json week = c.Do("GET", gw + "events?collection=" + team + "&from=" + "2026-01-01T00:00:00Z" + "&to=2031-01-01T00:00:00Z")
                  .JsonBody()["events"];
  int standups = 0;
  std::set<std::string> hrefs;
  for (auto& e : week) {
    if (e["summary"] != "Stand-up") continue;
    standups++;
    hrefs.insert(e["href"].get<std::string>());
    EXPECT_TRUE(e["hasAlarm"].get<bool>());
    EXPECT_FALSE(e["reminders"][0]["at"].get<std::string>().empty());
  }
  EXPECT_EQ(standups, 40);  // COUNT=40
  EXPECT_EQ(hrefs.size(), 1u);

  // Notes: create, a stale update is a conflict, delete.
  auto created = c.Do("POST", gw + "notes",
                      JsonDump(Json{{"action", "create"}, {"collection", notes},
                                    {"note", Json{{"title", "Plan"}, {"text", "- [ ] a"}}}}),
                      {kJson});
  ASSERT_EQ(created.status, 200) << created.body;
  Json note = created.JsonBody()["note"];
  EXPECT_EQ(note["collection"], notes);
  // Every call sends the same text and varies only the etag, so a different result can only come
  // from the etag.
  auto upd = [&](const Json& etag) {
    return c.Do("POST", gw + "notes",
                JsonDump(Json{{"action", "update"}, {"href", note["href"]}, {"etag", etag}, {"note", Json{{"text", "- [x] a"}}}}),
                {kJson});
  };
  auto updated = upd(note["etag"]);
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.JsonBody()["note"]["title"], "Plan");  // fields not sent are kept
  // The first update gave the note a new etag, so the one from its creation no longer fits. The
  // write is refused with 409 even though the text is the same, and the delete below has to use
  // the etag from the update's reply.
  auto stale = upd(note["etag"]);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.JsonBody()["error"], "conflict");
  EXPECT_EQ(c.Do("POST", gw + "notes", JsonDump(Json{{"action", "create"}, {"collection", notes}, {"note", Json::object()}}),
                 {kJson}).JsonBody()["error"], "needsTitleOrText");
  auto del = c.Do("POST", gw + "notes",
                  JsonDump(Json{{"action", "delete"}, {"href", note["href"]}, {"etag", updated.JsonBody()["note"]["etag"]}}),
                  {kJson});
  EXPECT_EQ(del.status, 200);

  // Photos are image bytes; a card without one answers a JSON error.
  int photos = 0;
  for (auto& col : cols["contacts"]) {
    Json list = c.Do("GET", gw + "contacts?collection=" + col["href"].get<std::string>()).JsonBody();
    for (auto& k : list["contacts"]) {
      auto p = c.Do("GET", gw + "contact-photo?href=" + k["href"].get<std::string>());
      if (k.value("hasPhoto", false)) {
        photos++;
        // These eight bytes are the signature every PNG file starts with. The count after the
        // loops makes sure this branch ran at least once.
        EXPECT_EQ(p.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
      } else {
        EXPECT_EQ(p.status, 404);
      }
    }
  }
  EXPECT_GT(photos, 0);

  // Each account has its own data; nothing without a session.
  Client anon;
  EXPECT_EQ(anon.Do("GET", gw + "collections").status, 401);
  EXPECT_EQ(anon.Do("GET", sim->BaseURL() + "/api/cofra/snapshot").status, 401);
}

// The page's side of the vault transport: a P-256 key pair and unsealing.
struct PageKey {
  // The struct owns the key pair and frees it, so it is passed by reference. The private half
  // stays here; the sim is given the public point alone.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ~PageKey() { EVP_PKEY_free(key); }
  // An uncompressed P-256 point: one format byte and two coordinates of 32 bytes, 65 in all.
  // openV2 also feeds these exact bytes into the key derivation.
  std::string point() const {
    unsigned char p[65];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, p, sizeof p, &n);
    return std::string(reinterpret_cast<char*>(p), n);
  }
  std::string transportKey() const { return "p256." + Base64URLEncode(point()); }
};

// Opens a box laid out as 12 bytes IV, ciphertext, 16 bytes tag, hence the minimum of 28. The
// secret "s3cret-ü" is 9 bytes in UTF-8 and makes a box of 37. key must be 32 bytes. Failures
// return a marker in angle brackets, which shows up in the test's message.
std::string gcmOpen(const std::string& key, const std::string& box) {
  if (box.size() < 28) return "<short>";
  std::string iv = box.substr(0, 12), tag = box.substr(box.size() - 16), ct = box.substr(12, box.size() - 28);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(ct.size() + 16, '\0');
  int n = 0, m = 0;
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, u(key), u(iv));
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, u(ct), int(ct.size()));
  // The expected tag must be set before the final step, which is where it is compared. Until that
  // returns 1 the decrypted bytes are unproven, so they are not returned.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(tag.data()));
  int ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) return "<bad tag>";
  out.resize(size_t(n + m));
  return out;
}

// Unseals a value sent for a "p256." key: version byte 2, the sender's one-time public point (65
// bytes), then a box for gcmOpen. "s3cret-ü" gives 1 + 65 + 37 = 103 bytes. Both sides derive the
// AES key from an ECDH secret through HKDF, so order and content of the inputs must match the
// sim's exactly.
std::string openV2(const PageKey& page, const std::string& b64) {
  auto [box, err] = Base64Decode(b64);
  if (err || box.size() < 1 + 65 + 28 || box[0] != '\x02') return "<not v2>";
  std::string eph = box.substr(1, 65);
  // The point arrives as bare bytes, so the curve has to be named beside it before OpenSSL can
  // build a public key from it.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, eph.data(), eph.size()), OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* peer = nullptr;
  EVP_PKEY_fromdata_init(fctx);
  EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(fctx);
  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(page.key, nullptr);
  unsigned char secret[32];
  size_t slen = 32;
  EVP_PKEY_derive_init(dctx);
  EVP_PKEY_derive_set_peer(dctx, peer);
  EVP_PKEY_derive(dctx, secret, &slen);
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(peer);
  // The page's own point goes into the info and the one-time point into the salt, which ties the
  // key to both public keys. A box made for another page ends as "<bad tag>".
  std::string info = std::string(kVaultTransportLabel) + page.point();
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM kp[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                     OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret, 32),
                     OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, eph.data(), 65),
                     OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
                     OSSL_PARAM_construct_end()};
  unsigned char key[32];
  EVP_KDF_derive(kctx, key, 32, kp);
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  return gcmOpen(std::string(reinterpret_cast<char*>(key), 32), box.substr(66));
}

TEST(CorvelSim, VaultSealsSecretsForTheTransportKey) {
  auto sim = start();
  Client c;
  ASSERT_EQ(c.Login(*sim, sim->Password()).status, 302);
  std::string opURL = sim->BaseURL() + "/api/cofra/op";
  auto op = [&](Json body) { return c.Do("POST", opURL, JsonDump(body), {kJson}); };
  // The label is part of the HKDF info, so a changed or shortened text would change every derived
  // key.
  EXPECT_EQ(std::string(kVaultTransportLabel).size(), 24u);

  auto snap = c.Do("GET", sim->BaseURL() + "/api/cofra/snapshot").JsonBody();
  EXPECT_EQ(snap["configured"], true);
  EXPECT_EQ(snap["username"], "demo");
  ASSERT_GT(snap["records"].size(), 0u);
  for (auto& r : snap["records"]) EXPECT_FALSE(r.contains("secret")) << r;  // secrets never in the list

  // The non-ASCII letter shows that the secret passes through JSON and sealing as unchanged UTF-8
  // bytes.
  auto created = op(Json{{"op", "create"}, {"name", "Test"}, {"login", "me"}, {"secret", "s3cret-ü"}, {"folderId", ""}});
  ASSERT_EQ(created.JsonBody()["phase"], "ok") << created.body;
  std::string id = created.JsonBody()["id"];

  PageKey page;
  auto rev = op(Json{{"op", "reveal"}, {"id", id}, {"field", "secret"}, {"transportKey", page.transportKey()}});
  ASSERT_EQ(rev.JsonBody()["phase"], "revealed") << rev.body;
  EXPECT_EQ(openV2(page, rev.JsonBody()["value"]), "s3cret-ü");

  // The older transport: AES-GCM under SHA-256 of the key text.
  std::string hexKey = std::string(64, 'a');
  rev = op(Json{{"op", "reveal"}, {"id", id}, {"field", "secret"}, {"transportKey", hexKey}});
  auto [box, berr] = Base64Decode(rev.JsonBody()["value"].get<std::string>());
  auto d = Sha256(hexKey);
  // This form has no version byte and no public point, so the decoded value goes straight to
  // gcmOpen. The key is the hash of the 64 characters as text; they are not decoded from hex
  // first.
  EXPECT_EQ(gcmOpen(std::string(reinterpret_cast<const char*>(d.data()), 32), box), "s3cret-ü");

  EXPECT_EQ(op(Json{{"op", "reveal"}, {"id", id}, {"transportKey", "plain"}}).JsonBody()["phase"], "validation-error");
  // An update with an empty secret keeps it; a new one goes to the history.
  EXPECT_EQ(op(Json{{"op", "update"}, {"id", id}, {"name", "Moved"}, {"folderId", "f1"}, {"secret", ""}})
                .JsonBody()["phase"], "ok");
  EXPECT_EQ(op(Json{{"op", "update"}, {"id", id}, {"name", "Moved"}, {"secret", "new"}}).JsonBody()["phase"], "ok");
  auto hist = op(Json{{"op", "history"}, {"id", id}, {"transportKey", page.transportKey()}}).JsonBody();
  // Two updates were made but one entry is expected: the first left the secret empty and so
  // replaced nothing. The entry holds the value from before the change, sealed like a revealed
  // one.
  ASSERT_EQ(hist["entries"].size(), 1u) << hist;
  EXPECT_EQ(openV2(page, hist["entries"][0]["value"]), "s3cret-ü");

  auto otp = op(Json{{"op", "otp"}, {"id", "r2"}, {"transportKey", page.transportKey()}}).JsonBody();
  ASSERT_EQ(otp["phase"], "otp");
  std::string code = openV2(page, otp["value"]);
  // Also catches a failed unsealing, as none of the markers is six characters long.
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(op(Json{{"op", "create"}, {"name", ""}}).JsonBody()["errors"]["name"], "required");
  // In the demo data f2 lies below f1, so the move would make f1 its own descendant.
  EXPECT_EQ(op(Json{{"op", "moveFolder"}, {"id", "f1"}, {"parentId", "f2"}}).JsonBody()["errors"]["parentId"], "loop");
  // A colleague's shared folder is read-only here.
  EXPECT_EQ(op(Json{{"op", "renameFolder"}, {"id", "f4"}, {"folderName", "x"}}).status, 403);
  EXPECT_EQ(op(Json{{"op", "create"}, {"name", "Here"}, {"folderId", "f4"}}).status, 403);
  // The record is the user's own; what is refused is moving it into the read-only folder.
  EXPECT_EQ(op(Json{{"op", "update"}, {"id", id}, {"name", "Moved"}, {"folderId", "f4"}}).status, 403);
}

TEST(CorvelSim, ProgramPrintsWhereItServes) {
  testutil::TempDir dir;
  testutil::Process p({CORVEL_SIM_BINARY, "--base-path", "/corvel", "--ca-out", dir / "ca.pem", "--use-ca"},
                      {"CORVEL_SIM_PASSWORD=pw-from-env"});
  // The address and password are read from the output after this line has appeared, and ca.pem is
  // opened later still, so the wait must come first.
  auto line = p.WaitForLine("fingerprint:", std::chrono::seconds(20));
  ASSERT_TRUE(line) << p.Output();
  std::string out = p.Output();
  EXPECT_NE(out.find("password: pw-from-env"), std::string::npos) << out;
  auto at = out.find("serving ");
  ASSERT_NE(at, std::string::npos);
  std::string base = out.substr(at + 8, out.find('\n', at) - at - 8);
  Client c(testutil::ReadFile(dir / "ca.pem"));
  auto r = c.Do("POST", base + "/login", "username=demo&password=pw-from-env", {kForm});
  EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 302);
  p.Signal(SIGTERM);
  // Exit code 0 shows that the program handles SIGTERM and shuts down in order, instead of being
  // ended by the signal.
  EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace quelt::corvelsim
