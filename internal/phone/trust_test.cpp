/*
 * Checks which certificates a Trust accepts for a host, which values it hands to its record
 * callback, and how each refusal is worded. The early cases call Verify and ChainsPublicly
 * directly with generated certificates; the later ones go through a local TLSServer, by HttpClient
 * or TLSConn::Dial, so that the same rule is met in a real handshake. The fixture makes its shared
 * certificates once for the suite, and a TrustStore object sets the root that chains are judged
 * against. Pins collects the callback's calls and must outlive the Trust that reports to it.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "internal/base/encoding.h"
#include "internal/phone/httpclient.h"
#include "internal/phone/testclient.h"
#include "internal/phone/testserver.h"
#include "internal/phone/tlsconn.h"
#include "internal/phone/trust.h"

namespace quelt::phone {
namespace {

using testing::Cert;
using testing::MakeCA;
using testing::MakeLeaf;
using testing::TLSServer;
using testing::TrustStore;

// Records the host and value of each callback in the order they arrive. The mutex is there because
// handshakes may run on other threads, as in the race test.
struct Pins {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
  // The returned function holds a bare pointer to this object, so declare the Pins before the
  // Trust that uses it, and do not move it.
  PinFunc fn() {
    return [this](const std::string& h, const std::string& v) {
      std::lock_guard<std::mutex> l(mu);
      calls.emplace_back(h, v);
    };
  }
  // Takes the lock, unlike the direct reads of calls, which happen only after the Verify calls
  // have returned or their threads were joined.
  size_t size() {
    std::lock_guard<std::mutex> l(mu);
    return calls.size();
  }
};

// Certificates shared by the cases: a test CA installed as the system store,
// a leaf it signed for 127.0.0.1, and two self-signed leaves.
class TrustTest : public ::testing::Test {
 protected:
  // The CA has to exist before publicLeaf_, which it signs. The null issuer makes the other two
  // self-signed: same address, different certificates, so only the fingerprint tells them apart.
  static void SetUpTestSuite() {
    ca_ = new Cert(MakeCA("Phone Test Root"));
    publicLeaf_ = new Cert(MakeLeaf({"127.0.0.1", "localhost"}, ca_));
    selfA_ = new Cert(MakeLeaf({"127.0.0.1"}, nullptr));
    selfB_ = new Cert(MakeLeaf({"127.0.0.1"}, nullptr));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete publicLeaf_;
    delete selfA_;
    delete selfB_;
  }
  // Rebuilds the shortened fingerprint used in refusals: the first 16 of its 64 characters, then
  // an ellipsis spelled out as its three UTF-8 bytes.
  static std::string prefix(const Cert& c) { return Fingerprint(c.der).substr(0, 16) + "\xE2\x80\xA6"; }

  static Cert* ca_;
  static Cert* publicLeaf_;
  static Cert* selfA_;
  static Cert* selfB_;
};
Cert* TrustTest::ca_;
Cert* TrustTest::publicLeaf_;
Cert* TrustTest::selfA_;
Cert* TrustTest::selfB_;

// The direct Verify cases open no connection to this address. The port matters all the same,
// because refusals and callbacks carry the authority in full.
const char* kHost = "127.0.0.1:8443";

TEST_F(TrustTest, Rule) {
  TrustStore store(*ca_);
  std::string fpA = Fingerprint(selfA_->der);
  struct Case {
    const char* name;
    std::string want;
    std::vector<const Cert*> handshakes;  // in order, all on one record
    std::string wantErr;                  // error of the last handshake ("" = accepted)
    std::vector<std::string> pins;        // values passed to onPin over all handshakes
    // want() keeps the given text, spaces included, until an upgrade turns it into "public".
    // seen() holds what this run recorded, so it stays empty when the given record simply matched.
    std::string finalWant, finalSeen;
  };
  // An upper-case copy of fpA, to show that case does not matter when pins are compared. The cast
  // to unsigned char is needed because toupper is undefined for negative char values.
  std::string upper = ToLowerASCII(fpA);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A callback is expected only when the record changes. With fpA pinned and the public leaf shown
  // twice, the first handshake reports "public" and the second reports nothing; " Public " already
  // says so and reports nothing at all.
  std::vector<Case> cases = {
      {"first contact self-signed records once", "", {selfA_, selfA_}, "", {fpA}, "", fpA},
      {"first contact public records public", "", {publicLeaf_, publicLeaf_}, "", {"public"}, "", "public"},
      {"pinned fingerprint matches in other case with spaces", "  " + upper + " ", {selfA_}, "", {}, "  " + upper + " ",
       ""},
      {"pinned fingerprint, public certificate upgrades", fpA, {publicLeaf_, publicLeaf_}, "", {"public"}, "public",
       "public"},
      {"public record stays public silently", " Public ", {publicLeaf_}, "", {}, " Public ", ""},
      {"public record refuses a self-signed downgrade", "public", {selfA_},
       "certificate for 127.0.0.1:8443 no longer validates against the system trust store (" + prefix(*selfA_) +
           "): this host presented a publicly-trusted certificate before, and a self-signed one is a downgrade",
       {}, "public", ""},
      {"pinned fingerprint refuses another self-signed", fpA, {selfB_},
       "certificate for 127.0.0.1:8443 does not match the pinned fingerprint (" + prefix(*selfB_) +
           "): the appliance may have been replaced. If this was expected \xE2\x80\x94 a reissued self-signed "
           "certificate \xE2\x80\x94 save the connection settings again, which clears the record so the new one is "
           "accepted",
       {}, fpA, ""},
      // What this run saw stands in for an empty record: a later change is
      // judged against it.
      {"mid-session change after a self-signed first contact", "", {selfA_, selfB_},
       "certificate for 127.0.0.1:8443 does not match the pinned fingerprint (" + prefix(*selfB_) +
           "): the appliance may have been replaced. If this was expected \xE2\x80\x94 a reissued self-signed "
           "certificate \xE2\x80\x94 save the connection settings again, which clears the record so the new one is "
           "accepted",
       {fpA}, "", fpA},
      {"mid-session downgrade after a public first contact", "", {publicLeaf_, selfA_},
       "certificate for 127.0.0.1:8443 no longer validates against the system trust store (" + prefix(*selfA_) +
           "): this host presented a publicly-trusted certificate before, and a self-signed one is a downgrade",
       {"public"}, "", "public"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pins pins;
    Trust t(c.want, kHost, pins.fn());
    Error last;
    // Only the last handshake may fail. An earlier refusal stops the test, since the rest of the
    // row builds on the record those handshakes left.
    for (size_t i = 0; i < c.handshakes.size(); i++) {
      last = t.Verify({c.handshakes[i]->der});
      if (i + 1 < c.handshakes.size()) {
        ASSERT_FALSE(last) << last.message();
      }
    }
    // Compares the whole text, so a change of wording in a refusal has to be made here too. An
    // accepted handshake gives an empty message.
    EXPECT_EQ(last.message(), c.wantErr);
    std::vector<std::string> got;
    for (auto& [h, v] : pins.calls) {
      EXPECT_EQ(h, kHost);
      got.push_back(v);
    }
    EXPECT_EQ(got, c.pins);
    EXPECT_EQ(t.want(), c.finalWant);
    EXPECT_EQ(t.seen(), c.finalSeen);
  }
}

// Two first-contact handshakes racing with different certificates: one is
// recorded (once), the other refused.
TEST_F(TrustTest, FirstContactRaceRecordsOnce) {
  // The loser's text depends on how the two calls interleave, so either of these two openings is
  // accepted.
  std::string changed = "the certificate for 127.0.0.1:8443 changed mid-session (";
  std::string mismatch = "certificate for 127.0.0.1:8443 does not match the pinned fingerprint (";
  // Each round needs a new Trust, as only an empty record can be raced for. Repeating it gives the
  // threads more chances to overlap.
  for (int round = 0; round < 50; round++) {
    Pins pins;
    Trust t("", kHost, pins.fn());
    Error ea, eb;
    std::thread a([&] { ea = t.Verify({selfA_->der}); });
    std::thread b([&] { eb = t.Verify({selfB_->der}); });
    a.join();
    b.join();
    // Exactly one side must fail: two errors mean nobody was recorded, and none means both
    // certificates passed.
    ASSERT_NE(static_cast<bool>(ea), static_cast<bool>(eb)) << ea.message() << " / " << eb.message();
    const Error& lost = ea ? ea : eb;
    bool known = lost.message().rfind(changed, 0) == 0 || lost.message().rfind(mismatch, 0) == 0;
    EXPECT_TRUE(known) << lost.message();
    ASSERT_EQ(pins.size(), 1u);
    // The recorded value must belong to the winner: if ea is set, thread a lost and the record has
    // to be selfB_'s fingerprint.
    EXPECT_EQ(pins.calls[0].second, Fingerprint(ea ? selfB_->der : selfA_->der));
  }
}

TEST_F(TrustTest, PublicChainNeedsStoreNameAndIntermediates) {
  Cert root = MakeCA("Chain Root");
  Cert inter = testing::MakeIntermediate("Chain Intermediate", root);
  Cert leaf = MakeLeaf({"localhost"}, &inter);
  {
    // The block ends this store's lifetime before the next one installs a different root.
    TrustStore store(root);
    EXPECT_TRUE(ChainsPublicly({leaf.der, inter.der}, "localhost:443").value);
    // Unparseable extra certificates are skipped, not fatal.
    EXPECT_TRUE(ChainsPublicly({leaf.der, "junk", inter.der}, "localhost:443").value);
    EXPECT_FALSE(ChainsPublicly({leaf.der}, "localhost:443").value);  // intermediate missing
    EXPECT_FALSE(ChainsPublicly({leaf.der, inter.der}, "other.example:443").value);
    // The address matches this certificate, so what fails here is the missing path to the
    // installed root.
    EXPECT_FALSE(ChainsPublicly({selfA_->der}, "127.0.0.1:443").value);
  }
  {
    TrustStore store(*ca_);  // another root: the chain no longer validates
    EXPECT_FALSE(ChainsPublicly({leaf.der, inter.der}, "localhost:443").value);
  }
  // A leaf that cannot be parsed is an error, not just a "no", unlike the junk among the extra
  // certificates above.
  auto [ok, err] = ChainsPublicly({"not a certificate"}, "localhost:443");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("unparseable server certificate: ", 0), 0u) << err.message();

  Trust t("", kHost, nullptr);
  EXPECT_EQ(t.Verify({}).message(), "server presented no certificate");
  // A garbage leaf under a pinned fingerprint fails in the public test.
  Trust pinned(Fingerprint(selfA_->der), kHost, nullptr);
  EXPECT_EQ(pinned.Verify({"junk"}).message().rfind("unparseable server certificate: ", 0), 0u);
}

TEST_F(TrustTest, ServedIntermediatesMakeAFirstContactPublic) {
  Cert root = MakeCA("Served Root");
  Cert inter = testing::MakeIntermediate("Served Intermediate", root);
  Cert leaf = MakeLeaf({"127.0.0.1"}, &inter);
  // Only the root is installed, so the leaf validates only if the intermediate sent by the server
  // reaches the check. If it were dropped, the record would be a fingerprint instead of "public".
  TrustStore store(root);
  TLSServer server(leaf, {inter}, [](const testing::TestRequest&) { return testing::TestResponse{204, {}, ""}; });
  Pins pins;
  auto trust = std::make_shared<Trust>("", server.authority(), pins.fn());
  auto http = HttpClient::New(trust, HttpOptions{std::chrono::seconds(20)});
  HttpRequest req;
  req.url = "https://" + server.authority() + "/";
  auto [r, err] = DoBuffered(*http, Context::Background(), req, 1024);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.status, 204);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins.calls[0].second, "public");
}

// Handshakes through the HTTP client and the raw dial show the rule at work
// end to end: errors keep their exact text and a refusal changes nothing.
TEST_F(TrustTest, HandshakesThroughHttpClientAndDial) {
  // selfA_ is not signed by this root, so first contact records its fingerprint and not "public".
  TrustStore store(*ca_);
  TLSServer server(*selfA_, {}, [](const testing::TestRequest&) {
    testing::TestResponse r;
    r.body = "hello";
    return r;
  });
  Pins pins;
  auto trust = std::make_shared<Trust>("", server.authority(), pins.fn());
  auto http = HttpClient::New(trust, HttpOptions{std::chrono::seconds(20)});
  HttpRequest req;
  req.url = "https://" + server.authority() + "/x";
  auto [r1, e1] = DoBuffered(*http, Context::Background(), req, 1024);
  ASSERT_FALSE(e1) << e1.message();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "hello");
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins.calls[0].second, Fingerprint(selfA_->der));

  // A fresh client (new connection) with the same record: nothing recorded.
  auto http2 = HttpClient::New(trust, HttpOptions{std::chrono::seconds(20)});
  auto [r2, e2] = DoBuffered(*http2, Context::Background(), req, 1024);
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_EQ(pins.size(), 1u);

  // The server's certificate changes: the next handshake is refused with the
  // record's own text and the record stays as it was.
  server.SetCert(*selfB_);
  // An open connection does not handshake again, so it takes another new client to meet the new
  // certificate.
  auto http3 = HttpClient::New(trust, HttpOptions{std::chrono::seconds(20)});
  auto [r3, e3] = DoBuffered(*http3, Context::Background(), req, 1024);
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3.message(), "certificate for " + server.authority() + " does not match the pinned fingerprint (" +
                              prefix(*selfB_) +
                              "): the appliance may have been replaced. If this was expected \xE2\x80\x94 a "
                              "reissued self-signed certificate \xE2\x80\x94 save the connection settings again, "
                              "which clears the record so the new one is accepted");
  // The given record was empty, so this value is what the refusal above was judged against.
  EXPECT_EQ(trust->seen(), Fingerprint(selfA_->der));
  EXPECT_EQ(pins.size(), 1u);

  // The raw dial uses the same rule.
  TLSServer echo(*selfA_);
  auto rawTrust = std::make_shared<Trust>(Fingerprint(selfA_->der), echo.authority(), pins.fn());
  auto [conn, derr] = TLSConn::Dial(Context::Background(), echo.authority(), rawTrust);
  ASSERT_FALSE(derr) << derr.message();
  ASSERT_FALSE(conn->Write("ping"));
  char buf[16];
  auto [n, rerr] = conn->Read(buf, sizeof buf);
  ASSERT_FALSE(rerr) << rerr.message();
  EXPECT_EQ(std::string(buf, n), "ping");
  EXPECT_EQ(conn->LocalIP(), "127.0.0.1");
  EXPECT_EQ(conn->RemoteIP(), "127.0.0.1");
  // The timeouts agree: keepalive gives up after 10 s idle plus 3 probes 5 s apart, 10 + 3 * 5 =
  // 25 s, and TCP_USER_TIMEOUT, counted in milliseconds, is the same 25 s.
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(conn->fd(), IPPROTO_TCP, TCP_USER_TIMEOUT, &v, &len), 0);
  EXPECT_EQ(v, 25000);
  ASSERT_EQ(getsockopt(conn->fd(), IPPROTO_TCP, TCP_KEEPIDLE, &v, &len), 0);
  EXPECT_EQ(v, 10);
  ASSERT_EQ(getsockopt(conn->fd(), IPPROTO_TCP, TCP_KEEPINTVL, &v, &len), 0);
  EXPECT_EQ(v, 5);
  ASSERT_EQ(getsockopt(conn->fd(), IPPROTO_TCP, TCP_KEEPCNT, &v, &len), 0);
  EXPECT_EQ(v, 3);
  ASSERT_EQ(getsockopt(conn->fd(), SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
  EXPECT_EQ(v, 1);

  // Close from another thread wakes a blocked read.
  std::thread closer([&] {
    // Gives the main thread time to block in Read first; closing earlier would not test the
    // wake-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    conn->Close();
  });
  // The echo has nothing left to send, so only the Close can end this read.
  auto [n2, cerr] = conn->Read(buf, sizeof buf);
  closer.join();
  EXPECT_TRUE(Is(cerr, ErrClosed)) << cerr.message() << " " << n2;

  echo.SetCert(*selfB_);
  auto [conn2, derr2] = TLSConn::Dial(Context::Background(), echo.authority(), rawTrust);
  ASSERT_TRUE(derr2);
  // Looks for the refusal inside the message, so text that the dial may put around it does not
  // matter.
  EXPECT_NE(derr2.message().find("does not match the pinned fingerprint (" + prefix(*selfB_) + ")"), std::string::npos)
      << derr2.message();
}

TEST_F(TrustTest, DialHonoursDeadlines) {
  TLSServer echo(*selfA_);
  auto trust = std::make_shared<Trust>("", echo.authority(), nullptr);
  auto [conn, err] = TLSConn::Dial(Context::Background(), echo.authority(), trust);
  ASSERT_FALSE(err) << err.message();
  // The server only echoes and nothing was written, so the read can end only by this deadline.
  conn->SetReadDeadline(Clock::now() + std::chrono::milliseconds(100));
  char buf[8];
  auto [n, rerr] = conn->Read(buf, sizeof buf);
  EXPECT_TRUE(Is(rerr, ErrTimeout)) << rerr.message() << n;
  // A cancelled context ends a dial at once.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the dial starts. The server is up and its certificate was accepted above, so
  // the context is the only reason left to fail.
  cancel();
  auto [c2, e2] = TLSConn::Dial(ctx, echo.authority(), trust);
  EXPECT_TRUE(e2);
}

}  // namespace
}  // namespace quelt::phone
