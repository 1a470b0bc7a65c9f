// A placeholder's bytes fetched on demand: the range the layer needs, 4 KiB
// aligned, read from the appliance on condition that the file is still the
// version the placeholder stands for, and handed over a piece at a time.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "internal/drive/provider.h"

namespace quelt::drive {

namespace {

constexpr size_t kBuffer = 1 << 20;
constexpr int64_t kPage = 4096;

long long ms(std::chrono::steady_clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

long long ll(int64_t v) { return static_cast<long long>(v); }

}  // namespace

cfapi::Range alignFetch(int64_t offset, int64_t length, int64_t size) {
  int64_t start = offset < 0 ? 0 : offset;
  if (length <= 0 || size <= 0 || start >= size) return {start, 0};
  int64_t end = length > size - start ? size : start + length;
  if (end % kPage != 0 && end < size) end = std::min(size, (end / kPage + 1) * kPage);
  start = start / kPage * kPage;
  return {start, end - start};
}

void Provider::fetchData(const Request& req, int64_t offset, int64_t length) {
  auto start = Clock::now();
  auto c = connection();
  if (!c.running || c.key != req.key) {
    tracef("drive: abandoning the read of %s; the drive is no longer connected", describe(req.at).c_str());
    return;
  }
  auto [ctx, cancel] = Context::WithCancel(c.ctx);
  {
    std::lock_guard<std::mutex> l(fetchesMu_);
    fetches_[req.transfer] = cancel;
  }
  struct Done {
    Provider* p;
    cfapi::TransferKey key;
    CancelFunc cancel;
    ~Done() {
      {
        std::lock_guard<std::mutex> l(p->fetchesMu_);
        p->fetches_.erase(key);
      }
      cancel();
    }
  } done{this, req.transfer, cancel};

  cfapi::Range r = alignFetch(offset, length, req.size);
  if (r.length <= 0) {
    tracef("drive: nothing to fetch for %s at %lld+%lld (file is %lld bytes)", describe(req.at).c_str(), ll(offset),
           ll(length), ll(req.size));
    report(req, offset, length, cfapi::kStatusSuccess);
    return;
  }
  // The identity names the version this placeholder stands for; every byte
  // must come from that version, or a file could mix two.
  std::optional<phone::DriveVersion> base;
  if (!req.identity.empty()) {
    Identity id;
    if (!decodeIdentity(req.identity, id)) {
      logf("drive: %s carries an identity that cannot be read; it cannot be fetched", describe(req.at).c_str());
      report(req, offset, length, cfapi::kStatusCloudFileUnsuccessful);
      return;
    }
    // An entry listed without its time and size names no version to hold
    // the appliance to.
    if (!id.version.empty() || id.mtime != 0) base = phone::DriveVersion{id.mtime, id.size, id.version};
  }
  if (r.offset != offset || r.length != length)
    tracef("drive: %s wanted %lld+%lld, aligned to %lld+%lld", describe(req.at).c_str(), ll(offset), ll(length),
           ll(r.offset), ll(r.length));
  if (wholeFileOnly_) {
    hydrateWhole(ctx, req, offset, length, base);
    return;
  }
  auto [stream, err] = remote_->Read(ctx, req.at.Share, req.at.Path, r.offset, r.length, base);
  if (Is(err, phone::ErrDriveNoRanges)) {
    if (!wholeFileOnly_.exchange(true))
      logf("drive: this appliance does not serve byte ranges; files will be fetched whole");
    hydrateWhole(ctx, req, offset, length, base);
    return;
  }
  if (err) {
    failed(req, Format("drive: reading %s at %lld+%lld: %s", describe(req.at).c_str(), ll(r.offset), ll(r.length),
                       err.c_str()));
    changed(req, err);
    report(req, offset, length, statusFor(err));
    return;
  }
  transfer(stream, r.offset, r.length, start, req);
  (void)stream.Close();
}

namespace {

// Whole-file reads running, one per file: a fetch of a file whose whole read
// is already on its way waits for that read instead of making another.
struct WholeRead {
  bool done = false;
};
using WholeKey = std::tuple<const void*, cfapi::ConnectionKey, std::string, std::string>;
std::mutex gWholeMu;
std::condition_variable gWholeCv;
std::map<WholeKey, std::shared_ptr<WholeRead>> gWhole;

}  // namespace

// The file is read once from its start and handed over whole: the layer takes
// every page of it and answers each read its pages cover, and the fetches of
// the same file it asked meanwhile end with it.
void Provider::hydrateWhole(const Context& ctx, const Request& req, int64_t offset, int64_t length,
                            const std::optional<phone::DriveVersion>& base) {
  auto start = Clock::now();
  cfapi::Range r = alignFetch(offset, length, req.size);
  if (req.size <= 0 || r.length <= 0) {
    report(req, offset, length, cfapi::kStatusSuccess);
    return;
  }
  const WholeKey key{this, req.key, req.path, req.identity};
  std::shared_ptr<WholeRead> run;
  {
    std::unique_lock<std::mutex> l(gWholeMu);
    while (true) {
      auto it = gWhole.find(key);
      if (it == gWhole.end()) break;
      // Another fetch reads this file: the layer ends this one when the bytes
      // arrive; if that read fails, this one reads the file itself.
      auto other = it->second;
      tracef("drive: %s wanted %lld+%lld; the whole file is on its way already", describe(req.at).c_str(),
             ll(offset), ll(length));
      while (!other->done && !cancelled(req) && !ctx.Done()) gWholeCv.wait_for(l, std::chrono::milliseconds(50));
      // A cancel can come before this fetch began: ask the layer too.
      if (cancelled(req) || ctx.Done() || !cfapi::FetchPending(req.key, req.id)) return;
    }
    // A fetch that began after a whole read had already brought its range.
    if (!cfapi::FetchPending(req.key, req.id)) return;
    run = std::make_shared<WholeRead>();
    gWhole[key] = run;
  }
  struct End {
    const WholeKey& key;
    std::shared_ptr<WholeRead> run;
    ~End() {
      std::lock_guard<std::mutex> l(gWholeMu);
      run->done = true;
      auto it = gWhole.find(key);
      if (it != gWhole.end() && it->second == run) gWhole.erase(it);
      gWholeCv.notify_all();
    }
  } end{key, run};

  auto [stream, err] = remote_->Read(ctx, req.at.Share, req.at.Path, 0, -1, base);
  if (err) {
    failed(req, Format("drive: reading the whole of %s: %s", describe(req.at).c_str(), err.c_str()));
    changed(req, err);
    report(req, offset, length, statusFor(err));
    return;
  }
  tracef("drive: %s wanted %lld+%lld; reading the whole file, this appliance has no ranges",
         describe(req.at).c_str(), ll(offset), ll(length));
  transfer(stream, 0, req.size, start, req);
  (void)stream.Close();
}

void Provider::changed(const Request& req, const Error& err) {
  if (!Is(err, phone::ErrDriveConflict)) return;
  logf("drive: %s changed on the appliance while it was being fetched; nothing of the new version was mixed in, "
       "and its folder will be listed again",
       describe(req.at).c_str());
  relist(req.at);
}

void Provider::transfer(phone::RelayStream& stream, int64_t first, int64_t length, Clock::time_point start,
                        const Request& req) {
  std::string buf(static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(kBuffer))), '\0');
  int64_t at = first;
  int64_t owed = length;
  while (owed > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(owed, static_cast<int64_t>(buf.size())));
    size_t got = 0;
    Error rerr;
    bool ended = false;
    while (got < want) {
      auto [n, err] = stream.Read(buf.data() + got, want - got);
      if (err) {
        rerr = err;
        break;
      }
      if (n == 0) {
        ended = true;
        break;
      }
      got += n;
    }
    // A short piece is handed over only up to its last whole page: the layer
    // takes pages, and the rest is reported below.
    size_t give = got == want ? got : got / kPage * kPage;
    if (give > 0) {
      if (Error terr = cfapi::TransferData(req.key, req.transfer, req.id, std::string_view(buf.data(), give), at,
                                           static_cast<int64_t>(give), cfapi::kStatusSuccess)) {
        failed(req, Format("drive: transferring %s at %lld: %s", describe(req.at).c_str(), ll(at), terr.c_str()));
        return;
      }
      at += static_cast<int64_t>(give);
      owed -= static_cast<int64_t>(give);
    }
    if (rerr) {
      failed(req, Format("drive: reading %s at %lld: %s", describe(req.at).c_str(), ll(at), rerr.c_str()));
      changed(req, rerr);
      report(req, at, owed, statusFor(rerr));
      return;
    }
    if (ended && owed > 0) {
      logf("drive: %s ended %lld bytes early; it changed on the appliance", describe(req.at).c_str(), ll(owed));
      report(req, at, owed, cfapi::kStatusCloudFileUnsuccessful);
      return;
    }
  }
  tracef("drive: hydrated %s, %lld bytes at %lld in %lldms", describe(req.at).c_str(), ll(length), ll(first),
         ms(Clock::now() - start));
}

bool Provider::cancelled(const Request& req) {
  std::lock_guard<std::mutex> l(fetchesMu_);
  return fetches_.count(req.transfer) == 0;
}

// A failure after the read was called off is its cancellation, not news.
void Provider::failed(const Request& req, const std::string& message) {
  if (cancelled(req)) {
    tracef("%s (cancelled)", message.c_str());
  } else {
    log_(message);
  }
}

void Provider::report(const Request& req, int64_t offset, int64_t length, int32_t status) {
  // A read the layer or Stop cancelled has no one left to answer.
  if (cancelled(req)) {
    tracef("drive: the read of %s was cancelled; nothing to report", describe(req.at).c_str());
    return;
  }
  if (Error err = cfapi::TransferData(req.key, req.transfer, req.id, {}, offset, length, status))
    logf("drive: reporting 0x%08X for %s: %s", static_cast<unsigned>(status), describe(req.at).c_str(), err.c_str());
}

}  // namespace quelt::drive
