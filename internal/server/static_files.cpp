/*
 * Answers requests from an in-memory table of files, with folder redirects, index pages, plain
 * listings and byte ranges. The constructor builds the file table and derives the folder set from
 * the names, and the serving methods then only read both. Serve turns the request path into a name
 * without slashes at either end, checks folders before files, and passes the result to
 * serveContent or serveDir. serveContent asks ParseRange what to send and replies with the whole
 * file, one slice, a multipart body or an error.
 */
#include "internal/server/static_files.h"

#include "internal/base/encoding.h"

namespace quelt::server {

// Looks up the last extension in lower case, so "LOGO.PNG" gives image/png. A name with no
// extension or an unlisted one is sent as plain bytes.
std::string ContentTypeFor(std::string_view name) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: in "v1.2/readme" the dot is at 2 and the
  // slash at 4, so the file itself has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  auto it = types.find(ToLowerASCII(name.substr(dot)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// One malformed part rejects the whole header, while a part that merely selects nothing is
// skipped. For size 100, "bytes=0-9,-5" gives start 0 length 10 and start 95 length 5, in the
// order asked.
RangeParse ParseRange(std::string_view header, uint64_t size) {
  RangeParse out;
  if (header.empty()) return out;
  constexpr std::string_view prefix = "bytes=";
  if (header.substr(0, prefix.size()) != prefix) {
    out.ok = false;
    return out;
  }
  header.remove_prefix(prefix.size());
  auto parseNum = [](std::string_view s, uint64_t& v) {
    // Nineteen digits at most keep the sum below 2^64, so the multiplication cannot wrap around.
    if (s.empty() || s.size() > 19) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view part = TrimSpace(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    // Empty list items, as in "0-1,,4-5", are tolerated.
    if (part.empty()) continue;
    auto dash = part.find('-');
    if (dash == std::string_view::npos) {
      out.ok = false;
      return out;
    }
    std::string_view a = TrimSpace(part.substr(0, dash)), b = TrimSpace(part.substr(dash + 1));
    ByteRange r;
    if (a.empty()) {
      // Suffix form: the last b bytes.
      uint64_t n;
      if (b.empty() || !parseNum(b, n)) {
        out.ok = false;
        return out;
      }
      // "-0" asks for no bytes. It is skipped like a range past the end, not treated as malformed.
      if (n == 0) continue;
      if (n > size) n = size;
      r.start = size - n;
      r.length = n;
    } else {
      uint64_t start;
      if (!parseNum(a, start)) {
        out.ok = false;
        return out;
      }
      // A range starting past the end is skipped; all skipped means 416.
      if (start >= size) continue;
      r.start = start;
      if (b.empty()) {
        r.length = size - start;
      } else {
        uint64_t end;
        if (!parseNum(b, end) || start > end) {
          out.ok = false;
          return out;
        }
        // The end is inclusive and may overshoot: for size 100, "90-200" becomes 90 to 99, length
        // 10. The start check above ensures size is at least 1, so size - 1 cannot wrap.
        if (end >= size) end = size - 1;
        r.length = end - start + 1;
      }
    }
    out.ranges.push_back(r);
  }
  // Reached with nothing usable, for instance after a bare "bytes=". Without this the empty list
  // would mean "send the whole file".
  if (out.ranges.empty()) out.ok = false;
  return out;
}

// The table holds views, so the file bytes must outlive this object. Each slash in a name marks a
// folder: "a/b/c.js" adds "a" and "a/b".
StaticFiles::StaticFiles(const std::vector<assets::File>& files) {
  dirs_.insert("");
  for (const auto& f : files) {
    files_[f.name] = f.data;
    for (auto pos = f.name.find('/'); pos != std::string::npos; pos = f.name.find('/', pos + 1)) {
      dirs_.insert(f.name.substr(0, pos));
    }
  }
}

void StaticFiles::Serve(http::ResponseWriter& w, http::Request& r) const {
  std::string path = r.path;
  if (path.empty() || path[0] != '/') path = "/" + path;
  // "/x/index.html" is shown as its folder.
  constexpr std::string_view index = "/index.html";
  // The redirect is relative, so it also works when the files are mounted below another path.
  if (path.size() >= index.size() && path.compare(path.size() - index.size(), index.size(), index) == 0) {
    http::Redirect(w, r, "./", 301);
    return;
  }
  std::string clean = http::CleanPath(path);
  std::string name = clean.substr(1);
  bool slash = !name.empty() && name.back() == '/';
  if (slash) name.pop_back();

  if (dirs_.count(name)) {
    // The browser needs the trailing slash to resolve the page's relative links inside the folder.
    // For "docs/api" the target is just "api/", relative to "docs/".
    if (!slash && !name.empty()) {
      auto base = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
      http::Redirect(w, r, base + "/", 301);
      return;
    }
    std::string idx = name.empty() ? "index.html" : name + "/index.html";
    if (auto it = files_.find(idx); it != files_.end()) {
      serveContent(w, r, idx, it->second);
      return;
    }
    serveDir(w, r, name);
    return;
  }
  auto it = files_.find(name);
  if (it == files_.end()) {
    http::NotFound(w, r);
    return;
  }
  if (slash) {
    // A file asked for as a folder.
    auto base = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    // The requested address ends in a slash, so the browser is one level too deep: "/a/b.js/" plus
    // "../b.js" leads to "/a/b.js".
    http::Redirect(w, r, "../" + base, 301);
    return;
  }
  serveContent(w, r, name, it->second);
}

// Lists direct children only. Deeper names are cut after their first slash, and the set merges
// them: "img/x.png" and "img/y.png" both become one "img/" entry.
void StaticFiles::serveDir(http::ResponseWriter& w, http::Request& r, const std::string& dir) const {
  std::set<std::string> entries;
  std::string prefix = dir.empty() ? "" : dir + "/";
  for (const auto& [name, data] : files_) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = name.substr(prefix.size());
    auto slash = rest.find('/');
    entries.insert(slash == std::string::npos ? rest : rest.substr(0, slash + 1));
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : entries) {
    std::string esc;
    for (char c : e) esc += c == '<' ? std::string("&lt;") : c == '&' ? std::string("&amp;") : c == '"' ? std::string("&#34;") : std::string(1, c);
    bool folder = e.back() == '/';
    // The folder slash is added after escaping so that it stays a path separator.
    std::string href = PathEscape(folder ? e.substr(0, e.size() - 1) : e) + (folder ? "/" : "");
    body += "<a href=\"" + href + "\">" + esc + "</a>\n";
  }
  body += "</pre>\n";
  w.WriteHeader(200);
  if (r.method != "HEAD") w.Write(body);
}

void StaticFiles::serveContent(http::ResponseWriter& w, http::Request& r, const std::string& name, std::string_view data) const {
  const uint64_t size = data.size();
  w.Header().Set("Content-Type", ContentTypeFor(name));
  w.Header().Set("Accept-Ranges", "bytes");
  RangeParse rp = ParseRange(r.header.Get("Range"), size);
  if (!rp.ok) {
    w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    http::PlainError(w, "invalid range: failed to overlap", 416);
    return;
  }
  uint64_t total = 0;
  for (const auto& rg : rp.ranges) total += rg.length;
  // Ranges that together exceed the file, such as "0-99,0-99" on 100 bytes, get one plain copy
  // instead of a reply larger than the file.
  if (rp.ranges.empty() || total > size) {
    w.Header().Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    if (r.method != "HEAD") w.Write(data);
    return;
  }
  if (rp.ranges.size() == 1) {
    const auto& rg = rp.ranges[0];
    w.Header().Set("Content-Range", Format("bytes %llu-%llu/%llu", static_cast<unsigned long long>(rg.start),
                                           static_cast<unsigned long long>(rg.start + rg.length - 1),
                                           static_cast<unsigned long long>(size)));
    w.Header().Set("Content-Length", std::to_string(rg.length));
    w.WriteHeader(206);
    if (r.method != "HEAD") w.Write(data.substr(rg.start, rg.length));
    return;
  }
  // The boundary must not occur in the data, so it is random: 15 bytes, written as 30 hex digits.
  auto [rnd, rerr] = RandomBytes(15);
  if (rerr) {
    // An empty boundary would make the parts unreadable.
    http::PlainError(w, "cannot make a multipart boundary", 500);
    return;
  }
  std::string boundary = HexEncode(rnd);
  std::string ctype = ContentTypeFor(name);
  std::string body;
  for (const auto& rg : rp.ranges) {
    body += "\r\n--" + boundary + "\r\n";
    body += "Content-Range: " + Format("bytes %llu-%llu/%llu", static_cast<unsigned long long>(rg.start),
                                       static_cast<unsigned long long>(rg.start + rg.length - 1),
                                       static_cast<unsigned long long>(size)) + "\r\n";
    body += "Content-Type: " + ctype + "\r\n\r\n";
    body.append(data.substr(rg.start, rg.length));
  }
  body += "\r\n--" + boundary + "--\r\n";
  // Replaces the file's own type set at the top, which now travels inside each part. The length
  // can only be set once the body is complete.
  w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(206);
  if (r.method != "HEAD") w.Write(body);
}

}  // namespace quelt::server
