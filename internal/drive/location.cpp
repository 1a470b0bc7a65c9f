// Locations on the appliance and below the sync root, the names a
// placeholder may carry, and the identity bytes each placeholder holds.
#include "internal/drive/location.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "internal/drive/cfapi/cfapi.h"

namespace quelt::drive {

// Maps local paths to a share with a path inside it and back, judges names, and packs the version
// a placeholder stands for into NUL-separated bytes. Locate tidies slashes but does not check
// names, so ValidLocation is a separate step. encodeIdentity and decodeIdentity must agree on
// field order and size limit, or placeholders already written become unreadable. The functions
// work on text alone and never touch the file system.
const Error ErrNotInRoot = Error::New("this path is not inside the sync root");

namespace {

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// ValidLocation and decodeIdentity count on this to notice empty fields. The pieces are views into
// s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (true) {
    size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for a negative char, which bytes of UTF-8 names
  // can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // Trailing text and overflow both fail, and from_chars accepts neither a leading space nor a
  // plus sign. out may already be written when trailing text makes the result false.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string Location::Name() const {
  if (Path.empty()) return Share;
  auto slash = Path.rfind('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Going up from "a/b" in Docs gives "a", then the share folder, then the root, which is its own
// parent. A loop over parents must stop at IsRoot.
Location Location::Parent() const {
  if (Path.empty()) return Location{};
  auto slash = Path.rfind('/');
  if (slash == std::string::npos) return Location{Share, ""};
  return Location{Share, Path.substr(0, slash)};
}

// Paths here use "/" only, and the root is compared as the file system
// compares names: case matters.
Result<Location> Locate(std::string_view root, std::string_view path) {
  root = trimSlashes(root);
  path = trimSlashes(path);
  // A root of "/" is trimmed to nothing and refused here as well.
  if (root.empty()) return ErrNotInRoot;
  if (path == root) return Location{};
  // The slash test keeps "/x/Quelt2" out of "/x/Quelt", and the length test before it keeps the
  // index inside path.
  if (path.size() <= root.size() + 1 || path.substr(0, root.size()) != root || path[root.size()] != '/')
    return ErrNotInRoot;
  std::string_view rest = path.substr(root.size() + 1);
  auto slash = rest.find('/');
  std::string_view share = rest.substr(0, slash);
  // A doubled slash right after the root leaves the share empty and is refused, while doubled
  // slashes further down are dropped by joinSegments.
  if (share.empty()) return ErrNotInRoot;
  Location at;
  at.Share = std::string(share);
  if (slash != std::string_view::npos) at.Path = joinSegments(rest.substr(slash + 1));
  return at;
}

std::string Local(std::string_view root, const Location& at) {
  std::string out(trimSlashes(root));
  if (at.IsRoot()) return out;
  out += '/';
  out += at.Share;
  if (!at.Path.empty()) {
    out += '/';
    out += at.Path;
  }
  return out;
}

std::string joinSegments(std::string_view path) {
  std::string out;
  for (auto seg : split(path, '/')) {
    if (seg.empty()) continue;
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

bool ValidName(std::string_view name) {
  // The length counts bytes, not characters: 255 pass and 256 do not.
  if (name.empty() || name == "." || name == ".." || name.size() >= 256) return false;
  // The explicit length of 3 keeps the NUL in the set; without it the text would end before the
  // NUL.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool ValidLocation(const Location& at) {
  if (at.IsRoot()) return true;
  // ValidName has refused an empty share by the time back() is called, so this order must stay.
  if (!ValidName(at.Share) || at.Share.back() == '$') return false;
  if (at.Path.empty()) return true;
  auto segs = split(at.Path, '/');
  if (segs.size() > 64) return false;
  return std::all_of(segs.begin(), segs.end(), [](std::string_view s) { return ValidName(s); });
}

bool inRecycleBin(std::string_view path) {
  std::string p = lower(path);
  return p.find("\\$recycle.bin\\") != std::string::npos || p.find("/$recycle.bin/") != std::string::npos;
}

std::string describe(const Location& at) {
  if (at.IsRoot()) return "(root)";
  if (at.Path.empty()) return at.Share;
  return at.Share + "/" + at.Path;
}

std::string encodeIdentity(const Identity& id) {
  const std::string_view nul("\0", 1);
  // A NUL inside a field would shift every field after it.
  for (const std::string* f : {&id.share, &id.path, &id.version}) {
    if (f->find('\0') != std::string::npos) return {};
  }
  std::string out;
  // The form digit tells the decoder whether a version field follows the size: five fields with
  // '1', six with '2'.
  out += id.version.empty() ? '1' : '2';
  out += nul;
  out += std::to_string(id.mtime);
  out += nul;
  out += std::to_string(id.size);
  out += nul;
  if (!id.version.empty()) {
    out += id.version;
    out += nul;
  }
  out += id.share;
  out += nul;
  out += id.path;
  if (out.size() > cfapi::kMaxIdentity) return {};
  return out;
}

bool decodeIdentity(std::string_view bytes, Identity& out) {
  if (bytes.empty() || bytes.size() > cfapi::kMaxIdentity) return false;
  auto f = split(bytes, '\0');
  Identity id;
  size_t next = 0;
  // next is the index of the share, with the path right after it. The path may be empty, for a
  // share folder, but an empty version in form 2 is refused, as the encoder writes form 1 then.
  if (f.size() == 5 && f[0] == "1") {
    next = 3;
  } else if (f.size() == 6 && f[0] == "2" && !f[3].empty()) {
    id.version = std::string(f[3]);
    next = 4;
  } else {
    return false;
  }
  if (!parseInt(f[1], id.mtime) || !parseInt(f[2], id.size)) return false;
  if (f[next].empty()) return false;
  id.share = std::string(f[next]);
  id.path = std::string(f[next + 1]);
  // out changes only once every check has passed, so a failed decode leaves the caller's value
  // alone.
  out = std::move(id);
  return true;
}

// The first rule that matches decides, so the lock-file exceptions must stay on top: "~$a.tmp"
// would otherwise be caught by the later rule for "~" and ".tmp".
bool transientName(std::string_view name) {
  auto endsWith = [](std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
  };
  // Office and LibreOffice lock files are real files the user should see.
  if (name.rfind("~$", 0) == 0) return false;
  if (name.size() >= 7 && name.rfind(".~lock.", 0) == 0 && name.back() == '#') return false;
  std::string low = lower(name);
  if (low == "thumbs.db") return true;
  // Editors on this system: GLib's and vim's scratch files, backups, Emacs
  // and Kate locks, LibreOffice's temporaries.
  if (name == "4913" || name.rfind(".goutputstream-", 0) == 0) return true;
  if (endsWith(low, ".swp") || endsWith(low, ".swx") || endsWith(low, ".kate-swp")) return true;
  // The length tests here and below keep bare marks such as "~" and ".#" from counting.
  if (name.size() > 1 && name.back() == '~') return true;
  if (name.size() > 2 && name.rfind(".#", 0) == 0) return true;
  if (name.size() > 2 && name.front() == '#' && name.back() == '#') return true;
  if (low.rfind("lu", 0) == 0 && endsWith(low, ".tmp")) return true;
  if (low.rfind("~", 0) == 0 && endsWith(low, ".tmp")) return true;
  std::string_view stem = name;
  if (endsWith(low, ".tmp")) stem.remove_suffix(4);
  // The stem comes from the name as written, so only capital hex digits count: "A1B2C3D4.TMP"
  // matches and "a1b2c3d4.tmp" does not. Digits alone are enough.
  if (stem.size() == 8 &&
      std::all_of(stem.begin(), stem.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }))
    return true;
  return false;
}

}  // namespace quelt::drive
