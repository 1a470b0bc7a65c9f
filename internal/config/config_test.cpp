/*
 * Pins down the address rules, the settings record and what Load, Save and the migrations do to
 * the file. The address tests are plain calls on strings, checked against a table. The file tests
 * share the ConfigFile fixture, which points XDG_CONFIG_HOME into a temporary folder so that Path,
 * Load and Save work on a throwaway client.json. Most of them write raw JSON, load it and compare
 * the record; the save tests then compare the text on disk and load it back, since a saved record
 * has to survive the round trip unchanged.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/testutil/testutil.h"

namespace quelt::config {
namespace {

using namespace detail;
using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteFile;

// One typed address and what the rules must make of it. A row whose address has no host expects
// nothing in any of the five results.
struct AddressRow {
  const char* address;
  const char* authority;
  const char* base;
  const char* vpn;
  const char* pbx;
  const char* pbxAuthority;
};

// A name needs a dot to count as a domain. "corvel.example.org" gains the "vpn." prefix, but the
// single label "corvel" is handled like an IP address: no prefix, and the PBX shares the Corvel
// authority, port included.
const AddressRow kAddressRows[] = {
    {"corvel.example.org", "corvel.example.org:443", "/quelt", "vpn.corvel.example.org", "corvel.example.org",
     "corvel.example.org:443"},
    {"https://corvel.example.org:8443/portal/", "corvel.example.org:8443", "/portal", "vpn.corvel.example.org",
     "corvel.example.org", "corvel.example.org:443"},
    {"192.168.1.10", "192.168.1.10:443", "/quelt", "192.168.1.10", "192.168.1.10:443", "192.168.1.10:443"},
    {"192.168.1.10:8443", "192.168.1.10:8443", "/quelt", "192.168.1.10", "192.168.1.10:8443", "192.168.1.10:8443"},
    {"[fe80::1]:8443", "[fe80::1]:8443", "/quelt", "[fe80::1]", "[fe80::1]:8443", "[fe80::1]:8443"},
    {"::1", "[::1]:443", "/quelt", "[::1]", "[::1]:443", "[::1]:443"},
    {"corvel", "corvel:443", "/quelt", "corvel", "corvel:443", "corvel:443"},
    {"corvel.example.org:", "corvel.example.org:443", "/quelt", "vpn.corvel.example.org", "corvel.example.org",
     "corvel.example.org:443"},
    {"corvel.example.org/a?x=1#f", "corvel.example.org:443", "/a", "vpn.corvel.example.org", "corvel.example.org",
     "corvel.example.org:443"},
    {":8443", "", "", "", "", ""},
    {"/quelt", "", "", "", "", ""},
    {"", "", "", "", "", ""},
    // Beyond the worked table: case kept, spaces and scheme case, bare
    // brackets, dotted quads with leading zeros, a lone "/" path.
    {"HTTP://Corvel.Example.org/", "Corvel.Example.org:443", "/quelt", "vpn.Corvel.Example.org", "Corvel.Example.org",
     "Corvel.Example.org:443"},
    {"  hTTpS://corvel.example.org:9443//  ", "corvel.example.org:9443", "/quelt", "vpn.corvel.example.org",
     "corvel.example.org", "corvel.example.org:443"},
    {"[2001:db8::5]", "[2001:db8::5]:443", "/quelt", "[2001:db8::5]", "[2001:db8::5]:443", "[2001:db8::5]:443"},
    {"010.1.1.1:444/x/", "010.1.1.1:444", "/x", "010.1.1.1", "010.1.1.1:444", "010.1.1.1:444"},
    {"corvel.example.org/?q", "corvel.example.org:443", "/quelt", "vpn.corvel.example.org", "corvel.example.org",
     "corvel.example.org:443"},
    {"10.0.0.5:8443", "10.0.0.5:8443", "/quelt", "10.0.0.5", "10.0.0.5:8443", "10.0.0.5:8443"},
    {"[]:443", "", "", "", "", ""},
    {"https://", "", "", "", "", ""},
};

TEST(Address, WorkedTable) {
  for (const auto& r : kAddressRows) {
    SCOPED_TRACE(std::string("address \"") + r.address + "\"");
    EXPECT_EQ(Authority(r.address, "443"), r.authority);
    EXPECT_EQ(CorvelBase(r.address), r.base);
    EXPECT_EQ(DeriveVPN(r.address), r.vpn);
    EXPECT_EQ(DerivePBX(r.address), r.pbx);
    // The same row again through a Config with VpnServer and PbxServer unset, which shows that the
    // members fall back to the derivation functions and agree with them.
    Config c;
    c.Corvel = r.address;
    EXPECT_EQ(c.CorvelAuthority(), r.authority);
    EXPECT_EQ(c.CorvelBase(), r.base);
    EXPECT_EQ(c.VPN(), r.vpn);
    EXPECT_EQ(c.PBX(), r.pbx);
    EXPECT_EQ(c.PBXAuthority(), r.pbxAuthority);
  }
}

TEST(Address, Pieces) {
  struct {
    const char* in;
    bool split;
    const char* host;
    const char* port;
  } hp[] = {
      {"h:1", true, "h", "1"},        {"h:", true, "h", ""},           {"[::1]:5", true, "::1", "5"},
      {"::1", false, "", ""},         {"[::1]", false, "", ""},        {"h", false, "", ""},
      {"[::1]x:5", false, "", ""},    {"a:b:c", false, "", ""},        {":80", true, "", "80"},
      {"[a]]:1", false, "", ""},
  };
  // Host and port are compared only for rows that split, so what a failed split leaves in them is
  // not pinned. "::1" has to be refused: cutting it at the last colon would give the host ":" and
  // the port "1".
  for (const auto& c : hp) {
    std::string h, p;
    EXPECT_EQ(splitHostPort(c.in, h, p), c.split) << c.in;
    if (c.split) {
      EXPECT_EQ(h, c.host) << c.in;
      EXPECT_EQ(p, c.port) << c.in;
    }
  }
  struct {
    const char* in;
    bool quad;
  } quads[] = {{"010.1.1.1", true}, {"255.255.255.255", true}, {"256.1.1.1", false}, {"1.1.1", false},
               {"1.1.1.1.1", false}, {"1..1.1", false},          {"1.1.1.a", false},   {"1234.1.1.1", false}};
  for (const auto& q : quads) EXPECT_EQ(isDottedQuad(q.in), q.quad) << q.in;
  EXPECT_TRUE(isIPLiteral("[fe80::1]"));
  EXPECT_TRUE(isIPLiteral("10.0.0.1"));
  EXPECT_FALSE(isIPLiteral("[]"));
  EXPECT_FALSE(isIPLiteral("example.org"));
  EXPECT_EQ(baseDomain("10.0.0.1"), "");
  EXPECT_EQ(baseDomain("corvel"), "");
  EXPECT_EQ(baseDomain("a.b"), "a.b");
  EXPECT_EQ(joinPort("[::1]", "80"), "[::1]:80");
  // Brackets belong to IPv6 hosts only, so a plain name loses them, while joinPort above keeps
  // those of "[::1]".
  EXPECT_EQ(bracket("[host]"), "host");
  EXPECT_EQ(splitBase("https://h/a/b/?x"), (std::pair<std::string, std::string>{"h", "/a/b"}));
  EXPECT_EQ(trimAddr(" HTTPS://h/// "), "h");
  // The port goes first, then "vpn.", but only if a dotted name remains. "vpn.example.com:443"
  // becomes "example.com"; "vpn.local" would shrink to "local", so it stays whole.
  EXPECT_EQ(legacyDeriveCorvel("vpn.example.com:443"), "example.com");
  EXPECT_EQ(legacyDeriveCorvel("vpn.local"), "vpn.local");
  EXPECT_EQ(legacyDeriveCorvel("gw.example.com"), "gw.example.com");
  EXPECT_EQ(legacyDeriveCorvel(" vpn. "), "vpn.");
  // The old rule put "pbx." in front of the host, without scheme, port or path. The migration
  // tests below expect a stored PBX of this form to be cleared, so this result has to keep
  // matching what old files hold.
  EXPECT_EQ(legacyDerivePBX("https://corvel.example.org:8443/x"), "pbx.corvel.example.org");
  EXPECT_EQ(legacyDerivePBX("10.0.0.1"), "");
}

TEST(ConfigRecord, DerivedValues) {
  Config c;
  c.Corvel = "corvel.example.org";
  c.VpnServer = "  gw.example.org  ";
  c.PbxServer = " pbx.other.org:5061 ";
  // Servers that are set win over the derived ones and lose their surrounding spaces. A port typed
  // for the PBX, 5061 here, is kept by PBXAuthority instead of the default.
  EXPECT_EQ(c.VPN(), "gw.example.org");
  EXPECT_EQ(c.PBX(), "pbx.other.org:5061");
  EXPECT_EQ(c.PBXAuthority(), "pbx.other.org:5061");
  EXPECT_FALSE(c.TrustRecorded());
  c.CorvelCert = "public";
  // A record made only of spaces counts as absent.
  c.PbxCert = "  ";
  EXPECT_FALSE(c.TrustRecorded());
  // Sixty-four characters is the length of a SHA-256 in hex.
  c.PbxCert = std::string(64, 'a');
  EXPECT_TRUE(c.TrustRecorded());
  EXPECT_TRUE(c.ChatNotifications());
  c.NotifyCalendarOff = true;
  EXPECT_FALSE(c.CalendarNotifications());
}

// Gives each test its own settings folder. Members are initialised in the order they are declared,
// so dir has to stay above xdg, whose value is built from it.
class ConfigFile : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir / "conf"};
  std::string path() const { return dir / "conf/quelt/client.json"; }
  // Creates the folders itself, with ordinary modes. A test of the modes Save gives to new folders
  // therefore needs a path this helper has not touched.
  void write(const std::string& text) {
    std::filesystem::create_directories(dir / "conf/quelt");
    WriteFile(path(), text);
  }
};

TEST_F(ConfigFile, MissingFileIsEmptyAndNoError) {
  EXPECT_EQ(Path(), path());
  auto [c, err] = Load();
  EXPECT_FALSE(err);
  EXPECT_EQ(c, Config{});
}

TEST_F(ConfigFile, PathUsesTheAccountHomeWithoutEnvironment) {
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  // Without $HOME the account database still knows a home folder.
  EXPECT_NE(Path(), "quelt/client.json");
  // ".config/quelt/client.json" is 25 characters long. Only this tail is compared because the home
  // folder in front of it depends on the account running the test.
  EXPECT_EQ(Path().substr(Path().size() - 25), ".config/quelt/client.json");
}

TEST_F(ConfigFile, Migrations) {
  struct Row {
    const char* what;
    const char* file;
    Config want;
  };
  // Builds an expected record from a default Config, so a row names only the fields that should
  // differ from it.
  auto cfg = [](auto&& fill) {
    Config c;
    fill(c);
    return c;
  };
  Row rows[] = {
      {"only the oldest keys",
       R"({"server":"vpn.example.com","phoneServer":"","phoneCert":"public","notifyOff":true})", cfg([](Config& c) {
         // The one old "server" value feeds two fields: without its "vpn." it becomes the Corvel
         // address, and whole it stays the VPN server.
         c.Corvel = "example.com";
         c.VpnServer = "vpn.example.com";
         c.CorvelCert = "public";
         c.NotifyChatOff = c.NotifyCalendarOff = true;
       })},
      {"phone server wins over the VPN gateway",
       R"({"server":"vpn.example.com:443","phoneServer":" corvel.example.com ","phoneCert":"ab"})", cfg([](Config& c) {
         // The phone server is taken trimmed, and the VPN gateway no longer has a say in the
         // address. It is still carried over, with its port.
         c.Corvel = "corvel.example.com";
         c.VpnServer = "vpn.example.com:443";
         c.CorvelCert = "ab";
       })},
      {"old keys ignored once corvel is set",
       R"({"corvel":"c.example.org","server":"vpn.x.org","phoneCert":"p","corvelCert":""})",
       cfg([](Config& c) { c.Corvel = "c.example.org"; })},
      {"existing VPN server and cert kept",
       R"({"server":"vpn.local","vpnServer":"gw.local","corvelCert":"keep","phoneCert":"p"})", cfg([](Config& c) {
         // Old values fill gaps and do not overwrite: "server" supplies the missing address, while
         // vpnServer and corvelCert were already set and stay.
         c.Corvel = "vpn.local";
         c.VpnServer = "gw.local";
         c.CorvelCert = "keep";
       })},
      {"port 8000 dropped", R"({"corvel":"https://corvel.example.org:8000/quelt/"})",
       cfg([](Config& c) { c.Corvel = "corvel.example.org/quelt"; })},
      {"IPv6 with port 8000", R"({"corvel":"[fd00::2]:8000"})", cfg([](Config& c) { c.Corvel = "[fd00::2]"; })},
      {"port 8443 kept as typed", R"({"corvel":"https://corvel.example.org:8443/quelt/"})",
       cfg([](Config& c) { c.Corvel = "https://corvel.example.org:8443/quelt/"; })},
      {"old derived PBX cleared", R"({"corvel":"corvel.example.org","pbxServer":"PBX.corvel.example.org "})",
       cfg([](Config& c) { c.Corvel = "corvel.example.org"; })},
      {"other PBX kept", R"({"corvel":"corvel.example.org","pbxServer":"pbx.other.org"})", cfg([](Config& c) {
         c.Corvel = "corvel.example.org";
         c.PbxServer = "pbx.other.org";
       })},
      {"notifyOff keeps switches already on", R"({"notifyOff":false,"notifyChatOff":true})",
       cfg([](Config& c) { c.NotifyChatOff = true; })},
      {"oldest file brought to port 8000 rule too", R"({"phoneServer":"corvel.example.org:8000"})",
       cfg([](Config& c) { c.Corvel = "corvel.example.org"; })},
      {"unknown keys and nulls ignored", R"({"corvel":"c","future":{"x":1},"username":null})",
       cfg([](Config& c) { c.Corvel = "c"; })},
  };
  for (const auto& r : rows) {
    write(r.file);
    auto [c, err] = Load();
    EXPECT_FALSE(err) << r.what << ": " << err.message();
    // Compared as JSON text so that a mismatch prints readably. ToJson covers all the fields of
    // Config, so no difference between two records is lost this way.
    EXPECT_EQ(JsonDump(ToJson(c)), JsonDump(ToJson(r.want))) << r.what;
  }
  // The migrated PBX is derived by the current rule.
  write(R"({"corvel":"corvel.example.org","pbxServer":"pbx.corvel.example.org"})");
  // The stored value equals what the old rule derived, so it is dropped and PBX() answers with the
  // host itself, without "pbx.". Had it been kept, it would have gone on overriding the current
  // rule.
  EXPECT_EQ(Load().value.PBX(), "corvel.example.org");
}

TEST_F(ConfigFile, SaveWritesOnlyCurrentKeysWithPrivateModes) {
  write(R"({"server":"vpn.example.com","phoneServer":"p.example.com","phoneCert":"public","notifyOff":true,"username":"u"})");
  auto [c, err] = Load();
  ASSERT_FALSE(err);
  ASSERT_FALSE(Save(c));
  // The exact text fixes the key order, the two-space indent, the final newline and the omission
  // of empty fields. None of the four old keys may reappear, or the next load would have something
  // to migrate again.
  EXPECT_EQ(ReadFile(path()),
            "{\n"
            "  \"corvel\": \"p.example.com\",\n"
            "  \"username\": \"u\",\n"
            "  \"vpnServer\": \"vpn.example.com\",\n"
            "  \"corvelCert\": \"public\",\n"
            "  \"notifyChatOff\": true,\n"
            "  \"notifyCalendarOff\": true\n"
            "}\n");
  auto [again, err2] = Load();
  EXPECT_FALSE(err2);
  EXPECT_EQ(again, c);

  ASSERT_FALSE(Save(Config{}));
  EXPECT_EQ(ReadFile(path()), "{\n  \"corvel\": \"\",\n  \"username\": \"\"\n}\n");

  // The values are positional and follow the declaration order in Config, so a field inserted
  // there shifts them. Each string is different, which makes two swapped keys show up in the
  // comparison.
  Config full{"c", "u", "v", "p", "s", "cc", "pc", true, true};
  ASSERT_FALSE(Save(full));
  auto [back, err3] = Load();
  EXPECT_FALSE(err3);
  EXPECT_EQ(back, full);
  // The round trip alone would not notice a renamed key, since writer and reader would still
  // agree. Files already on disk depend on this name.
  EXPECT_NE(ReadFile(path()).find("\"pbxSvcCert\": \"pc\""), std::string::npos);

  // Fresh folders are created private; no temporary file is left behind.
  TempDir other;
  // Neither "a" nor "b" exists yet, so Save has to create the whole chain of folders.
  ScopedEnv x("XDG_CONFIG_HOME", other / "a/b");
  ASSERT_FALSE(Save(full));
  struct stat st;
  ASSERT_EQ(stat((other / "a/b/quelt").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((other / "a/b/quelt/client.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other / "a/b/quelt"), std::filesystem::directory_iterator()),
            1);
}

TEST_F(ConfigFile, FailedSaveLeavesTheOldFileWhole) {
  Config old;
  old.Corvel = "corvel.example.org";
  old.Username = "alice";
  ASSERT_FALSE(Save(old));
  std::string before = ReadFile(path());

  // A file-size limit makes the write itself fail halfway, even for root.
  Config big = old;
  big.Username = std::string(200000, 'x');
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write returns an error that Save can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard one stays, so the old value can be restored without
  // privileges. The record of over 200000 bytes cannot fit in 4096.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = Save(big);
  // Restored before the result is asserted, because a failing ASSERT leaves the function at once
  // and later tests would inherit the limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(path()), std::string::npos) << err.message();
  EXPECT_EQ(ReadFile(path()), before);
  EXPECT_EQ(Load().value, old);
  // The single entry is client.json: a failed save has to remove its temporary file too.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "conf/quelt"), std::filesystem::directory_iterator()),
            1);

  // A folder that cannot be made is reported, not hidden.
  TempDir blocked;
  WriteFile(blocked / "file", "x");
  // A plain file stands where a folder is needed, so creating "quelt" below it fails for root as
  // well, which a permission bit would not achieve.
  ScopedEnv x("XDG_CONFIG_HOME", blocked / "file");
  EXPECT_TRUE(Save(old));
}

TEST_F(ConfigFile, BadFilesLoadWhatTheyCanWithAnError) {
  struct Row {
    const char* what;
    const char* file;
    const char* corvel;  // what survives
    const char* username;
  };
  // Broken syntax loses everything, even the complete "corvel" pair in front of the break. In
  // valid JSON a wrong type stops decoding at that field: "corvel" before it survives, "vpnServer"
  // after it is not read.
  Row rows[] = {
      {"not JSON", "{\"corvel\": \"a\",", "", ""},
      {"an array", "[]", "", ""},
      {"a string", "\"corvel\"", "", ""},
      {"wrong type after good fields", R"({"corvel":"https://c.example.org:8000","username":5,"vpnServer":"v"})",
       "https://c.example.org:8000", ""},
      {"wrong type first", R"({"notifyOff":"yes","corvel":"c"})", "", ""},
  };
  for (const auto& r : rows) {
    write(r.file);
    auto [c, err] = Load();
    EXPECT_TRUE(err) << r.what;
    EXPECT_EQ(c.Corvel, r.corvel) << r.what;  // unmigrated: port 8000 kept
    EXPECT_EQ(c.Username, r.username) << r.what;
    EXPECT_EQ(c.VpnServer, "") << r.what;
  }
  // A bare null is valid JSON and loads as an empty record, unlike the array and the string above.
  write("null");
  auto [n, nerr] = Load();
  EXPECT_FALSE(nerr);
  EXPECT_EQ(n, Config{});

  // Unreadable: a folder where the file should be.
  std::filesystem::remove(path());
  // Reading a folder as a file fails for every account, so this works when the tests run as root.
  std::filesystem::create_directories(path());
  auto [u, uerr] = Load();
  EXPECT_TRUE(uerr);
  EXPECT_EQ(u, Config{});
}

}  // namespace
}  // namespace quelt::config
