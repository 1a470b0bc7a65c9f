// The supervisor: asks the appliance whether the account has shared folders
// and runs the provider while it does. An unreachable appliance changes
// nothing, so a network hiccup never takes the folders away.
#include <cstdarg>

#include "internal/base/text.h"
#include "internal/drive/provider.h"
#include "internal/drive/syncroot.h"

namespace quelt::drive {

namespace {

// The text below is what the log shows for this period; the two must be changed together.
constexpr auto kPeriod = std::chrono::minutes(5);
constexpr const char* kPeriodText = "5m0s";
constexpr auto kFeaturesLimit = std::chrono::seconds(15);

}  // namespace

// Starts nothing: it fails if the layer is unusable or the root path cannot be found, and
// otherwise leaves starting to Run.
Result<std::shared_ptr<Supervisor>> Supervisor::New(FeaturesFunc features,
                                                    std::shared_ptr<phone::DriveRemote> remote, LogFunc log) {
  if (auto err = cfapi::Available()) return err;
  auto [root, err] = RootPath();
  if (err) return err;
  std::shared_ptr<Supervisor> s(new Supervisor());
  s->features_ = std::move(features);
  s->log_ = std::move(log);
  s->root_ = root;
  s->provider_ = Provider::New(root, std::move(remote), s->log_);
  return s;
}

// Blocks until ctx ends. The first question is asked at once, later ones after a period or a Wake,
// and the provider is stopped on the way out.
void Supervisor::Run(const Context& ctx) {
  // Cancelling ctx must end the wait at once, not at the next period.
  auto unhook = ctx.AfterFunc([this] {
    // Holding the lock keeps the notification from falling between the waiter's check of ctx and
    // its sleep, where it would be lost.
    std::lock_guard<std::mutex> l(wakeMu_);
    wakeCv_.notify_all();
  });
  for (;;) {
    reconcile(ctx);
    std::unique_lock<std::mutex> l(wakeMu_);
    // reconcile runs without the lock, so a Wake during it sets woken_ and this wait returns at
    // once. Several such wakes lead to one more round.
    wakeCv_.wait_for(l, kPeriod, [&] { return woken_ || ctx.Done(); });
    woken_ = false;
    if (ctx.Done()) break;
  }
  unhook();
  provider_->Stop();
}

void Supervisor::Wake() {
  std::lock_guard<std::mutex> l(wakeMu_);
  woken_ = true;
  wakeCv_.notify_all();
}

// Compares the answer with whether the provider runs: unknown changes nothing, granted starts it
// if stopped, withdrawn stops it if running. No result is kept between rounds, so after a failed
// start the next round decides afresh.
void Supervisor::reconcile(const Context& ctx) {
  auto logf = [this](const std::string& line) {
    if (log_) log_(line);
  };
  auto tracef = [&](const std::string& line) {
    if (verbose_) logf(line);
  };

  phone::Features f;
  {
    auto [limited, cancel] = Context::WithTimeout(ctx, kFeaturesLimit);
    f = features_(limited);
    cancel();
  }
  // With ctx ended, the answer may only reflect the cancellation, so nothing is started or stopped
  // on it.
  if (ctx.Done()) return;
  tracef(Format("drive: the appliance was asked what this account has: known=%s drive=%s reason=%s",
                f.Known ? "true" : "false", f.Drive ? "true" : "false", Quote(f.Reason).c_str()));

  const bool running = provider_->Running();
  if (!f.Known) {
    if (running) {
      logf(Format("drive: could not confirm the entitlement (%s); leaving the drive up", f.Reason.c_str()));
    } else {
      tracef(Format("drive: not started, and nothing was learned (%s); asking again in %s", f.Reason.c_str(),
                    kPeriodText));
    }
    return;
  }
  if (f.Drive && !running) {
    if (auto err = provider_->Start(ctx)) logf("drive: cannot start: " + err.message());
    return;
  }
  if (!f.Drive && !running) {
    tracef("drive: the appliance says this account has no shared folders");
    return;
  }
  if (f.Drive) {
    tracef("drive: still entitled, still running");
    return;
  }
  logf("drive: the entitlement was withdrawn; stopping");
  // The provider stops before its root is unregistered. This is the only path here that
  // unregisters; the end of Run and Stop leave the registration in place.
  provider_->Stop();
  if (auto err = Unregister(root_)) logf("drive: unregistering: " + err.message());
}

const std::string& Supervisor::Root() const { return root_; }
bool Supervisor::Running() const { return provider_->Running(); }
void Supervisor::Stop() { provider_->Stop(); }
std::string Supervisor::Tally() const { return provider_->Tally(); }

void Supervisor::SetVerbose(bool on) {
  verbose_ = on;
  provider_->SetVerbose(on);
}

}  // namespace quelt::drive
