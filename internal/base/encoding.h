// Encodings, hashing and randomness shared by every module.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace quelt {

// Lower-case hexadecimal, high nibble first.
std::string HexEncode(std::string_view bytes);
// Accepts either case; fails on odd length or a non-hex character.
Result<std::string> HexDecode(std::string_view hex);

// Base64 with the URL-safe alphabet and no padding.
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);
// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

using Sha256Digest = std::array<uint8_t, 32>;
Sha256Digest Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256 for streams.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  Sha256Digest Final();

 private:
  void* ctx_;
};

// n bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Decodes the UTF-8 character at s[i] and moves i past it. False, with i
// unchanged, for an invalid sequence (overlong forms, surrogates and values
// above U+10FFFF included).
bool DecodeUTF8(std::string_view s, size_t& i, char32_t& cp);
bool ValidUTF8(std::string_view s);

// ASCII helpers.
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);

}  // namespace quelt
