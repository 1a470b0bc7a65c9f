/*
 * Tests version comparison, manifest parsing and the cycle of checking, staging and installing an
 * update. The version and manifest tests call free functions directly, while the fixture tests
 * serve a manifest and package from a local HTTPS server and run a shell script in place of the
 * package manager. A typical fixture test calls publish, builds a checker from options(), stages
 * with CheckNow and installs with Apply. Results travel through files in a temporary folder: the
 * staging folder, the script's log and the file holding its exit status. The installer runs in the
 * background after Apply returns, so tests poll the log or State for the outcome.
 */
#include "internal/update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/registry/registry.h"
#include "internal/testutil/testutil.h"
#include "internal/update/testserver.h"

namespace quelt::update {
namespace {

using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteFile;
using ::testing::HasSubstr;

// ---- versions ----

TEST(Version, ParseTable) {
  struct Case {
    const char* text;
    std::optional<std::vector<int64_t>> want;
  };
  // Outer spaces are trimmed but inner ones are refused. Each part may carry a sign as long as its
  // value is not negative, so "+1.2" and "1.-0" parse while "1.-2" does not. The twenty nines
  // exceed the largest int64_t, about 9.22e18, and must be refused rather than wrap around.
  const std::vector<Case> cases = {
      {"1.2.46", std::vector<int64_t>{1, 2, 46}},
      {"  1.10 ", std::vector<int64_t>{1, 10}},
      {"7", std::vector<int64_t>{7}},
      {"+1.2", std::vector<int64_t>{1, 2}},
      {"1.-0", std::vector<int64_t>{1, 0}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"v1.2", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {".1", std::nullopt},
      {"1.-2", std::nullopt},
      {"1.2a", std::nullopt},
      {"1. 2", std::nullopt},
      {"1.+", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVersion(c.text), c.want) << '"' << c.text << '"';
}

TEST(Version, NewerTable) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"1.2.46", "1.2.46", false}, {"1.10", "1.9.9", true},  {"1.9.9", "1.10", false}, {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},     {"1.2.0.1", "1.2", true}, {"2", "1.99.99", true},   {"1.2.47", "1.2.46", true},
      {"v1", "1", false},          {"2", "v1", false},       {"", "1", false},         {"1.3", "garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// ---- manifest ----

const std::string kSha(64, 'a');

// Builds one manifest entry as JSON text; callers add the brackets and commas. Going through
// JsonDump escapes special characters, which the file name containing a quote depends on.
std::string entry(const std::string& file, const std::string& version, const std::string& sha, int64_t size,
                  bool hidden = false, const std::string& product = kDefaultProduct) {
  Json j;
  j["file"] = file;
  j["product"] = product;
  j["version"] = version;
  j["sha256"] = sha;
  j["size"] = size;
  j["hidden"] = hidden;
  return JsonDump(j);
}

TEST(Manifest, PickReleaseRules) {
  struct Case {
    std::string name;
    std::string manifest;
    std::string wantFile;  // when it succeeds
    std::string wantErr;
  };
  std::string upper(64, 'F');
  // Selection comes before validation: hidden entries and other products are passed over, then the
  // first match must be valid by itself. In the third case a.run has size 0, and the result is an
  // error even though b.run behind it is fine. The file name must be one plain path segment;
  // "%2e%2e?x.run" contains no slash, but it decodes to the parent folder followed by a query.
  const std::vector<Case> cases = {
      {"hidden first entry is skipped",
       "[" + entry("a.run", "1.3", kSha, 10, true) + "," + entry("b.run", "1.4", kSha, 10) + "]", "b.run", ""},
      {"other products are skipped",
       "[" + entry("w.exe", "9.0", kSha, 10, false, "quelt-client-windows") + "," + entry("l.run", "1.3", kSha, 10) + "]",
       "l.run", ""},
      {"only the first visible entry is validated",
       "[" + entry("a.run", "1.3", kSha, 0) + "," + entry("b.run", "1.4", kSha, 10) + "]", "", "release 1.3 has no size"},
      {"upper-case digest is fine", "[" + entry("a.run", "1.3", upper, 10) + "]", "a.run", ""},
      {"no entry", "[]", "", "no release for this product in the manifest"},
      {"only hidden", "[" + entry("a.run", "1.3", kSha, 10, true) + "]", "", "no release for this product in the manifest"},
      {"bad version quotes the file", "[" + entry("we\"ird.run", "v1.3", kSha, 10) + "]", "",
       "release \"we\\\"ird.run\" has no usable version"},
      {"short digest", "[" + entry("a.run", "1.3", kSha.substr(1), 10) + "]", "", "release 1.3 has no sha256"},
      {"non-hex digest", "[" + entry("a.run", "1.3", std::string(63, 'a') + "g", 10) + "]", "", "release 1.3 has no sha256"},
      {"negative size", "[" + entry("a.run", "1.3", kSha, -5) + "]", "", "release 1.3 has no size"},
      {"parent folder", "[" + entry("../x.run", "1.3", kSha, 10) + "]", "", "release 1.3 does not name a plain file"},
      {"drive", "[" + entry("C:x.exe", "1.3", kSha, 10) + "]", "", "release 1.3 does not name a plain file"},
      {"path", "[" + entry("sub/x.run", "1.3", kSha, 10) + "]", "", "release 1.3 does not name a plain file"},
      {"backslash", "[" + entry("sub\\x.run", "1.3", kSha, 10) + "]", "", "release 1.3 does not name a plain file"},
      {"absolute", "[" + entry("/etc/x.run", "1.3", kSha, 10) + "]", "", "release 1.3 does not name a plain file"},
      {"empty file", "[" + entry("", "1.3", kSha, 10) + "]", "", "release 1.3 does not name a plain file"},
      {"escaped parent", "[" + entry("%2e%2e?x.run", "1.3", kSha, 10) + "]", "", "release 1.3 does not name a plain file"},
      {"fragment", "[" + entry("x.run#y", "1.3", kSha, 10) + "]", "", "release 1.3 does not name a plain file"},
  };
  for (const auto& c : cases) {
    auto [rel, err] = PickRelease(c.manifest, kDefaultProduct);
    // An empty wantErr marks a case that must succeed; the others compare the whole message, so a
    // reworded error fails here.
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_EQ(rel.file, c.wantFile) << c.name;
    } else {
      EXPECT_EQ(err.message(), c.wantErr) << c.name;
    }
  }
}

TEST(Manifest, UnreadableManifests) {
  // Each text fails at a different level: not JSON at all, an object where a list is expected, a
  // string where size needs a number, and a list element that is not an object. Only the common
  // prefix is compared, which leaves the detail after it free to change.
  for (std::string bad : {"not json", "{\"file\":\"a\"}", "[{\"size\":\"12\"}]", "[1]"}) {
    auto [rel, err] = PickRelease(bad, kDefaultProduct);
    EXPECT_THAT(err.message(), ::testing::StartsWith("could not read the manifest: ")) << bad;
  }
}

TEST(Manifest, DownloadURLResolvesAgainstTheManifest) {
  Release r;
  r.file = "quelt-client_1.3_amd64.deb";
  // Resolution replaces the last path segment and drops the manifest's query, so
  // /quelt/manifest.json?x=1 becomes /quelt/ plus the package name.
  auto [u, err] = DownloadURL(r, "https://dl.example/quelt/manifest.json?x=1");
  EXPECT_FALSE(err);
  EXPECT_EQ(u, "https://dl.example/quelt/quelt-client_1.3_amd64.deb");
  // An escape already in the name is kept as written: it is neither decoded to a space nor escaped
  // again to %2520.
  r.file = "a%20b.run";
  EXPECT_EQ(DownloadURL(r, "https://dl.example/quelt/manifest.json").value, "https://dl.example/quelt/a%20b.run");
  EXPECT_TRUE(DownloadURL(r, "not a url").err);
}

TEST(Manifest, DefaultAddressIsHttpsManifest) {
  EXPECT_THAT(DefaultManifestURL(), ::testing::StartsWith("https://"));
  EXPECT_THAT(DefaultManifestURL(), ::testing::EndsWith("/manifest.json"));
#if defined(__x86_64__)
  EXPECT_EQ(InstallerName("1.3.0"), "quelt-client_1.3.0_amd64.deb");
#endif
}

// ---- the checker against a local HTTPS server ----

std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // The error_code overload yields an empty range for a folder that does not exist, so a staging
  // folder that was never created and one that was emptied both give an empty set.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Members are initialised in declaration order: tmp must stay first because the paths and the
// certificates are made from it, and pki must precede the server that uses it.
class CheckerTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dir = tmp / "update";
  testing::Pki pki = testing::MakePki(tmp.path());
  testing::HttpsServer server{pki};
  std::string record = tmp / "installer-ran";
  std::string exitCode = tmp / "installer-exit";
  // Points the machine registry at a path inside this test's own folder, so a policy value written
  // by one test does not carry over to another.
  ScopedEnv regMachine{"QUELT_REGISTRY_MACHINE", tmp / "registry"};

  // A stand-in for apt-get: notes the package's file name and first line,
  // says something, and ends with the status in exitCode (0 without it).
  std::string installCommand() {
    std::string script = tmp / "install.sh";
    if (!std::filesystem::exists(script)) {
      // The log line is written before the script exits, so its presence proves that the installer
      // ran, not that it has finished. The exit status is read from its file on every run, which
      // lets a test change the outcome without rewriting the script. The line sent to standard
      // error is the one expected later in the failure message.
      WriteFile(script, "#!/bin/sh\necho \"$(basename \"$1\") $(head -n1 \"$1\")\" >> '" + record +
                            "'\necho 'Reading package lists...'\necho \"E: cannot install $(basename \"$1\")\" >&2\n"
                            "exit $(cat '" + exitCode + "' 2>/dev/null || echo 0)\n");
      // The script is started by its path, so it needs the execute bits.
      chmod(script.c_str(), 0755);
    }
    return script;
  }

  // A package whose first line names it, so the installer's note shows which ran.
  std::string installer(const std::string& tag = "") { return "package " + tag + "\n"; }

  // Replaces the manifest with a single entry for this version and serves its package. By default
  // the size and digest are computed from body; sha, size and reply override one side alone, so
  // that what is advertised and what is sent can disagree.
  void publish(const std::string& version, const std::string& body, std::optional<int64_t> size = std::nullopt,
               std::optional<std::string> sha = std::nullopt, std::optional<testing::Reply> reply = std::nullopt) {
    std::string file = InstallerName(version);
    server.Set("/dl/manifest.json",
               testing::Reply{200, "[" + entry(file, version, sha.value_or(Sha256Hex(body)),
                                               size.value_or(static_cast<int64_t>(body.size()))) + "]"});
    server.Set("/dl/" + file, reply.value_or(testing::Reply{200, body}));
  }

  // Disabled stays empty, so the registry policy has no effect unless a test sets it. The running
  // version 1.2.46 is the baseline: 1.3.0 is an update, while publishing 1.2.46 means there is
  // nothing to install.
  Options options() {
    Options o;
    o.Running = "1.2.46";
    o.Dir = dir;
    o.ManifestURL = server.URL("/dl/manifest.json");
    o.Client.caFile = pki.caFile;
    o.Installer = {installCommand()};
    return o;
  }

  std::shared_ptr<Checker> make(Options o) {
    auto [c, err] = Checker::New(std::move(o));
    EXPECT_FALSE(err) << err.message();
    return c;
  }

  // Polls every 25 ms for at most 200 rounds, about 5 seconds. Counting newlines ignores a line
  // that is only partly written. The log is appended to, so lines is the total number of runs in
  // this test, not the number since the last call.
  bool waitForRecord(size_t lines) {
    for (int i = 0; i < 200; i++) {
      std::string got = std::filesystem::exists(record) ? ReadFile(record) : "";
      if (static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) >= lines) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
};

TEST_F(CheckerTest, NewNeedsVersionAndFolder) {
  Options o = options();
  // With both values missing the version is reported first, and filling it in brings out the
  // folder error.
  o.Running = "";
  o.Dir = "";
  EXPECT_EQ(Checker::New(o).err.message(), "update: the running version is required");
  o.Running = "1.2.46";
  EXPECT_EQ(Checker::New(o).err.message(), "update: a staging directory is required");
  o.Dir = dir;
  auto c = make(o);
  // Defaults are filled in by New, so options() shows the effective values rather than the empty
  // ones passed in.
  EXPECT_EQ(c->options().Product, "quelt-client-linux");
  EXPECT_EQ(c->options().Interval, std::chrono::hours(6));
  auto s = c->State();
  EXPECT_EQ(s.running, "1.2.46");
  EXPECT_EQ(s.staged, "");
  EXPECT_EQ(s.checked, 0);
}

TEST_F(CheckerTest, NewerReleaseIsDownloadedVerifiedAndStaged) {
  std::string body = installer("1.3.0");
  publish("1.3.0", body);
  auto c = make(options());
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(c->CheckNow(Context::Background()));

  auto s = c->State();
  EXPECT_EQ(s.staged, "1.3.0");
  EXPECT_GT(s.checked, 0);
  EXPECT_EQ(s.error, "");
  EXPECT_FALSE(s.busy);
  // Comparing the whole listing also proves that no partial download is left beside the package
  // and its record.
  EXPECT_EQ(listDir(dir), (std::set<std::string>{"staged.json", InstallerName("1.3.0")}));
  EXPECT_EQ(ReadFile(dir + "/" + InstallerName("1.3.0")), body);
  // The record is compared as exact text, so key order, indentation and the final newline are all
  // part of what this test fixes.
  EXPECT_EQ(ReadFile(dir + "/staged.json"), "{\n  \"version\": \"1.3.0\",\n  \"sha256\": \"" + Sha256Hex(body) +
                                                 "\",\n  \"file\": \"" + InstallerName("1.3.0") + "\",\n  \"attempts\": 0\n}\n");
  struct stat st;
  ASSERT_EQ(stat((dir + "/staged.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_THAT(server.UserAgents(), ::testing::Each(std::string("quelt-client/1.2.46")));
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"GET /dl/manifest.json", "GET /dl/" + InstallerName("1.3.0")}));

  // A second check with the same release finds it staged and downloads nothing.
  ASSERT_FALSE(c->CheckNow(Context::Background()));
  // Two requests from the first check plus one manifest read from the second make three.
  EXPECT_EQ(server.RequestCount(), 3u);

  // A new checker (a service restart) takes the staged record back.
  auto again = make(options());
  EXPECT_EQ(again->State().staged, "1.3.0");
  EXPECT_FALSE(again->CanApply());
}

TEST_F(CheckerTest, BadDownloadsFailAndLeaveNothing) {
  std::string body = installer("bad") + std::string(100000, '#');
  std::string flipped = body;
  // Flipping one bit keeps the length the same, so the size check passes and only the digest can
  // catch the change.
  flipped[flipped.size() / 2] ^= 1;
  struct Case {
    std::string name;
    std::string served;
    std::optional<size_t> contentLength;
    std::string want;  // substring of the error
  };
  // The body is 12 + 100000 = 100012 bytes, so the first case reports 100012 expected and 100011
  // received. The first two replies are complete but of the wrong size, whereas the last promises
  // 100012 bytes and delivers 5000, so the transfer itself fails and the error comes from the
  // download step.
  const std::vector<Case> cases = {
      {"one byte short", body.substr(0, body.size() - 1), std::nullopt,
       Format("update 1.3.0: expected %zu bytes, got %zu", body.size(), body.size() - 1)},
      {"one byte long", body + "x", std::nullopt, Format("update 1.3.0: expected %zu bytes, got %zu", body.size(), body.size() + 1)},
      {"corrupted", flipped, std::nullopt, "update 1.3.0: sha256 mismatch"},
      {"cut off", body.substr(0, 5000), body.size(), "downloading " + InstallerName("1.3.0") + ": "},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    publish("1.3.0", body, std::nullopt, std::nullopt, testing::Reply{200, cs.served, cs.contentLength});
    auto c = make(options());
    Error err = c->CheckNow(Context::Background());
    EXPECT_THAT(err.message(), HasSubstr(cs.want));
    EXPECT_EQ(c->State().error, err.message());
    EXPECT_EQ(c->State().staged, "");
    // An empty folder means that neither a partial file nor a staged.json survives a failed
    // download.
    EXPECT_TRUE(listDir(dir).empty()) << ::testing::PrintToString(listDir(dir));
  }

  server.Set("/dl/" + InstallerName("1.3.0"), testing::Reply{404, "gone"});
  auto c = make(options());
  EXPECT_EQ(c->CheckNow(Context::Background()).message(), "downloading " + InstallerName("1.3.0") + ": 404 Not Found");
  EXPECT_TRUE(listDir(dir).empty());
}

TEST_F(CheckerTest, ManifestFailuresAreReportedInTheState) {
  auto c = make(options());
  Error err = c->CheckNow(Context::Background());
  EXPECT_EQ(err.message(), "manifest: 404 Not Found");
  EXPECT_EQ(c->State().error, "manifest: 404 Not Found");
  // The time of the last check is set only by a manifest that was read, so a failed attempt leaves
  // it at zero.
  EXPECT_EQ(c->State().checked, 0);

  // The next good read clears the error.
  publish("1.2.46", "same");
  EXPECT_FALSE(c->CheckNow(Context::Background()));
  EXPECT_EQ(c->State().error, "");
  EXPECT_GT(c->State().checked, 0);

  // A server the trust store does not vouch for is not believed.
  TempDir other;
  testing::Pki selfSigned = testing::MakePki(other.path(), true);
  testing::HttpsServer rogue(selfSigned);
  rogue.Set("/manifest.json", testing::Reply{200, "[]"});
  Options o = options();
  o.ManifestURL = rogue.URL("/manifest.json");
  auto r = make(o);
  EXPECT_THAT(r->CheckNow(Context::Background()).message(), ::testing::StartsWith("manifest: "));
  // No request arrives because the certificate is rejected during the TLS handshake, before any
  // HTTP is sent.
  EXPECT_EQ(rogue.RequestCount(), 0u);

  // Plain HTTP is refused outright.
  o.ManifestURL = "http://127.0.0.1:1/manifest.json";
  auto p = make(o);
  EXPECT_THAT(p->CheckNow(Context::Background()).message(), ::testing::StartsWith("manifest: "));
}

TEST_F(CheckerTest, RunningVersionAsNewForgetsTheStagedUpdate) {
  publish("1.3.0", installer());
  auto c = make(options());
  ASSERT_FALSE(c->CheckNow(Context::Background()));
  ASSERT_EQ(c->State().staged, "1.3.0");
  // The manifest now offers nothing newer than the running version, so the staged 1.3.0 is
  // withdrawn and both its package and its record are deleted.
  publish("1.2.46", installer("current"));
  ASSERT_FALSE(c->CheckNow(Context::Background()));
  EXPECT_EQ(c->State().staged, "");
  EXPECT_TRUE(listDir(dir).empty());
}

TEST_F(CheckerTest, InstalledPackageIsForgotten) {
  publish("1.3.0", installer("1.3.0"));
  auto c = make(options());
  ASSERT_FALSE(c->CheckNow(Context::Background()));
  ASSERT_FALSE(c->Apply());
  ASSERT_TRUE(waitForRecord(1));
  EXPECT_EQ(ReadFile(record), InstallerName("1.3.0") + " package 1.3.0\n");
  // The log line appears while the script is still running, so a second wait is needed until the
  // checker has seen it exit and cleared the staged update.
  for (int i = 0; i < 200 && !c->State().staged.empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(c->State().staged, "");
  EXPECT_EQ(c->State().error, "");
  EXPECT_TRUE(listDir(dir).empty()) << "the package, its record and the installer's copy go";
}

TEST_F(CheckerTest, ThreeFailedInstallsSetTheUpdateAside) {
  WriteFile(exitCode, "100");
  publish("1.3.0", installer());
  auto c = make(options());
  ASSERT_FALSE(c->CheckNow(Context::Background()));
  for (int i = 1; i <= 3; i++) {
    ASSERT_FALSE(c->CanApply());
    ASSERT_FALSE(c->Apply()) << "attempt " << i;
    ASSERT_TRUE(waitForRecord(i));
    // The attempt is counted when the install starts, so the number is already right here whether
    // or not the exit status has been handled.
    EXPECT_EQ(c->staged()->attempts, i);
    // The message quotes the script's error line and leaves out the "Reading package lists..."
    // progress line.
    const std::string failed = Format(
        "update 1.3.0 could not be installed (attempt %d of 3): the installer exited with status 100: E: cannot install %s", i,
        InstallerName("1.3.0").c_str());
    // Waits for this attempt's failure to be recorded before the loop starts the next one.
    for (int k = 0; k < 200 && c->State().error != failed; k++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(c->State().error, failed) << "the failure is reported";
    if (i < 3) {
      EXPECT_EQ(c->State().staged, "1.3.0") << "a failed install keeps the package for the next attempt";
    }
  }
  const std::string ran = ReadFile(record);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 3);
  // State stops offering the version, but the record and package stay on disk: the stored attempt
  // count is what marks this version as set aside, both for later checks and after a restart.
  EXPECT_EQ(c->State().staged, "");
  const std::string setAside = "update 1.3.0 failed to install 3 times and has been set aside";
  EXPECT_EQ(c->Apply().message(), setAside);
  EXPECT_EQ(c->CanApply().message(), setAside);
  EXPECT_EQ(listDir(dir), (std::set<std::string>{"staged.json", InstallerName("1.3.0")})) << "no installer copy is left";

  // Checks do not fetch it again, and a restart keeps it aside.
  size_t before = server.RequestCount();
  ASSERT_FALSE(c->CheckNow(Context::Background()));
  EXPECT_EQ(server.RequestCount(), before + 1) << "only the manifest";
  auto restarted = make(options());
  EXPECT_EQ(restarted->State().staged, "");
  EXPECT_EQ(restarted->Apply().message(), setAside);

  // Another version replaces it and starts again at zero attempts.
  publish("1.3.1", installer("1.3.1"));
  ASSERT_FALSE(restarted->CheckNow(Context::Background()));
  EXPECT_EQ(restarted->State().staged, "1.3.1");
  EXPECT_EQ(restarted->staged()->attempts, 0);
  EXPECT_EQ(listDir(dir), (std::set<std::string>{"staged.json", InstallerName("1.3.1")}));
}

TEST_F(CheckerTest, StagedFileChangedOnDiskIsCaught) {
  publish("1.3.0", installer());
  auto c = make(options());
  ASSERT_FALSE(c->CheckNow(Context::Background()));
  WriteFile(dir + "/" + InstallerName("1.3.0"), "#!/bin/sh\necho tampered >> '" + record + "'\n");

  const std::string mismatch = "staged update 1.3.0 no longer matches its sha256";
  EXPECT_EQ(c->CanApply().message(), mismatch);
  EXPECT_EQ(c->Apply().message(), mismatch);
  // The count is 1 after two calls because CanApply verifies without counting, while Apply spends
  // an attempt even when verification stops it.
  EXPECT_EQ(c->staged()->attempts, 1) << "a failed verification counts as an attempt";
  // Something that must not happen cannot be polled for, so this gives a wrongly started script a
  // fixed time to leave its mark.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(record)) << "the changed installer must not run";

  // At start the record is dropped and the files go.
  auto restarted = make(options());
  EXPECT_EQ(restarted->State().staged, "");
  EXPECT_TRUE(Is(restarted->Apply(), ErrNotStaged));
  EXPECT_TRUE(listDir(dir).empty());

  // The next check downloads it again.
  ASSERT_FALSE(restarted->CheckNow(Context::Background()));
  EXPECT_FALSE(restarted->CanApply());
}

// The package installed is the file that was checked: one swapped in right
// after the check is never given to the installer.
TEST_F(CheckerTest, PackageSwappedAfterTheCheckIsNotInstalled) {
  // The delay keeps the real script from reading the package until after the rename below, so the
  // swap lands between the check and the install.
  WriteFile(tmp / "slow-install.sh", "#!/bin/sh\nsleep 0.3\nexec '" + installCommand() + "' \"$@\"\n");
  chmod((tmp / "slow-install.sh").c_str(), 0755);
  publish("1.3.0", installer("checked"));
  Options o = options();
  o.Installer = {tmp / "slow-install.sh"};
  auto c = make(o);
  ASSERT_FALSE(c->CheckNow(Context::Background()));
  const std::string staged = dir + "/" + InstallerName("1.3.0");
  const std::string swap = dir + "/swap";
  WriteFile(swap, installer("swapped"));
  ASSERT_FALSE(c->Apply());
  // The rename puts a different file under the staged name in one step. A checker that handed over
  // that path after verifying it would make the log say "package swapped".
  ASSERT_EQ(rename(swap.c_str(), staged.c_str()), 0);
  ASSERT_TRUE(waitForRecord(1));
  EXPECT_EQ(ReadFile(record), InstallerName("1.3.0") + " package checked\n");
}

TEST_F(CheckerTest, StartSweepsStrayFilesAndStaleRecords) {
  publish("1.3.0", installer());
  {
    // The inner scope destroys the first checker, so the next one can learn about the staged
    // update only from the folder.
    auto c = make(options());
    ASSERT_FALSE(c->CheckNow(Context::Background()));
  }
  WriteFile(dir + "/junk.txt", "x");
  WriteFile(dir + "/download-1234.part", "half");
  // The sweep at start removes stray files, half-finished downloads included, but leaves
  // subfolders alone.
  std::filesystem::create_directory(dir + "/keep-me");
  auto c = make(options());
  EXPECT_EQ(listDir(dir), (std::set<std::string>{"staged.json", InstallerName("1.3.0"), "keep-me"}));
  EXPECT_EQ(c->State().staged, "1.3.0");

  // Once the running version has caught up, the record is stale and goes.
  Options o = options();
  // A staged 1.3.0 is not newer than a running 1.3.0, so the record is dropped and its package
  // goes with it.
  o.Running = "1.3.0";
  auto upgraded = make(o);
  EXPECT_EQ(upgraded->State().staged, "");
  EXPECT_EQ(listDir(dir), (std::set<std::string>{"keep-me"}));
}

TEST_F(CheckerTest, PolicyTable) {
  const std::string key = "SOFTWARE\\Tessorn\\QueltClient";
  struct Case {
    std::string name;
    std::optional<registry::Value> value;
    bool disabled;
  };
  // Only an integer type with a non-zero value turns updates off; the text "1" does not count.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false},
      {"dword 1", registry::Value::Dword(1), true},
      {"dword 0", registry::Value::Dword(0), false},
      {"qword 5", registry::Value::Qword(5), true},
      {"qword 0", registry::Value::Qword(0), false},
      {"string 1", registry::Value::Sz("1"), false},
  };
  for (const auto& cs : cases) {
    // Clears the previous case's value first. Deleting a value that is not there is no error, as
    // the first round relies on.
    ASSERT_FALSE(registry::DeleteValue(registry::Hive::Machine, key, "DisableAutoUpdate"));
    if (cs.value) {
      ASSERT_FALSE(registry::Write(registry::Hive::Machine, key, "DisableAutoUpdate", *cs.value));
    }
    EXPECT_EQ(Disabled(), cs.disabled) << cs.name;
  }
}

TEST_F(CheckerTest, DisabledPolicyHidesAndStopsEverything) {
  publish("1.3.0", installer());
  Options o = options();
  // The policy function is called again on each use, so the registry changes below take effect on
  // this same checker without a restart.
  o.Disabled = update::Disabled;
  auto c = make(o);
  ASSERT_FALSE(c->CheckNow(Context::Background()));
  ASSERT_EQ(c->State().staged, "1.3.0");
  size_t before = server.RequestCount();

  ASSERT_FALSE(registry::Write(registry::Hive::Machine, "SOFTWARE\\Tessorn\\QueltClient", "DisableAutoUpdate",
                               registry::Value::Dword(1)));
  auto s = c->State();
  EXPECT_TRUE(s.disabled);
  EXPECT_EQ(s.staged, "");
  // A check while disabled does nothing and reports no error, unlike Apply and CanApply, which
  // return ErrDisabled.
  EXPECT_FALSE(c->CheckNow(Context::Background()));
  c->CheckAsync();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.RequestCount(), before) << "no request while disabled";
  EXPECT_TRUE(Is(c->Apply(), ErrDisabled));
  EXPECT_TRUE(Is(c->CanApply(), ErrDisabled));
  // The two entries are the package and staged.json. The policy only hides the update, which is
  // why it shows again below without another download.
  EXPECT_EQ(listDir(dir).size(), 2u) << "nothing is deleted";

  // Back on: the staged update shows again.
  ASSERT_FALSE(registry::DeleteValue(registry::Hive::Machine, "SOFTWARE\\Tessorn\\QueltClient", "DisableAutoUpdate"));
  EXPECT_EQ(c->State().staged, "1.3.0");
  EXPECT_FALSE(c->State().disabled);
}

TEST_F(CheckerTest, AsyncCheckRunsOnceAtATime) {
  // About 3 MiB of padding makes the first download last long enough for the next two calls to
  // overlap it.
  publish("1.3.0", installer() + std::string(3 << 20, '#'));
  auto c = make(options());
  c->CheckAsync();
  c->CheckAsync();  // ignored while the first runs
  // With a check already running, CheckNow returns at once without an error and without any
  // request of its own.
  EXPECT_FALSE(c->CheckNow(Context::Background()));
  for (int i = 0; i < 400 && c->State().busy; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(c->State().busy);
  EXPECT_EQ(c->State().staged, "1.3.0");
  EXPECT_EQ(server.RequestCount(), 2u) << "one manifest and one installer request";
}

TEST_F(CheckerTest, RunEndsWithItsContext) {
  auto c = make(options());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The init-capture gives the lambda its own copy of ctx, since C++17 does not allow a structured
  // binding to be captured directly.
  std::thread t([&, ctx = ctx] { c->Run(ctx); });
  cancel();
  // If Run ignored the cancelled context, this join would not return, so a failure here shows up
  // as a hanging test.
  t.join();
  EXPECT_EQ(server.RequestCount(), 0u) << "the first check waits at least two minutes";
}

}  // namespace
}  // namespace quelt::update
