/*
 * Supplies the HTTP pieces handlers build on: a header list, path cleaning and escaping,
 * Content-Disposition names, body and query access, plain replies and a router. A request enters
 * at Mux::ServeHTTP, which redirects when the path is not in its clean form or lacks a folder's
 * slash, and otherwise runs the handler Match finds or answers 404. Replies set their headers
 * before WriteHeader and write the body last. Handle changes the tables Match reads without
 * locking here, so registration must not overlap with serving.
 */
#include <algorithm>
#include <cctype>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/http/http.h"

namespace quelt::http {

// Names compare without regard to ASCII case and the first match wins. A missing header and one
// with an empty value both give an empty string; Has() tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return EqualFoldASCII(kv.first, name); });
}

// Removes every value of that name before appending, so exactly one remains, at the end of the
// list. Add() keeps the earlier ones.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) { items_.emplace_back(std::string(name), std::string(value)); }

void Headers::Del(std::string_view name) {
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const auto& kv) { return EqualFoldASCII(kv.first, name); }),
               items_.end());
}

const char* StatusText(int status) {
  const char* t = HttpStatusText(status);
  // An unknown code yields an empty text, replaced here so that the link Redirect writes still has
  // a label.
  return *t ? t : "status code";
}

// Works on the text alone: "/a/./b//../c/" keeps a and b, drops b at "..", adds c and gives
// "/a/c/". The result starts with a slash even if the input does not.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // At the top ".." has nothing to remove and is ignored, so "/../x" gives "/x".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  // A final "." or ".." names a folder just as a final slash does: "/a/b/.." becomes "/a/".
  bool trailing = p.back() == '/' || p.ends_with("/.") || p.ends_with("/..");
  if (trailing && out != "/") out += '/';
  return out;
}

// Escapes the segments one at a time and puts the slashes back between them, so the separators
// themselves never go through PathEscape.
std::string EscapePath(std::string_view p) {
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t j = p.find('/', i);
    out += PathEscape(p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    out += '/';
    i = j + 1;
  }
}

namespace {

// The value of a parameter at the start of s (a token or a quoted string),
// advancing s past it.
std::string paramValue(std::string_view& s) {
  std::string out;
  if (!s.empty() && s[0] == '"') {
    size_t i = 1;
    for (; i < s.size() && s[i] != '"'; i++) {
      // A backslash makes the next character literal, so an escaped quote does not end the value.
      // One at the very end has nothing to escape and is kept.
      if (s[i] == '\\' && i + 1 < s.size()) i++;
      out += s[i];
    }
    // Skips the closing quote. If it is missing, i equals the size and i + 1 would reach past the
    // end.
    s.remove_prefix(std::min(i + 1, s.size()));
    return out;
  }
  // The semicolon is left in s; the caller uses it to find the next parameter.
  size_t end = s.find(';');
  out = std::string(TrimSpace(s.substr(0, end)));
  s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  return out;
}

// charset'language'percent-encoded; only UTF-8 and Latin-1 are understood.
std::string extValue(std::string_view v) {
  // In UTF-8''na%C3%AFve.txt the charset ends at the first quote and the data starts after the
  // second; a language between them is ignored. Any failure returns an empty string, which makes
  // DispositionFilename fall back to the plain name.
  size_t q1 = v.find('\'');
  size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return {};
  std::string charset = ToLowerASCII(v.substr(0, q1));
  auto [raw, err] = PercentDecode(v.substr(q2 + 1), UrlPart::Path);
  if (err) return {};
  if (charset == "utf-8") return raw;
  if (charset != "iso-8859-1") return {};
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 code points equal their byte values, so two UTF-8 bytes are enough: 0xE9 becomes
      // 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

// A usable filename* wins over filename whichever comes first. If a parameter is repeated, its
// last value counts, and with neither present the result is empty.
std::string DispositionFilename(std::string_view header) {
  std::string plain, ext;
  size_t semi = header.find(';');
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
  while (!rest.empty()) {
    rest = TrimSpace(rest);
    size_t eq = rest.find('=');
    size_t end = rest.find(';');
    // A parameter without "=" is skipped as a whole; otherwise in "foo; filename=x" the key would
    // be read as "foo; filename".
    if (eq == std::string_view::npos || (end != std::string_view::npos && end < eq)) {
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      continue;
    }
    std::string key = ToLowerASCII(TrimSpace(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    rest = TrimSpace(rest);
    std::string value = paramValue(rest);
    if (key == "filename") plain = value;
    else if (key == "filename*") ext = extValue(value);
    // Passes over anything left between a closing quote and the next semicolon.
    size_t next = rest.find(';');
    rest.remove_prefix(next == std::string_view::npos ? rest.size() : next + 1);
  }
  return ext.empty() ? plain : ext;
}

// Keeps what follows the last slash or backslash, then drops control characters and outer space.
// The dot names are tested last, because removing those characters can produce one. An empty
// result means no usable name.
std::string SafeFilename(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  }
  std::string_view trimmed = TrimSpace(out);
  if (trimmed == "." || trimmed == "..") return {};
  return std::string(trimmed);
}

std::string AttachmentDisposition(std::string_view name) {
  std::string safe = SafeFilename(name);
  if (safe.empty()) return "attachment";
  static const char hex[] = "0123456789ABCDEF";
  std::string ascii, ext;
  for (unsigned char c : safe) {
    // The fallback name stands inside quotes, so a quote or backslash would break it. Replacement
    // is by byte: a two-byte "é" becomes "__".
    ascii += (c >= 0x80 || c == '"' || c == '\\' || c == '%') ? '_' : static_cast<char>(c);
    // The range test is needed because isalnum depends on the locale and may accept bytes from
    // 0x80 up.
    if (std::isalnum(c) && c < 0x80) {
      ext += static_cast<char>(c);
    } else if (std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      ext += static_cast<char>(c);
    } else {
      ext += '%';
      // High half first, then low: byte 0xC3 becomes "%C3".
      ext += hex[c >> 4];
      ext += hex[c & 15];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + ext;
}

// Parses the query afresh on each call and returns the first match. Empty can mean absent or
// blank; HasQuery() decides which.
std::string Request::Query(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(rawQuery)) {
    if (k == key) return v;
  }
  return {};
}

bool Request::HasQuery(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(rawQuery)) {
    if (k == key) return true;
  }
  return false;
}

Result<std::string> Request::ReadAll(size_t limit) {
  // A declared length over the limit is refused before anything is read. A body of exactly limit
  // bytes is accepted.
  if (contentLength > 0 && static_cast<uint64_t>(contentLength) > limit) return ErrBodyTooLarge;
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto [n, err] = Read(buf, sizeof buf);
    if (err) return err;
    if (n == 0) return out;
    // Still needed when no positive length was declared. Checking before the append keeps out from
    // growing past the limit.
    if (out.size() + n > limit) return ErrBodyTooLarge;
    out.append(buf, n);
  }
}

void PlainError(ResponseWriter& w, std::string_view message, int status) {
  // A length set earlier for another body would not fit this message.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { PlainError(w, "404 page not found", 404); }

// GET and HEAD get the same content type, but only GET gets the short HTML body.
void Redirect(ResponseWriter& w, Request& r, std::string_view location, int status) {
  w.Header().Set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (r.method == "GET") {
    // The location goes into a quoted attribute, so characters that could end it or open a tag are
    // replaced: a"b becomes a&#34;b.
    std::string esc;
    for (char c : location) {
      switch (c) {
        case '<': esc += "&lt;"; break;
        case '>': esc += "&gt;"; break;
        case '&': esc += "&amp;"; break;
        case '"': esc += "&#34;"; break;
        case '\'': esc += "&#39;"; break;
        default: esc += c;
      }
    }
    w.Write("<a href=\"" + esc + "\">" + StatusText(status) + "</a>.\n\n");
  }
}

// A trailing slash makes a pattern cover everything below it; any other pattern, the empty one
// included, matches only the identical path.
void Mux::Handle(const std::string& pattern, Handler h) {
  if (!pattern.empty() && pattern.back() == '/') {
    // A pattern registered again replaces the earlier handler.
    for (auto& [p, handler] : subtree_) {
      if (p == pattern) {
        handler = std::move(h);
        return;
      }
    }
    subtree_.emplace_back(pattern, std::move(h));
    // Longest first, so the first prefix hit in Match is the most specific: "/a/b/" is tried
    // before "/a/".
    std::stable_sort(subtree_.begin(), subtree_.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  } else {
    exact_[pattern] = std::move(h);
  }
}

// An exact pattern beats any subtree. The returned pointer refers into the tables, and a later
// Handle can shift the subtree entries. pattern may be null.
const Handler* Mux::Match(const std::string& path, std::string* pattern) const {
  if (auto it = exact_.find(path); it != exact_.end()) {
    if (pattern) *pattern = it->first;
    return &it->second;
  }
  for (const auto& [p, h] : subtree_) {
    // Since p ends in a slash, "/a/" matches "/a/x" but not "/ab" or "/a".
    if (path.compare(0, p.size(), p) == 0) {
      if (pattern) *pattern = p;
      return &h;
    }
  }
  return nullptr;
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  // CONNECT skips both redirects and goes straight to the lookup.
  if (r.method != "CONNECT") {
    std::string clean = CleanPath(r.path);
    // "/a/../b" is answered with a 301 to "/b", and an empty path with one to "/". The query
    // string is carried over unchanged.
    if (clean != r.path) {
      std::string loc = EscapePath(clean);
      if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
      Redirect(w, r, loc, 301);
      return;
    }
    // "/x" where only "/x/" is registered: send the client to the folder.
    if (!exact_.count(r.path)) {
      std::string slashed = r.path + "/";
      for (const auto& [p, h] : subtree_) {
        if (p == slashed) {
          std::string loc = slashed;
          if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
          Redirect(w, r, loc, 301);
          return;
        }
      }
    }
  }
  if (const Handler* h = Match(r.path, nullptr)) {
    (*h)(w, r);
    return;
  }
  NotFound(w, r);
}

}  // namespace quelt::http
