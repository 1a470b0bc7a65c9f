// The stream a relayed appliance answer is handed back in.
#include "internal/phone/stream.h"

namespace quelt::phone {

Result<size_t> RelayStream::Read(char* buf, size_t n) {
  if (!Body) return size_t{0};
  return Body->Read(buf, n);
}

Error RelayStream::Close() {
  Error err;
  if (Body) {
    err = Body->Close();
    Body.reset();
  }
  if (release) {
    auto r = std::move(release);
    release = nullptr;
    r();
  }
  return err;
}

}  // namespace quelt::phone
