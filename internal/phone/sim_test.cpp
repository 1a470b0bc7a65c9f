// The client against the development appliance: real login, single sign-on,
// unlock, features and certificate rotation over TLS.
#include <gtest/gtest.h>

#include "internal/phone/internal.h"
#include "internal/phone/testclient.h"
#include "internal/phone/testserver.h"
#include "tools/corvel-sim/sim.h"

namespace quelt::phone {
namespace {

using corvelsim::Sim;

// Keeps each recorded pin as "authority value". The callback captures this object, so the tests
// declare it before the appliance client, which is then destroyed first.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> pins;
  PinFunc fn() {
    return [this](const std::string& h, const std::string& v) {
      std::lock_guard<std::mutex> l(mu);
      pins.push_back(h + " " + v);
    };
  }
};

// The tests configure the same user and password as set here. With useCA off the certificate is
// self-signed, so it has to be pinned by fingerprint.
std::unique_ptr<Sim> startSim(bool useCA, bool sso) {
  corvelsim::Options o;
  o.basePath = "/quelt";
  o.user = "demo";
  o.password = "demo-pass";
  o.useCA = useCA;
  o.sso = sso;
  auto [sim, err] = Sim::Start(std::move(o));
  EXPECT_FALSE(err) << err.message();
  return std::move(sim);
}

TEST(WithSim, PasswordLoginFeaturesAccountAndRotation) {
  auto sim = startSim(false, false);
  ASSERT_TRUE(sim);
  Recorded rec;
  testing::Appliance c;
  c->SetPinCallbacks(rec.fn(), nullptr);
  // With an empty pin the first certificate met is accepted and reported to the callback, which
  // the pin checks below rely on.
  c->Configure(sim->BaseURL(), "demo", "demo-pass", "", "", "");
  Context bg = Context::Background();

  Features f = c.profile.Features(bg);
  EXPECT_TRUE(f.Known) << f.Reason;
  auto [acct, aerr] = c.profile.Account(bg);
  ASSERT_FALSE(aerr) << aerr.message();
  // Two feature calls ran, yet the pin is recorded once.
  ASSERT_EQ(rec.pins.size(), 1u);
  EXPECT_EQ(rec.pins[0], sim->Addr() + " " + sim->LeafFingerprint());

  // The appliance forgets the session: one repeat logs in again.
  sim->ExpireSessions();
  EXPECT_TRUE(c.profile.Features(bg).Known);
  // An appliance may answer a lost session with a redirect instead of a 401; both must lead to one
  // new login and a repeat.
  sim->SetRedirectWithoutSession(true);
  sim->ExpireSessions();
  EXPECT_TRUE(c.profile.Features(bg).Known);

  // A server error and a cut-off body.
  sim->SetFault("/api/system/client/features", Sim::Fault{500, 0, false, 1});
  EXPECT_EQ(c.profile.Features(bg).Reason, "serverError");
  sim->SetFault("/api/system/client/features", Sim::Fault{0, 0, true, 1});
  EXPECT_NE(c.profile.Features(bg).Reason, "");

  // A replaced self-signed certificate is refused until the record is cleared.
  std::string pinned = sim->LeafFingerprint();
  // The new pin changes the settings and so resets the session. The next call has to make a new
  // connection and meets the rotated certificate.
  c->Configure(sim->BaseURL(), "demo", "demo-pass", pinned, "", "");
  sim->RotateCertificate(false);
  auto [r, err] = SessionTestAccess::Call(*c.session, bg, "GET", "/api/system/client/features", std::nullopt);
  ASSERT_TRUE(err);
  // LeafFingerprint() is read after the rotation, so the message must show the first 16 digits of
  // the new certificate, not of the pinned one.
  EXPECT_NE(err.message().find("does not match the pinned fingerprint (" + sim->LeafFingerprint().substr(0, 16)),
            std::string::npos)
      << err.message();
  EXPECT_EQ(c.profile.Features(bg).Reason, "unreachable");
  // Clearing the pin is again a change of settings: the new client accepts the replacement and
  // records its fingerprint.
  c->Configure(sim->BaseURL(), "demo", "demo-pass", "", "", "");
  EXPECT_TRUE(c.profile.Features(bg).Known);
  EXPECT_EQ(rec.pins.back(), sim->Addr() + " " + sim->LeafFingerprint());

  // A wrong password is refused and backs off.
  c->Configure(sim->BaseURL(), "demo", "nope", "", "", "");
  EXPECT_EQ(c.profile.Features(bg).Reason, "rejected");
  // The log is emptied after the first refusal, so the empty list below proves that the second
  // "rejected" came from the back-off without any request.
  sim->ClearRequests();
  EXPECT_EQ(c.profile.Features(bg).Reason, "rejected");
  EXPECT_TRUE(sim->Requests().empty());
}

TEST(WithSim, PublicCertificateUpgradesThePin) {
  auto sim = startSim(true, false);
  ASSERT_TRUE(sim);
  // Makes the simulator's own CA count as a system root for this test, so its certificate
  // validates like a public one.
  testing::TrustStore store(testing::Cert{sim->CACertPEM(), "", ""});
  Recorded rec;
  testing::Appliance c;
  c->SetPinCallbacks(rec.fn(), nullptr);
  // This pin matches no certificate in use. The connection succeeds because the chain validates,
  // and the record then changes from a fingerprint to "public".
  c->Configure(sim->BaseURL(), "demo", "demo-pass", std::string(64, 'a'), "", "");
  EXPECT_TRUE(c.profile.Features(Context::Background()).Known);
  EXPECT_EQ(rec.pins, std::vector<std::string>{sim->Addr() + " public"});
  // Now recorded "public": a self-signed replacement is a downgrade.
  c->Configure(sim->BaseURL(), "demo", "demo-pass", "public", "", "");
  sim->RotateCertificate(false);
  // The path does not matter, because the connection fails at the certificate before the request
  // could be answered.
  auto [r, err] = SessionTestAccess::Call(*c.session, Context::Background(), "GET", "/x", std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no longer validates against the system trust store"), std::string::npos)
      << err.message();
}

TEST(WithSim, BrowserSignInThenRefreshAndUnlock) {
  auto sim = startSim(false, true);
  ASSERT_TRUE(sim);
  std::map<std::string, std::string> tokens;
  std::mutex mu;
  testing::Appliance c;
  c->SetTokenStore(TokenStore{[&](const std::string& a) -> Result<std::string> {
                               std::lock_guard<std::mutex> l(mu);
                               // An unknown account gives an empty token, not an error;
                               // SignedInWithSSO() reads empty as not signed in.
                               return tokens.count(a) ? tokens[a] : std::string();
                             },
                             [&](const std::string& a, const std::string& t) -> Error {
                               std::lock_guard<std::mutex> l(mu);
                               tokens[a] = t;
                               return {};
                             },
                             [&](const std::string& a) -> Error {
                               std::lock_guard<std::mutex> l(mu);
                               tokens.erase(a);
                               return {};
                             }});
  c->Configure(sim->BaseURL(), "demo", "demo-pass", "", "", "");
  Context bg = Context::Background();
  // The configured password is correct, but with single sign-on active it does not open a session;
  // the browser is needed first.
  EXPECT_EQ(c.profile.Features(bg).Reason, "signIn");
  EXPECT_FALSE(c->SignedInWithSSO());

  auto [url, err] = c->BeginSignIn(bg, "http://127.0.0.1:47316/sso/callback", "en");
  ASSERT_FALSE(err) << err.message();
  auto [back, aerr] = sim->ApproveSignIn(url);
  ASSERT_FALSE(aerr) << aerr.message();
  Values v = ParseValues(back.substr(back.find('?') + 1));
  Query q;
  // ParseValues gives a list for each key, while the callback query takes pairs, so the first
  // value of each is passed on.
  for (auto& [k, vals] : v) q.emplace_back(k, vals[0]);
  Error cerr = c->CompleteSignIn(bg, q);
  ASSERT_FALSE(cerr) << cerr.message();
  EXPECT_TRUE(c->SignedInWithSSO());
  // CompleteSignIn unlocks with the sign-in, so the count is already 1 before any feature call.
  EXPECT_EQ(sim->Unlocks(), 1);
  EXPECT_TRUE(c.profile.Features(bg).Known);

  // The session ends: the refresh token opens a new one.
  sim->ExpireSessions();
  EXPECT_TRUE(c.profile.Features(bg).Known);
  // The session opened by the refresh token is a new one and is unlocked again, which takes the
  // count from 1 to 2.
  EXPECT_EQ(sim->Unlocks(), 2);

  // Revoked tokens: the token is forgotten and the browser is needed again.
  sim->RevokeRefreshTokens();
  sim->ExpireSessions();
  EXPECT_EQ(c.profile.Features(bg).Reason, "signIn");
  EXPECT_FALSE(c->SignedInWithSSO());

  // A refused sign-in in the browser.
  auto [url2, e2] = c->BeginSignIn(bg, "http://127.0.0.1:47316/sso/callback", "");
  ASSERT_FALSE(e2);
  auto [denied, derr] = sim->DenySignIn(url2);
  ASSERT_FALSE(derr) << derr.message();
  Values dv = ParseValues(denied.substr(denied.find('?') + 1));
  Query dq;
  for (auto& [k, vals] : dv) dq.emplace_back(k, vals[0]);
  // ErrSSORefused also shows that the state matched, since an unknown state would have given
  // ErrNoSignIn before the error was read.
  EXPECT_TRUE(Is(c->CompleteSignIn(bg, dq), ErrSSORefused));
}

}  // namespace
}  // namespace quelt::phone
