/*
 * Builds errors as chains of shared nodes, where an empty pointer means success. Wrapping adds a
 * node in front and leaves the inner one untouched, so copies and wrappers can share it. Is
 * compares node addresses, never text.
 */
#include "internal/base/errors.h"

#include <cstdio>
#include <vector>

namespace quelt {

std::string FormatV(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  // A va_list can be walked only once, so the measuring pass uses the copy and ap stays fresh for
  // the second. Up to 255 characters fit the first buffer.
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = FormatV(fmt, ap);
  va_end(ap);
  return s;
}

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::Unwrap() const { return node_ ? Error(node_->wrapped) : Error(); }

bool Is(const Error& err, const Error& target) {
  if (!target.node_) return !err.node_;
  for (auto n = err.node_; n; n = n->wrapped) {
    if (n == target.node_) return true;
  }
  return false;
}

Error Wrap(const Error& inner, std::string message) {
  auto n = std::make_shared<Error::Node>();
  n->message = std::move(message);
  // Wrapping an empty error still gives a failure, just one with no chain.
  n->wrapped = inner.node_;
  return Error(std::move(n));
}

Error Wrapf(const Error& inner, const char* fmt, ...) {
  // Replace "%w" by the inner text, escaped so printf leaves it alone.
  std::string f(fmt);
  std::string escaped;
  // Each percent sign is doubled, so "100%" goes in as "100%%" and comes out unchanged.
  for (char c : inner.message()) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  if (auto pos = f.find("%w"); pos != std::string::npos) f.replace(pos, 2, escaped);
  va_list ap;
  va_start(ap, fmt);
  std::string msg = FormatV(f.c_str(), ap);
  va_end(ap);
  return Wrap(inner, std::move(msg));
}

Error Errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = FormatV(fmt, ap);
  va_end(ap);
  return Error::New(std::move(msg));
}

}  // namespace quelt
