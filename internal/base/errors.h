// Error values: empty on success, compared by identity, wrapped with context.
#pragma once

#include <any>
#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>

namespace quelt {

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* fmt, va_list ap);

// Discarding one does not compile: every error is handled, or ignored in
// so many words with (void).
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error value with its own identity. Fixed conditions are kept as
  // namespace-level constants made with New and recognised with Is.
  static Error New(std::string message);
  // A new error carrying a typed detail that As<T> can find again.
  template <class T>
  static Error WithDetail(std::string message, T detail) {
    Error e = New(std::move(message));
    std::const_pointer_cast<Node>(e.node_)->detail = std::move(detail);
    return e;
  }

  // An error with the full text message that wraps inner (so Is finds inner)
  // and carries a typed detail that As<T> can find again.
  template <class T>
  static Error WrapWithDetail(const Error& inner, std::string message, T detail) {
    Error e = Wrap(inner, std::move(message));
    std::const_pointer_cast<Node>(e.node_)->detail = std::move(detail);
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The full text; empty on success.
  const std::string& message() const;
  const char* c_str() const { return message().c_str(); }
  // The error this one wraps, or an empty error.
  Error Unwrap() const;

  friend bool Is(const Error& err, const Error& target);
  template <class T>
  friend const T* As(const Error& err);
  friend Error Wrap(const Error& inner, std::string message);

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> wrapped;
    std::any detail;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// True when target is err itself or anywhere in err's chain.
bool Is(const Error& err, const Error& target);

// The first detail of type T in err's chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (auto n = err.node_; n; n = n->wrapped) {
    if (auto* d = std::any_cast<T>(&n->detail)) return d;
  }
  return nullptr;
}

// A new error with the full text `message` that wraps inner (so Is finds inner).
Error Wrap(const Error& inner, std::string message);
// Formats fmt, where the single "%w" stands for inner's text, and wraps inner.
// Example: Wrapf(err, "cannot reach Corvel at %s: %w", host.c_str()).
Error Wrapf(const Error& inner, const char* fmt, ...);
// A new error (no chain) from a printf-style format.
Error Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A value or an error. Unpacks like a Go pair: auto [v, err] = f();
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}                 // NOLINT(google-explicit-constructor)
  Result(Error e) : err(std::move(e)) {}               // NOLINT(google-explicit-constructor)
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return !err; }
};

}  // namespace quelt
