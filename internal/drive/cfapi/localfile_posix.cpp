// A local file handle owns a descriptor.
#include <unistd.h>

#include "internal/drive/cfapi/cfapi.h"

namespace quelt::drive::cfapi {

LocalFile& LocalFile::operator=(LocalFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quelt::drive::cfapi
