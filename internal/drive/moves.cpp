// Deletes, renames and moves made here are made on the appliance first: the
// layer holds the local operation until the answer, so a refusal there
// leaves both sides as they were.
#include <string>

#include "internal/drive/provider.h"

namespace quelt::drive {

namespace {

// The time is counted per appliance call: removeRemote and renameEntry each open a fresh limit for
// their own request, so a slow one takes nothing from the next.
constexpr auto kMoveLimit = std::chrono::seconds(30);

// A desktop trash inside the drive: ".Trash" or ".Trash-<uid>" at the root.
bool inLocalTrash(const std::string& root, const std::string& target) {
  // The first path component takes the share's place, so <root>/.Trash-1000/files/f5 yields the
  // Share ".Trash-1000". The match must start at position 0.
  auto [at, err] = Locate(root, target);
  return !err && at.Share.rfind(".Trash", 0) == 0;
}

}  // namespace

void Provider::ackDelete(const Request& req, int32_t status) {
  if (Error err = cfapi::Ack(cfapi::OperationType::AckDelete, req.key, req.transfer, req.id, status))
    logf("drive: acknowledging the delete of %s: %s", describe(req.at).c_str(), err.c_str());
}

void Provider::ackRename(const Request& req, int32_t status) {
  if (Error err = cfapi::Ack(cfapi::OperationType::AckRename, req.key, req.transfer, req.id, status))
    logf("drive: acknowledging the rename of %s: %s", describe(req.at).c_str(), err.c_str());
}

void Provider::deleteEntry(const std::string& kind, const Request& req) {
  auto c = connection();
  // A key that differs belongs to an earlier connection, and its request must not be carried out
  // on the present one. This path sends no ack.
  if (!c.running || c.key != req.key) {
    tracef("drive: abandoning the delete of %s; the drive is no longer connected", describe(req.at).c_str());
    return;
  }
  // Comes before any remote step because renameEntry keeps file renames to such names local too.
  // Folders are exempt: one with a scratch name is deleted remotely like any other.
  if (kind == "file" && transientName(req.at.Name())) {
    tracef("drive: %s is scratch; removing it here only", describe(req.at).c_str());
    return ackDelete(req, cfapi::kStatusSuccess);
  }
  if (req.at.IsRoot()) return ackDelete(req, cfapi::kStatusCloudFileAccessDenied);
  if (req.at.IsShareRoot()) {
    logf("drive: refusing to delete the share folder %s", describe(req.at).c_str());
    return ackDelete(req, cfapi::kStatusCloudFileAccessDenied);
  }
  deleting_.Mark(req.at);
  dropReplaced(req.at);
  forgetUnmarked(req.at);
  ackDelete(req, removeRemote(c.ctx, req.at, kind));
}

// Shared by deleteEntry and the trash path of renameEntry. It sends no ack itself; the returned
// status goes into whichever ack matches the caller's request.
int32_t Provider::removeRemote(const Context& ctx, const Location& at, const std::string& kind) {
  auto [limited, cancel] = Context::WithTimeout(ctx, kMoveLimit);
  Error err = remote_->Delete(limited, at.Share, at.Path, kind);
  cancel();
  // Already gone counts as success, since a refusal would keep a local entry that has nothing
  // behind it. removed_ tells this drive's own recent delete from one made elsewhere.
  if (Is(err, phone::ErrDriveNotFound)) {
    if (removed_.Has(at)) {
      tracef("drive: %s was deleted on the appliance a moment ago; nothing more to do", describe(at).c_str());
      return cfapi::kStatusSuccess;
    }
    logf("drive: %s was already gone from the appliance; removing it here", describe(at).c_str());
    if (!at.Parent().IsRoot()) relist(at);
    return cfapi::kStatusSuccess;
  }
  if (err) {
    logf("drive: deleting %s: %s", describe(at).c_str(), err.c_str());
    return statusFor(err);
  }
  logf("drive: deleted %s", describe(at).c_str());
  // Set only after a delete the appliance accepted. The not-found branch doesn't renew it, so
  // repeated deletes don't stretch the quiet period.
  removed_.Mark(at);
  return cfapi::kStatusSuccess;
}

void Provider::renameEntry(const std::string& target, const std::string& kind, const Request& req) {
  auto c = connection();
  if (!c.running || c.key != req.key) {
    tracef("drive: abandoning the rename of %s; the drive is no longer connected", describe(req.at).c_str());
    return;
  }
  const Location& from = req.at;
  auto [to, lerr] = Locate(root_, target);
  // Tested apart from lerr because a trash may lie on either side: /media/disk/$Recycle.Bin/f3
  // fails Locate, .Trash-1000/files/f5 passes it, and both mean delete.
  bool trash = inRecycleBin(target) || inLocalTrash(root_, target);
  if (lerr || trash) {
    if (trash && !from.IsRoot() && !from.IsShareRoot()) {
      logf("drive: %s is going to the Recycle Bin; deleting it on the appliance", describe(from).c_str());
      deleting_.Mark(from);
      dropReplaced(from);
      forgetUnmarked(from);
      // The appliance deletes, but the layer is waiting on a rename, so the answer has to be a
      // rename ack.
      return ackRename(req, removeRemote(c.ctx, from, kind));
    }
    logf("drive: refusing to move %s out of the drive; copy it instead", describe(from).c_str());
    return ackRename(req, cfapi::kStatusCloudFileAccessDenied);
  }
  // Both ends count. Docs/f0 moved to <root>/f0 would make f0 a share root, so it is refused here.
  if (from.IsRoot() || from.IsShareRoot() || to.IsRoot() || to.IsShareRoot()) {
    logf("drive: refusing to rename %s: shares are not folders", describe(from).c_str());
    return ackRename(req, cfapi::kStatusCloudFileAccessDenied);
  }
  if (!ValidLocation(to)) return ackRename(req, cfapi::kStatusCloudFileAccessDenied);
  bool fromScratch = transientName(from.Name()), toScratch = transientName(to.Name());
  if (kind == "file" && (fromScratch || toScratch)) {
    tracef("drive: %s -> %s is an application saving; not forwarded", describe(from).c_str(), describe(to).c_str());
    // Only the step from a real name to a scratch one displaces a document; its version is kept
    // for the save that follows under the real name.
    if (!fromScratch && toScratch) rememberReplaced(from, req.path);
    return ackRename(req, cfapi::kStatusSuccess);
  }
  auto [limited, cancel] = Context::WithTimeout(c.ctx, kMoveLimit);
  // Docs/f1 to Docs/g1 is a Rename given just "g1"; Docs/f2 to Docs/folder/f2 changes the parent
  // and needs Move with both full paths.
  Error err = from.Share == to.Share && from.Parent() == to.Parent()
                  ? remote_->Rename(limited, from.Share, from.Path, to.Name())
                  : remote_->Move(limited, from.Share, from.Path, to.Share, to.Path, kind, true);
  cancel();
  if (err) {
    logf("drive: moving %s to %s: %s", describe(from).c_str(), describe(to).c_str(), err.c_str());
    return ackRename(req, statusFor(err));
  }
  logf("drive: moved %s to %s", describe(from).c_str(), describe(to).c_str());
  ackRename(req, cfapi::kStatusSuccess);
  dropReplaced(from);
  forgetUnmarked(from);
  // Reached only on success: uploads still waiting under the old location, or inside a moved
  // folder, must go to the new one.
  queue_.move(from, to);
  // The identity names the location; it follows the move once the layer
  // has carried the local rename out.
  go([this, ctx = c.ctx, to] { refreshIdentity(ctx, to); });
}

}  // namespace quelt::drive
