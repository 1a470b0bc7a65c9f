/*
 * Finds a newer release in a manifest, stages its package in a directory and hands it to the
 * system's package installer on request. A check goes from fetchRelease to download, which puts
 * the verified file in place, writes the staged record and publishes the new state. Apply verifies
 * the file again, counts the attempt on disk and starts the installer, whose outcome a detached
 * thread passes to installed(). mu_ guards have_ and state_ and is held only for short blocks, not
 * during network or file work. The busy flag keeps checks from overlapping, and background threads
 * hold a shared_ptr to the checker so that it outlives them.
 */
#include "internal/update/update.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/update/fetch.h"

#ifndef QUELT_UPDATE_MANIFEST_URL
#define QUELT_UPDATE_MANIFEST_URL "https://download.tessorn.com/quelt-client/manifest.json"
#endif

namespace quelt::update {

const Error ErrDisabled = Error::New("updating is turned off on this computer by its administrator");
const Error ErrNotStaged = Error::New("no update is staged");

std::string DefaultManifestURL() { return QUELT_UPDATE_MANIFEST_URL; }

namespace {
#if defined(__x86_64__)
constexpr const char* kDebArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kDebArch = "arm64";
#elif defined(__i386__)
constexpr const char* kDebArch = "i386";
#else
#error "no Debian architecture name for this target"
#endif
}  // namespace

// Version 1.2.46 on x86_64 gives "quelt-client_1.2.46_amd64.deb", since Debian's architecture
// names differ from the compiler's.
std::string InstallerName(const std::string& version) { return "quelt-client_" + version + "_" + kDebArch + ".deb"; }

// ---- staged record ----

Json ToJson(const Staged& s) {
  Json j;
  j["version"] = s.version;
  j["sha256"] = s.sha256;
  j["file"] = s.file;
  j["attempts"] = s.attempts;
  return j;
}

Error FromJson(const Json& j, Staged& s) {
  if (!j.is_object()) return Error::New("json: cannot unmarshal into the staged record");
  JsonReader r(j);
  r.Str("version", s.version).Str("sha256", s.sha256).Str("file", s.file).Int("attempts", s.attempts);
  return r.err();
}

// ---- versions and releases ----

std::optional<std::vector<int64_t>> parseVersion(std::string_view text) {
  // Returns the numbers between the dots: " 1.2.46 " gives {1, 2, 46}. One bad part spoils the
  // whole text, so "1..2", "1." and "1.2-rc1" all give nullopt.
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  std::vector<int64_t> out;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A decimal integer with an optional sign, as an integer parser takes it;
    // only non-negative values are versions.
    bool negative = false;
    if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
      negative = part[0] == '-';
      part.remove_prefix(1);
    }
    if (part.empty()) return std::nullopt;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // Digits followed by anything else are refused here, and so is a number too large for int64_t,
    // which from_chars reports as an error instead of wrapping.
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    if (negative && v != 0) return std::nullopt;
    out.push_back(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool Newer(const std::string& a, const std::string& b) {
  auto va = parseVersion(a);
  auto vb = parseVersion(b);
  // A version that cannot be read is neither newer nor older, so a malformed one does not start an
  // update.
  if (!va || !vb) return false;
  size_t n = std::max(va->size(), vb->size());
  for (size_t i = 0; i < n; i++) {
    // The shorter version is padded with zeros, so 1.2 equals 1.2.0. Parts compare as numbers,
    // which makes 1.10 newer than 1.9.
    int64_t x = i < va->size() ? (*va)[i] : 0;
    int64_t y = i < vb->size() ? (*vb)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

namespace {

// Accepts capital and small digits alike, which is why hashes are compared elsewhere without
// regard to case.
bool isSha256Hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The name is also resolved as a URL against the manifest's address, so an
// escape ("%2e%2e"), a query or a fragment could name another file there.
bool plainFileName(const std::string& f) {
  return !f.empty() && f.find_first_of("/\\:%?#") == std::string::npos && f.find("..") == std::string::npos &&
         f.find('\0') == std::string::npos;
}

}  // namespace

// Returns the first broken rule, or an empty Error. The first message quotes the file name because
// the version is not usable there; the later ones can name the version. DownloadURL and
// InstallerName work on entries that have passed these rules, and a version that parses cannot
// bring a slash into the staged file's name.
Error validate(const Release& rel) {
  if (!parseVersion(rel.version)) return Errorf("release %s has no usable version", Quote(rel.file).c_str());
  if (!isSha256Hex(rel.sha256)) return Errorf("release %s has no sha256", rel.version.c_str());
  if (rel.size <= 0) return Errorf("release %s has no size", rel.version.c_str());
  if (!plainFileName(rel.file)) return Errorf("release %s does not name a plain file", rel.version.c_str());
  return {};
}

Result<Release> PickRelease(std::string_view manifest, const std::string& product) {
  auto [doc, perr] = JsonParse(manifest);
  if (perr) return Wrapf(perr, "could not read the manifest: %w");
  if (!doc.is_array()) return Error::New("could not read the manifest: json: cannot unmarshal a non-array into the release list");
  std::vector<Release> list;
  // The whole list is read before an entry is chosen, so one malformed entry rejects the manifest
  // even if it belongs to another product.
  for (const auto& el : doc) {
    Release r;
    // A null entry counts as a Release with default values; its empty product does not match a
    // real product name.
    if (el.is_null()) {
      list.push_back(r);
      continue;
    }
    if (auto err = FromJson(el, r)) return Errorf("could not read the manifest: %s", err.c_str());
    list.push_back(std::move(r));
  }
  // The order in the manifest decides, not the version: with 1.3 listed before 1.4, 1.3 is
  // returned. If the first visible match breaks a rule, the pick fails and later entries are not
  // tried.
  for (const auto& r : list) {
    if (r.product != product || r.hidden) continue;
    if (auto err = validate(r)) return err;
    return r;
  }
  return Error::New("no release for this product in the manifest");
}

Result<std::string> DownloadURL(const Release& rel, const std::string& manifestURL) {
  auto base = boost::urls::parse_uri(manifestURL);
  if (!base) return Errorf("parse %s: %s", Quote(manifestURL).c_str(), base.error().message().c_str());
  auto ref = boost::urls::parse_uri_reference(rel.file);
  if (!ref) return Errorf("parse %s: %s", Quote(rel.file).c_str(), ref.error().message().c_str());
  boost::urls::url out;
  // Resolving replaces the last segment of the manifest's path: "a.deb" against
  // "/quelt-client/manifest.json" becomes "/quelt-client/a.deb".
  auto rr = boost::urls::resolve(*base, *ref, out);
  if (!rr) return Errorf("resolve %s: %s", Quote(rel.file).c_str(), rr.error().message().c_str());
  return std::string(out.buffer());
}

// ---- platform ----

Result<std::string> InstallDir() {
  auto [exe, err] = ExecutablePath();
  if (err) return err;
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return Errorf("no folder in the program path %s", exe.c_str());
  // "/opt/quelt/app" gives "/opt/quelt". A program directly under the root gives "/", where the
  // plain substr would give an empty string.
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

Result<std::string> StagingDir() {
  auto [dir, err] = InstallDir();
  if (err) return err;
  // Nothing but the package may write below /usr.
  if (dir == "/usr" || dir.rfind("/usr/", 0) == 0) return std::string("/var/lib/quelt-client/update");
  // A program in /opt/quelt stages in /opt/quelt/update. A folder such as /usrlocal also comes
  // here, because the prefix tested above ends in a slash.
  return JoinPath({dir, "update"});
}

namespace {

bool executableInPath(const std::string& name, std::string& found) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty PATH entry, which a shell reads as the current folder, is skipped, so a program
    // lying in the working directory is not picked up by accident.
    if (!dir.empty()) {
      std::string cand = dir + "/" + name;
      if (IsExecutable(cand)) {
        found = cand;
        return true;
      }
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

}  // namespace

std::vector<std::string> DefaultInstaller() {
  // Either command must end where a package path can follow, because startInstaller appends the
  // path as the last argument. The confdef and confold options settle questions about changed
  // configuration files without a prompt.
  std::string found;
  if (executableInPath("apt-get", found)) {
    // apt resolves what the new version depends on before anything changes,
    // so a package that cannot be installed leaves the old one in place.
    return {found, "install", "--yes", "--quiet", "-o", "Dpkg::Options::=--force-confdef", "-o",
            "Dpkg::Options::=--force-confold"};
  }
  return {"dpkg", "--install", "--force-confdef", "--force-confold"};
}

Result<PipedProcess> startInstaller(const std::vector<std::string>& installer, const std::string& package) {
  if (installer.empty()) return Error::New("no installer to run");
  std::vector<std::string> argv = installer;
  argv.push_back(package);
  // Under systemd everything the service starts lives in the service's
  // control group and is killed when the service stops, which the package's
  // scripts do while they replace the program. A scope of its own lets the
  // installer outlive the service; systemd-run becomes the installer, so the
  // process waited for is the installer itself.
  std::string systemdRun;
  // systemd sets INVOCATION_ID for the services it starts. Without it, or when systemd-run is not
  // in PATH, the installer runs as a plain child process.
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation && *invocation && executableInPath("systemd-run", systemdRun)) {
    // The time in seconds sets the unit's name apart from that of an earlier install. The "--"
    // ends systemd-run's own options, so that flags such as --yes reach the installer.
    std::vector<std::string> scoped = {systemdRun, "--scope", "--quiet", "--collect",
                                       "--unit=quelt-client-update-" + std::to_string(time(nullptr)), "--"};
    scoped.insert(scoped.end(), argv.begin(), argv.end());
    argv = std::move(scoped);
  }
  ProcessOptions o;
  // The root folder stays valid whatever the package does to the program's own folder.
  o.dir = "/";
  std::vector<std::string> env;
  for (auto& e : Environment()) {
    if (std::string_view(e).substr(0, 17) != "DEBIAN_FRONTEND=") env.push_back(std::move(e));
  }
  env.emplace_back("DEBIAN_FRONTEND=noninteractive");
  o.env = std::move(env);
  return StartPiped(argv, o);
}

// ---- file helpers ----

namespace {

Error errnoError(const char* what, const std::string& path, int e) { return SysError(what, path, e); }

// The record is a few lines; anything far larger is not one of ours.
constexpr size_t kMaxStagedFile = 1 << 20;

Error writeFileAtomic(const std::string& dir, const std::string& name, const std::string& data, unsigned mode) {
  return WriteFileAtomic(JoinPath({dir, name}), data, mode);
}

// The SHA-256 of the file from its start.
Result<std::string> hashFile(const File& f) {
  Sha256Hasher h;
  std::string buf(1 << 16, '\0');
  int64_t at = 0;
  for (;;) {
    // Reads by explicit offset from 0, so it does not matter where an earlier reader of the same
    // descriptor stopped; install() later reads the file through that descriptor again.
    auto [r, err] = f.ReadAt(buf.data(), buf.size(), at);
    if (err) return err;
    if (r == 0) break;
    at += static_cast<int64_t>(r);
    h.Update(std::string_view(buf.data(), r));
  }
  auto d = h.Final();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace

// ---- the checker ----

Result<std::shared_ptr<Checker>> Checker::New(Options opts) {
  // The running version and the directory have no sensible default, so leaving them out is an
  // error. Other settings fall back to theirs when they are empty or not positive.
  if (opts.Running.empty()) return Error::New("update: the running version is required");
  if (opts.Dir.empty()) return Error::New("update: a staging directory is required");
  if (opts.ManifestURL.empty()) opts.ManifestURL = DefaultManifestURL();
  if (opts.Product.empty()) opts.Product = kDefaultProduct;
  if (opts.Interval <= Duration::zero()) opts.Interval = kDefaultInterval;
  if (opts.Client.timeout <= Duration::zero()) opts.Client.timeout = kDefaultClientTimeout;
  std::shared_ptr<Checker> c(new Checker(std::move(opts)));
  c->state_.running = c->opts_.Running;
  // loadStaged has to come before sweep, which deletes whatever have_ does not name, the staged
  // package included. publish comes last because it derives the visible state from have_.
  c->loadStaged();
  c->sweep();
  c->removeOldCopies();
  c->publish();
  return c;
}

void Checker::Run(const Context& ctx) {
  std::random_device rd;
  // The jitter is 0 to 1,199,999 ms, so the first check comes between 2 and just under 22 minutes
  // after the start, and machines started together spread their requests.
  std::uniform_int_distribution<int64_t> jitter(0, 1200LL * 1000 - 1);
  Duration wait = std::chrono::seconds(120) + std::chrono::milliseconds(jitter(rd));
  while (!ctx.WaitFor(wait)) {
    // A failed check is only logged; the next one comes after the normal interval, not sooner.
    if (auto err = CheckNow(ctx)) LogToStderr("update check: " + err.message());
    wait = opts_.Interval;
  }
}

// Tests and sets the flag under one lock, so only one of two simultaneous callers gets true. That
// caller must call endCheck() when it is done.
bool Checker::beginCheck() {
  std::lock_guard lock(mu_);
  if (state_.busy) return false;
  state_.busy = true;
  return true;
}

void Checker::endCheck() {
  std::lock_guard lock(mu_);
  state_.busy = false;
}

Error Checker::CheckNow(const Context& ctx) {
  // An empty Error is also returned when another check is already running, so it does not prove
  // that this call checked anything.
  if (!beginCheck()) return {};
  Error err = check(ctx);
  endCheck();
  return err;
}

void Checker::CheckAsync() {
  if (!beginCheck()) return;
  // The busy flag is set before the thread starts, so a caller that asks for the state right after
  // this call already sees it. self keeps the checker alive until the thread ends.
  std::thread([self = shared_from_this()] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(20));
    Error err = self->check(ctx);
    cancel();
    self->endCheck();
    if (err) LogToStderr("update check: " + err.message());
  }).detach();
}

Error Checker::check(const Context& ctx) {
  // With updates off there is no request, and an old error is cleared. The staged file stays, so
  // it is available again once updates are turned back on.
  if (disabled()) {
    std::lock_guard lock(mu_);
    state_.error.clear();
    return {};
  }
  auto [rel, err] = fetchRelease(ctx);
  if (err) {
    std::lock_guard lock(mu_);
    state_.error = err.message();
    return err;
  }
  {
    std::lock_guard lock(mu_);
    // Records when the manifest was last read successfully; the time stands even if the download
    // below fails and sets a new error.
    state_.checked = static_cast<int64_t>(time(nullptr));
    state_.error.clear();
  }
  // Drops whatever is staged when the manifest offers nothing newer, for example when 1.4 was
  // staged but the manifest has gone back to the running 1.2.
  if (!Newer(rel.version, opts_.Running)) {
    forget();
    return {};
  }
  std::optional<Staged> cur;
  {
    std::lock_guard lock(mu_);
    cur = have_;
  }
  // The same version is not downloaded twice while its file still matches the record. A missing or
  // damaged file fails verifyStaged and is fetched again.
  if (cur && cur->version == rel.version && !verifyStaged(*cur)) return {};
  if (auto derr = download(ctx, rel)) {
    std::lock_guard lock(mu_);
    state_.error = derr.message();
    return derr;
  }
  return {};
}

Result<Release> Checker::fetchRelease(const Context& ctx) {
  std::string body;
  detail::Sink sink = [&](std::string_view data) {
    // body never grows past the limit, so the subtraction cannot go below zero. A longer manifest
    // is cut there and parsed as it stands.
    size_t room = static_cast<size_t>(kManifestLimit) - body.size();
    body.append(data.substr(0, room));
    return body.size() < static_cast<size_t>(kManifestLimit);
  };
  auto [resp, err] = detail::Get(ctx, opts_.Client, opts_.ManifestURL, userAgent(), sink);
  if (err) return Wrapf(err, "manifest: %w");
  if (resp.status != 200) return Errorf("manifest: %s", resp.statusText.c_str());
  return PickRelease(body, opts_.Product);
}

Error Checker::download(const Context& ctx, const Release& rel) {
  if (auto err = MakeDirs(opts_.Dir, 0755)) return err;
  auto [url, uerr] = DownloadURL(rel, opts_.ManifestURL);
  if (uerr) return uerr;
  auto [rnd, rerr] = RandomBytes(8);
  if (rerr) return rerr;
  // Eight random bytes give 16 hex digits, so a partial file left by a crash does not block the
  // next download. sweep removes such leftovers.
  std::string part = JoinPath({opts_.Dir, "download-" + HexEncode(rnd) + ".part"});
  // Executable: the file is started as the installer once staged.
  Result<File> created = File::CreateNew(part, 0755);
  if (created.err) return created.err;
  File& file = created.value;
  // Removes the partial file on every return from here on, early errors included.
  struct Cleanup {
    std::string path;
    File& file;
    ~Cleanup() {
      (void)file.Close();
      (void)RemoveFile(path);  // nothing left after the rename
    }
  } cleanup{part, file};

  Sha256Hasher hasher;
  int64_t received = 0;
  Error writeErr;
  detail::Sink sink = [&](std::string_view data) {
    // received stays at or below the limit, so room is not negative. A longer body is cut there
    // and the comparison with rel.size decides its fate.
    size_t room = static_cast<size_t>(kInstallerLimit - received);
    data = data.substr(0, room);
    if (auto err = file.WriteAll(data)) {
      writeErr = err;
      return false;
    }
    hasher.Update(data);
    received += static_cast<int64_t>(data.size());
    return received < kInstallerLimit;
  };
  auto [resp, gerr] = detail::Get(ctx, opts_.Client, url, userAgent(), sink);
  // A sink that returns false ends Get without an error, so a failed write is known only through
  // writeErr and must be looked at before the response.
  if (writeErr) return writeErr;
  if (gerr) return Wrapf(gerr, "downloading %s: %w", rel.file.c_str());
  if (resp.status != 200) return Errorf("downloading %s: %s", rel.file.c_str(), resp.statusText.c_str());
  // The data is flushed before the rename, so that the final name does not point to content that a
  // power loss could still take away.
  if (auto err = file.Sync()) return errnoError("write", part, ErrnoOf(err));
  if (auto err = file.Close()) return err;

  // Checked before the hash so that a short download is named as such: 600 of 1000 bytes reports
  // both numbers, not just a mismatch.
  if (received != rel.size) {
    return Errorf("update %s: expected %lld bytes, got %lld", rel.version.c_str(), static_cast<long long>(rel.size),
                  static_cast<long long>(received));
  }
  auto d = hasher.Final();
  std::string got = HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  if (!EqualFoldASCII(got, rel.sha256)) return Errorf("update %s: sha256 mismatch", rel.version.c_str());

  // The staged name is built from the version, not taken from the manifest. Part and target share
  // a directory, so the rename replaces an earlier file of that name in one step.
  std::string name = InstallerName(rel.version);
  std::string dst = JoinPath({opts_.Dir, name});
  if (auto err = RenameFile(part, dst)) return err;

  Staged rec{rel.version, rel.sha256, name, 0};
  {
    std::lock_guard lock(mu_);
    // Fetching the same version again keeps its count of attempts, so a package that fails to
    // install does not get a fresh start; a different version begins at 0.
    if (have_ && have_->version == rel.version) rec.attempts = have_->attempts;
    have_ = rec;
  }
  // The record is written once its file is in place and before sweep deletes the older version's
  // package, so a restart in between still finds a record with its file.
  if (auto err = writeStaged(rec)) return err;
  sweep();
  publish();
  return {};
}

Result<File> Checker::openVerified(const Staged& rec) const {
  // The record may come from disk, so its file name is checked again here and not taken over from
  // the download.
  if (!plainFileName(rec.file)) return Errorf("staged update %s does not name a plain file", rec.version.c_str());
  const std::string path = JoinPath({opts_.Dir, rec.file});
  auto [file, oerr] = File::OpenRead(path, true);
  if (oerr) return oerr;
  auto [info, serr] = file.Info();
  if (serr) return serr;
  if (!info.regular) return Errorf("staged update %s is not a regular file", rec.version.c_str());
  auto [got, herr] = hashFile(file);
  if (herr) return herr;
  if (!EqualFoldASCII(got, rec.sha256)) return Errorf("staged update %s no longer matches its sha256", rec.version.c_str());
  // The caller receives the descriptor whose content was hashed and should read from it; opening
  // the path again could reach a different file.
  return std::move(file);
}

Error Checker::verifyStaged(const Staged& rec) const {
  auto [file, err] = openVerified(rec);
  return err;
}

void Checker::loadStaged() {
  std::string path = JoinPath({opts_.Dir, kStagedFile});
  auto [data, rerr] = ReadFileLimited(path, kMaxStagedFile);
  // Any failure in this function just leaves have_ empty, and the sweep that follows in New then
  // deletes the record and its package.
  if (rerr) return;
  auto [j, perr] = JsonParse(data);
  if (perr) return;
  Staged rec;
  if (FromJson(j, rec)) return;
  // After a successful update the service starts as the new version, so a record for 1.3 read by a
  // running 1.3 is dropped here.
  if (rec.file.empty() || !Newer(rec.version, opts_.Running)) return;
  if (verifyStaged(rec)) return;
  std::lock_guard lock(mu_);
  have_ = rec;
}

Error Checker::writeStaged(const Staged& rec) const {
  return writeFileAtomic(opts_.Dir, kStagedFile, JsonDumpIndent(ToJson(rec), 2) + "\n", 0644);
}

void Checker::sweep() {
  // With nothing staged the list stays empty and every entry that is not a folder is deleted, so
  // the directory must hold nothing but the checker's files. Folders are left alone because an
  // installer may still be reading its copy in one.
  std::vector<std::string> keep;
  {
    std::lock_guard lock(mu_);
    if (have_) keep = {kStagedFile, have_->file};
  }
  auto [names, err] = ListDir(opts_.Dir);
  if (err) return;
  for (const auto& name : names) {
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    std::string path = JoinPath({opts_.Dir, name});
    if (auto [info, ierr] = Lstat(path); !ierr && info.dir) continue;
    (void)RemoveFile(path);
  }
}

void Checker::publish() {
  std::lock_guard lock(mu_);
  state_.running = opts_.Running;
  // An update that has used up its attempts is hidden from clients but stays in have_, where it
  // keeps check() from downloading the same version again.
  state_.staged = (have_ && have_->attempts < kSetAsideAttempts) ? have_->version : std::string();
}

void Checker::forget() {
  {
    std::lock_guard lock(mu_);
    // Has to be cleared before sweep runs, or sweep would keep the package that is being dropped.
    have_.reset();
  }
  (void)RemoveFile(JoinPath({opts_.Dir, kStagedFile}));
  sweep();
  publish();
}

update::State Checker::State() {
  // Asked on every call and before the lock is taken. Only the copy is changed below, so the
  // staged version shows again once updates are turned back on.
  bool off = disabled();
  std::lock_guard lock(mu_);
  update::State s = state_;
  if (off) {
    s.disabled = true;
    s.staged.clear();
  }
  return s;
}

std::optional<Staged> Checker::staged() {
  std::lock_guard lock(mu_);
  return have_;
}

Result<Staged> Checker::applicable() {
  if (disabled()) return ErrDisabled;
  std::lock_guard lock(mu_);
  if (!have_) return ErrNotStaged;
  if (have_->attempts >= kSetAsideAttempts) {
    return Errorf("update %s failed to install %lld times and has been set aside", have_->version.c_str(),
                  static_cast<long long>(have_->attempts));
  }
  // Returns a copy, since a check may replace have_ as soon as the lock is released; spendAttempt
  // compares the version again for that reason.
  return *have_;
}

Error Checker::CanApply() {
  auto [rec, err] = applicable();
  if (err) return err;
  // Hashes the whole staged file, so the cost of this call grows with the size of the package.
  return verifyStaged(rec);
}

Error Checker::spendAttempt(const Staged& rec) {
  Staged next;
  {
    std::lock_guard lock(mu_);
    // A check may have staged another version or dropped this one since applicable() returned; the
    // attempt must not be charged to a different update.
    if (!have_ || have_->version != rec.version) return ErrNotStaged;
    have_->attempts++;
    next = *have_;
  }
  Error err = writeStaged(next);
  publish();
  return err;
}

Error Checker::Apply() {
  auto [rec, err] = applicable();
  if (err) return err;
  auto [file, verr] = openVerified(rec);
  // A file that fails verification also costs an attempt, so a staged update that stays broken is
  // set aside in the end.
  if (verr) {
    (void)spendAttempt(rec);
    return verr;
  }
  // The attempt is on disk before the installer starts, because the installer may stop this
  // service before a result can be noted. If the record cannot be written, nothing is installed.
  Error serr = spendAttempt(rec);
  if (!serr) {
    // Brings the local copy level with have_, so that the first failure is reported as attempt 1
    // and not 0.
    rec.attempts++;
    serr = install(rec, file);
  }
  return serr;
}

namespace {

constexpr const char* kCopyPrefix = "install-";
// Copies left by a service that was restarted during an install are removed
// once no installer can still be reading them.
constexpr auto kCopyLifetime = std::chrono::hours(1);

// Copies the whole of in into a new file at path, hashing it on the way.
Result<std::string> copyFile(const File& in, const std::string& path) {
  auto [out, oerr] = File::CreateNew(path, 0644);
  if (oerr) return oerr;
  Sha256Hasher h;
  std::string buf(1 << 16, '\0');
  int64_t at = 0;
  Error err;
  for (;;) {
    auto [r, rerr] = in.ReadAt(buf.data(), buf.size(), at);
    if (rerr) {
      err = errnoError("read", path, ErrnoOf(rerr));
      break;
    }
    if (r == 0) break;
    at += static_cast<int64_t>(r);
    std::string_view piece(buf.data(), r);
    h.Update(piece);
    err = out.WriteAll(piece);
    if (err) break;
  }
  // Closing can reveal a failed write, so its error counts, but it does not replace an earlier
  // one.
  if (auto cerr = out.Close(); cerr && !err) err = cerr;
  if (err) return err;
  auto d = h.Final();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

void removeCopy(const std::string& folder, const std::string& file) {
  (void)RemoveFile(JoinPath({folder, file}));
  (void)RemoveDir(folder);
}

// The last non-empty line of an installer's output.
std::string lastLine(std::string_view text) {
  text = TrimSpace(text);
  // "a\nb\n" is trimmed to "a\nb" and gives "b"; blank text gives an empty string.
  auto nl = text.rfind('\n');
  return std::string(TrimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1)));
}

}  // namespace

Error Checker::install(const Staged& rec, const File& staged) {
  // The installer gets a copy in a folder only this service can enter, made
  // from the descriptor that was checked: replacing the staged file after
  // the check changes nothing.
  auto [folder, merr] = MakeTempDir(JoinPath({opts_.Dir, std::string(kCopyPrefix) + "XXXXXX"}));
  if (merr) return merr;
  auto [sum, cerr] = copyFile(staged, JoinPath({folder, rec.file}));
  // The copy is hashed while it is written and compared again, so the check covers the bytes the
  // installer is given.
  if (!cerr && !EqualFoldASCII(sum, rec.sha256)) {
    cerr = Errorf("staged update %s no longer matches its sha256", rec.version.c_str());
  }
  if (cerr) {
    removeCopy(folder, rec.file);
    return cerr;
  }
  auto [proc, serr] = startInstaller(opts_.Installer.empty() ? DefaultInstaller() : opts_.Installer, JoinPath({folder, rec.file}));
  if (serr) {
    removeCopy(folder, rec.file);
    return Wrapf(serr, "starting the installer: %w");
  }
  LogToStderr("update: installing " + rec.version);
  // From here success only means that the installer was started; the result arrives later through
  // installed(). The thread owns the copy and the process, and self keeps the checker alive.
  std::thread([self = shared_from_this(), rec, folder = folder, proc = proc]() mutable {
    // Its output goes to our log line by line; the tail explains a failure.
    std::string pending, tail;
    char buf[4096];
    while (size_t n = proc.ReadOutput(buf, sizeof buf)) {
      pending.append(buf, n);
      // Takes out complete lines and keeps the rest for the next read: "ab\ncd" logs "ab" and
      // leaves "cd".
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        std::string line = pending.substr(0, nl);
        if (!TrimSpace(line).empty()) {
          LogToStderr("update: " + line);
          tail = line;
        }
      }
      // Output without line breaks, such as a progress display, keeps only its last 4096 bytes, so
      // memory stays bounded.
      if (pending.size() > 4096) pending.erase(0, pending.size() - 4096);
    }
    proc.CloseOutput();
    if (!TrimSpace(pending).empty()) tail = pending;
    // Waited for only after the output has been drained, since an installer blocked on a full pipe
    // would never exit. The copy is removed after that, when the installer no longer needs it.
    int code = WaitProcess(proc.pid);
    removeCopy(folder, rec.file);
    self->installed(rec, code, tail);
  }).detach();
  return {};
}

void Checker::installed(const Staged& rec, int code, const std::string& output) {
  if (code == 0) {
    LogToStderr("update: " + rec.version + " installed");
    bool same;
    {
      std::lock_guard lock(mu_);
      // A check may have staged a later version while the installer ran; that one must survive, so
      // forget() is called only if the installed version is still the staged one.
      same = have_ && have_->version == rec.version;
      state_.error.clear();
    }
    if (same) forget();
    return;
  }
  // A failure leaves have_ as it is, so the update can be applied again until its attempts are
  // used up.
  std::string why = code < 0 ? std::string("the installer was killed") : Format("the installer exited with status %d", code);
  std::string said = lastLine(output);
  if (!said.empty()) why += ": " + said;
  // The attempt keeps each failure's message apart from the one before, so
  // a waiting client sees every new failure.
  std::string msg = Format("update %s could not be installed (attempt %lld of %lld): %s", rec.version.c_str(),
                           static_cast<long long>(rec.attempts), static_cast<long long>(kSetAsideAttempts), why.c_str());
  LogToStderr("update: " + msg);
  std::lock_guard lock(mu_);
  state_.error = msg;
}

void Checker::removeOldCopies() {
  auto [names, err] = ListDir(opts_.Dir);
  if (err) return;
  auto now = std::chrono::system_clock::now();
  for (const auto& name : names) {
    if (name.rfind(kCopyPrefix, 0) != 0) continue;
    std::string folder = JoinPath({opts_.Dir, name});
    auto [info, ierr] = Lstat(folder);
    if (ierr || !info.dir) continue;
    // Runs only from New, so a copy changed 59 minutes ago stays until a later start finds it old
    // enough.
    if (now - info.modified <= kCopyLifetime) continue;
    auto [files, lerr] = ListDir(folder);
    if (!lerr) {
      for (const auto& n : files) (void)RemoveFile(JoinPath({folder, n}));
    }
    (void)RemoveDir(folder);
  }
}

}  // namespace quelt::update
