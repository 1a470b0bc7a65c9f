// An in-memory stand-in for the appliance's shared folders, for tests of code
// that uses them: folders and files in named shares, a new version on every
// change, and the appliance's refusals for the cases a provider meets. It
// describes no blocks, so patches are refused as by an appliance without
// block digests. Switches make it an appliance that is down, serves no
// ranges, answers short or breaks off, and it records the reads it was asked
// for.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/phone/drive.h"

namespace quelt::phone::testing {

// Keeps each share as one flat, ordered map from slash-separated path to node, so a folder's
// contents are found by comparing paths. An operation looks up the share, checks the folder and
// the name, and then changes the map, stamping what it creates with the next tick of a clock
// common to all shares. The switches set fields that later calls read under the same mutex. Reads
// are logged and passed to the hook before the file is looked up, and their bytes are copied into
// a stream of their own.
class FakeDrive final : public DriveRemote {
 public:
  explicit FakeDrive(std::vector<std::string> shares) {
    // Indexing creates an empty tree under the name, so a share exists before it holds anything,
    // and a repeated name changes nothing.
    for (auto& s : shares) shares_[s];
  }

  // A file put in place without going through the interface.
  void Put(const std::string& share, const std::string& path, std::string data) {
    std::lock_guard<std::mutex> l(mu_);
    // Creates a missing share and replaces whatever stood at the path. Parent folders are not
    // made: after putting "a/b" alone, that file can be read, but listing "a" answers not found.
    shares_[share][path] = Node{false, std::move(data), ++clock_};
  }

  Result<std::vector<DriveShare>> Shares(const Context&) override {
    std::lock_guard<std::mutex> l(mu_);
    if (failure_) return failure_;
    std::vector<DriveShare> out;
    for (auto& [name, tree] : shares_) out.push_back(DriveShare{name, ""});
    return out;
  }

  Result<std::pair<std::vector<DriveEntry>, bool>> List(const Context&, const std::string& share,
                                                        const std::string& path) override {
    std::lock_guard<std::mutex> l(mu_);
    if (failure_) return failure_;
    Tree* t = tree(share);
    // The empty path is the root and passes, so a share with no files gives an empty list. A path
    // that names a file is answered like a missing one.
    if (!t || !isDir(*t, path)) return ErrDriveNotFound;
    std::vector<DriveEntry> out;
    // The map also holds deeper levels, so just direct children are taken: for "a", "a/b" is
    // listed and "a/b/c" is not.
    for (auto& [p, n] : *t) {
      if (parentOf(p) == path) out.push_back(entry(p, n));
    }
    // Added entries follow the real ones unchecked, and may repeat their names. They show up only
    // if the folder itself passed the test above, and Stat and Read do not know them.
    if (auto it = extra_.find(share + "\n" + path); it != extra_.end())
      out.insert(out.end(), it->second.begin(), it->second.end());
    return std::pair{std::move(out), false};
  }

  Result<DriveEntry> Stat(const Context&, const std::string& share, const std::string& path) override {
    std::lock_guard<std::mutex> l(mu_);
    if (failure_) return failure_;
    Tree* t = tree(share);
    // The root has no node of its own, so the empty path that List accepts is not found here.
    if (!t || !t->count(path)) return ErrDriveNotFound;
    return entry(path, t->at(path));
  }

  Result<DriveBlocks> BlockHashes(const Context&, const std::string&, const std::string&) override {
    return ErrDriveNoBlocks;
  }

  Result<RelayStream> Read(const Context& ctx, const std::string& share, const std::string& path, int64_t offset,
                           int64_t length, const std::optional<DriveVersion>& base = std::nullopt) override {
    // The hook is copied under the lock and run after its release. The mutex is not recursive, so
    // a hook calling Put or a switch would otherwise deadlock. The read is logged first, so
    // refused reads appear in the log too.
    std::function<Error(const Context&)> hook;
    {
      std::lock_guard<std::mutex> l(mu_);
      reads_.push_back(ReadCall{share, path, offset, length});
      hook = readHook_;
    }
    if (hook) {
      if (Error err = hook(ctx)) return err;
    }
    // The state is looked at only now, so what the hook changed, such as the file or the failure,
    // already applies to this read.
    std::lock_guard<std::mutex> l(mu_);
    if (failure_) return failure_;
    Node* n = file(share, path);
    if (!n) return ErrDriveNotFound;
    // A read from 0 with a length equal to the file size still counts as ranged: it answers 206,
    // and is refused when ranges are off.
    const bool whole = offset <= 0 && length < 0;
    if (!whole && !ranges_) return ErrDriveNoRanges;
    if (base && !sameVersion(*base, version(*n))) return DriveConflict(version(*n));
    const auto size = static_cast<int64_t>(n->data.size());
    // Ranges are trimmed to the data. With 10 bytes, offset 8 and length 5 give bytes 8 and 9,
    // while offset 20 gives an empty 206 and no error.
    int64_t from = std::clamp<int64_t>(offset, 0, size);
    int64_t to = length < 0 ? size : std::min(size, from + length);
    // Shortening takes bytes off the end but never goes below the start: a whole read of 10 bytes
    // with 3 missing yields 7. The stream then ends normally, so the caller can notice only by
    // counting.
    if (shortBy_ > 0) to = std::max(from, to - shortBy_);
    RelayStream s;
    s.Status = whole ? 200 : 206;
    s.ContentType = "application/octet-stream";
    // The bytes are copied, so later writes do not alter a stream already handed out. The break is
    // counted from the start of this answer, not of the file.
    s.Body = std::make_unique<Memory>(n->data.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)),
                                      cutAfter_);
    return s;
  }

  // What the appliance was asked to read, in order.
  struct ReadCall {
    std::string share, path;
    int64_t offset = 0, length = 0;
  };
  std::vector<ReadCall> Reads() {
    std::lock_guard<std::mutex> l(mu_);
    return reads_;
  }
  // Every operation fails with err from now on (none: they work again).
  void SetFailure(Error err) {
    std::lock_guard<std::mutex> l(mu_);
    failure_ = std::move(err);
  }
  // An appliance that answers ranged reads only with the whole file.
  void SetRanges(bool on) {
    std::lock_guard<std::mutex> l(mu_);
    ranges_ = on;
  }
  // Answers that stop n bytes before what they promise.
  void SetShortBy(int64_t n) {
    std::lock_guard<std::mutex> l(mu_);
    shortBy_ = n;
  }
  // Answers whose connection breaks after n bytes (negative: never).
  void SetCutAfter(int64_t n) {
    std::lock_guard<std::mutex> l(mu_);
    cutAfter_ = n;
  }
  // Runs before every read is served, outside the fake's lock; an error it
  // returns is the read's answer.
  void SetReadHook(std::function<Error(const Context&)> hook) {
    std::lock_guard<std::mutex> l(mu_);
    readHook_ = std::move(hook);
  }
  // A listing entry as the appliance would never make it, added as is.
  void PutEntry(const std::string& share, const std::string& folder, DriveEntry e) {
    std::lock_guard<std::mutex> l(mu_);
    extra_[share + "\n" + folder].push_back(std::move(e));
  }

  Result<std::optional<DriveVersion>> Create(const Context&, const std::string& share, const std::string& folder,
                                             const std::string& name, BodyStream body) override {
    // The body is read before the lock is taken, so a slow stream does not hold up other calls,
    // and one that fails leaves the tree untouched.
    auto [data, err] = drain(body);
    if (err) return err;
    std::lock_guard<std::mutex> l(mu_);
    Tree* t = tree(share);
    if (!t || !isDir(*t, folder)) return ErrDriveNotFound;
    std::string path = join(folder, name);
    if (t->count(path)) return ErrDriveExists;
    Node& n = (*t)[path] = Node{false, std::move(data), ++clock_};
    return std::optional(version(n));
  }

  Result<std::optional<DriveVersion>> Write(const Context&, const std::string& share, const std::string& folder,
                                            const std::string& name, BodyStream body,
                                            const std::optional<DriveVersion>& base) override {
    auto [data, err] = drain(body);
    if (err) return err;
    std::lock_guard<std::mutex> l(mu_);
    Tree* t = tree(share);
    if (!t || !isDir(*t, folder)) return ErrDriveNotFound;
    std::string path = join(folder, name);
    auto it = t->find(path);
    // A folder is never replaced by a file, whatever base says.
    if (it != t->end() && it->second.dir) return ErrDriveExists;
    // Without a base the write creates or replaces freely. With one, a missing file is a conflict
    // without a current version, not a not-found, and a changed file is a conflict that carries
    // its present version.
    if (base) {
      if (it == t->end()) return DriveConflict(std::nullopt);
      DriveVersion now = version(it->second);
      if (!sameVersion(*base, now)) return DriveConflict(now);
    }
    Node& n = (*t)[path] = Node{false, std::move(data), ++clock_};
    return std::optional(version(n));
  }

  Result<std::optional<DriveVersion>> Patch(const Context&, const std::string&, const std::string&,
                                            const std::string&, int64_t, BodyStream,
                                            const std::optional<DriveVersion>&) override {
    return ErrDriveNoBlocks;
  }

  Error Mkdir(const Context&, const std::string& share, const std::string& folder, const std::string& name) override {
    std::lock_guard<std::mutex> l(mu_);
    Tree* t = tree(share);
    // Parents are not made on the way, so nested folders must be created from the top down.
    if (!t || !isDir(*t, folder)) return ErrDriveNotFound;
    std::string path = join(folder, name);
    if (t->count(path)) return ErrDriveExists;
    (*t)[path] = Node{true, "", ++clock_};
    return {};
  }

  Error Rename(const Context&, const std::string& share, const std::string& path,
               const std::string& newName) override {
    std::lock_guard<std::mutex> l(mu_);
    Tree* t = tree(share);
    if (!t || !t->count(path)) return ErrDriveNotFound;
    std::string to = join(parentOf(path), newName);
    // Must precede the next test, which would find the node itself and refuse.
    if (to == path) return {};
    if (t->count(to)) return ErrDriveExists;
    transfer(*t, path, *t, to, true);
    return {};
  }

  Error Delete(const Context&, const std::string& share, const std::string& path, const std::string& kind) override {
    std::lock_guard<std::mutex> l(mu_);
    Tree* t = tree(share);
    if (!t || !t->count(path)) return ErrDriveNotFound;
    // Any kind other than "dir" is taken to mean a file.
    if (t->at(path).dir != (kind == "dir")) return Error::New("the appliance refused this file operation: invalid");
    if (t->at(path).dir && hasChildren(*t, path)) return ErrDriveNotEmpty;
    t->erase(path);
    return {};
  }

  Error Move(const Context&, const std::string& share, const std::string& path, const std::string& toShare,
             const std::string& toPath, const std::string&, bool move) override {
    std::lock_guard<std::mutex> l(mu_);
    Tree* from = tree(share);
    Tree* to = tree(toShare);
    if (!from || !to || !from->count(path) || !isDir(*to, parentOf(toPath))) return ErrDriveNotFound;
    // This also refuses a move onto the item's own path, which Rename accepts.
    if (to->count(toPath)) return ErrDriveExists;
    transfer(*from, path, *to, toPath, move);
    return {};
  }

 private:
  struct Node {
    bool dir = false;
    std::string data;
    int64_t mtime = 0;  // also the version: every change takes the next tick
  };
  using Tree = std::map<std::string, Node>;

  class Memory final : public HttpResponse {
   public:
    explicit Memory(std::string data, int64_t cutAfter = -1) : data_(std::move(data)) {
      status = 200;
      // A break at or past the end is ignored. With 10 bytes, 4 delivers four and then fails, 0
      // fails at once, and 10 ends normally.
      if (cutAfter >= 0 && static_cast<size_t>(cutAfter) < data_.size()) cut_ = static_cast<size_t>(cutAfter);
    }
    Result<size_t> Read(char* buf, size_t n) override {
      if (pos_ == cut_) return Error::New("connection reset by the appliance");
      // The position never passes the break, so neither subtraction can wrap. At the end of the
      // data this gives 0, which readers take as the end.
      size_t k = std::min({n, data_.size() - pos_, cut_ - pos_});
      std::memcpy(buf, data_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    Error Close() override { return {}; }

   private:
    std::string data_;
    size_t pos_ = 0;
    size_t cut_ = SIZE_MAX;
  };

  // "a/b/c" gives "a/b", and a name without a slash gives the empty root path.
  static std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
  // Children of the root get no leading slash: the key is "a", not "/a".
  static std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
  }
  static bool isDir(const Tree& t, const std::string& path) {
    if (path.empty()) return true;
    auto it = t.find(path);
    return it != t.end() && it->second.dir;
  }
  static bool hasChildren(const Tree& t, const std::string& path) {
    // Keys with a common prefix are neighbours in the sorted map, so the first key from "a/"
    // onwards decides. The slash keeps "ab" from counting as a child of "a".
    auto it = t.lower_bound(path + "/");
    return it != t.end() && it->first.rfind(path + "/", 0) == 0;
  }
  // The appliance's rule for a precondition: the version text when the base
  // has one, else time and size.
  static bool sameVersion(const DriveVersion& base, const DriveVersion& now) {
    return base.Version.empty() ? base.MTime == now.MTime && base.Size == now.Size : base.Version == now.Version;
  }
  static DriveVersion version(const Node& n) {
    // The first node made gets the text "v1700000001", as the clock is advanced before use.
    return DriveVersion{n.mtime, static_cast<int64_t>(n.data.size()), "v" + std::to_string(n.mtime)};
  }
  static DriveEntry entry(const std::string& path, const Node& n) {
    DriveEntry e;
    e.Name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    e.Kind = n.dir ? "dir" : "file";
    e.Size = n.dir ? 0 : static_cast<int64_t>(n.data.size());
    e.MTime = n.mtime;
    e.Stat = true;
    e.Version = n.dir ? "" : version(n).Version;
    return e;
  }
  static Result<std::string> drain(BodyStream& body) {
    std::string out;
    // An unset body counts as an empty one, which makes a file of zero bytes.
    if (!body) return out;
    char buf[4096];
    while (true) {
      auto [n, err] = body.read(buf, sizeof buf);
      if (err) return err;
      if (n == 0) return out;
      out.append(buf, n);
    }
  }
  // Copies path and everything under it to dest in another (or the same)
  // tree; a move removes the originals.
  void transfer(Tree& from, const std::string& path, Tree& to, const std::string& dest, bool move) {
    // Copies are gathered first, because inserting into the map being walked could bring the new
    // keys into the same loop.
    std::vector<std::pair<std::string, Node>> moved;
    for (auto& [p, n] : from) {
      // Only the leading path is swapped: moving "a" to "b" turns "a/x" into "b/x", and the slash
      // in the test leaves "ab" alone.
      if (p == path || p.rfind(path + "/", 0) == 0) moved.emplace_back(dest + p.substr(path.size()), n);
    }
    if (move) {
      for (auto it = from.begin(); it != from.end();) {
        it = it->first == path || it->first.rfind(path + "/", 0) == 0 ? from.erase(it) : std::next(it);
      }
    }
    for (auto& [p, n] : moved) to[p] = std::move(n);
  }
  // Call with the mutex held and drop the pointer before releasing it. Lookup uses find because
  // indexing would create an unknown share.
  Tree* tree(const std::string& share) {
    auto it = shares_.find(share);
    return it == shares_.end() ? nullptr : &it->second;
  }
  Node* file(const std::string& share, const std::string& path) {
    Tree* t = tree(share);
    if (!t) return nullptr;
    auto it = t->find(path);
    // Folders give null as well, so reading one is answered as not found.
    return it == t->end() || it->second.dir ? nullptr : &it->second;
  }

  // Guards the fields below. The private helpers do not lock, so their callers must already hold
  // it where they touch the trees.
  std::mutex mu_;
  std::map<std::string, Tree> shares_;
  std::map<std::string, std::vector<DriveEntry>> extra_;
  std::vector<ReadCall> reads_;
  Error failure_;
  bool ranges_ = true;
  int64_t shortBy_ = 0;
  int64_t cutAfter_ = -1;
  std::function<Error(const Context&)> readHook_;
  int64_t clock_ = 1700000000;
};

}  // namespace quelt::phone::testing
