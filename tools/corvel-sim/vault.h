// The vault transport's sealing with a chosen ephemeral key and IV, so that
// tests can make fixed vectors with the appliance's own code.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace quelt::corvelsim {

// Version 2: 0x02, the ephemeral point, IV, ciphertext and tag (raw bytes).
Result<std::string> VaultSealV2With(std::string_view pagePoint, std::string_view plain, std::string_view ephemeralScalar,
                                    std::string_view iv);
// Version 1: IV, ciphertext and tag under SHA-256 of the key text.
Result<std::string> VaultSealV1With(std::string_view keyText, std::string_view plain, std::string_view iv);
// The uncompressed P-256 point (65 bytes) of a 32-byte private scalar.
Result<std::string> VaultP256Point(std::string_view scalar);

}  // namespace quelt::corvelsim
