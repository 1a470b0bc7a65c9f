// Request bodies handed on as streams and appliance answers streamed back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/phone/httpclient.h"

namespace quelt::phone {

// A request body handed on as a stream (nothing held whole).
struct BodyStream {
  // Fills buf with up to n bytes and returns the count, 0 at the end. Empty:
  // no body.
  std::function<Result<size_t>(char* buf, size_t n)> read;
  int64_t length = -1;  // when the caller knows it
  explicit operator bool() const { return static_cast<bool>(read); }
};

// A relayed appliance answer streamed back to the caller, who must Close it
// (which also ends the appliance request and releases its time limit).
class RelayStream {
 public:
  int Status = 0;
  std::string ContentType;
  std::unique_ptr<HttpResponse> Body;
  CancelFunc release;  // the request's time limit

  RelayStream() = default;
  RelayStream(RelayStream&& o) noexcept
      : Status(o.Status), ContentType(std::move(o.ContentType)), Body(std::move(o.Body)), release(std::move(o.release)) {
    o.release = nullptr;
  }
  // Assigning over a live stream closes it first.
  RelayStream& operator=(RelayStream&& o) noexcept {
    if (this != &o) {
      (void)Close();
      Status = o.Status;
      ContentType = std::move(o.ContentType);
      Body = std::move(o.Body);
      release = std::move(o.release);
      o.release = nullptr;
    }
    return *this;
  }
  ~RelayStream() { (void)Close(); }

  // Up to n bytes of the body; 0 at its end (or without a body).
  Result<size_t> Read(char* buf, size_t n);
  // Closes the body (once) and then releases the time limit (once).
  Error Close();
};

}  // namespace quelt::phone
