/*
 * Tests the domain profile from the parsing of names up to the start-up call. The parsing tests
 * need no set-up; the others use a fixture that points the machine hive and the configuration
 * folder into a temporary directory, so each test starts with neither policy nor configuration.
 * They write policy values or configurations, call one level of the API and compare the result,
 * the saved file and the log lines.
 */
#include "internal/domain/domain.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/config/config.h"
#include "internal/registry/registry.h"
#include "internal/testutil/testutil.h"

namespace quelt::domain {
namespace {

using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteFile;

// Each row goes straight to domainAccount with a given computer name, so the result does not
// depend on the machine running the test. An empty account means the name is local.
TEST(DomainAccount, FormsOfTheSignedInName) {
  struct Row {
    const char* name;
    const char* computer;
    const char* account;
  };
  Row rows[] = {
      {"CORP\\alice", "ws-17", "alice"},
      {"corp\\alice@corp.example.org", "ws-17", "alice"},
      {"WS-17\\alice", "ws-17", ""},  // qualified with the computer itself: local
      {"ws-17\\alice", "WS-17", ""},
      {"alice@corp.example.org", "ws-17", "alice"},
      {"alice@CORP", "ws-17", "alice"},
      {"alice@ws-17", "WS-17", ""},
      {"alice@ws-17.local", "ws-17", ""},
      {"alice@", "ws-17", ""},
      {"alice", "ws-17", ""},  // no domain part
      {"", "ws-17", ""},
      {"CORP\\sub\\bob", "ws-17", "bob"},  // what follows the last backslash
  };
  for (const auto& r : rows) {
    EXPECT_EQ(detail::domainAccount(r.name, r.computer), r.account) << r.name << " on " << r.computer;
  }
  EXPECT_EQ(detail::accountName(" D\\u@x "), "u");
  // The real host name varies between machines, so only its short form is checked.
  EXPECT_EQ(detail::computerName().find('.'), std::string::npos);
}

class DomainTest : public ::testing::Test {
 protected:
  // Declared first because the two variables below take paths from it; it is also destroyed last,
  // after they are gone.
  TempDir dir;
  ScopedEnv machine{"QUELT_REGISTRY_MACHINE", dir / "machine"};
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir / "conf"};

  void policy(const registry::Value& v) {
    // A fatal assertion in a helper leaves only the helper, so the calling test runs on after a
    // failed write.
    ASSERT_FALSE(registry::Write(registry::Hive::Machine, kPolicyKey, kPolicyValue, v));
  }
};

TEST_F(DomainTest, DiscoverReadsTheMachinePolicy) {
  EXPECT_EQ(Discover().address, "");  // no key at all

  struct Row {
    const char* what;
    registry::Value value;
    const char* address;
  };
  Row rows[] = {
      {"plain", registry::Value::Sz("corvel.example.org"), "corvel.example.org"},
      {"trimmed, scheme and path kept", registry::Value::Sz("  https://corvel.example.org/portal \t"),
       "https://corvel.example.org/portal"},
      {"expand_sz is a string too", registry::Value::ExpandSz("c.example.org"), "c.example.org"},
      {"only a port", registry::Value::Sz(":8443"), ""},
      {"blank", registry::Value::Sz("   "), ""},
      {"not a string", registry::Value::Dword(1), ""},
  };
  // The rows overwrite one and the same value, so each also shows that Discover reads the policy
  // afresh.
  for (const auto& r : rows) {
    policy(r.value);
    Discovery d = Discover();
    EXPECT_EQ(d.address, r.address) << r.what;
    // The signed-in user differs between machines, so the account is compared with sessionAccount
    // itself. Without an address Discover stops early and the account must stay empty.
    EXPECT_EQ(d.account, d.address.empty() ? "" : detail::sessionAccount()) << r.what;
  }

  // The key's backslashes become folders and its last part a JSON file, here below the machine
  // hive's directory.
  std::filesystem::path file = dir / "machine/SOFTWARE/Policies/Tessorn/QueltClient.json";
  WriteFile(file, "{not json");
  EXPECT_EQ(Discover().address, "");
  // The user hive is never consulted for policy.
  ScopedEnv user("QUELT_REGISTRY_USER", dir / "user");
  // The broken file goes first, so that the empty address can only come from the missing machine
  // value and not from a read error.
  std::filesystem::remove(file);
  ASSERT_FALSE(registry::Write(registry::Hive::User, kPolicyKey, kPolicyValue, registry::Value::Sz("u.example.org")));
  EXPECT_EQ(Discover().address, "");
}

TEST_F(DomainTest, PrepareFillsOnlyAnUnconfiguredClient) {
  struct Row {
    const char* what;
    config::Config before;
    const char* address;
    const char* account;
    bool written;
    const char* corvel;
    const char* username;
  };
  auto cfg = [](const char* corvel, const char* user) {
    config::Config c;
    c.Corvel = corvel;
    c.Username = user;
    return c;
  };
  Row rows[] = {
      {"empty configuration", cfg("", ""), "corvel.example.org", "alice", true, "corvel.example.org", "alice"},
      {"user name kept", cfg("", "bob"), "corvel.example.org", "alice", true, "corvel.example.org", "bob"},
      {"local account", cfg("", ""), "corvel.example.org", "", true, "corvel.example.org", ""},
      {"another appliance already set", cfg("other.example.org", "bob"), "corvel.example.org", "alice", false,
       "other.example.org", "bob"},
      {"address but no user name", cfg("other.example.org", ""), "corvel.example.org", "alice", false,
       "other.example.org", ""},
      {"no policy", cfg("", ""), "", "alice", false, "", ""},
  };
  for (const auto& r : rows) {
    ASSERT_FALSE(config::Save(r.before));
    // Taken after Save, so that the comparison below covers the exact text Prepare found, not just
    // the two fields.
    std::string text = ReadFile(config::Path());
    auto [written, err] = Prepare(r.address, r.account);
    EXPECT_FALSE(err) << r.what;
    EXPECT_EQ(written, r.written) << r.what;
    auto [after, lerr] = config::Load();
    EXPECT_FALSE(lerr);
    EXPECT_EQ(after.Corvel, r.corvel) << r.what;
    EXPECT_EQ(after.Username, r.username) << r.what;
    // A refusal must leave the text alone, even where only the user name is missing.
    if (!r.written) {
      EXPECT_EQ(ReadFile(config::Path()), text) << r.what;
    }
  }

  // With no file at all the profile creates it.
  std::filesystem::remove(config::Path());
  // A missing file loads as an empty configuration and not as an error, unlike the broken one
  // below.
  auto [w, err] = Prepare("corvel.example.org", "alice");
  EXPECT_FALSE(err);
  EXPECT_TRUE(w);
  EXPECT_EQ(config::Load().value.Username, "alice");

  // A file that does not load is an error and is left as it is.
  WriteFile(config::Path(), "{\"corvel\": ");
  auto [w2, err2] = Prepare("corvel.example.org", "alice");
  EXPECT_TRUE(err2);
  EXPECT_FALSE(w2);
  EXPECT_EQ(ReadFile(config::Path()), "{\"corvel\": ");
}

TEST_F(DomainTest, SetUpLogsTheOutcome) {
  std::vector<std::string> lines;
  // The view is copied into a string, since the message it points to may be gone once the call
  // returns.
  LogFunc log = [&](std::string_view m) { lines.emplace_back(m); };

  // With no policy Prepare gets an empty address and returns false without an error, so nothing is
  // logged.
  EXPECT_EQ(SetUpProfile(log), "");
  EXPECT_TRUE(lines.empty());

  policy(registry::Value::Sz(" corvel.example.org "));
  EXPECT_EQ(SetUpProfile(log), "corvel.example.org");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "domain: profile set up for " + detail::sessionAccount() + " on corvel.example.org");
  EXPECT_EQ(config::Load().value.Corvel, "corvel.example.org");

  // Already configured: the address still goes to the server, nothing is logged.
  lines.clear();
  // The first run saved the address, so Prepare now declines, yet the policy address is still
  // returned.
  EXPECT_EQ(SetUpProfile(log), "corvel.example.org");
  EXPECT_TRUE(lines.empty());

  // A configuration that cannot be read.
  std::filesystem::remove(config::Path());
  // A directory in the file's place makes loading fail even for root, whom permission bits would
  // not stop.
  std::filesystem::create_directories(config::Path());
  EXPECT_EQ(SetUpProfile(log), "corvel.example.org");
  ASSERT_EQ(lines.size(), 1u);
  // Only the prefix is compared, because the rest is the text of the underlying error.
  EXPECT_EQ(lines[0].rfind("domain: the profile could not be set up: ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace quelt::domain
