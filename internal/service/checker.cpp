// The update checker of the service: it stages updates next to the program
// and runs its schedule until the service stops.
#include <cstdlib>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/service/service.h"
#include "internal/update/update.h"

namespace quelt::service {

std::shared_ptr<update::Updater> newChecker(const Context& ctx, const std::string& version) {
  auto [dir, derr] = update::StagingDir();
  if (derr) {
    LogToStderr("update: " + derr.message());
    return nullptr;
  }
  update::Options o;
  o.Running = version;
  o.Dir = dir;
  o.Disabled = update::Disabled;
#ifdef QUELT_DEVELOPMENT_BUILD
  // Tests point a development build at their own download server and at an
  // installer that does not touch the machine's packages.
  if (const char* url = std::getenv("QUELT_UPDATE_MANIFEST_URL"); url && *url) o.ManifestURL = url;
  if (const char* inst = std::getenv("QUELT_UPDATE_INSTALLER"); inst && *inst) o.Installer = {inst};
#endif
  auto [checker, err] = update::Checker::New(std::move(o));
  if (err) {
    LogToStderr("update: " + err.message());
    return nullptr;
  }
  std::thread([checker = checker, ctx] { checker->Run(ctx); }).detach();
  return checker;
}

}  // namespace quelt::service
