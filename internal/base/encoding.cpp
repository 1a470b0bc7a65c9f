/*
 * Converts bytes to and from hex and base64, hashes and draws random bytes through OpenSSL, and
 * handles UTF-8 and ASCII text. The base64 functions share one encoder and one decoder, told apart
 * by alphabet and padding. Decoders return an error for malformed text and never a partial result.
 * The text helpers ignore the locale.
 */
#include "internal/base/encoding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace quelt {

namespace {
const char kHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kB64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes. A single "f" (0x66) is
// filled up with zero bits and gives 25 and 32, so "Zg", plus "==" when padded.
std::string b64Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through uint8_t stops bytes from 0x80 up being sign-extended over their neighbours.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Collects six bits per character and emits a byte once eight are there. "Zg" gives 25 and 32, so
// acc is 1632; 1632 >> 4 is 102, "f", with four zero bits left over. "Zh" would leave a 1 there
// and is refused.
Result<std::string> b64Decode(std::string_view in, const char* alphabet, bool pad) {
  static const Error bad = Error::New("illegal base64 data");
  int table[256];
  for (int& t : table) t = -1;
  for (int k = 0; k < 64; k++) table[static_cast<uint8_t>(alphabet[k])] = k;
  if (pad) {
    // The length is checked before the padding is removed, so "Zg" fails here. At most two signs
    // are stripped; another one is caught by the table.
    if (in.size() % 4 != 0) return bad;
    size_t p = 0;
    while (p < 2 && !in.empty() && in.back() == '=') {
      in.remove_suffix(1);
      p++;
    }
  }
  // One character beyond a group of four holds six bits, too few for a byte.
  if (in.size() % 4 == 1) return bad;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = table[static_cast<uint8_t>(c)];
    if (v < 0) return bad;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad;
  return out;
}
}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  static const Error bad = Error::New("invalid hex text");
  if (hex.size() % 2) return bad;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    // hexValue gives -1 for a non-hex character, which must be caught before the shift.
    if (hi < 0 || lo < 0) return bad;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Base64URLEncode(std::string_view bytes) { return b64Encode(bytes, kB64URL, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return b64Decode(text, kB64URL, false); }
std::string Base64Encode(std::string_view bytes) { return b64Encode(bytes, kB64Std, true); }
Result<std::string> Base64Decode(std::string_view text) { return b64Decode(text, kB64Std, true); }

// The context is held as void*, which keeps the OpenSSL types out of the header; the destructor
// frees it.
Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
// Ends the hash: the object must not be updated or finished again afterwards.
Sha256Digest Sha256Hasher::Final() {
  Sha256Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &n);
  return d;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Hasher h;
  h.Update(data);
  return h.Final();
}

std::string Sha256Hex(std::string_view data) {
  auto d = Sha256(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int, so a larger n is refused before the cast could change it.
  if (n > INT_MAX || RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error::New("the random source failed");
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only the length can cause an early return; CRYPTO_memcmp does not stop at the first
  // difference.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool DecodeUTF8(std::string_view s, size_t& i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (i >= s.size()) return false;
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    i++;
    return true;
  }
  size_t len;
  // min is the smallest value that needs this many bytes. The pair C0 AF decodes to 0x2F, below
  // 0x80, and is refused as overlong.
  char32_t v, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // Must come before the loop, which reads all len bytes.
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  // The outputs are written only after every check, so a failure leaves both i and cp as they
  // were.
  cp = v;
  i += len;
  return true;
}

bool ValidUTF8(std::string_view s) {
  char32_t cp;
  // The step is made by DecodeUTF8 itself; empty text is valid.
  for (size_t i = 0; i < s.size();) {
    if (!DecodeUTF8(s, i, cp)) return false;
  }
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only A to Z are folded; bytes outside ASCII must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result points into the caller's text, so it must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace quelt
