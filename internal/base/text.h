// Text for people and peers: Go-style quoting, HTML escaping, HTTP status texts.
#pragma once

#include <string>
#include <string_view>

namespace quelt {

// s as Go's %q writes it: double quotes, backslash escapes for quotes,
// backslashes and controls, \x for bytes that are not UTF-8, and \u or \U
// for characters that do not print.
std::string Quote(std::string_view s);

// s with & < > " ' replaced by character references.
std::string HtmlEscape(std::string_view s);

// The reason phrase of an HTTP status code, or "" for one it does not know.
const char* HttpStatusText(int code);

}  // namespace quelt
