// The files relay: refusals, forwarded parameters, headers both ways, the
// repeat after a lost session and the upload limit.
#include <gtest/gtest.h>

#include "internal/phone/relaytest.h"

namespace quelt::phone {
namespace {

using relaytest::Bytes;
using relaytest::FakeAppliance;
using relaytest::Generated;
using relaytest::ReadAll;
using relaytest::Rig;
using relaytest::Take;
using testing::TestRequest;
using testing::TestResponse;

constexpr int64_t kLimit = 4294967296;

TEST(FilesRelay, RefusesUnknownNamesAndWrongMethodsWithoutRequests) {
  Rig rig;
  struct Case {
    const char* method;
    const char* name;
    bool allowed;
  };
  const Case cases[] = {
      {"GET", "read", true},     {"POST", "op", true},       {"GET", "download", true}, {"POST", "upload", true},
      {"GET", "upload", false},  {"POST", "download", false}, {"GET", "op", false},     {"POST", "read", false},
      {"PUT", "upload", false},  {"DELETE", "op", false},    {"GET", "list", false},    {"GET", "", false},
      {"GET", "Read", false},    {"GET", "../read", false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(IsFileEndpoint(c.name), std::string_view(c.name) == "read" || std::string_view(c.name) == "op" ||
                                          std::string_view(c.name) == "download" ||
                                          std::string_view(c.name) == "upload")
        << c.name;
    auto [s, err] = rig.client.files.Relay(rig.bg, c.method, c.name, {}, "", Bytes("{}"));
    if (c.allowed) {
      EXPECT_FALSE(err) << c.method << " " << c.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), "this file request is not allowed") << c.method << " " << c.name;
      EXPECT_TRUE(Is(err, ErrFilesNotAllowed));
    }
  }
  // Refusals never reached the appliance: one request per allowed row, after
  // the login.
  EXPECT_EQ(rig.Under("/quelt/api/files/").size(), 4u);
  auto l = rig.app.Lock();
  EXPECT_EQ(rig.app.logins, 1);
}

TEST(FilesRelay, ForwardsAllowedParametersAndHeaders) {
  Rig rig;
  rig.app.files = [](const TestRequest& r) {
    if (r.target.rfind("/quelt/api/files/download", 0) == 0)
      return TestResponse{200,
                          {{"Content-Type", "application/pdf"},
                           {"Content-Disposition", "attachment; filename*=UTF-8''Relazione%20Q3.pdf"}},
                          "%PDF-1.7"};
    return FakeAppliance::json(200, R"({"ok":true})");
  };
  Query q = {{"op", "list"},         {"share", "Documenti"}, {"path", "/a b/c&d"}, {"sort", "name"},
             {"op", "delete"},       {"ifSize", "12"},       {"token", "secret"},   {"ifAbsent", "1"}};
  auto [s, err] = rig.client.files.Relay(rig.bg, "GET", "read", q, "", {});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.Status, 200);
  EXPECT_EQ(ReadAll(s), R"({"ok":true})");
  auto seen = rig.Under("/quelt/api/files/read");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].req.target, "/quelt/api/files/read?ifAbsent=1&ifSize=12&op=list&path=%2Fa+b%2Fc%26d&share=Documenti");
  EXPECT_EQ(seen[0].req.headers["accept"], "application/json");
  EXPECT_EQ(seen[0].req.headers["origin"], "https://" + rig.authority);
  EXPECT_EQ(seen[0].req.headers["user-agent"], "QueltClient/1.0 (softphone)");
  EXPECT_EQ(seen[0].req.headers.count("content-type"), 0u);

  Take(s, err, rig.client.files.Relay(rig.bg, "GET", "download", {{"share", "S"}, {"path", "/r.pdf"}}, "", {}));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.ContentType, "application/pdf");
  EXPECT_EQ(s.Disposition, "attachment; filename*=UTF-8''Relazione%20Q3.pdf");
  EXPECT_EQ(ReadAll(s), "%PDF-1.7");
  EXPECT_EQ(rig.Under("/quelt/api/files/download").at(0).req.headers["accept"], "*/*");

  // Upload: the caller's content type, else octet-stream.
  for (const char* type : {"", "text/csv"}) {
    Take(s, err, rig.client.files.Relay(rig.bg, "POST", "upload", {{"share", "S"}, {"name", "x.csv"}}, type,
                                       Bytes("a,b\n")));
    ASSERT_FALSE(err) << err.message();
    auto up = rig.Under("/quelt/api/files/upload").back();
    EXPECT_EQ(up.req.headers["content-type"], *type ? type : "application/octet-stream");
    EXPECT_EQ(up.req.headers["content-length"], "4");
    EXPECT_EQ(up.req.body, "a,b\n");
  }
}

TEST(FilesRelay, LostSessionRepeatsSmallRequestsOnly) {
  Rig rig;
  const std::string op = R"({"op":"rename","share":"S","path":"/a","name":"b"})";
  {
    auto [s, err] = rig.client.files.Relay(rig.bg, "POST", "op", {}, "application/json", Bytes(op));
    ASSERT_FALSE(err) << err.message();
  }
  // The appliance forgets the session: log in again and send the same body.
  {
    auto l = rig.app.Lock();
    rig.app.expireSessionsLeft = 1;
  }
  auto [s, err] = rig.client.files.Relay(rig.bg, "POST", "op", {}, "application/json", Bytes(op));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.Status, 200);
  {
    auto l = rig.app.Lock();
    EXPECT_EQ(rig.app.logins, 2);
  }
  auto ops = rig.Under("/quelt/api/files/op");
  ASSERT_EQ(ops.size(), 3u);
  for (auto& x : ops) {
    EXPECT_EQ(x.req.body, op);
    EXPECT_EQ(x.req.headers["content-type"], "application/json");
  }

  // A redirect counts as a lost session too, once; the second answer stays.
  int redirects = 0;
  {
    auto l = rig.app.Lock();
    rig.app.files = [&](const TestRequest&) {
      redirects++;
      return TestResponse{302, {{"Location", "/quelt/login"}}, ""};
    };
  }
  Take(s, err, rig.client.files.Relay(rig.bg, "GET", "read", {}, "", {}));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.Status, 302);
  EXPECT_EQ(redirects, 2);

  // A streamed request is never sent twice: its 401 goes to the page.
  {
    auto l = rig.app.Lock();
    rig.app.files = nullptr;
    rig.app.expireSessionsLeft = 1;
  }
  size_t before = rig.Under("/quelt/api/files/upload").size();
  Take(s, err, rig.client.files.Relay(rig.bg, "POST", "upload", {}, "", Bytes("data")));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.Status, 401);
  EXPECT_EQ(rig.Under("/quelt/api/files/upload").size(), before + 1);
}

TEST(FilesRelay, UploadLimit) {
  Rig rig;
  const std::string tooLarge = "attachment is larger than 4294967296 bytes";
  // Known too long: refused before anything is sent, not even the login.
  auto [s, err] = rig.client.files.Relay(rig.bg, "POST", "upload", {}, "", Generated(kLimit + 1, true));
  EXPECT_EQ(err.message(), tooLarge);
  EXPECT_TRUE(rig.server->Requests().empty());

  // A length of exactly the limit is let through: shown with a stream that
  // then ends early, which fails the upload instead of leaving the appliance
  // waiting for the rest.
  Take(s, err, rig.client.files.Relay(rig.bg, "POST", "upload", {}, "", Generated(1000, true).Told(kLimit)));
  EXPECT_EQ(err.message(), "the request body ended after 1000 of 4294967296 bytes");
  auto uploads = rig.Under("/quelt/api/files/upload", 1);
  ASSERT_EQ(uploads.size(), 1u);
  auto last = uploads.back();
  EXPECT_EQ(last.req.headers["content-length"], "4294967296");
  EXPECT_FALSE(last.complete);

  // Unknown length: everything up to the limit goes out, and the relay fails
  // once the count passes it. (The last bytes in flight may be lost with the
  // aborted connection.)
  Take(s, err, rig.client.files.Relay(rig.bg, "POST", "upload", {}, "", Generated(kLimit + 1, false)));
  EXPECT_EQ(err.message(), tooLarge);
  uploads = rig.Under("/quelt/api/files/upload", 2);
  ASSERT_EQ(uploads.size(), 2u);
  last = uploads.back();
  EXPECT_FALSE(last.complete);
  EXPECT_LE(last.bodyBytes, kLimit);
  EXPECT_GT(last.bodyBytes, kLimit - 64 * 1024 * 1024);
}

TEST(FilesRelay, TransportFailureNamesTheAppliance) {
  Rig rig;
  {
    auto [s, err] = rig.client.files.Relay(rig.bg, "GET", "read", {}, "", {});
    ASSERT_FALSE(err) << err.message();
  }
  rig.server.reset();
  auto [s, err] = rig.client.files.Relay(rig.bg, "GET", "read", {}, "", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("cannot reach the appliance at " + rig.authority + ": ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace quelt::phone
