/*
 * Checks how the sign-in entry is quoted, written, removed and read back. The tests that touch the
 * entry first point XDG_CONFIG_HOME at a temporary place, so that Set and Enabled work there and
 * not on the user's own configuration. An Error tests true when something failed, so EXPECT_FALSE
 * around Set means success.
 */
#include "internal/autostart/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/paths.h"
#include "internal/testutil/testutil.h"

namespace quelt::autostart {
namespace {

using testutil::TempDir;

TEST(Autostart, ExecLineQuoting) {
  struct Case {
    const char* program;
    const char* want;  // as written in the file
  };
  // Two escapes stack up: a quote gains one backslash, which is then doubled, so a"b is written
  // a\\"b. A backslash becomes two and then four, while a percent sign is doubled only once.
  const Case cases[] = {
      {"/usr/bin/quelt-client", R"("/usr/bin/quelt-client" --autostart)"},
      {"/opt/My Apps/quelt-client", R"("/opt/My Apps/quelt-client" --autostart)"},
      {"/opt/it's/q", R"("/opt/it's/q" --autostart)"},
      {"/opt/a\"b/q", R"("/opt/a\\"b/q" --autostart)"},
      {"/opt/$HOME/q", R"("/opt/\\$HOME/q" --autostart)"},
      {"/opt/`x`/q", R"("/opt/\\`x\\`/q" --autostart)"},
      {"/opt/a\\b/q", R"("/opt/a\\\\b/q" --autostart)"},
      {"/opt/100%/q", R"("/opt/100%%/q" --autostart)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExecLine(c.program), c.want) << c.program;
}

// The entries we write pass the desktop-entry validator, quoting included.
TEST(Autostart, EntriesPassTheValidator) {
  if (!std::filesystem::exists("/usr/bin/desktop-file-validate")) GTEST_SKIP() << "desktop-file-utils not installed";
  TempDir dir;
  testutil::ScopedEnv env("XDG_CONFIG_HOME", dir.path());
  ASSERT_FALSE(Set(true));
  auto [path, err] = EntryPath();
  ASSERT_FALSE(err);
  auto r = testutil::Run({"/usr/bin/desktop-file-validate", path});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  // The same entry for awkward program paths.
  std::string text = testutil::ReadFile(path);
  auto execAt = text.find("Exec=");
  auto execEnd = text.find('\n', execAt);
  // The second path holds all five characters that ExecLine treats specially.
  for (const char* program : {"/opt/My Apps/q", "/opt/a\"b$c`d\\e%f/q"}) {
    // Only the Exec value is swapped. execEnd points at the line break, so the break and the keys
    // after it stay as Set wrote them.
    std::string other = text.substr(0, execAt) + "Exec=" + ExecLine(program) + text.substr(execEnd);
    testutil::WriteFile(dir / "other.desktop", other);
    auto v = testutil::Run({"/usr/bin/desktop-file-validate", dir / "other.desktop"});
    EXPECT_EQ(v.exitCode, 0) << program << ": " << v.out << v.err;
  }
}

TEST(Autostart, SetAndEnabled) {
  TempDir dir;
  testutil::ScopedEnv env("XDG_CONFIG_HOME", dir.path());
  EXPECT_TRUE(Supported());
  // No entry exists yet, so opening it fails, which counts as off.
  EXPECT_FALSE(Enabled());
  EXPECT_FALSE(Set(false)) << "removing an entry that was never written succeeds";

  ASSERT_FALSE(Set(true));
  EXPECT_TRUE(Enabled());
  std::string path = dir / "autostart/quelt-client.desktop";
  auto text = testutil::ReadFile(path);
  auto [exe, err] = ExecutablePath();
  ASSERT_FALSE(err);
  // The leading line break proves that Exec starts its own line. The plain path matches only while
  // the test program's path has no character that ExecLine escapes.
  EXPECT_NE(text.find("\nExec=\"" + exe + "\" --autostart\n"), std::string::npos) << text;
  ASSERT_FALSE(Set(true)) << "turning it on twice is fine";
  EXPECT_TRUE(Enabled());

  ASSERT_FALSE(Set(false));
  EXPECT_FALSE(Enabled());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Autostart, EntriesThatDoNotStartCountAsOff) {
  TempDir dir;
  testutil::ScopedEnv env("XDG_CONFIG_HOME", dir.path());
  // Set would create this folder, but this test writes the entries by hand.
  std::filesystem::create_directories(dir / "autostart");
  std::string path = dir / "autostart/quelt-client.desktop";
  struct Case {
    const char* text;
    bool want;
  };
  // The blank Exec is trimmed to nothing, and an Exec under another group is ignored, so both
  // count as naming no command.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/q --autostart\n", true},
      {"[Desktop Entry]\nExec=   \n", false},
      {"[Desktop Entry]\nName=Q\n", false},
      {"[Desktop Entry]\nExec=/usr/bin/q\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=/usr/bin/q\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Other]\nExec=/usr/bin/q\n", false},
  };
  for (const auto& c : cases) {
    testutil::WriteFile(path, c.text);
    EXPECT_EQ(Enabled(), c.want) << c.text;
  }
}

TEST(Autostart, SetReportsAFolderItCannotUse) {
  TempDir dir;
  testutil::WriteFile(dir / "file", "x");
  // The configuration folder is a regular file here, so no autostart folder can be made beneath it
  // and Set must return an error.
  testutil::ScopedEnv env("XDG_CONFIG_HOME", dir / "file");
  EXPECT_TRUE(Set(true));
  EXPECT_FALSE(Enabled());
}

}  // namespace
}  // namespace quelt::autostart
