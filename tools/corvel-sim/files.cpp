// The files API: one folder per share below a root folder on disk. Reads
// list, stat and describe files block by block; downloads stream with byte
// ranges; uploads stream to a temporary file beside the target and are
// renamed into place, whole or patched by a delta body, under optimistic
// preconditions. Deleted files go to the share's ".recycle" folder when it
// has one. Every path is kept inside its share's folder.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include "internal/base/encoding.h"
#include "tools/corvel-sim/sim_internal.h"

namespace quelt::corvelsim {

// Holds the state that the request handlers and the Sim switches share. A write passes
// unavailableFor, has its share and path turned into an Entry by locate, and is judged by
// changeable before it touches the disk; a refusal travels back as a value and the handler sends
// it. The helpers that take a FilesArea do not lock mu themselves, and it is not recursive, so the
// caller must hold it and must not pass it on to code that locks again. shareDir and locate read
// just root, which is fixed during setup, so they may run without the lock.
struct FilesArea {
  std::string root;  // real path
  bool ownRoot = false;

  std::mutex mu;  // guards the fields below and every commit of a write
  int64_t blockSize = 1 << 20;
  bool hashes = true;
  bool patches = true;
  int latencyMs = 0;
  // A share without an entry here has no limit, while an entry of 0 leaves no room at all.
  std::map<std::string, int64_t> quotas;            // by share
  std::map<std::string, std::string> unavailable;   // lower-case user -> reason
  // Keys use the form of Entry::key(). A busy mark also blocks the folders above it, through
  // markedUnder; a read-only mark covers the entry and changes to the names directly inside it.
  std::set<std::string> busy, readOnly;             // entry keys ("share/a/b")
  // A file missing here counts as sequence 0, so files that were on disk before the sim started
  // need no entry.
  std::map<std::string, uint64_t> writes;           // entry key -> write sequence
  std::map<std::string, std::string> comments;      // by share
  // One counter serves all shares, so a file that is deleted and uploaded again gets a higher
  // number than it had before.
  uint64_t seq = 0;

  ~FilesArea();
};

namespace {

constexpr const char* kTempPrefix = ".quelt-upload-";
constexpr const char* kRecycle = ".recycle";
constexpr const char* kDeltaType = "application/vnd.quelt.delta";
constexpr size_t kChunk = 256 << 10;

struct Refusal {
  int status;
  Json body;
};
using Refused = std::optional<Refusal>;

Refusal refuse(int status, const std::string& code) { return Refusal{status, Json{{"error", code}}}; }
Refusal invalid() { return refuse(400, "invalid"); }
Refusal notFound() { return refuse(404, "notFound"); }
Refusal denied() { return refuse(403, "denied"); }

// The refusal for a failed system call on an entry.
Refusal fromErrno(int e) {
  // Clients act on the status and the code word, so several errno values share one answer. Take
  // care to build the refusal before any further system call, because errno may be overwritten by
  // it.
  switch (e) {
    case ENOENT:
    case ENOTDIR: return notFound();
    case EACCES:
    case EPERM:
    case EROFS: return denied();
    case EEXIST: return refuse(409, "exists");
    case ENOTEMPTY: return refuse(409, "notEmpty");
    case ENOSPC:
    case EDQUOT: return refuse(507, "noSpace");
    case EBUSY:
    case ETXTBSY: return refuse(423, "busy");
    case ENAMETOOLONG:
    case EINVAL:
    case ELOOP: return invalid();
    default: return Refusal{500, Json{{"error", "io"}, {"message", strerror(e)}}};
  }
}

void send(Resp& resp, const Refusal& r) { resp.SendJson(r.status, r.body); }

// Accepts one path component. A NUL byte must be refused because c_str() would end there, and the
// name checked would then differ from the name opened. The length is counted in bytes, not
// characters.
bool validName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos && n.size() <= NAME_MAX;
}

// A share-relative path as a list of names; "" and "/" are the share itself.
// Absolute forms, "." and ".." are refused.
std::optional<std::vector<std::string>> splitPath(std::string_view p) {
  std::vector<std::string> out;
  if (p.empty() || p == "/") return out;
  if (p.front() == '/') return std::nullopt;
  // One trailing slash is dropped, so "a/b/" gives {a, b}. A doubled slash such as "a//b" leaves
  // an empty segment, which validName refuses.
  if (p.back() == '/') p.remove_suffix(1);
  while (true) {
    auto slash = p.find('/');
    auto seg = p.substr(0, slash);
    if (!validName(seg)) return std::nullopt;
    out.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    p = p.substr(slash + 1);
  }
  return out;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (auto& n : names) out += (out.empty() ? "" : "/") + n;
  return out;
}

// Both paths must be real paths, since this compares text. The slash test keeps siblings apart:
// "/r/docs2" starts with "/r/docs" but is not within it, while "/r/docs/a" is.
bool within(const std::string& real, const std::string& dir) {
  return real == dir || (real.size() > dir.size() && real.compare(0, dir.size(), dir) == 0 && real[dir.size()] == '/');
}

std::optional<std::string> realPath(const std::string& p, int* err) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) {
    *err = errno;
    return std::nullopt;
  }
  return std::string(buf);
}

// An entry of a share, located on disk.
struct Entry {
  std::string share;
  std::string shareDir;  // real path of the share's folder
  std::string real;      // real path of the entry (the parent resolved for a new name)
  bool exists = false;
  bool link = false;  // the last name is a symbolic link (to real)
  struct stat st{};

  std::string rel() const { return real.size() > shareDir.size() ? real.substr(shareDir.size() + 1) : ""; }
  std::string key() const {
    auto r = rel();
    return r.empty() ? share : share + "/" + r;
  }
  bool isDir() const { return exists && S_ISDIR(st.st_mode); }
  bool isFile() const { return exists && S_ISREG(st.st_mode); }
  std::string parentReal() const { return real.substr(0, real.rfind('/')); }
  std::string parentKey() const {
    // The share's own key has no slash, so rfind gives npos and the key comes back whole: the
    // share counts as its own parent.
    auto k = key();
    return k.substr(0, k.rfind('/'));
  }
};

Refused shareDir(const FilesArea& a, const std::string& share, std::string* out) {
  // Names with a leading dot are not shares, so a hidden folder in the root answers like a missing
  // one.
  if (!validName(share) || share.front() == '.') return share.empty() ? invalid() : notFound();
  int err = 0;
  // The resolved folder becomes the boundary that locate checks against, so a share that is itself
  // a link is measured from where it leads.
  auto real = realPath(a.root + "/" + share, &err);
  struct stat st{};
  if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return notFound();
  *out = *real;
  return std::nullopt;
}

// Locates share + path. A missing last name is allowed when mayBeNew (the
// entry then names where it would be made); anything that resolves outside
// the share is refused.
Refused locate(const FilesArea& a, const std::string& share, const std::string& path, bool mayBeNew, Entry* e) {
  auto names = splitPath(path);
  if (!names) return invalid();
  if (auto r = shareDir(a, share, &e->shareDir)) return r;
  e->share = share;
  std::string full = e->shareDir;
  for (auto& n : *names) full += "/" + n;
  int err = 0;
  // realpath follows every link in the path, which is why the boundary test comes after it and not
  // on the text of the request.
  auto real = realPath(full, &err);
  if (real) {
    if (!within(*real, e->shareDir)) return denied();
    e->real = *real;
    if (::stat(real->c_str(), &e->st) != 0) return fromErrno(errno);
    e->exists = true;
    struct stat lst{};
    // stat above followed the link, so a separate lstat on the unresolved path is needed to learn
    // that the last name is one. Rename, delete and move refuse such entries, because real names
    // the target and not the link.
    e->link = !names->empty() && ::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    return std::nullopt;
  }
  // Just a missing entry may count as new. Other errors, and an empty path that names the share
  // itself, are reported as they are.
  if (err != ENOENT || !mayBeNew || names->empty()) return fromErrno(err);
  struct stat lst{};
  // realpath also gives ENOENT for a link whose target is gone. The name is taken then, and
  // treating it as free would let a write go through or replace the link.
  if (::lstat(full.c_str(), &lst) == 0) return denied();  // a dangling link
  // Here the parent alone is resolved and checked, since the entry does not exist yet. A missing
  // folder higher up makes this fail too, so intermediate folders are not created on the way.
  auto parent = realPath(full.substr(0, full.rfind('/')), &err);
  if (!parent) return fromErrno(err);
  if (!within(*parent, e->shareDir)) return denied();
  struct stat pst{};
  if (::stat(parent->c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) return notFound();
  e->real = *parent + "/" + names->back();
  return std::nullopt;
}

int64_t mtimeNs(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// Changes with every write through the sim (the sequence) and with every
// change made to the file by other means (time and size).
std::string versionOf(const FilesArea& a, const std::string& key, const struct stat& st) {
  // Folders have no version, so a client cannot use ifVersion on them.
  if (S_ISDIR(st.st_mode)) return "";
  auto it = a.writes.find(key);
  uint64_t seq = it == a.writes.end() ? 0 : it->second;
  // Three hexadecimal parts: write sequence, time in nanoseconds, size. A file of 255 bytes
  // written as sequence 3 reads "3-<time>-ff". The sequence tells two uploads apart even when time
  // and size happen to match.
  return Format("%llx-%llx-%llx", (unsigned long long)seq, (unsigned long long)mtimeNs(st),
                (unsigned long long)st.st_size);
}

bool markedUnder(const std::set<std::string>& marks, const std::string& key) {
  // The set is sorted, so the keys that begin with key lie together from lower_bound on. The next
  // character must be a slash or the end: for "docs/a", the mark "docs/a/x" counts and "docs/a b"
  // is stepped over.
  for (auto it = marks.lower_bound(key); it != marks.end() && it->compare(0, key.size(), key) == 0; ++it)
    if (it->size() == key.size() || (*it)[key.size()] == '/') return true;
  return false;
}

bool readOnlyOf(const FilesArea& a, const Entry& e) {
  // access() asks for the user the sim runs as. For root it succeeds in most cases whatever the
  // mode bits say, so a read-only mark is the dependable way to get this answer.
  return a.readOnly.count(e.key()) > 0 || ::access(e.real.c_str(), W_OK) != 0;
}

Json currentOf(const FilesArea& a, const Entry& e) {
  return Json{{"mtime", int64_t(e.st.st_mtim.tv_sec)}, {"size", int64_t(e.st.st_size)},
              {"version", versionOf(a, e.key(), e.st)}};
}

// The name is passed in separately because a link is listed under its own name, while e.real ends
// in the name of its target.
Json entryJson(const FilesArea& a, const std::string& name, const Entry& e) {
  return Json{{"name", name},
              {"kind", e.isDir() ? "dir" : "file"},
              {"size", e.isDir() ? int64_t(0) : int64_t(e.st.st_size)},
              {"mtime", int64_t(e.st.st_mtim.tv_sec)},
              {"readOnly", readOnlyOf(a, e)},
              {"stat", true},
              {"version", versionOf(a, e.key(), e.st)}};
}

// Bytes in regular files below dir (links not followed).
int64_t usage(const std::string& dir) {
  // nftw takes a plain function pointer, so the lambda cannot capture and the sum needs static
  // storage. thread_local keeps requests on different threads from adding to one sum, and it must
  // be reset for each walk.
  static thread_local int64_t total;
  total = 0;
  ::nftw(
      dir.c_str(),
      [](const char*, const struct stat* st, int flag, FTW*) {
        if (flag == FTW_F && S_ISREG(st->st_mode)) total += st->st_size;
        return 0;
      },
      32, FTW_PHYS);
  return total;
}

// FTW_DEPTH visits the contents before their folder, since a folder can be removed only when
// empty. FTW_PHYS makes a link go away itself instead of leading the walk to its target. The
// callback returns 0 even when a removal fails, so the rest is still tried.
void removeTree(const std::string& dir) {
  ::nftw(
      dir.c_str(),
      [](const char* p, const struct stat*, int, FTW*) {
        ::remove(p);
        return 0;
      },
      32, FTW_DEPTH | FTW_PHYS);
}

// pwrite may take fewer bytes than asked, so this goes on from where it stopped. The explicit
// offset leaves the descriptor's own position alone, which lets delta runs land anywhere in the
// file.
bool writeAll(int fd, const char* p, size_t n, off_t at, int* err) {
  while (n > 0) {
    ssize_t k = ::pwrite(fd, p, n, at);
    if (k < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    p += k;
    n -= size_t(k);
    at += k;
  }
  return true;
}

// Copies len bytes of in to out from offset 0.
bool copyData(int in, int out, int64_t len, int* err) {
  off_t inOff = 0, outOff = 0;
  while (inOff < len) {
    // The kernel moves inOff and outOff forward itself, so a positive result needs no bookkeeping.
    // Each call is capped at 1 GiB.
    ssize_t k = ::copy_file_range(in, &inOff, out, &outOff, size_t(std::min<int64_t>(len - inOff, 1 << 30)), 0);
    if (k > 0) continue;
    if (k == 0) return true;  // the source got shorter
    if (errno == EINTR) continue;
    // These errors mean that copy_file_range cannot serve this pair of files, not that the copy
    // failed. The plain loop below takes over from the offsets reached so far, and any other error
    // ends the copy.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      *err = errno;
      return false;
    }
    std::vector<char> buf(kChunk);
    while (inOff < len) {
      ssize_t r = ::pread(in, buf.data(), size_t(std::min<int64_t>(len - inOff, int64_t(buf.size()))), inOff);
      if (r < 0) {
        if (errno == EINTR) continue;
        *err = errno;
        return false;
      }
      if (r == 0) return true;
      if (!writeAll(out, buf.data(), size_t(r), outOff, err)) return false;
      inOff += r;
      outOff += r;
    }
  }
  return true;
}

// Reads exactly n bytes of the body unless it ends first; the count read.
Result<size_t> readFull(Req& req, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto [k, err] = req.ReadBody(buf + got, n - got);
    if (err) return err;
    if (k == 0) break;
    got += k;
  }
  return got;
}

// Reads eight bytes with the highest first: seven bytes of which the last is 1, followed by a 0,
// give 256.
uint64_t be64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

std::optional<int64_t> parseInt(const std::string& s) {
  // An empty string gives no value, so a missing query field or header can be told from a real 0.
  // Signs other than a leading minus, spaces and trailing text are refused as well.
  if (s.empty() || s.size() > 19) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

std::string contentTypeFor(const std::string& name) {
  static const std::map<std::string, std::string> types = {
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
  };
  auto dot = name.rfind('.');
  // A name that starts with its last dot, such as ".txt", is a hidden file without an extension.
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  auto it = types.find(ToLowerASCII(name.substr(dot + 1)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// attachment with an ASCII fallback name and the exact name in UTF-8.
std::string dispositionFor(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string ascii, ext;
  for (unsigned char c : name) {
    // A quote or backslash would end or alter the quoted string, and control or non-ASCII bytes do
    // not belong in it, so each such byte becomes an underscore.
    ascii += (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '%') ? '_' : char(c);
    // The exact name is percent-encoded byte by byte. For "é.txt" in UTF-8 the fallback is
    // "__.txt" and this form is "%C3%A9.txt". The test on c is needed because strchr also finds
    // the terminating NUL.
    if (isalnum(c) || (c && strchr("!#$&+-.^_`|~", c))) {
      ext += char(c);
    } else {
      ext += '%';
      ext += hex[c >> 4];
      ext += hex[c & 15];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + ext;
}

std::string httpDateOf(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

struct Range {
  int64_t first, last;
};
enum class RangeKind { None, One, Unsatisfiable };

// A single byte range; anything else (several ranges, bad syntax) is
// ignored and the whole file is sent.
RangeKind parseRange(std::string_view h, int64_t size, Range* r) {
  // With a size of 1000, "bytes=-200" gives 800 to 999, "bytes=900-5000" is cut to 900 to 999, and
  // "bytes=1000-" is unsatisfiable. "bytes=5-2" and "bytes=-" are ignored. *r is set just for One,
  // so the caller's preset range stands otherwise.
  h = TrimSpace(h);
  if (h.substr(0, 6) != "bytes=") return RangeKind::None;
  h = TrimSpace(h.substr(6));
  if (h.find(',') != std::string_view::npos) return RangeKind::None;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return RangeKind::None;
  auto a = std::string(TrimSpace(h.substr(0, dash)));
  auto b = std::string(TrimSpace(h.substr(dash + 1)));
  auto fa = a.empty() ? std::optional<int64_t>() : parseInt(a);
  auto fb = b.empty() ? std::optional<int64_t>() : parseInt(b);
  if ((!a.empty() && (!fa || *fa < 0)) || (!b.empty() && (!fb || *fb < 0))) return RangeKind::None;
  // Without a first number, the second is a count of bytes from the end. More bytes than the file
  // has means the whole file; the last 0 bytes, or any suffix of an empty file, cannot be served.
  if (a.empty()) {
    if (!fb) return RangeKind::None;
    if (*fb == 0 || size == 0) return RangeKind::Unsatisfiable;
    *r = {std::max<int64_t>(0, size - *fb), size - 1};
    return RangeKind::One;
  }
  if (fb && *fb < *fa) return RangeKind::None;
  if (*fa >= size) return RangeKind::Unsatisfiable;
  *r = {*fa, fb ? std::min(*fb, size - 1) : size - 1};
  return RangeKind::One;
}

// An open descriptor shared by a streamed reply.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Hands the descriptor over: the field becomes -1, so the destructor leaves it open and the
  // receiver must close it.
  int release() { return std::exchange(fd, -1); }
};

FilesArea& area(Call& c) { return *c.st.files; }

// The configured latency, cut short when the sim stops.
void pause(Call& c, int ms) {
  if (ms <= 0) return;
  std::unique_lock lock(c.st.mu);
  // Waiting on the stop signal rather than sleeping lets a long latency end at once when the sim
  // shuts down.
  c.st.stopCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return c.st.stopping; });
}

// Shared folders switched off for the caller. Every files request starts
// here, so the latency is added here too.
bool unavailableFor(Call& c) {
  // Returns true after it has sent the reply, so the handler must then return without sending
  // anything.
  auto& a = area(c);
  int latency;
  {
    std::lock_guard lock(a.mu);
    // The value is copied and the lock dropped before the wait. Waiting with a.mu held would make
    // the requests queue up behind one another and add up their latencies.
    latency = a.latencyMs;
  }
  pause(c, latency);
  std::string reason;
  {
    std::lock_guard lock(a.mu);
    auto it = a.unavailable.find(c.user);
    if (it == a.unavailable.end()) return false;
    reason = it->second;
  }
  c.resp.SendJson(409, Json{{"unavailable", reason}});
  return true;
}

// ---- reads -----------------------------------------------------------------

void listShares(Call& c) {
  auto& a = area(c);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(a.root.c_str())) {
    while (auto* de = ::readdir(d)) {
      std::string n = de->d_name;
      std::string dir;
      // shareDir returns a refusal, so a true result means that the name is not a usable share.
      // Files and unreadable entries in the root drop out here.
      if (n.empty() || n[0] == '.' || shareDir(a, n, &dir)) continue;
      names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  Json shares = Json::array();
  // Taken after the disk has been read, since just the comments need it.
  std::lock_guard lock(a.mu);
  for (auto& n : names) {
    auto it = a.comments.find(n);
    shares.push_back(Json{{"name", n}, {"comment", it == a.comments.end() ? "" : it->second}});
  }
  c.resp.SendJson(200, Json{{"shares", shares}});
}

void listFolder(Call& c, const Entry& dir) {
  auto& a = area(c);
  if (!dir.isDir()) return send(c.resp, notFound());
  std::vector<std::pair<std::string, Entry>> found;
  DIR* d = ::opendir(dir.real.c_str());
  if (!d) return send(c.resp, fromErrno(errno));
  while (auto* de = ::readdir(d)) {
    std::string n = de->d_name;
    // Temporary files of uploads still running must not show up, or a client could open or sync a
    // half-written file.
    if (n == "." || n == ".." || n.rfind(kTempPrefix, 0) == 0) continue;
    Entry e;
    e.share = dir.share;
    e.shareDir = dir.shareDir;
    int err = 0;
    auto real = realPath(dir.real + "/" + n, &err);
    // Links that lead out of the share, or nowhere, are not shown.
    if (!real || !within(*real, dir.shareDir) || ::stat(real->c_str(), &e.st) != 0) continue;
    // Devices, sockets and pipes are left out, since the reply has no kind for them.
    if (!S_ISDIR(e.st.st_mode) && !S_ISREG(e.st.st_mode)) continue;
    // The entry carries the link's target, so its marks and version in the listing are those that
    // locate would give for the same path.
    e.real = *real;
    e.exists = true;
    found.emplace_back(n, std::move(e));
  }
  ::closedir(d);
  // readdir gives no useful order; sorting by bytes makes the listing repeatable.
  std::sort(found.begin(), found.end(), [](auto& x, auto& y) { return x.first < y.first; });
  Json entries = Json::array();
  std::lock_guard lock(a.mu);
  for (auto& [n, e] : found) entries.push_back(entryJson(a, n, e));
  c.resp.SendJson(200, Json{{"entries", entries}, {"truncated", false}});
}

// Hashes the file in blocks so that a client can find which ones differ and send just those as a
// delta. With blocks of 1 MiB a file of 2.5 MiB gives three hashes, the last over 512 KiB; an
// empty file gives none.
void blockHashes(Call& c, const Entry& e) {
  auto& a = area(c);
  int64_t block;
  {
    std::lock_guard lock(a.mu);
    if (!a.hashes) return c.resp.SendJson(400, Json::object());
    // The size is copied once and sent back with the hashes, so a switch in the middle of a
    // request cannot mix two block sizes. It must stay above 0 or the loop would not advance; the
    // setters ignore other values.
    block = a.blockSize;
  }
  if (!e.isFile()) return send(c.resp, notFound());
  Fd f(::open(e.real.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return send(c.resp, fromErrno(errno));
  Json hashes = Json::array();
  std::vector<char> buf(kChunk);
  for (int64_t off = 0; off < st.st_size; off += block) {
    int64_t len = std::min<int64_t>(block, st.st_size - off);
    Sha256Hasher h;
    for (int64_t done = 0; done < len;) {
      ssize_t k = ::pread(f.fd, buf.data(), size_t(std::min<int64_t>(len - done, int64_t(buf.size()))), off + done);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return send(c.resp, fromErrno(errno));
      // Without this the inner loop would not end, since done could not reach len any more.
      if (k == 0) return send(c.resp, refuse(409, "busy"));  // shrank while read
      h.Update(std::string_view(buf.data(), size_t(k)));
      done += k;
    }
    auto d = h.Final();
    // Each hash is the first 16 bytes of the SHA-256, sent as 32 hex digits. A client has to cut
    // its own hashes the same way to compare them.
    hashes.push_back(HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 16)));
  }
  c.resp.SendJson(200, Json{{"blockSize", block}, {"size", int64_t(st.st_size)}, {"hashes", hashes}});
}

// The entry's access list as the share's file system would give it: the
// caller, the owning group from the mode's group bits, everyone else from
// its other bits, and the administrators. Rights are words; a read-only
// mark is a deny of changes for the caller.
Json aclRights(bool r, bool w, bool x) {
  Json out = Json::array();
  if (r) out.push_back("read");
  if (w) out.push_back("write");
  if (x) out.push_back("execute");
  // Delete goes with write here, because mode bits have no separate right for it.
  if (w) out.push_back("delete");
  return out;
}

void aclOf(Call& c, const Entry& e) {
  auto& a = area(c);
  bool dir = e.isDir();
  mode_t m = e.st.st_mode;
  bool marked;
  // Real permissions shape the allow list and the mark shapes the deny list, so a marked file that
  // is writable on disk shows both.
  bool writable = ::access(e.real.c_str(), W_OK) == 0;
  {
    std::lock_guard lock(a.mu);
    marked = a.readOnly.count(e.key()) > 0;
  }
  Json me{{"principal", c.user},
          {"kind", "user"},
          {"allow", aclRights(true, writable, true)},
          {"deny", marked ? Json::array({"write", "delete"}) : Json::array()}};
  Json group{{"principal", "Domain Users"},
             {"kind", "group"},
             {"allow", aclRights(m & S_IRGRP, m & S_IWGRP, dir || (m & S_IXGRP))},
             {"deny", Json::array()}};
  Json everyone{{"principal", "Everyone"},
                {"kind", "group"},
                {"allow", aclRights(m & S_IROTH, m & S_IWOTH, dir || (m & S_IXOTH))},
                {"deny", Json::array()}};
  Json admins{{"principal", "Administrators"},
              {"kind", "group"},
              {"allow", Json::array({"read", "write", "execute", "delete", "changePermissions", "takeOwnership"})},
              {"deny", Json::array()}};
  c.resp.SendJson(200, Json{{"owner", "Administrators"}, {"entries", Json::array({me, group, everyone, admins})}});
}

void readHandler(Call& c) {
  if (unavailableFor(c)) return;
  auto& a = area(c);
  std::string op = c.req.Query("op");
  if (op == "shares") return listShares(c);
  // The operation is checked before the path, so an unknown one answers "invalid" even when the
  // share is missing too.
  if (op != "list" && op != "stat" && op != "hashes" && op != "acl") return send(c.resp, invalid());
  Entry e;
  // These operations need an entry that exists, so mayBeNew is false.
  if (auto r = locate(a, c.req.Query("share"), c.req.Query("path"), false, &e)) return send(c.resp, *r);
  if (op == "list") return listFolder(c, e);
  if (op == "hashes") return blockHashes(c, e);
  if (op == "acl") return aclOf(c, e);
  std::lock_guard lock(a.mu);
  c.resp.SendJson(200, Json{{"entry", Json{{"kind", e.isDir() ? "dir" : "file"},
                                           {"size", e.isDir() ? int64_t(0) : int64_t(e.st.st_size)},
                                           {"mtime", int64_t(e.st.st_mtim.tv_sec)},
                                           {"readOnly", readOnlyOf(a, e)},
                                           {"version", versionOf(a, e.key(), e.st)}}}});
}

Refused precondition(const FilesArea& a, const Req& req, const Entry& e);

// A download may name the version it expects (ifVersion, else ifMtime and
// ifSize): a file that changed since answers 412 with its current version
// rather than bytes of another version.
void downloadHandler(Call& c) {
  if (unavailableFor(c)) return;
  auto& a = area(c);
  Entry e;
  if (auto r = locate(a, c.req.Query("share"), c.req.Query("path"), false, &e)) return send(c.resp, *r);
  if (!e.isFile()) return send(c.resp, notFound());
  // The file is opened before its version is taken, and size, version and bytes all come from this
  // one descriptor. An upload that renames a new file into place leaves the open one as it was, so
  // the reply cannot mix the two.
  Fd f(::open(e.real.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return send(c.resp, fromErrno(errno));
  int64_t size = st.st_size;
  std::string version;
  {
    std::lock_guard lock(a.mu);
    Entry opened = e;
    opened.st = st;  // judge the file that will be sent
    if (auto r = precondition(a, c.req, opened)) return send(c.resp, *r);
    version = versionOf(a, e.key(), st);
  }
  std::string name = e.real.substr(e.real.rfind('/') + 1);
  // The whole file is preset because parseRange leaves r alone when there is no usable range. For
  // an empty file last is -1, and the length passed on below is set to 0.
  Range r{0, size - 1};
  auto kind = parseRange(c.req.Header("Range"), size, &r);
  if (kind == RangeKind::Unsatisfiable) {
    // A 416 reply names the real size, so the client can ask again with a range that fits.
    c.resp.SetHeader("Content-Range", Format("bytes */%lld", (long long)size));
    return send(c.resp, refuse(416, "range"));
  }
  auto& resp = c.resp;
  resp.status = kind == RangeKind::One ? 206 : 200;
  resp.SetHeader("Content-Type", contentTypeFor(name));
  resp.SetHeader("Content-Disposition", dispositionFor(name));
  resp.SetHeader("Accept-Ranges", "bytes");
  resp.SetHeader("ETag", "\"" + version + "\"");
  resp.SetHeader("Last-Modified", httpDateOf(st.st_mtim.tv_sec));
  resp.SetHeader("Cache-Control", "no-store");
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  if (kind == RangeKind::One)
    resp.SetHeader("Content-Range", Format("bytes %lld-%lld/%lld", (long long)r.first, (long long)r.last, (long long)size));
  // StreamFile takes over the descriptor. Both ends of the range are inclusive, hence the + 1:
  // bytes 800 to 999 are 200 bytes.
  resp.StreamFile(f.release(), r.first, size == 0 ? 0 : r.last - r.first + 1);
}

// ---- writes ----------------------------------------------------------------

// Refusals that hold for any change of an entry: read-only marks or
// permissions, busy marks (on the entry or, for a folder, inside it).
Refused changeable(const FilesArea& a, const Entry& e, bool entryItself) {
  if (entryItself && e.exists) {
    if (readOnlyOf(a, e)) return denied();
    if (markedUnder(a.busy, e.key())) return refuse(423, "busy");
  }
  // Making, removing or renaming a name changes the folder that holds it, so the folder must be
  // writable even when the file itself is. For an entry at the top of a share the folder is the
  // share.
  if (a.readOnly.count(e.parentKey()) || ::access(e.parentReal().c_str(), W_OK) != 0) return denied();
  return std::nullopt;
}

// The upload's precondition against the entry as it is now.
Refused precondition(const FilesArea& a, const Req& req, const Entry& e) {
  auto conflict = [&] {
    Json body{{"error", "conflict"}};
    // The current state lets the client decide without asking again. It is left out when the file
    // is gone.
    if (e.isFile()) body["current"] = currentOf(a, e);
    return Refusal{412, body};
  };
  std::string absent = req.Query("ifAbsent");
  if (!absent.empty() && absent != "0" && absent != "false" && e.exists) return refuse(409, "exists");
  std::string v = req.Query("ifVersion");
  if (!v.empty()) {
    if (!e.isFile() || versionOf(a, e.key(), e.st) != v) return conflict();
    return std::nullopt;
  }
  if (req.HasQuery("ifMtime") || req.HasQuery("ifSize")) {
    auto m = parseInt(req.Query("ifMtime"));
    auto s = parseInt(req.Query("ifSize"));
    // The two belong together: one without the other is a malformed request, not a looser
    // condition.
    if (!m || !s) return invalid();
    if (!e.isFile() || int64_t(e.st.st_mtim.tv_sec) != *m || int64_t(e.st.st_size) != *s) return conflict();
  }
  return std::nullopt;
}

// Applies a delta body (runs of offset, length, bytes; ascending, not
// overlapping) to out, which holds baseSize bytes of the current content.
// Every byte past the base must be covered, so nothing new is left as a hole.
Refused applyDelta(Req& req, int out, int64_t baseSize, int64_t newSize) {
  std::vector<char> buf(kChunk);
  uint64_t prevEnd = 0;
  // Counts the bytes from 0 on that are known to be filled, starting with the copied base. With a
  // base of 100 and a new size of 150, a run at 90 of length 20 raises it to 110, and a run at 120
  // would then leave a gap and be refused.
  uint64_t covered = uint64_t(std::min(baseSize, newSize));
  for (;;) {
    unsigned char head[16];
    auto [got, err] = readFull(req, reinterpret_cast<char*>(head), sizeof head);
    if (err) return invalid();
    // The body may end only between runs. An empty body is a valid delta when the new size does
    // not go past the base, and then just shortens or keeps the file.
    if (got == 0) break;
    if (got < sizeof head) return invalid();
    uint64_t off = be64(head), len = be64(head + 8);
    // The length is compared with what is left after off, because off + len could wrap around for
    // huge values from the body. Starting before prevEnd would mean runs out of order or
    // overlapping.
    if (off < prevEnd || off > uint64_t(newSize) || len > uint64_t(newSize) - off) return invalid();
    prevEnd = off + len;
    if (off > covered && len > 0 && off < uint64_t(newSize)) return invalid();
    if (prevEnd > covered && off <= covered) covered = prevEnd;
    for (uint64_t done = 0; done < len;) {
      size_t want = size_t(std::min<uint64_t>(buf.size(), len - done));
      auto [k, rerr] = readFull(req, buf.data(), want);
      if (rerr || k < want) return invalid();
      int werr = 0;
      if (!writeAll(out, buf.data(), k, off_t(off + done), &werr)) return fromErrno(werr);
      done += k;
    }
  }
  if (covered < uint64_t(newSize)) return invalid();
  // Settles the final length once each run has been written within newSize.
  if (::ftruncate(out, newSize) != 0) return fromErrno(errno);
  return std::nullopt;
}

void uploadHandler(Call& c) {
  if (unavailableFor(c)) return;
  auto& a = area(c);
  auto& req = c.req;
  Entry folder, target;
  if (auto r = locate(a, req.Query("share"), req.Query("path"), false, &folder)) return send(c.resp, *r);
  if (!folder.isDir()) return send(c.resp, notFound());
  std::string name = req.Query("name");
  // A name with the temporary prefix is refused because listings and copies skip such files, so
  // the upload would seem to vanish.
  if (!validName(name) || name.rfind(kTempPrefix, 0) == 0) return send(c.resp, invalid());
  std::string rel = folder.rel();
  if (auto r = locate(a, folder.share, rel.empty() ? name : rel + "/" + name, true, &target)) return send(c.resp, *r);
  if (target.isDir()) return send(c.resp, refuse(409, "exists"));
  if (target.exists && !target.isFile()) return send(c.resp, denied());

  bool patch = req.Query("patch") == "1";
  int64_t newSize = -1;
  int64_t limit = -1;  // bytes the share may still take for this file
  {
    std::lock_guard lock(a.mu);
    // These checks run before the body is read so that a hopeless upload fails early. They do not
    // settle the matter: the lock is released while the body streams, and the same checks run
    // again at commit.
    if (auto r = changeable(a, target, true)) return send(c.resp, *r);
    if (auto r = precondition(a, req, target)) return send(c.resp, *r);
    if (patch && !a.patches) return send(c.resp, refuse(415, "unsupported"));
    if (auto q = a.quotas.find(target.share); q != a.quotas.end()) limit = q->second;
  }
  if (patch) {
    std::string type(TrimSpace(std::string_view(req.Header("Content-Type")).substr(0, req.Header("Content-Type").find(';'))));
    if (!EqualFoldASCII(type, kDeltaType)) return send(c.resp, refuse(415, "unsupported"));
    auto n = parseInt(req.Query("size"));
    if (!n || *n < 0) return send(c.resp, invalid());
    newSize = *n;
    if (!target.exists) return send(c.resp, notFound());
  }
  if (limit >= 0) {
    // The old content is credited because the upload replaces it. With a quota of 1000, 900 bytes
    // in use and a target of 300, the new file may take 400.
    limit -= usage(target.shareDir) - (target.exists ? int64_t(target.st.st_size) : 0);
    // A body without an announced length passes here and is held to the limit while it streams.
    auto announced = parseInt(req.Header("Content-Length"));
    if (limit < 0 || (patch && newSize > limit) || (!patch && announced && *announced > limit))
      return send(c.resp, refuse(507, "noSpace"));
  }

  // The temporary file lies in the target's own folder so that both are on one file system, which
  // rename needs to swap them in a single step. The random part and O_EXCL keep uploads to the
  // same name apart.
  std::string tmp = target.parentReal() + "/" + kTempPrefix + RandomToken(9);
  // The new file takes the old one's place, so it is opened with the old mode to carry its
  // permissions over.
  mode_t mode = target.exists ? (target.st.st_mode & 07777) : 0644;
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.fd < 0) return send(c.resp, fromErrno(errno));
  // Each way out after the temporary file was made and before the rename must go through here, or
  // the file would stay behind. Arguments built from errno are ready before unlink can change it.
  auto fail = [&](const Refusal& r) {
    ::unlink(tmp.c_str());
    send(c.resp, r);
  };
  std::string baseVersion;
  if (patch) {
    Fd in(::open(target.real.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0) return fail(fromErrno(errno));
    {
      std::lock_guard lock(a.mu);
      // The version is taken from the opened descriptor, so it names the very content that the
      // delta is laid over. It is compared again at commit.
      baseVersion = versionOf(a, target.key(), st);
    }
    int err = 0;
    // Bytes past the new end would be cut off anyway, so a shrinking patch copies just what it
    // keeps.
    if (!copyData(in.fd, out.fd, std::min<int64_t>(st.st_size, newSize), &err)) return fail(fromErrno(err));
    if (auto r = applyDelta(req, out.fd, std::min<int64_t>(st.st_size, newSize), newSize)) return fail(*r);
  } else {
    std::vector<char> buf(kChunk);
    int64_t written = 0;
    for (;;) {
      auto [k, err] = req.ReadBody(buf.data(), buf.size());
      if (err) return fail(invalid());  // the upload broke off
      if (k == 0) break;
      // Stops at the first chunk that would go over, before it is written, so a body of unknown
      // length cannot fill the share.
      if (limit >= 0 && written + int64_t(k) > limit) return fail(refuse(507, "noSpace"));
      int werr = 0;
      if (!writeAll(out.fd, buf.data(), k, written, &werr)) return fail(fromErrno(werr));
      written += int64_t(k);
    }
  }

  // Commit: the entry is checked again as it is now, so two writers racing
  // on one base cannot both win.
  std::lock_guard lock(a.mu);
  Entry now;
  if (auto r = locate(a, target.share, target.rel(), true, &now)) return fail(*r);
  // A folder may have appeared under this name, or a link in the path may lead elsewhere than when
  // the temporary file was placed.
  if (now.real != target.real || now.isDir()) return fail(refuse(409, "exists"));
  if (auto r = changeable(a, now, true)) return fail(*r);
  if (auto r = precondition(a, req, now)) return fail(*r);
  // A patch needs this even when the client gave no condition: the temporary file is old content
  // plus changes, and renaming it over a newer file would undo that newer write.
  if (patch && (!now.isFile() || versionOf(a, now.key(), now.st) != baseVersion)) {
    Json body{{"error", "conflict"}};
    if (now.isFile()) body["current"] = currentOf(a, now);
    return fail(Refusal{412, body});
  }
  // Readers see either the old file or the new one in full. No descriptor needs the old name any
  // more, so downloads in progress carry on with the old content.
  if (::rename(tmp.c_str(), target.real.c_str()) != 0) return fail(fromErrno(errno));
  a.writes[target.key()] = ++a.seq;
  struct stat st{};
  // The reply is built from the file in place, so its version matches what a later stat works out
  // as long as nothing else changes it.
  if (::stat(target.real.c_str(), &st) != 0) return send(c.resp, fromErrno(errno));
  c.resp.SendJson(200, Json{{"version", versionOf(a, target.key(), st)},
                            {"mtime", int64_t(st.st_mtim.tv_sec)},
                            {"size", int64_t(st.st_size)}});
}

// ---- operations ------------------------------------------------------------

// Re-keys everything recorded below from (the entry and what it holds).
template <class Container, class F>
void rekey(Container& keys, const std::string& from, F&& put) {
  for (auto it = keys.lower_bound(from); it != keys.end() && it->first.compare(0, from.size(), from) == 0;) {
    if (it->first.size() != from.size() && it->first[from.size()] != '/') {
      ++it;
      continue;
    }
    put(it->first.substr(from.size()), it->second);
    it = keys.erase(it);
  }
}

void moveKeys(FilesArea& a, const std::string& from, const std::string& to) {
  std::map<std::string, uint64_t> moved;
  // New keys are gathered in a map of their own and merged afterwards. Moving "docs/a" to "docs/b"
  // turns "docs/a/x" into "docs/b/x" and keeps its sequence, so a file keeps its version across a
  // rename.
  rekey(a.writes, from, [&](const std::string& rest, uint64_t v) { moved[to + rest] = v; });
  a.writes.merge(moved);
  std::set<std::string> ro;
  // Marks inside a moved folder go with it. Busy marks need no such step, since changeable refuses
  // to move an entry that has one on it or below it.
  for (auto it = a.readOnly.begin(); it != a.readOnly.end();) {
    if (it->compare(0, from.size(), from) == 0 && (it->size() == from.size() || (*it)[from.size()] == '/')) {
      ro.insert(to + it->substr(from.size()));
      it = a.readOnly.erase(it);
    } else {
      ++it;
    }
  }
  a.readOnly.merge(ro);
}

void dropKeys(FilesArea& a, const std::string& key) {
  rekey(a.writes, key, [](const std::string&, uint64_t) {});
}

// Copies a file or a folder tree, keeping modification times; new files
// get new versions.
Refused copyTree(FilesArea& a, const std::string& from, const std::string& to, const std::string& toKey) {
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) return fromErrno(errno);
  // A link at the top of a transfer does not reach this point, because locate has already replaced
  // it by its target; this concerns links found inside a folder.
  if (S_ISLNK(st.st_mode)) return std::nullopt;  // links stay behind
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(to.c_str(), st.st_mode & 07777) != 0) return fromErrno(errno);
    DIR* d = ::opendir(from.c_str());
    if (!d) return fromErrno(errno);
    // The names are collected and the folder closed before descending, so a deep tree does not
    // hold one open folder per level.
    std::vector<std::string> names;
    while (auto* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != ".." && n.rfind(kTempPrefix, 0) != 0) names.push_back(n);
    }
    ::closedir(d);
    for (auto& n : names)
      if (auto r = copyTree(a, from + "/" + n, to + "/" + n, toKey + "/" + n)) return r;
  } else if (S_ISREG(st.st_mode)) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return fromErrno(errno);
    // O_EXCL makes the copy fail rather than write over a file that appeared in the meantime.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (out.fd < 0) return fromErrno(errno);
    int err = 0;
    if (!copyData(in.fd, out.fd, st.st_size, &err)) return fromErrno(err);
    a.writes[toKey] = ++a.seq;
  } else {
    return std::nullopt;
  }
  // Times are set last, because making the children changes the folder's own modification time.
  timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, 0);
  return std::nullopt;
}

Refused kindMatches(const Entry& e, const std::string& kind) {
  // Guards against acting on a folder that has taken a file's place, or the reverse, since the
  // client last looked. Any word other than "dir" stands for a file.
  if ((kind == "dir") != e.isDir()) return invalid();
  return std::nullopt;
}

Refused doMkdir(FilesArea& a, const Json& j) {
  std::string share, path, name;
  JsonReader(j).Str("share", share).Str("path", path).Str("name", name);
  Entry parent, e;
  if (auto r = locate(a, share, path, false, &parent)) return r;
  if (!parent.isDir()) return notFound();
  // The name is checked by itself because a slash in it would pass as a longer path and place the
  // folder elsewhere.
  if (!validName(name) || name.rfind(kTempPrefix, 0) == 0) return invalid();
  std::string rel = parent.rel();
  if (auto r = locate(a, share, rel.empty() ? name : rel + "/" + name, true, &e)) return r;
  if (e.exists) return refuse(409, "exists");
  // There is no entry yet, so just the parent's marks and permissions apply.
  if (auto r = changeable(a, e, false)) return r;
  if (::mkdir(e.real.c_str(), 0755) != 0) return fromErrno(errno);
  return std::nullopt;
}

Refused doRename(FilesArea& a, const Json& j) {
  std::string share, path, name;
  JsonReader(j).Str("share", share).Str("path", path).Str("name", name);
  Entry e, to;
  if (auto r = locate(a, share, path, false, &e)) return r;
  if (e.rel().empty()) return invalid();
  if (e.link) return denied();
  if (!validName(name) || name.rfind(kTempPrefix, 0) == 0) return invalid();
  if (auto r = changeable(a, e, true)) return r;
  // The parent's path within the share: "a/b.txt" gives "a", and "b.txt" gives an empty path, for
  // which the name is used alone.
  std::string parentRel = e.rel().substr(0, e.rel().rfind('/') == std::string::npos ? 0 : e.rel().rfind('/'));
  if (auto r = locate(a, share, parentRel.empty() ? name : parentRel + "/" + name, true, &to)) return r;
  // Renaming an entry to the name it already has succeeds and changes nothing, instead of failing
  // as "exists".
  if (to.real == e.real) return std::nullopt;
  if (to.exists) return refuse(409, "exists");
  // RENAME_NOREPLACE has the kernel refuse a name that was taken since locate looked, where a
  // plain rename would silently replace that file.
  if (::renameat2(AT_FDCWD, e.real.c_str(), AT_FDCWD, to.real.c_str(), RENAME_NOREPLACE) != 0)
    return fromErrno(errno);
  moveKeys(a, e.key(), to.key());
  return std::nullopt;
}

// A share with a recycle folder at its top keeps deleted files there, under
// their own name or the first free "name (n).ext"; what is deleted inside
// the recycle folder is gone. Folders are removed as they are (empty).
// *kept is false when the file is to be removed for good instead.
Refused recycle(FilesArea& a, const Entry& e, bool* kept) {
  *kept = false;
  std::string bin = e.shareDir + "/" + kRecycle;
  struct stat st{};
  // Returning with *kept false tells doDelete to unlink. That is the way for a share without the
  // folder and for files already inside it; a link named like the folder does not count as one.
  if (::lstat(bin.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || within(e.real, bin)) return std::nullopt;
  std::string name = e.real.substr(e.real.rfind('/') + 1);
  auto dot = name.rfind('.');
  // A name that begins with its last dot, or has none, gets the number at the end: ".profile"
  // becomes ".profile (2)", while "a.txt" becomes "a (2).txt".
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  for (int n = 1; n < 10000; n++) {
    std::string candidate = n == 1 ? name : name.substr(0, dot) + Format(" (%d)", n) + name.substr(dot);
    std::string to = bin + "/" + candidate;
    // The rename itself is the test for a free name, so there is no gap between looking and
    // moving. EEXIST leads on to the next number; other errors end the deletion with the file
    // still in place.
    if (::renameat2(AT_FDCWD, e.real.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      moveKeys(a, e.key(), e.share + "/" + kRecycle + "/" + candidate);
      *kept = true;
      return std::nullopt;
    }
    if (errno != EEXIST) return fromErrno(errno);
  }
  return refuse(409, "exists");
}

Refused doDelete(FilesArea& a, const Json& j) {
  std::string share, path, kind;
  JsonReader(j).Str("share", share).Str("path", path).Str("kind", kind);
  Entry e;
  if (auto r = locate(a, share, path, false, &e)) return r;
  if (e.rel().empty()) return invalid();
  if (e.link) return denied();
  if (auto r = kindMatches(e, kind)) return r;
  if (auto r = changeable(a, e, true)) return r;
  if (!e.isDir()) {
    bool kept = false;
    if (auto r = recycle(a, e, &kept)) return r;
    if (kept) return std::nullopt;
  }
  // rmdir refuses a folder that still has contents, which reaches the client as 409 "notEmpty". A
  // client has to empty a folder first.
  if ((e.isDir() ? ::rmdir(e.real.c_str()) : ::unlink(e.real.c_str())) != 0) return fromErrno(errno);
  // The entry is gone, so its write sequence is dropped and does not pile up in the map.
  dropKeys(a, e.key());
  return std::nullopt;
}

Refused doTransfer(FilesArea& a, const Json& j) {
  std::string share, path, toShare, toPath, kind;
  bool move = false;
  JsonReader(j).Str("share", share).Str("path", path).Str("toShare", toShare).Str("toPath", toPath).Str("kind", kind).Bool("move", move);
  Entry e, to;
  if (auto r = locate(a, share, path, false, &e)) return r;
  if (e.rel().empty()) return invalid();
  if (auto r = kindMatches(e, kind)) return r;
  if (auto r = locate(a, toShare, toPath, true, &to)) return r;
  if (to.rel().empty()) return invalid();
  // Moving an entry onto itself is done already; copying it onto itself is a clash of names like
  // any other.
  if (to.exists) return to.real == e.real && move ? std::nullopt : Refused(refuse(409, "exists"));
  // A copy into its own subtree would keep finding what it has just made, and a move there is
  // impossible.
  if (within(to.real, e.real)) return invalid();  // a folder into itself
  if (auto r = changeable(a, to, false)) return r;
  if (move) {
    if (e.link) return denied();
    if (auto r = changeable(a, e, true)) return r;
  } else if (e.isDir() && markedUnder(a.busy, e.key())) {
    return refuse(423, "busy");
  }
  bool crossShare = to.shareDir != e.shareDir;
  // A move within one share adds nothing to its use, so just copies and moves from another share
  // are counted. With a quota of 100 and 60 in use, a file of 50 is refused.
  if (auto q = a.quotas.find(to.share); q != a.quotas.end() && (!move || crossShare)) {
    int64_t size = e.isDir() ? usage(e.real) : int64_t(e.st.st_size);
    if (usage(to.shareDir) + size > q->second) return refuse(507, "noSpace");
  }
  if (move) {
    if (::renameat2(AT_FDCWD, e.real.c_str(), AT_FDCWD, to.real.c_str(), RENAME_NOREPLACE) == 0) {
      moveKeys(a, e.key(), to.key());
      return std::nullopt;
    }
    // EXDEV means that the two places lie on different file systems, where a rename cannot work;
    // the move then goes on as a copy followed by removal of the source.
    if (errno != EXDEV) return fromErrno(errno);
  }
  if (auto r = copyTree(a, e.real, to.real, to.key())) {
    // Takes away what a failed copy had made so far, so that the client does not find half a tree
    // under the new name.
    removeTree(to.real);
    return r;
  }
  if (move) {
    // Comes after the whole copy has succeeded, so a failure before this point leaves the source
    // as it was.
    removeTree(e.real);
    dropKeys(a, e.key());
  }
  return std::nullopt;
}

void opHandler(Call& c) {
  if (unavailableFor(c)) return;
  auto& a = area(c);
  auto [j, err] = JsonParse(c.req.body);
  if (err || !j.is_object()) return send(c.resp, invalid());
  std::string op;
  JsonReader(j).Str("op", op);
  Refused r;
  // Held through the whole operation, so its checks and its change form one step as seen by the
  // other writers. The functions called below rely on it and must not lock again. A long copy
  // therefore delays the requests that need the lock.
  std::lock_guard lock(a.mu);
  if (op == "mkdir") {
    r = doMkdir(a, j);
  } else if (op == "rename") {
    r = doRename(a, j);
  } else if (op == "delete") {
    r = doDelete(a, j);
  } else if (op == "transfer") {
    r = doTransfer(a, j);
  } else {
    r = invalid();
  }
  if (r) return send(c.resp, *r);
  c.resp.SendJson(200, Json::object());
}

// ---- demo shares -----------------------------------------------------------

Error writeDemo(const std::string& path, const std::string& data) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  int err = 0;
  if (f.fd < 0 || !writeAll(f.fd, data.data(), data.size(), 0, &err))
    return Errorf("corvel-sim: cannot write %s: %s", path.c_str(), strerror(f.fd < 0 ? errno : err));
  return {};
}

Error makeDemo(FilesArea& a) {
  // Parents are listed before their children because mkdir makes one level at a time. Documents
  // has a recycle folder and Projects has none, so both ways of deleting can be tried.
  for (const char* d : {"Documents", "Documents/Reports", "Documents/.recycle", "Projects", "Projects/Quelt",
                        "Projects/Archive"}) {
    if (::mkdir((a.root + "/" + d).c_str(), 0755) != 0)
      return Errorf("corvel-sim: cannot make %s: %s", d, strerror(errno));
  }
  std::string csv = "month,planned,spent\n";
  for (int m = 1; m <= 12; m++) csv += Format("2026-%02d,%d,%d\n", m, 12000 + m * 250, 11800 + m * 240);
  const std::pair<const char*, std::string> files[] = {
      {"Documents/Welcome.txt", "Welcome to the shared folders of the Corvel appliance.\n"},
      {"Documents/Budget 2026.csv", csv},
      {"Documents/Reports/Q3 summary.txt", "Q3: revenue up 4%, two new offices, support backlog cleared.\n"},
      {"Projects/Quelt/notes.md", "# Quelt\n\n- desktop client\n- shared folders\n"},
      {"Projects/Quelt/plan.txt", "1. build\n2. test\n3. ship\n"},
  };
  for (auto& [p, data] : files)
    if (auto e = writeDemo(a.root + "/" + p, data)) return e;
  a.comments["Documents"] = "Team documents";
  a.comments["Projects"] = "Project files";
  return {};
}

// The 4 KiB that mark the start of MiB number i of the large demo file, so
// that a range served from the wrong place shows.
std::string largeMark(int64_t i) {
  std::string out(4096, '\0');
  // The generator below stays at zero when started from zero, and the block would then look like a
  // hole in the sparse file. With i + 1 the first mark does not start from zero. The bytes depend
  // on i alone, so a test can work them out again.
  uint64_t x = 0x9E3779B97F4A7C15ull * uint64_t(i + 1);
  for (auto& ch : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = char(x & 0xff);
  }
  return out;
}

// The large demo file is sparse: only the marks take room on disk, so the
// sim starts at once and the repository holds none of it.
Error makeScaleDemo(FilesArea& a, int64_t largeSize) {
  std::string many = a.root + "/Projects/Many files";
  if (::mkdir(many.c_str(), 0755) != 0) return Errorf("corvel-sim: cannot make %s: %s", many.c_str(), strerror(errno));
  for (int i = 0; i < 10000; i++) {
    if (auto e = writeDemo(Format("%s/file-%05d.txt", many.c_str(), i), Format("file %d of 10000\n", i))) return e;
  }
  std::string large = a.root + "/Projects/Large.bin";
  Fd f(::open(large.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // ftruncate gives the file its full length without writing, which leaves holes that read as
  // zeros.
  if (f.fd < 0 || ::ftruncate(f.fd, largeSize) != 0)
    return Errorf("corvel-sim: cannot make %s: %s", large.c_str(), strerror(errno));
  for (int64_t i = 0; (i << 20) < largeSize; i++) {
    std::string mark = largeMark(i);
    int err = 0;
    // The last mark is cut at the end of the file. With a size of 2 MiB + 1000 bytes there are
    // marks at 0, 1 MiB and 2 MiB, and the third is 1000 bytes long.
    if (!writeAll(f.fd, mark.data(), size_t(std::min<int64_t>(int64_t(mark.size()), largeSize - (i << 20))), off_t(i << 20), &err))
      return Errorf("corvel-sim: cannot write %s: %s", large.c_str(), strerror(err));
  }
  return {};
}

}  // namespace

// Takes ownership of fd. The callback holds the descriptor and the position through shared
// pointers, so the file stays open as long as a copy of the callback lives and copies go on from
// the same place.
void Resp::StreamFile(int fd, int64_t from, int64_t length) {
  auto f = std::make_shared<Fd>(fd);
  bodyLength = length;
  auto pos = std::make_shared<int64_t>(from);
  int64_t end = from + length;
  bodyStream = [f, pos, end](char* buf, size_t n) -> Result<size_t> {
    // Keeps a read from going past the end of the range, however large the buffer is. At the end
    // want is 0 and the callback returns 0 to say so.
    size_t want = size_t(std::min<int64_t>(int64_t(n), end - *pos));
    while (want > 0) {
      ssize_t k = ::pread(f->fd, buf, want, *pos);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return Errorf("read: %s", strerror(errno));
      *pos += k;
      return size_t(k);
    }
    return size_t{0};
  };
}

FilesArea::~FilesArea() {
  // Just a root that the sim made is deleted. A folder given through the options belongs to the
  // caller and stays.
  if (ownRoot && !root.empty()) removeTree(root);
}

Error AddFilesRoutes(Sim::State& st) {
  auto a = std::make_shared<FilesArea>();
  if (st.opts.filesBlockSize > 0) a->blockSize = st.opts.filesBlockSize;
  a->latencyMs = st.opts.filesLatencyMs;
  if (st.opts.filesRoot.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvel-sim-files-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer.
    if (!::mkdtemp(tmpl.data())) return Errorf("corvel-sim: cannot make a files root: %s", strerror(errno));
    int err = 0;
    a->root = realPath(tmpl, &err).value_or(tmpl);
    // Set before the demo files are made: if that fails, dropping the area removes the half-filled
    // folder.
    a->ownRoot = true;
    if (auto e = makeDemo(*a)) return e;
    if (st.opts.filesScale) {
      if (auto e = makeScaleDemo(*a, st.opts.filesLargeSize)) return e;
    }
  } else {
    int err = 0;
    auto real = realPath(st.opts.filesRoot, &err);
    struct stat s{};
    if (!real || ::stat(real->c_str(), &s) != 0 || !S_ISDIR(s.st_mode))
      return Errorf("corvel-sim: the files root %s is not a folder", st.opts.filesRoot.c_str());
    a->root = *real;
  }
  // The handlers and the switches reach the area through st.files, so it is set before the routes
  // are added.
  st.files = a;
  auto& r = st.routes;
  r.push_back({"GET", "/api/files/read", false, Guard::Session, readHandler});
  r.push_back({"GET", "/api/files/download", false, Guard::Session, downloadHandler});
  r.push_back({"POST", "/api/files/upload", false, Guard::Session, uploadHandler, true});
  r.push_back({"POST", "/api/files/op", false, Guard::Session, opHandler});
  return {};
}

// ---- switches --------------------------------------------------------------

namespace {
// Builds the key from the text of the path without looking at the disk, so an entry can be marked
// before it exists. Entry::key() uses the resolved path, so the mark has to name the real place
// and not a link to it. "a/b/" and "a/b" give the same key; a malformed path gives an empty one,
// which the callers ignore.
std::string markKey(const std::string& share, const std::string& path) {
  auto names = splitPath(path);
  if (!names) return {};
  auto rel = joinNames(*names);
  return rel.empty() ? share : share + "/" + rel;
}
}  // namespace

std::string Sim::FilesRoot() const { return st_->files->root; }

void Sim::SetFilesQuota(const std::string& share, int64_t bytes) {
  std::lock_guard lock(st_->files->mu);
  // A negative value lifts the limit. Uploads that have already read the old limit finish under
  // it.
  if (bytes < 0)
    st_->files->quotas.erase(share);
  else
    st_->files->quotas[share] = bytes;
}

void Sim::SetFilesUnavailable(const std::string& user, const std::string& reason) {
  std::lock_guard lock(st_->files->mu);
  // An empty reason makes the shares available again. The name goes through LowerUser on both
  // branches so that setting and clearing meet the same key.
  if (reason.empty())
    st_->files->unavailable.erase(LowerUser(user));
  else
    st_->files->unavailable[LowerUser(user)] = reason;
}

void Sim::SetFilesHashes(bool offered) {
  std::lock_guard lock(st_->files->mu);
  // When switched off, a request for hashes gets 400 with an empty object.
  st_->files->hashes = offered;
}

void Sim::SetFilesPatches(bool accepted) {
  std::lock_guard lock(st_->files->mu);
  // When switched off, uploads with patch=1 get 415, while whole uploads go on working.
  st_->files->patches = accepted;
}

void Sim::SetFilesBlockSize(int64_t bytes) {
  std::lock_guard lock(st_->files->mu);
  if (bytes > 0) st_->files->blockSize = bytes;
}

void Sim::SetFilesLatency(int ms) {
  std::lock_guard lock(st_->files->mu);
  st_->files->latencyMs = ms;
}

// Affects requests checked from now on, including the second check of an upload already streaming,
// which then ends with 423 and leaves the target as it was.
void Sim::SetFilesBusy(const std::string& share, const std::string& path, bool busy) {
  std::lock_guard lock(st_->files->mu);
  auto key = markKey(share, path);
  if (key.empty()) return;
  if (busy)
    st_->files->busy.insert(key);
  else
    st_->files->busy.erase(key);
}

void Sim::SetFilesReadOnly(const std::string& share, const std::string& path, bool readOnly) {
  std::lock_guard lock(st_->files->mu);
  auto key = markKey(share, path);
  if (key.empty()) return;
  if (readOnly)
    st_->files->readOnly.insert(key);
  else
    st_->files->readOnly.erase(key);
}

}  // namespace quelt::corvelsim
