/*
 * Carries cancellation down a tree of contexts. A child registers a callback on its parent, and
 * ending the parent runs it with the parent's reason; the links are weak references both ways, so
 * neither keeps the other alive. Explicit cancels, parent cancels and deadlines all end in
 * State::cancel, where the first reason wins. Deadlines wait in one queue served by a single
 * thread.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quelt {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

// mu guards every field except cv. Once err is set it never changes again.
struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::function<bool()> detachParent;

  void cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    std::function<bool()> detach;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      // Taking the map out under the lock makes each callback run at most once.
      run.swap(callbacks);
      detach = std::move(detachParent);
    }
    cv.notify_all();
    // This and the callbacks run unlocked, because they may lock this state again or another one,
    // and mu is not recursive.
    if (detach) detach();
    for (auto& [id, fn] : run) fn();
  }
};

namespace {

// One thread fires every deadline of the process.
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers();  // lives for the process; never joined
    return *t;
  }
  void Add(Clock::time_point at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      q_.emplace(at, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  Timers() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto at = q_.begin()->first;
      // Every wake-up looks at the front again, since an earlier deadline may have been added
      // meanwhile.
      if (Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto weak = q_.begin()->second;
      q_.erase(q_.begin());
      // Released because a callback may create a context with a deadline, which needs this mutex
      // in Add.
      lock.unlock();
      if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> q_;
};

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.Deadline();
  std::weak_ptr<State> weak = s;
  // The background context never ends, so registering there would only pile up callbacks.
  if (parent.s_ != Background().s_) {
    std::weak_ptr<State> pweak = parent.s_;
    // If the parent has already ended, this callback runs right here, so s->mu must not be held
    // yet.
    auto unregister = parent.AfterFunc([weak, pweak] {
      auto c = weak.lock();
      auto p = pweak.lock();
      if (!c) return;
      Error why = ErrCanceled;
      if (p) {
        std::lock_guard lock(p->mu);
        if (p->err) why = p->err;
      }
      c->cancel(why);
    });
    std::lock_guard lock(s->mu);
    if (!s->err) s->detachParent = std::move(unregister);
  }
  Context ctx(s);
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->cancel(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto pd = parent.Deadline();
  // With a parent due in 30ms, asking for 1h adds nothing: the parent ends the child first, and no
  // timer is needed.
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(ctx.s_->mu);
    ctx.s_->deadline = deadline;
  }
  // A deadline already past ends the context before it is returned, without waiting for the timer
  // thread.
  if (Clock::now() >= deadline) {
    ctx.s_->cancel(ErrDeadlineExceeded);
  } else {
    Timers::Get().Add(deadline, ctx.s_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Error Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

bool Context::WaitFor(Duration d) const {
  std::unique_lock lock(s_->mu);
  // The predicate covers both a spurious wake-up and a context that ended before the wait began.
  return s_->cv.wait_for(lock, d, [&] { return static_cast<bool>(s_->err); });
}

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return static_cast<bool>(s_->err); });
}

std::function<bool()> Context::AfterFunc(std::function<void()> fn) const {
  uint64_t id;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->err) {
      id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      std::weak_ptr<State> weak = s_;
      return [weak, id]() -> bool {
        auto s = weak.lock();
        if (!s) return false;
        std::lock_guard l(s->mu);
        // Once cancel has taken the callbacks the id is gone, so this returns false even if fn is
        // still running.
        return s->callbacks.erase(id) > 0;
      };
    }
  }
  fn();
  return [] { return false; };
}

}  // namespace quelt
