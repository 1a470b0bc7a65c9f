// Placeholders that can no longer be trusted: a record or identity that does
// not read, or a file in sync whose size is not what was placed. Nothing is
// deleted that holds data: such a file is moved to the quarantine folder
// beside the store, and the appliance's version is placed again.
#include <cstdlib>
#include <ctime>

#include "internal/base/paths.h"
#include "internal/drive/provider.h"
#include "internal/drive/store.h"

namespace quelt::drive {

namespace {

// Whether any byte of the stored file is on disk; when that cannot be told,
// it counts as holding data.
bool holdsData(const std::string& path) {
  auto [f, err] = cfapi::HandleFor(path, false);  // only ever asked of regular files
  if (err) return true;
  auto [st, serr] = StatFd(f.fd(), path);
  if (serr) return true;
  if (st.size == 0) return false;
  return StoredHoldsData(f.fd());
}

}  // namespace

void Provider::SetRepairAlert(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard<std::mutex> l(alertsMu_);
  repairAlert_ = std::move(fn);
}

std::string Provider::damageOf(const Location&, const cfapi::LocalFile& f,
                               const cfapi::PlaceholderInfo& info) const {
  // One whose identity could not be encoded was placed without one.
  if (info.identity.empty()) return {};
  Identity id;
  if (!decodeIdentity(info.identity, id)) return "its identity cannot be read";
  if (!info.inSync) return {};  // a local edit may have any size
  auto [st, serr] = StatFd(f.fd(), f.path());
  if (serr) return {};
  if (st.size != id.size)
    return Format("its stored file has %lld bytes where the appliance's version it stands for has %lld",
                  static_cast<long long>(st.size), static_cast<long long>(id.size));
  return {};
}

Result<std::string> Provider::quarantineFor(const Location& at) const {
  std::string base;
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') {
    base = data;
  } else {
    auto [home, err] = HomeDir();
    if (err) return err;
    base = home + "/.local/share";
  }
  std::time_t t = std::time(nullptr);
  std::tm tm {};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return base + "/quelt/quarantine/" + stamp + "/" + at.Share + (at.Path.empty() ? "" : "/" + at.Path);
}

void Provider::repairCorrupt(const Location& at, const std::string& path, bool isDir, const std::string& why) {
  const std::string where = describe(at);
  if (isDir) {
    logf("drive: the folder %s cannot be trusted (%s); leaving it as it is", where.c_str(), why.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> l(reapingMu_);
    reaping_.insert(at);
  }
  auto done = [&] {
    std::lock_guard<std::mutex> l(reapingMu_);
    reaping_.erase(reaping_.find(at));
  };
  if (!holdsData(path)) {
    if (Error err = cfapi::RemoveRaw(path)) {
      logf("drive: %s cannot be trusted (%s), and cannot be removed to be placed again: %s", where.c_str(),
           why.c_str(), err.c_str());
      done();
      return;
    }
    logf("drive: %s could not be trusted (%s) and had nothing on disk; removed here, to be placed again from the "
         "appliance",
         where.c_str(), why.c_str());
  } else {
    auto [target, qerr] = quarantineFor(at);
    if (qerr) {
      logf("drive: %s cannot be trusted (%s); no quarantine to move it to: %s", where.c_str(), why.c_str(),
           qerr.c_str());
      done();
      return;
    }
    if (Error err = cfapi::MoveRaw(path, target)) {
      logf("drive: %s cannot be trusted (%s), and cannot be moved aside: %s; it stays as it is", where.c_str(),
           why.c_str(), err.c_str());
      done();
      return;
    }
    logf("drive: %s could not be trusted (%s); moved to %s, not sent, to be placed again from the appliance",
         where.c_str(), why.c_str(), target.c_str());
    std::function<void(const std::string&, const std::string&)> alert;
    {
      std::lock_guard<std::mutex> l(alertsMu_);
      alert = repairAlert_;
    }
    if (alert) alert(where, target);
  }
  done();
  if (!at.Parent().IsRoot()) {
    forget(at.Parent());
    repopulate(at.Parent());
  }
}

}  // namespace quelt::drive
