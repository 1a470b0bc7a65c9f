/*
 * Checks the exact PowerShell command text, the quoting inside it, and the answers on a platform
 * without the script.
 */
#include "internal/debloat/debloat.h"

#include <gtest/gtest.h>

namespace quelt::debloat {
namespace {

// Written out again rather than shared with the code, so a changed option makes the test fail.
constexpr const char* kOptions =
    "-Silent -DisableSettings365Ads -HideOnedrive -DisableStartPhoneLink -DisableSearchHistory "
    "-DisableLocationServices -DisableFindMyDevice -DisableBing -DisableGameBarIntegration -LogPath ";

TEST(Debloat, Command) {
  std::string o = std::string(kOptions) + "'C:\\Q\\win11debloat\\Logs'";
  EXPECT_EQ(Command("C:\\Q\\win11debloat\\Win11Debloat.ps1", "mario", "C:\\Q\\win11debloat\\Logs"),
            "-NoProfile -ExecutionPolicy Bypass -Command \"& 'C:\\Q\\win11debloat\\Win11Debloat.ps1' " + o +
                " -RunDefaults -User 'mario'; $e1 = $LASTEXITCODE; & 'C:\\Q\\win11debloat\\Win11Debloat.ps1' " + o +
                " -RunDefaultsLite -Sysprep; exit ([int]$e1 -bor [int]$LASTEXITCODE)\"");
}

// An apostrophe in a path or user name would otherwise end the quoted string early; both runs of
// the script are checked.
TEST(Debloat, CommandDoublesSingleQuotes) {
  std::string cmd = Command("C:\\O'Brien's\\s.ps1", "o'neil", "C:\\O'Brien's\\Logs");
  EXPECT_NE(cmd.find("& 'C:\\O''Brien''s\\s.ps1' "), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("-LogPath 'C:\\O''Brien''s\\Logs' -RunDefaults -User 'o''neil';"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("-LogPath 'C:\\O''Brien''s\\Logs' -RunDefaultsLite -Sysprep;"), std::string::npos) << cmd;
}

TEST(Debloat, NotPartOfThisInstallation) {
  auto [ok, err] = Supported();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Is(err, ErrNotInstalled));
  // Start reports the error through its return value, so the callback must not run as well.
  bool called = false;
  EXPECT_TRUE(Is(Start([&](Error) { called = true; }), ErrNotInstalled));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace quelt::debloat
