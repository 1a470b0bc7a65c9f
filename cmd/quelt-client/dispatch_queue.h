// The UI thread's queue of work: any task appends, the UI thread drains it in
// order. Once closed (the loop has ended) nothing queued runs any more.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace quelt::shell {

class DispatchQueue {
 public:
  // Appends fn; false when the queue is closed (fn is dropped). wake is
  // called outside the lock when the queue was empty, to rouse the UI thread.
  bool Post(std::function<void()> fn, const std::function<void()>& wake);
  // Runs everything queued so far, in order, without holding the lock.
  void Drain();
  // Drops what is queued and refuses later work.
  void Close();

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> queue_;
  bool closed_ = false;
};

}  // namespace quelt::shell
