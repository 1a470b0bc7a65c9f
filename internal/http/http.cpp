#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/http/http.h"

namespace quelt::http {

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
  return *t ? t : "status code";
}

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
  bool trailing = p.back() == '/' || p.ends_with("/.") || p.ends_with("/..");
  if (trailing && out != "/") out += '/';
  return out;
}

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
  if (contentLength > 0 && static_cast<uint64_t>(contentLength) > limit) return ErrBodyTooLarge;
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto [n, err] = Read(buf, sizeof buf);
    if (err) return err;
    if (n == 0) return out;
    if (out.size() + n > limit) return ErrBodyTooLarge;
    out.append(buf, n);
  }
}

void PlainError(ResponseWriter& w, std::string_view message, int status) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { PlainError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view location, int status) {
  w.Header().Set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (r.method == "GET") {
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
    std::stable_sort(subtree_.begin(), subtree_.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  } else {
    exact_[pattern] = std::move(h);
  }
}

const Handler* Mux::Match(const std::string& path, std::string* pattern) const {
  if (auto it = exact_.find(path); it != exact_.end()) {
    if (pattern) *pattern = it->first;
    return &it->second;
  }
  for (const auto& [p, h] : subtree_) {
    if (path.compare(0, p.size(), p) == 0) {
      if (pattern) *pattern = p;
      return &h;
    }
  }
  return nullptr;
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.method != "CONNECT") {
    std::string clean = CleanPath(r.path);
    if (clean != r.path) {
      std::string loc = clean;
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
