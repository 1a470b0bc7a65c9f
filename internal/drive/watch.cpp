// Local changes the close callbacks do not see (new files and folders, rename
// targets, files without a record) come from the layer's own change feed.
#include "internal/drive/provider.h"

namespace quelt::drive {

namespace {

using namespace std::chrono_literals;

// How long one read of the feed waits; the context is checked between reads.
constexpr auto kFeedWait = 500ms;

}  // namespace

void Provider::watchLocal(Context ctx) {
  auto c = connection();
  if (!c.running) return;
  tracef("drive: watching %s for local changes", root_.c_str());
  while (!ctx.Done()) {
    bool overflowed = false;
    auto [changes, err] = cfapi::ReadChanges(c.key, kFeedWait, overflowed);
    if (err) {
      if (!ctx.Done() && connection().running) logf("drive: watching %s stopped: %s", root_.c_str(), err.c_str());
      return;
    }
    if (overflowed) {
      logf("drive: too many local changes at once; sweeping for what was missed");
      adoptSoon("the watcher overflowed");
    }
    for (const auto& ch : changes) {
      // Deletes and renames arrive as callbacks; only what now exists is offered.
      if (ch.action == cfapi::ChangeAction::Added || ch.action == cfapi::ChangeAction::Modified ||
          ch.action == cfapi::ChangeAction::RenamedNewName)
        offerChange(ch.path);
    }
  }
}

void Provider::offerChange(const std::string& path) {
  if (!Running()) return;
  auto [at, err] = Locate(root_, path);
  if (err || at.IsRoot() || at.IsShareRoot()) return;
  tracef("fs %s", describe(at).c_str());
  enqueue(at);
}

}  // namespace quelt::drive
