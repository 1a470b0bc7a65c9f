// Cancellation and deadlines that travel with a piece of work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/errors.h"

namespace quelt {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

  Context() : Context(Background()) {}

  // Empty while the context is live; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (none when there is no deadline).
  std::optional<Duration> Remaining() const;

  // Blocks until the context ends or `d` passes; true when the context ended.
  bool WaitFor(Duration d) const;
  void Wait() const;

  // Runs fn once when the context ends (at once when it already has, on the
  // calling thread). The returned function unregisters it; it returns true when
  // fn had not run and now never will.
  std::function<bool()> AfterFunc(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace quelt
