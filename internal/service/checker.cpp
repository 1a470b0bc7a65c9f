// The update checker of the service: it stages updates next to the program
// and runs its schedule until the service stops.
#include <thread>

#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/service/service.h"
#include "internal/update/update.h"

namespace quelt::service {

std::shared_ptr<update::Updater> newChecker(const Context& ctx, const std::string& version) {
  auto [dir, derr] = update::InstallDir();
  if (derr) {
    LogToStderr("update: " + derr.message());
    return nullptr;
  }
  update::Options o;
  o.Running = version;
  o.Dir = JoinPath({dir, "update"});
  o.Disabled = update::Disabled;
  auto [checker, err] = update::Checker::New(std::move(o));
  if (err) {
    LogToStderr("update: " + err.message());
    return nullptr;
  }
  std::thread([checker = checker, ctx] { checker->Run(ctx); }).detach();
  return checker;
}

}  // namespace quelt::service
