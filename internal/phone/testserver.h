// The appliance client's tests use the shared TLS test helpers under the
// names they have always had.
#pragma once

#include "internal/testutil/tls.h"

namespace quelt::phone::testing {

using testutil::Cert;
using testutil::MakeCA;
using testutil::MakeIntermediate;
using testutil::MakeLeaf;
using testutil::TestRequest;
using testutil::TestResponse;
using testutil::TLSServer;
using testutil::TrustStore;

}  // namespace quelt::phone::testing
