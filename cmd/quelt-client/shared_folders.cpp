#include "cmd/quelt-client/shared_folders.h"

#include <future>
#include <thread>

#include "cmd/quelt-client/notify.h"
#include "cmd/quelt-client/shell.h"
#include "cmd/quelt-client/texts.h"
#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/provider.h"

namespace quelt::shell {

namespace {

// Without a window (or a notification service) the notice goes to the log.
void alert(const std::pair<std::string, std::string>& notice) {
  if (!Notify(notice.first, notice.second, std::nullopt))
    driveLogf("%s: %s", notice.first.c_str(), notice.second.c_str());
}

}  // namespace

std::function<void()> StartSharedFolders(server::Server& server) {
  auto [sup, err] = drive::Supervisor::New([&server](const Context& ctx) { return server.Features(ctx); },
                                           server.Drive(), DriveLogFunc());
  if (err) {
    driveLogf("shared folders unavailable: %s", err.c_str());
    return {};
  }
  sup->SetVerbose(ClientLogOpen());
  sup->provider().SetFullAlert([](const std::string& share) { alert(driveFullNotice(share)); });
  sup->provider().SetConflictAlert(
      [](const std::string& edited, const std::string& copy) { alert(driveConflictNotice(edited, copy)); });
  sup->provider().SetRepairAlert(
      [](const std::string& file, const std::string& to) { alert(driveRepairNotice(file, to)); });
  server.SetAccountChanged([weak = std::weak_ptr<drive::Supervisor>(sup)] {
    if (auto s = weak.lock()) s->Wake();
  });

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto ended = std::make_shared<std::promise<void>>();
  std::thread([sup = sup, ctx = ctx, ended] {
    sup->Run(ctx);
    ended->set_value();
  }).detach();
  return [sup = sup, cancel = cancel, done = ended->get_future().share()] {
    cancel();
    // Run stops the provider at once; a question to the appliance in flight
    // ends with the context. Do not hold the exit hostage to either.
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      driveLog("drive: the supervisor did not stop in time");
    // The process ends with _exit: the layer's own unmount at exit never runs.
    if (auto uerr = drive::cfapi::Unmount(sup->Root())) driveLogf("drive: unmounting: %s", uerr.c_str());
  };
}

}  // namespace quelt::shell
