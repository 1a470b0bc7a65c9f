/*
 * Builds the PowerShell arguments for two runs of the clean-up script and bundles the platform's
 * Supported and Start into a Runner.
 */
#include "internal/debloat/debloat.h"

namespace quelt::debloat {

const Error ErrElevationDeclined = Error::New("elevation was declined");
const Error ErrNotInstalled = Error::New("Win11Debloat is not part of this installation");

namespace {
// A PowerShell single-quoted string: nothing inside is special but the quote,
// which is doubled.
std::string psQuote(std::string_view s) {
  // For example, o'neil becomes 'o''neil'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}
}  // namespace

std::string Command(std::string_view script, std::string_view user, std::string_view logs) {
  const std::string s = psQuote(script);
  const std::string o =
      "-Silent -DisableSettings365Ads -HideOnedrive -DisableStartPhoneLink -DisableSearchHistory "
      "-DisableLocationServices -DisableFindMyDevice -DisableBing -DisableGameBarIntegration -LogPath " +
      psQuote(logs);
  std::string out = "-NoProfile -ExecutionPolicy Bypass -Command \"& ";
  out += s + " " + o;
  out += " -RunDefaults -User " + psQuote(user);
  // The second run overwrites $LASTEXITCODE, so the first code is saved here.
  out += "; $e1 = $LASTEXITCODE; ";
  out += "& " + s + " " + o;
  out += " -RunDefaultsLite -Sysprep; ";
  // The result is 0 only if both runs returned 0; codes 1 and 2 give 3.
  out += "exit ([int]$e1 -bor [int]$LASTEXITCODE)\"";
  return out;
}

Runner System() { return Runner{Supported, Start}; }

}  // namespace quelt::debloat
