// A provider for the layer's tests and benchmark: it serves the folders and
// files of a local folder (the "appliance") with the binding's callbacks,
// answering from its own worker threads, and records what it was asked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/drive/cfapi/cfapi.h"

namespace quelt::drive::cfapi::testing {

class FolderProvider {
 public:
  struct Options {
    std::chrono::milliseconds fetchDelay{0};  // added to every fetch
    int workers = 4;
  };
  FolderProvider(std::string remote, std::string root, Options options);
  ~FolderProvider();

  // Registers the root and connects; the mount stays until Unmount.
  Error Start();
  void Stop();  // disconnects
  ConnectionKey key() const { return key_; }
  const std::string& root() const { return root_; }

  // Behaviour, changeable at any time.
  std::atomic<int32_t> fetchStatus{0};    // non-zero: fetches fail with it
  std::atomic<int32_t> listingStatus{0};
  std::atomic<int32_t> deleteStatus{0};
  std::atomic<int32_t> renameStatus{0};
  std::atomic<bool> silent{false};        // fetches are never answered
  std::atomic<bool> silentListing{false}; // listings are never answered

  struct Event {
    CallbackType type;
    std::string path;
    int64_t offset = 0, length = 0;
    uint32_t flags = 0;
    std::string target;
    TransferKey transfer = 0;
    RequestKey request = 0;
  };
  std::vector<Event> events();
  // The first and the last event of type t (an empty event when none came).
  Event first(CallbackType t);
  Event last(CallbackType t);
  int64_t bytesFetched() const { return bytes_.load(); }
  int count(CallbackType t);
  // Waits until at least n events of type t arrived; false at the deadline.
  bool waitFor(CallbackType t, int n, std::chrono::milliseconds limit);
  // Errors the layer returned to this provider's answers.
  std::vector<std::string> answerErrors();

 private:
  void onCallback(CallbackType t, const CallbackInfo& info, const CallbackParameters& p);
  void fetch(const CallbackInfo& info, const CallbackParameters& p);
  void list(const CallbackInfo& info);
  std::string remotePath(const std::string& mountPath) const;
  void post(std::function<void()> fn);
  void noteError(const Error& err);

  std::string remote_, root_;
  Options options_;
  ConnectionKey key_ = 0;
  std::atomic<int64_t> bytes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> errors_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quelt::drive::cfapi::testing
