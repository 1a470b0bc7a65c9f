// The shell's own texts: the tray menu, the shared-folder notices, and the
// cut that keeps notification texts within their limits.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quelt::shell {

inline constexpr size_t kTitleUnits = 63;
inline constexpr size_t kBodyUnits = 255;

// At most n UTF-16 units of the text, never splitting a character; bytes that
// are not UTF-8 become U+FFFD so the result is always valid UTF-8.
std::string TruncateUTF16(std::string_view text, size_t n);

// Whether the user's interface language is Italian (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG, the first one set decides).
bool UserLanguageItalian();
bool LocaleItalian(std::string_view locale);

// The tray menu's two items: open and exit.
std::pair<std::string, std::string> trayLabels(bool italian);

// Title and text of the shared-folder notices.
std::pair<std::string, std::string> driveFullNotice(std::string_view folder, bool italian);
std::pair<std::string, std::string> driveConflictNotice(std::string_view path, std::string_view kept, bool italian);
std::pair<std::string, std::string> driveFullNotice(std::string_view folder);
std::pair<std::string, std::string> driveConflictNotice(std::string_view path, std::string_view kept);
// A damaged file set aside: where it was and where it went.
std::pair<std::string, std::string> driveRepairNotice(std::string_view path, std::string_view movedTo, bool italian);
std::pair<std::string, std::string> driveRepairNotice(std::string_view path, std::string_view movedTo);

// The last element of a "/"-separated path: trailing separators dropped, an
// empty path ".", separators only "/".
std::string lastElement(std::string_view path);

}  // namespace quelt::shell
