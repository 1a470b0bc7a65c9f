/*
 * Checks how the drive client turns file operations into HTTP requests, and the answers into
 * results or fixed errors. Most tests script an answer on a local TLS server, make a call through
 * the client, then inspect both the result and the request the server recorded. The fixture takes
 * care of the login, and the scripted answer can be swapped between calls, so one test plays
 * several appliance states in turn. Recorded requests and logins add up over a test, so the counts
 * checked are running totals. The last test runs the same client against the simulated appliance,
 * where each step depends on the versions returned before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/phone/internal.h"
#include "internal/phone/testclient.h"
#include "internal/phone/testserver.h"
#include "tools/corvel-sim/sim.h"

namespace quelt::phone {
namespace {

using testing::Cert;
using testing::TestRequest;
using testing::TestResponse;
using testing::TLSServer;

TestResponse json(int status, std::string body) {
  return TestResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// A body handed out in small pieces, counting how often it was asked for.
struct CountedBody {
  std::string data;
  // The position never goes back, so a body that was sent once has nothing left for a second
  // sending.
  size_t pos = 0;
  int reads = 0;
};

// The stream shares ownership of the body, so a test can look at how far it was read after the
// upload. The length is taken here, so data must be filled in before this call.
BodyStream bodyOf(const std::shared_ptr<CountedBody>& b) {
  BodyStream s;
  s.length = static_cast<int64_t>(b->data.size());
  s.read = [b](char* buf, size_t n) -> Result<size_t> {
    b->reads++;
    // At most 7 bytes go out per call, so even short uploads need several reads: "hello" fits in
    // one, while 48 bytes take seven, six of 7 and one of 6. Once pos reaches the end, k is 0,
    // which marks the end of the body.
    size_t k = std::min<size_t>({n, b->data.size() - b->pos, 7});
    std::copy_n(b->data.data() + b->pos, k, buf);
    b->pos += k;
    return k;
  };
  return s;
}

// An appliance under "/quelt" with the password form; everything under
// /api/files is answered by files_.
class DriveTest : public ::testing::Test {
 protected:
  // The server must be up before the client is configured, because the port in the address comes
  // from it. The base address ends in a slash, while the tests expect targets such as
  // "/quelt/api/files/op", so joining must not double it.
  void SetUp() override {
    server_ = std::make_unique<TLSServer>(testing::MakeLeaf({"127.0.0.1"}, nullptr), std::vector<Cert>{},
                                          [this](const TestRequest& r) { return handle(r); });
    client_->Configure("https://127.0.0.1:" + std::to_string(server_->port()) + "/quelt/", "ann", "secret", "", "",
                      "");
  }

  TestResponse handle(const TestRequest& r) {
    // Without a '?' find returns npos, and substr then keeps the whole target.
    std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/quelt/api/system/client/sso") return json(404, "{}");
    if (path == "/quelt/login" && r.method == "POST") {
      // The posted name and password are not looked at; the count is what shows whether a refused
      // request led to a new login.
      logins_++;
      return TestResponse{302, {{"Location", "/quelt/"}, {"Set-Cookie", "quelt_session=s; Path=/quelt; Secure"}}, ""};
    }
    if (path.rfind("/quelt/api/files/", 0) == 0) {
      // The function is copied under the lock and called outside it. A slow answer then does not
      // hold up answer(), and the copy keeps its captures alive if it is replaced meanwhile.
      std::function<TestResponse(const TestRequest&)> f;
      {
        std::lock_guard<std::mutex> l(mu_);
        f = files_;
      }
      if (f) return f(r);
    }
    return json(404, "{}");
  }

  // The function stays in force until the next answer call. One that captures by reference must
  // not be called after the captured objects are gone.
  void answer(std::function<TestResponse(const TestRequest&)> f) {
    std::lock_guard<std::mutex> l(mu_);
    files_ = std::move(f);
  }
  void answer(int status, std::string body) {
    // Status and body are captured by value, as the function outlives this call.
    answer([status, body](const TestRequest&) { return json(status, body); });
  }
  // Answers 401 to the first files request, then what f says.
  void answerAfter401(std::function<TestResponse(const TestRequest&)> f) {
    // handle copies the function for each request, so the flag sits behind a shared pointer to be
    // common to the copies. exchange(false) returns true exactly once, which gives one 401 however
    // many requests follow.
    auto first = std::make_shared<std::atomic<bool>>(true);
    answer([first, f](const TestRequest& r) {
      if (first->exchange(false)) return json(401, "{}");
      return f(r);
    });
  }

  // Picks the file requests out of the server's record and leaves out the login traffic. The
  // record covers the whole test, so counts grow from step to step.
  std::vector<TestRequest> fileRequests() {
    std::vector<TestRequest> out;
    for (auto& r : server_->Requests()) {
      if (r.target.rfind("/quelt/api/files/", 0) == 0) out.push_back(r);
    }
    return out;
  }
  // With nothing recorded this gives an empty request, so a test fails on its comparison instead
  // of reading past an empty vector.
  TestRequest lastFileRequest() {
    auto all = fileRequests();
    return all.empty() ? TestRequest{} : all.back();
  }

  std::mutex mu_;
  std::function<TestResponse(const TestRequest&)> files_;
  std::atomic<int> logins_{0};
  // The order of these members matters at teardown. Members are destroyed in reverse, so the
  // client goes before the server, and the server before files_ and mu_, which its handler uses. A
  // pointer also lets a test stop the server early.
  std::unique_ptr<TLSServer> server_;
  testing::Appliance client_;
  Context ctx_ = Context::Background();
};

// A refusal is read in three steps: the "unavailable" note, then a known error code, then the
// status. So 500 with "denied" is an access refusal, while 409 with the unknown code "strange"
// falls back to what 409 means. Where the status says nothing either, the text quotes the code, as
// for "quotaOdd", or else the bare status. A code that is not a string, such as 17, counts as
// none.
TEST_F(DriveTest, RefusalsMapToFixedErrorsInOrder) {
  struct Case {
    int status;
    std::string body;
    const Error* want;  // null: only the text is checked
    std::string text;
  };
  const std::vector<Case> cases = {
      // The feature being off wins over any code or status.
      {409, R"({"error":"exists","unavailable":"licence expired"})", &ErrDriveUnavailable,
       "shared folders are not available for this account (licence expired)"},
      {412, R"({"error":"conflict","unavailable":"off"})", &ErrDriveUnavailable,
       "shared folders are not available for this account (off)"},
      {409, "", &ErrDriveUnavailable, "shared folders are not available for this account"},
      {409, R"({"error":"strange"})", &ErrDriveUnavailable, "shared folders are not available for this account"},
      {409, R"({"error":"exists"})", &ErrDriveExists, "something with that name is already there"},
      {403, R"({"error":"notEmpty"})", &ErrDriveNotEmpty, "this folder is not empty"},
      {500, R"({"error":"denied"})", &ErrDriveDenied, "the appliance refused access to this file"},
      {400, R"({"error":"notFound"})", &ErrDriveNotFound, "this file is not on the share"},
      {507, R"({"error":"noSpace"})", &ErrDriveNoSpace, "the share is full"},
      {400, R"({"error":"busy"})", &ErrDriveBusy, "the file is open elsewhere and cannot be replaced now"},
      {403, "", &ErrDriveDenied, "the appliance refused access to this file"},
      {404, "<html>gone</html>", &ErrDriveNotFound, "this file is not on the share"},
      {423, "{}", &ErrDriveBusy, "the file is open elsewhere and cannot be replaced now"},
      {400, R"({"error":"quotaOdd"})", nullptr, "the appliance refused this file operation: quotaOdd"},
      {500, "not json", nullptr, "the appliance answered 500"},
      {502, R"({"error":17})", nullptr, "the appliance answered 502"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    answer(c.status, c.body);
    Error err = client_.drive.Mkdir(ctx_, "team", "a", "b");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.text);
    if (c.want) {
      EXPECT_TRUE(Is(err, *c.want));
    }
    // None of these may pass for a conflict, not even the 412 with code "conflict", where the
    // "unavailable" note takes precedence. A caller would otherwise offer to resolve a change that
    // never happened.
    EXPECT_FALSE(DriveConflictCurrent(err).second);
  }
}

TEST_F(DriveTest, ConflictsCarryTheCurrentVersion) {
  struct Case {
    int status;
    std::string body;
    std::optional<DriveVersion> current;
  };
  // A 412 is a conflict even without a code. The current version is taken over when the answer has
  // it, also when its version text is empty, as time and size still describe the file. With no
  // "current" the conflict stands, but without a version.
  const std::vector<Case> cases = {
      {412, R"({"error":"conflict","current":{"mtime":1700000123,"size":42,"version":"v9"}})",
       DriveVersion{1700000123, 42, "v9"}},
      {412, R"({"current":{"mtime":5,"size":0,"version":""}})", DriveVersion{5, 0, ""}},
      {409, R"({"error":"conflict"})", std::nullopt},  // the code wins over the 409 meaning
      {412, "", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer(c.status, c.body);
    auto [v, err] = client_.drive.Write(ctx_, "team", "docs", "a.txt", bodyOf(std::make_shared<CountedBody>()),
                                       DriveVersion{1, 2, "v1"});
    ASSERT_TRUE(Is(err, ErrDriveConflict));
    EXPECT_EQ(err.message(), "this file changed on the appliance since it was read");
    // Callers add their own text around an error, so the current version must still be found
    // through the wrapping.
    auto [current, isConflict] = DriveConflictCurrent(Wrapf(err, "saving a.txt: %w"));
    EXPECT_TRUE(isConflict);
    EXPECT_EQ(current, c.current);
  }
  // The plain fixed error is a conflict without a version.
  auto [none, yes] = DriveConflictCurrent(ErrDriveConflict);
  EXPECT_TRUE(yes);
  EXPECT_FALSE(none);
}

// The scripted server answers 206 whenever a range header arrives and 200 with the whole file
// otherwise, so the body shows which kind of request went out.
TEST_F(DriveTest, ReadsAskForTheRightRange) {
  const std::string file = "0123456789abcdefghij";
  answer([&](const TestRequest& r) {
    auto it = r.headers.find("range");
    if (it == r.headers.end()) return TestResponse{200, {{"Content-Type", "text/plain"}}, file};
    return TestResponse{206, {{"Content-Type", "text/plain"}}, "partial"};
  });
  struct Case {
    int64_t offset, length;
    std::string range;  // empty: no header
    std::string body;
  };
  // The last byte in the header is inclusive, so offset 3 and length 2 give "bytes=3-4". A
  // negative offset counts as 0. Length 0 still asks for one byte, "bytes=7-7", since the header
  // cannot express an empty range. Only a read of the whole file, from 0 or below with length -1,
  // sends no header.
  const std::vector<Case> cases = {
      {0, 10, "bytes=0-9", "partial"},  {0, -1, "", file},           {100, -1, "bytes=100-", "partial"},
      {7, 0, "bytes=7-7", "partial"},   {-5, 10, "bytes=0-9", "partial"}, {-5, -1, "", file},
      {3, 2, "bytes=3-4", "partial"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.length));
    // The range is checked twice, here as computed and further down as it arrived at the server.
    EXPECT_EQ(DriveRangeHeader(c.offset, c.length), c.range);
    auto [s, err] = client_.drive.Read(ctx_, "Team Docs", "a b/c.txt", c.offset, c.length);
    ASSERT_FALSE(err) << err.message();
    std::string got;
    // A buffer smaller than the body forces several reads: the 7 bytes of "partial" cannot arrive
    // in fewer than two.
    char buf[4];
    for (;;) {
      auto [n, rerr] = s.Read(buf, sizeof buf);
      ASSERT_FALSE(rerr);
      if (n == 0) break;
      got.append(buf, n);
    }
    EXPECT_FALSE(s.Close());
    EXPECT_EQ(got, c.body);
    TestRequest req = lastFileRequest();
    // In the query a space becomes '+' and the slash inside the path becomes %2F.
    EXPECT_EQ(req.target, "/quelt/api/files/download?share=Team+Docs&path=a+b%2Fc.txt");
    EXPECT_EQ(req.headers["accept"], "*/*");
    EXPECT_EQ(req.headers.count("range") ? req.headers["range"] : "", c.range);
  }

  // A range answered with the whole file is refused, not handed on.
  answer([&](const TestRequest&) { return TestResponse{200, {}, file}; });
  // Ten bytes were asked for and the answer holds all 20. Handing that on would give a caller
  // bytes it did not ask for, and for a later offset bytes from the wrong place.
  auto [s, err] = client_.drive.Read(ctx_, "t", "f", 0, 10);
  EXPECT_TRUE(Is(err, ErrDriveNoRanges));
  // A refused read carries no body, so there is nothing that could be taken for file content.
  EXPECT_FALSE(s.Body);

  answer(404, R"({"error":"notFound"})");
  auto [s2, err2] = client_.drive.Read(ctx_, "t", "f", 0, -1);
  EXPECT_TRUE(Is(err2, ErrDriveNotFound));
}

// A read on condition of a version: the condition travels as the uploads'
// does, a refusal is a conflict, and an answer from a file of another length
// is one too, for an appliance that ignores the condition.
TEST_F(DriveTest, ReadsOnConditionOfAVersion) {
  struct Case {
    std::optional<DriveVersion> base;
    int64_t offset, length;
    TestResponse answer;
    std::string query;  // after the location
    bool conflict;
  };
  const std::string part = "abcd";
  // A version text is sent as ifVersion; only when it is empty do time and size stand in for it.
  // The total in Content-Range is then compared with the base: 20 against 20 passes, 25 is a
  // conflict. A total of "*" or a missing header proves nothing and passes, as does any total when
  // there is no base. For a whole read the body length is compared instead, so 4 bytes against a
  // base of 5 is a conflict.
  const std::vector<Case> cases = {
      {DriveVersion{1, 20, "v1"}, 0, 4, {206, {{"Content-Range", "bytes 0-3/20"}}, part}, "&ifVersion=v1", false},
      {DriveVersion{7, 20, ""}, 0, 4, {206, {{"Content-Range", "bytes 0-3/20"}}, part}, "&ifMtime=7&ifSize=20", false},
      {DriveVersion{1, 20, "v1"}, 0, 4, {206, {{"Content-Range", "bytes 0-3/*"}}, part}, "&ifVersion=v1", false},
      {DriveVersion{1, 20, "v1"}, 0, 4, {206, {}, part}, "&ifVersion=v1", false},
      {std::nullopt, 0, 4, {206, {{"Content-Range", "bytes 0-3/25"}}, part}, "", false},
      {DriveVersion{1, 20, "v1"}, 0, 4, {206, {{"Content-Range", "bytes 0-3/25"}}, part}, "&ifVersion=v1", true},
      {DriveVersion{1, 4, "v1"}, 0, -1, {200, {}, part}, "&ifVersion=v1", false},
      {DriveVersion{1, 5, "v1"}, 0, -1, {200, {}, part}, "&ifVersion=v1", true},
      {DriveVersion{1, 20, "v1"}, 0, 4,
       {412, {{"Content-Type", "application/json"}}, R"({"error":"conflict","current":{"mtime":2,"size":25,"version":"v2"}})"},
       "&ifVersion=v1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + std::to_string(c.answer.status) + " " + ::testing::PrintToString(c.answer.headers));
    answer([&](const TestRequest&) { return c.answer; });
    auto [s, err] = client_.drive.Read(ctx_, "t", "f", c.offset, c.length, c.base);
    EXPECT_EQ(lastFileRequest().target, "/quelt/api/files/download?share=t&path=f" + c.query);
    if (c.conflict) {
      EXPECT_TRUE(Is(err, ErrDriveConflict)) << err.message();
      // A conflict found from the length of an otherwise good answer must drop the body too,
      // because its bytes belong to another state of the file.
      EXPECT_FALSE(s.Body);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    auto [body, rerr] = s.Body->ReadAtMost(100);
    EXPECT_EQ(body, part);
  }
  // The appliance's current version comes along when it says.
  answer([&](const TestRequest&) { return cases.back().answer; });
  // The last case is the 412 whose body names version v2, and that version has to reach the caller
  // of a read just as it does for a write.
  auto [s, err] = client_.drive.Read(ctx_, "t", "f", 0, 4, DriveVersion{1, 20, "v1"});
  EXPECT_EQ(DriveConflictCurrent(err).first, (DriveVersion{2, 25, "v2"}));
}

// The base decides the condition on an upload. Without one the query carries no condition at all;
// with a version text it is ifVersion alone; with an empty one it is ifMtime together with ifSize.
TEST_F(DriveTest, UploadsCarryThePreconditionOfTheirBase) {
  answer(200, R"({"version":"v2","mtime":1700000001,"size":5})");
  struct Case {
    std::optional<DriveVersion> base;
    std::string query;
  };
  // Names go out as percent-encoded UTF-8, so é becomes %C3%A9. The '&' in the version "v7&x" has
  // to become %26, or the query would split there and the appliance would compare with "v7".
  const std::vector<Case> cases = {
      {std::nullopt, "share=Team+Docs&path=a%2Fb&name=r%C3%A9sum%C3%A9+1.txt"},
      {DriveVersion{1700000000, 42, "v7&x"}, "share=Team+Docs&path=a%2Fb&name=r%C3%A9sum%C3%A9+1.txt&ifVersion=v7%26x"},
      {DriveVersion{1700000000, 42, ""},
       "share=Team+Docs&path=a%2Fb&name=r%C3%A9sum%C3%A9+1.txt&ifMtime=1700000000&ifSize=42"},
  };
  for (auto& c : cases) {
    auto body = std::make_shared<CountedBody>();
    body->data = "hello";
    auto [v, err] = client_.drive.Write(ctx_, "Team Docs", "a/b", "résumé 1.txt", bodyOf(body), c.base);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(v, (DriveVersion{1700000001, 5, "v2"}));
    TestRequest req = lastFileRequest();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/quelt/api/files/upload?" + c.query);
    EXPECT_EQ(req.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(req.body, "hello");
  }

  auto created = std::make_shared<CountedBody>();
  created->data = "new";
  auto [cv, cerr] = client_.drive.Create(ctx_, "t", "", "n.txt", bodyOf(created));
  ASSERT_FALSE(cerr);
  // Create differs from Write only in ifAbsent=1, which asks the appliance to refuse an existing
  // name. The top folder is sent as an empty path, not left out.
  EXPECT_EQ(lastFileRequest().target, "/quelt/api/files/upload?share=t&path=&name=n.txt&ifAbsent=1");

  auto delta = std::make_shared<CountedBody>();
  // The zero bytes in front check that the delta is sent by its length and not cut at the first
  // zero.
  delta->data = std::string(16, '\0') + "run";
  auto [pv, perr] = client_.drive.Patch(ctx_, "t", "d", "big.bin", 9000000, bodyOf(delta), DriveVersion{9, 8, "v3"});
  ASSERT_FALSE(perr);
  TestRequest req = lastFileRequest();
  // size is the length of the file once patched, not of the delta, which is only 19 bytes here.
  EXPECT_EQ(req.target, "/quelt/api/files/upload?share=t&path=d&name=big.bin&patch=1&size=9000000&ifVersion=v3");
  EXPECT_EQ(req.headers["content-type"], "application/vnd.quelt.delta");
  EXPECT_EQ(req.body, delta->data);
  EXPECT_EQ(req.headers["user-agent"], "QueltClient/1.0 (softphone)");
  // The origin is scheme, host and port, without the "/quelt" path of the base address.
  EXPECT_EQ(req.headers["origin"], "https://127.0.0.1:" + std::to_string(server_->port()));
}

// A version is given only when time and size both arrive as numbers; the string "10" counts as
// missing. A missing version text is accepted and stays empty. The upload itself has succeeded in
// each case, so an answer that can't be read means an unknown version, not an error.
TEST_F(DriveTest, UploadAnswersWithoutTimeOrSizeGiveNoVersion) {
  struct Case {
    std::string body;
    std::optional<DriveVersion> want;
  };
  const std::vector<Case> cases = {
      {R"({"version":"v2","mtime":10,"size":3})", DriveVersion{10, 3, "v2"}},
      {R"({"mtime":10,"size":3})", DriveVersion{10, 3, ""}},
      {R"({"version":"v2"})", std::nullopt},
      {R"({"version":"v2","mtime":10})", std::nullopt},
      {R"({"version":"v2","mtime":"10","size":3})", std::nullopt},
      {"OK", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer(200, c.body);
    auto b = std::make_shared<CountedBody>();
    b->data = "abc";
    auto [v, err] = client_.drive.Write(ctx_, "t", "", "f", bodyOf(b), std::nullopt);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(v, c.want);
  }
}

TEST_F(DriveTest, PatchAnswers) {
  struct Case {
    int status;
    std::string body;
    const Error* want;  // null: success
  };
  // Patching gives some answers a meaning of their own. A 400 that is blank or says "invalid"
  // means this delta was refused, while 415 and 501 mean block patching is not offered, whatever
  // the code "invalid" says. A more specific code such as "noSpace" still wins over the 400, and
  // conflicts and the "unavailable" note work as for other uploads.
  const std::vector<Case> cases = {
      {200, R"({"version":"v4","mtime":1,"size":2})", nullptr},
      {400, "", &ErrDrivePatchRefused},
      {400, R"({"error":"invalid"})", &ErrDrivePatchRefused},
      {400, R"({"error":"noSpace"})", &ErrDriveNoSpace},
      {415, "", &ErrDriveNoBlocks},
      {501, R"({"error":"invalid"})", &ErrDriveNoBlocks},
      {412, R"({"current":{"mtime":1,"size":2,"version":"v5"}})", &ErrDriveConflict},
      {409, R"({"unavailable":"no licence"})", &ErrDriveUnavailable},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    answer(c.status, c.body);
    auto b = std::make_shared<CountedBody>();
    auto [v, err] = client_.drive.Patch(ctx_, "t", "", "f", 10, bodyOf(b), DriveVersion{1, 2, "v3"});
    if (!c.want) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(v, (DriveVersion{1, 2, "v4"}));
    } else {
      EXPECT_TRUE(Is(err, *c.want)) << err.message();
    }
  }
  answer(500, "");
  // A status without a special meaning for patches gets the general text.
  auto [v, err] = client_.drive.Patch(ctx_, "t", "", "f", 10, bodyOf(std::make_shared<CountedBody>()), std::nullopt);
  EXPECT_EQ(err.message(), "the appliance answered 500");
}

TEST_F(DriveTest, BlockDigests) {
  struct Case {
    int status;
    std::string body;
    const Error* want;   // null: success, or a parse error when parseError is set
    bool parseError = false;
  };
  // 5000 bytes in blocks of 4096 make two blocks, the second of 904 bytes, hence two hashes. A
  // block size that is missing, zero or negative is reported as no block support, so callers never
  // compute offsets with it. A 400 means the same here unless its code is more specific, as
  // "denied" is; for a patch it means a refused delta.
  const std::vector<Case> cases = {
      {200, R"({"blockSize":4096,"size":5000,"hashes":["aa","bb"]})", nullptr},
      {200, R"({"blockSize":0,"size":5000,"hashes":[]})", &ErrDriveNoBlocks},
      {200, R"({"blockSize":-4096,"size":5000})", &ErrDriveNoBlocks},
      {200, R"({"size":5000})", &ErrDriveNoBlocks},
      {400, "", &ErrDriveNoBlocks},
      {400, R"({"error":"invalid"})", &ErrDriveNoBlocks},
      {400, R"({"error":"denied"})", &ErrDriveDenied},
      {404, "", &ErrDriveNotFound},
      {200, "<html>", nullptr, true},
      {200, R"({"blockSize":"big"})", nullptr, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    answer(c.status, c.body);
    auto [b, err] = client_.drive.BlockHashes(ctx_, "t", "d/f.bin");
    EXPECT_EQ(lastFileRequest().target, "/quelt/api/files/read?op=hashes&share=t&path=d%2Ff.bin");
    if (c.want) {
      EXPECT_TRUE(Is(err, *c.want)) << err.message();
    } else if (c.parseError) {
      ASSERT_TRUE(err);
      // An answer that cannot be parsed is an error of its own. Reported as missing block support,
      // it would hide a broken answer behind an ordinary condition.
      EXPECT_FALSE(Is(err, ErrDriveNoBlocks));
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(b.BlockSize, 4096);
      EXPECT_EQ(b.Size, 5000);
      EXPECT_EQ(b.Hashes, (std::vector<std::string>{"aa", "bb"}));
    }
  }
}

TEST_F(DriveTest, SharesListingAndStat) {
  answer([](const TestRequest& r) {
    if (r.target == "/quelt/api/files/read?op=shares")
      return json(200, R"({"shares":[{"name":"Team","comment":"common"},{"name":"Home"}]})");
    if (r.target.rfind("/quelt/api/files/read?op=list&share=Team&path=", 0) == 0)
      return json(200, R"({"entries":[{"name":"a","kind":"dir"},
        {"name":"b.txt","kind":"file","size":12,"mtime":1700000000,"readOnly":true,"stat":true,"version":"v1"}],
        "truncated":true})");
    if (r.target.rfind("/quelt/api/files/read?op=stat&", 0) == 0)
      return json(200, R"({"entry":{"kind":"file","size":3,"mtime":99,"readOnly":false,"version":"v8"}})");
    return json(404, "{}");
  });
  auto [shares, serr] = client_.drive.Shares(ctx_);
  ASSERT_FALSE(serr) << serr.message();
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0].Name, "Team");
  EXPECT_EQ(shares[0].Comment, "common");
  EXPECT_EQ(shares[1].Name, "Home");

  auto [list, lerr] = client_.drive.List(ctx_, "Team", "");
  ASSERT_FALSE(lerr) << lerr.message();
  // The second part of the result is the "truncated" flag, which tells the caller that the listing
  // is not complete.
  EXPECT_TRUE(list.second);
  ASSERT_EQ(list.first.size(), 2u);
  EXPECT_TRUE(list.first[0].IsDir());
  // Fields left out of an entry read as false; this one came with only a name and a kind.
  EXPECT_FALSE(list.first[0].Stat);
  // Written back, the entry must match the received text exactly, including the order of the keys.
  EXPECT_EQ(JsonDump(list.first[1].ToJson()),
            R"({"name":"b.txt","kind":"file","size":12,"mtime":1700000000,"readOnly":true,"stat":true,"version":"v1"})");

  // The stat answer holds neither a name nor a "stat" field. The client fills both in: the name is
  // the last part of the path asked for, so "x/y/z.txt" gives "z.txt", and Stat is set to true.
  for (auto [path, name] : std::vector<std::pair<std::string, std::string>>{
           {"x/y/z.txt", "z.txt"}, {"z.txt", "z.txt"}, {"dir/sub", "sub"}}) {
    auto [e, err] = client_.drive.Stat(ctx_, "Team", path);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(e.Name, name);
    EXPECT_TRUE(e.Stat);
    EXPECT_EQ(e.Size, 3);
    EXPECT_EQ(e.MTime, 99);
    EXPECT_EQ(e.Version, "v8");
  }

  // Unreadable answers are errors, never empty results.
  for (std::string bad : {"{", R"({"entries":"none"})", R"({"entries":[{"name":5}]})"}) {
    answer(200, bad);
    auto [l, err] = client_.drive.List(ctx_, "Team", "");
    EXPECT_TRUE(err) << bad;
  }
  answer(200, R"({"ok":true})");
  // A 200 without an "entry" is an error as well, since an empty entry would look like a real file
  // of size 0.
  auto [e, err] = client_.drive.Stat(ctx_, "Team", "a");
  EXPECT_TRUE(err);
}

TEST_F(DriveTest, FolderOperationBodies) {
  // An empty body with status 200 is enough for a folder operation to succeed.
  answer(200, "");
  struct Case {
    std::function<Error()> run;
    std::string body;
  };
  // The bodies are compared as text, so the order of the keys is fixed too. Any kind other than
  // "dir" goes out as "file", shown here by "symlink" and the empty string. Move uses the op
  // "transfer" for both values of its last argument, and only the "move" field tells them apart.
  const std::vector<Case> cases = {
      {[&] { return client_.drive.Mkdir(ctx_, "t", "a/b", "new"); },
       R"({"op":"mkdir","share":"t","path":"a/b","name":"new"})"},
      {[&] { return client_.drive.Rename(ctx_, "t", "a/b.txt", "c.txt"); },
       R"({"op":"rename","share":"t","path":"a/b.txt","name":"c.txt"})"},
      {[&] { return client_.drive.Delete(ctx_, "t", "a", "dir"); },
       R"({"op":"delete","share":"t","path":"a","kind":"dir"})"},
      {[&] { return client_.drive.Delete(ctx_, "t", "a.txt", "symlink"); },
       R"({"op":"delete","share":"t","path":"a.txt","kind":"file"})"},
      {[&] { return client_.drive.Move(ctx_, "t", "a", "u", "b/a", "dir", true); },
       R"({"op":"transfer","share":"t","path":"a","toShare":"u","toPath":"b/a","kind":"dir","move":true})"},
      {[&] { return client_.drive.Move(ctx_, "t", "a.txt", "t", "b.txt", "", false); },
       R"({"op":"transfer","share":"t","path":"a.txt","toShare":"t","toPath":"b.txt","kind":"file","move":false})"},
  };
  for (auto& c : cases) {
    Error err = c.run();
    ASSERT_FALSE(err) << err.message();
    TestRequest req = lastFileRequest();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/quelt/api/files/op");
    EXPECT_EQ(req.headers["content-type"], "application/json");
    EXPECT_EQ(req.body, c.body);
  }
}

TEST_F(DriveTest, A401LogsInAgainAndRepeatsOnlyRepeatableRequests) {
  // A listing is sent once more after logging in again.
  answerAfter401([](const TestRequest&) { return json(200, R"({"entries":[{"name":"a"}]})"); });
  auto [list, lerr] = client_.drive.List(ctx_, "t", "");
  ASSERT_FALSE(lerr) << lerr.message();
  EXPECT_EQ(list.first.size(), 1u);
  // Two requests, the refused one and its repeat, and two logins, one before each of them.
  EXPECT_EQ(fileRequests().size(), 2u);
  EXPECT_EQ(logins_.load(), 2);

  // A redirect counts the same; the /op body goes out again unchanged.
  auto first = std::make_shared<std::atomic<bool>>(true);
  answer([first](const TestRequest&) {
    if (first->exchange(false)) return TestResponse{302, {{"Location", "/quelt/login"}}, ""};
    return json(200, "{}");
  });
  ASSERT_FALSE(client_.drive.Rename(ctx_, "t", "a", "b"));
  auto ops = fileRequests();
  // The two listing requests come first in the record, so the rename and its repeat are at
  // positions 2 and 3.
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[2].body, R"({"op":"rename","share":"t","path":"a","name":"b"})");
  EXPECT_EQ(ops[3].body, ops[2].body);
  EXPECT_EQ(logins_.load(), 3);

  // A second 401 is a refusal, not a loop.
  answer(401, "{}");
  Error err = client_.drive.Delete(ctx_, "t", "a", "file");
  EXPECT_EQ(err.message(), "the appliance answered 401");
  // Four requests so far plus the delete and a single repeat make six.
  EXPECT_EQ(fileRequests().size(), 6u);

  // An upload is never sent twice; the next one logs in again. (A body sent
  // again would be empty, so a wrong repeat ends at the deadline, not a hang.)
  auto [uctx, cancel] = Context::WithTimeout(ctx_, std::chrono::seconds(10));
  answerAfter401([](const TestRequest&) { return json(200, R"({"version":"v1","mtime":1,"size":4})"); });
  auto body = std::make_shared<CountedBody>();
  body->data = "data";
  auto [v, uerr] = client_.drive.Write(uctx, "t", "", "f", bodyOf(body), std::nullopt);
  EXPECT_EQ(uerr.message(), "the appliance answered 401");
  // Read after the failed upload, so the comparison at the end shows that the new login belongs to
  // the next call.
  int before = logins_.load();
  EXPECT_EQ(fileRequests().size(), 7u);
  // The body was used up by the refused attempt, which is why the client cannot repeat it and
  // hands the 401 to the caller instead.
  EXPECT_EQ(body->pos, body->data.size());
  auto again = std::make_shared<CountedBody>();
  again->data = "data";
  auto [v2, err2] = client_.drive.Write(uctx, "t", "", "f", bodyOf(again), std::nullopt);
  cancel();
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(v2, (DriveVersion{1, 4, "v1"}));
  // Exactly one login was added, so the failed upload had left the old session marked as unusable
  // for the call after it.
  EXPECT_EQ(logins_.load(), before + 1);
}

TEST_F(DriveTest, TransportFailuresNameTheAppliance) {
  answer(200, R"({"shares":[]})");
  auto [shares, err] = client_.drive.Shares(ctx_);
  ASSERT_FALSE(err) << err.message();
  // The address has to be taken before the reset, which destroys the server object.
  std::string authority = server_->authority();
  server_.reset();  // logged in, but nobody answers any more
  auto [s2, err2] = client_.drive.Shares(ctx_);
  ASSERT_TRUE(err2);
  // Only the start of the message is compared, because the rest is the reason given by the
  // transport and may differ between systems.
  EXPECT_EQ(err2.message().rfind("cannot reach the appliance at " + authority + ": ", 0), 0u) << err2.message();
}

// A read error ends the loop just like the end of the body, so a broken transfer shows up only as
// a shorter text in the caller's comparison.
std::string readAll(RelayStream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [n, err] = s.Read(buf, sizeof buf);
    if (err || n == 0) break;
    out.append(buf, n);
  }
  (void)s.Close();
  return out;
}

// Writes the number as 8 bytes with the highest first, filling from the back: 16 becomes seven
// zero bytes and then 0x10.
std::string be64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; i--, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}

// The whole round against the development appliance: listing, a write on a
// base, a stale write answered with the version now, a ranged read and a
// block patch.
TEST(DriveWithSim, ListWriteConflictRangeAndPatch) {
  corvelsim::Options o;
  o.basePath = "/quelt";
  o.user = "demo";
  o.password = "demo-pass";
  // Small blocks keep the patch below readable: the 48 bytes of text are exactly three of them.
  o.filesBlockSize = 16;
  auto [sim, serr] = corvelsim::Sim::Start(std::move(o));
  ASSERT_FALSE(serr) << serr.message();
  testing::Appliance c;
  c->Configure(sim->BaseURL(), "demo", "demo-pass", "", "", "");
  Context ctx = Context::Background();

  auto [shares, sherr] = c.drive.Shares(ctx);
  ASSERT_FALSE(sherr) << sherr.message();
  std::vector<std::string> names;
  for (auto& s : shares) names.push_back(s.Name);
  EXPECT_NE(std::find(names.begin(), names.end(), "Documents"), names.end());

  auto [list, lerr] = c.drive.List(ctx, "Documents", "");
  ASSERT_FALSE(lerr) << lerr.message();
  bool sawReports = false, sawWelcome = false;
  for (auto& e : list.first) {
    if (e.Name == "Reports") sawReports = e.IsDir();
    if (e.Name == "Welcome.txt") sawWelcome = !e.IsDir();
  }
  EXPECT_TRUE(sawReports);
  EXPECT_TRUE(sawWelcome);

  auto [st, sterr] = c.drive.Stat(ctx, "Documents", "Welcome.txt");
  ASSERT_FALSE(sterr) << sterr.message();
  // The listing entry is turned into the base for the first write, so that write succeeds only if
  // Stat and the upload agree on what the version is.
  DriveVersion base{st.MTime, st.Size, st.Version};

  // The three literals join into one string of 48 characters, one literal per block.
  const std::string text = "0123456789abcdef" "ghijklmnopqrstuv" "wxyzABCDEFGHIJKL";
  auto body = std::make_shared<CountedBody>();
  body->data = text;
  auto [v1, werr] = c.drive.Write(ctx, "Documents", "", "Welcome.txt", bodyOf(body), base);
  ASSERT_FALSE(werr) << werr.message();
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->Size, 48);
  EXPECT_NE(v1->Version, base.Version);

  // Another save from the old base loses nothing: the appliance says what it holds now.
  auto stale = std::make_shared<CountedBody>();
  stale->data = "old copy";
  auto [v0, cerr] = c.drive.Write(ctx, "Documents", "", "Welcome.txt", bodyOf(stale), base);
  ASSERT_TRUE(Is(cerr, ErrDriveConflict)) << cerr.message();
  auto [current, isConflict] = DriveConflictCurrent(cerr);
  EXPECT_TRUE(isConflict);
  // The refused write must have changed nothing, so the version reported is still the one from the
  // first write.
  EXPECT_EQ(current, v1);

  auto [part, rerr] = c.drive.Read(ctx, "Documents", "Welcome.txt", 10, 8);
  ASSERT_FALSE(rerr) << rerr.message();
  EXPECT_EQ(part.Status, 206);
  // Bytes 10 to 17 are "abcdefgh", a range that crosses the border between the first two blocks.
  EXPECT_EQ(readAll(part), text.substr(10, 8));

  auto [blocks, berr] = c.drive.BlockHashes(ctx, "Documents", "Welcome.txt");
  ASSERT_FALSE(berr) << berr.message();
  EXPECT_EQ(blocks.BlockSize, 16);
  EXPECT_EQ(blocks.Hashes.size(), 3u);

  // The middle block changes and the file grows by four bytes.
  std::string want = text;
  want.replace(16, 16, "GHIJKLMNOPQRSTUV");
  want += "tail";
  auto delta = std::make_shared<CountedBody>();
  // The delta is a row of records, each an offset, a length and that many bytes. The first
  // replaces bytes 16 to 31, the second adds 4 bytes at 48, the old end. Blocks one and three are
  // left out and must be kept from the file on the share.
  delta->data = be64(16) + be64(16) + want.substr(16, 16) + be64(48) + be64(4) + "tail";
  // 52 is the new file size, 48 + 4. The delta happens to be just as long (8 + 8 + 16 + 8 + 8 +
  // 4), so mixing up the two lengths would not show here.
  auto [v2, perr] = c.drive.Patch(ctx, "Documents", "", "Welcome.txt", 52, bodyOf(delta), v1);
  ASSERT_FALSE(perr) << perr.message();
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->Size, 52);
  auto [whole, aerr] = c.drive.Read(ctx, "Documents", "Welcome.txt", 0, -1);
  ASSERT_FALSE(aerr) << aerr.message();
  EXPECT_EQ(whole.Status, 200);
  EXPECT_EQ(readAll(whole), want);

  // Reads on condition of a version: the current one is served, the one
  // before it is a conflict, ranged or whole.
  auto [now, nerr] = c.drive.Read(ctx, "Documents", "Welcome.txt", 4, 8, v2);
  ASSERT_FALSE(nerr) << nerr.message();
  EXPECT_EQ(readAll(now), want.substr(4, 8));
  // v1 was current until the patch, which makes it a base that did exist but is out of date.
  EXPECT_TRUE(Is(c.drive.Read(ctx, "Documents", "Welcome.txt", 4, 8, v1).err, ErrDriveConflict));
  EXPECT_TRUE(Is(c.drive.Read(ctx, "Documents", "Welcome.txt", 0, -1, v1).err, ErrDriveConflict));

  auto again = std::make_shared<CountedBody>();
  // The file exists, so Create is refused and the empty body does not replace it.
  auto [vx, xerr] = c.drive.Create(ctx, "Documents", "", "Welcome.txt", bodyOf(again));
  EXPECT_TRUE(Is(xerr, ErrDriveExists)) << xerr.message();

  // This comes last because it turns the shared folders off for the user the test works as. The
  // reason given here has to appear in brackets in the error text.
  sim->SetFilesUnavailable("demo", "no licence for shared folders");
  auto [none, uerr] = c.drive.List(ctx, "Documents", "");
  EXPECT_TRUE(Is(uerr, ErrDriveUnavailable));
  EXPECT_EQ(uerr.message(), "shared folders are not available for this account (no licence for shared folders)");
}

}  // namespace
}  // namespace quelt::phone
