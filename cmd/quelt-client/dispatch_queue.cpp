#include "cmd/quelt-client/dispatch_queue.h"

namespace quelt::shell {

bool DispatchQueue::Post(std::function<void()> fn, const std::function<void()>& wake) {
  bool first;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    first = queue_.empty();
    queue_.push_back(std::move(fn));
  }
  if (first && wake) wake();
  return true;
}

void DispatchQueue::Drain() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    work.swap(queue_);
  }
  for (auto& fn : work) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;  // the loop ended while this batch ran
    }
    fn();
  }
}

void DispatchQueue::Close() {
  std::vector<std::function<void()>> dropped;
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(queue_);
}

}  // namespace quelt::shell
