// Serves the built-in front-end files as an ordinary file server.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/assets.h"
#include "internal/http/http.h"

namespace quelt::server {

// The content type for a file name, by its extension.
std::string ContentTypeFor(std::string_view name);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};
// Parses a Range header against a size. ok=false: the header is unusable (416).
// An empty list with ok: serve the whole file.
struct RangeParse {
  std::vector<ByteRange> ranges;
  bool ok = true;
};
RangeParse ParseRange(std::string_view header, uint64_t size);

class StaticFiles {
 public:
  explicit StaticFiles(const std::vector<assets::File>& files);
  void Serve(http::ResponseWriter& w, http::Request& r) const;
  bool Has(const std::string& name) const { return files_.count(name) > 0; }

 private:
  void serveContent(http::ResponseWriter& w, http::Request& r, const std::string& name, std::string_view data) const;
  void serveDir(http::ResponseWriter& w, http::Request& r, const std::string& dir) const;
  std::map<std::string, std::string_view> files_;
  std::set<std::string> dirs_;  // "" is the root; others without slashes at either end
};

}  // namespace quelt::server
