// The file browser's relay of the appliance's four file endpoints.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/phone/session.h"
#include "internal/phone/stream.h"

namespace quelt::phone {

struct FilesStream : RelayStream {
  std::string Disposition;
};

extern const Error ErrFilesNotAllowed;  // "this file request is not allowed"

// The endpoint names the files relay knows ("read", "op", "download", "upload").
bool IsFileEndpoint(std::string_view name);

class Files {
 public:
  explicit Files(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  Result<FilesStream> Relay(const Context& ctx, const std::string& method, const std::string& name,
                            const Query& query, const std::string& contentType, BodyStream body);

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace quelt::phone
