/*
 * Turns text into forms fit for logs, HTML pages and HTTP status lines. The quoting and the HTML
 * escaping each walk their input once and append to a new string, leaving the input alone. Quoting
 * works on decoded UTF-8 characters and falls back to single bytes where decoding fails, while
 * HTML escaping works on bytes throughout. The functions keep no state between calls.
 */
#include "internal/base/text.h"

#include "internal/base/encoding.h"
#include "internal/base/errors.h"

namespace quelt {

namespace {

// Controls, format characters, separators other than the ASCII space,
// private use and non-characters: written as escapes.
bool printable(char32_t r) {
  // The masked test catches the last two code points of each plane: 0xFFFE and 0xFFFF, but also
  // 0x1FFFE, since the mask drops the plane bits.
  return !(r < 0x20 || (r >= 0x7F && r < 0xA0) || r == 0xAD || (r >= 0x2000 && r <= 0x200F) ||
           (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x1680 || r == 0x3000 || r == 0xFEFF ||
           (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF) || (r & 0xFFFE) == 0xFFFE || r >= 0xF0000);
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  auto byteEsc = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  };
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = 0;
    // A successful decode moves i past the character. After a failure i is set to one byte past
    // start, so a broken sequence costs one \x escape and decoding resumes at the very next byte.
    if (!DecodeUTF8(s, i, r)) {
      byteEsc(static_cast<unsigned char>(s[start]));
      i = start + 1;
      continue;
    }
    // Each continue here belongs to the for loop, so a character with a short escape skips the
    // general rules below.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (printable(r)) out.append(s.substr(start, i - start));
    else if (r < 0x80) byteEsc(static_cast<unsigned char>(r));
    else if (r <= 0xFFFF) out += Format("\\u%04x", static_cast<unsigned>(r));
    else out += Format("\\U%08x", static_cast<unsigned>(r));
  }
  out += '"';
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Replacements are never scanned again, so an "&" is escaped once per call; text that is already
  // escaped changes again, "&lt;" becoming "&amp;lt;". UTF-8 passes through untouched because
  // bytes of multi-byte characters never equal the five ASCII ones.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// The results are string literals, so callers may keep the pointer and must not free it.
const char* HttpStatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

}  // namespace quelt
