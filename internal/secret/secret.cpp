/*
 * Keeps passwords and tokens as items of the platform keyring, each under a prefixed target name
 * in lower case. The public functions add the prefix and go through put, fetch or remove, which
 * check the key first, then ask whether a store answers, and only then read or change an item.
 * Passwords become UTF-16LE on the way in and UTF-8 again on the way out, while tokens pass
 * through byte for byte. No secret is cached here, so every read goes back to the platform.
 */
#include "internal/secret/secret.h"

#include "internal/base/encoding.h"

#include "internal/secret/secret_platform.h"

namespace quelt::secret {

const Error ErrNoStoredPassword = Error::New(kNoStoredPassword);
const Error ErrUnavailable = Error::New("no credential store is available");

namespace {

constexpr const char* kPasswordPrefix = "quelt-client:";
// The two prefixes part at the character after "quelt-client", so a password and a token under the
// same key cannot share a target.
constexpr const char* kTokenPrefix = "quelt-client-sso:";
constexpr char32_t kReplacement = 0xFFFD;

// The size of c picks the length; each continuation byte then carries six bits. U+20AC is at least
// 0x800 and gives E2 82 AC. Surrogates are not checked here, so DecodeUTF16LE must replace
// unpaired ones before calling.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The code point at s[i], advancing i; an invalid sequence yields
// kReplacement and advances one byte.
char32_t nextUTF8(std::string_view s, size_t& i, bool& valid) {
  char32_t cp;
  valid = DecodeUTF8(s, i, cp);
  if (valid) return cp;
  ++i;
  return kReplacement;
}

// Keys reach libsecret as C strings, where a zero byte would cut the name short and let two keys
// meet at one item. An empty key passes. The valid flag decides, not the returned code point,
// because a key may hold a genuine U+FFFD.
Error checkKey(const std::string& key) {
  if (key.find('\0') != std::string::npos) return Error::New("invalid argument: the key holds a zero character");
  size_t i = 0;
  bool valid = true;
  while (i < key.size()) {
    nextUTF8(key, i, valid);
    if (!valid) return Error::New("invalid argument: the key is not valid UTF-8");
  }
  return {};
}

Error unavailable() {
  std::string problem;
  if (platform::Available(problem)) return {};
  return Wrapf(ErrUnavailable, "%w: %s", problem.c_str());
}

Error platformMessage(const char* op, const Error& err) {
  std::string msg = err.message();
  if (msg.empty()) msg = "unknown error";
  return Wrap(err, std::string(op) + " failed: " + msg);
}

// Target names compare without regard to case, as credential names do on
// Windows: "Demo" and "demo" are one account's password.
std::string targetKey(const std::string& target) { return ToLowerASCII(target); }

Error put(const std::string& target, const std::string& key, std::string_view blob) {
  if (auto err = checkKey(key)) return err;
  if (auto err = unavailable()) return err;
  if (auto err = platform::Write(targetKey(target), key, blob)) return platformMessage("CredWrite", err);
  return {};
}

Result<std::string> fetch(const std::string& target, const std::string& key) {
  if (auto err = checkKey(key)) return err;
  if (auto err = unavailable()) return err;
  bool found = false;
  std::string blob;
  if (auto err = platform::Read(targetKey(target), found, blob)) return platformMessage("CredRead", err);
  if (!found || blob.empty()) return ErrNoStoredPassword;
  return blob;
}

Error remove(const std::string& target, const std::string& key) {
  if (auto err = checkKey(key)) return err;
  if (auto err = unavailable()) return err;
  bool deleted = false;
  if (auto err = platform::Delete(targetKey(target), deleted)) return platformMessage("CredDelete", err);
  return {};
}

}  // namespace

namespace detail {

std::string EncodeUTF16LE(std::string_view text) {
  std::string out;
  // Two bytes per input byte is the upper bound: ASCII doubles, while a four-byte sequence stays
  // at four.
  out.reserve(text.size() * 2);
  auto unit = [&](char16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  size_t i = 0;
  bool valid = true;
  while (i < text.size()) {
    char32_t c = nextUTF8(text, i, valid);
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 here: the top ten bits, 0x3D, give 0xD83D and the low ten, 0x200,
      // give 0xDE00, stored as 3D D8 00 DE.
      c -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (c >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string DecodeUTF16LE(std::string_view bytes) {
  size_t n = bytes.size() / 2;  // an odd last byte is dropped
  auto at = [&](size_t k) {
    // The cast to unsigned char comes first because a negative char would spread its sign bits
    // over the high byte.
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                 (static_cast<unsigned char>(bytes[2 * k + 1]) << 8));
  };
  std::string out;
  for (size_t k = 0; k < n; ++k) {
    char16_t u = at(k);
    // The bound on k + 1 must stand before the reads of at(k + 1). A high surrogate without its
    // partner falls to the next branch, and the unit after it is decoded by itself.
    if (u >= 0xD800 && u < 0xDC00 && k + 1 < n && at(k + 1) >= 0xDC00 && at(k + 1) < 0xE000) {
      appendUTF8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (at(k + 1) - 0xDC00));
      ++k;
    } else if (u >= 0xD800 && u < 0xE000) {
      appendUTF8(out, kReplacement);
    } else {
      appendUTF8(out, u);
    }
  }
  return out;
}

Error WriteBlob(const std::string& target, const std::string& user, std::string_view blob) {
  if (auto err = checkKey(target)) return err;
  if (auto err = checkKey(user)) return err;
  if (auto err = unavailable()) return err;
  if (auto err = platform::Write(targetKey(target), user, blob)) return platformMessage("CredWrite", err);
  return {};
}

Result<Blob> ReadBlob(const std::string& target) {
  if (auto err = checkKey(target)) return err;
  if (auto err = unavailable()) return err;
  Blob b;
  if (auto err = platform::Read(targetKey(target), b.found, b.data)) return platformMessage("CredRead", err);
  return b;
}

}  // namespace detail

bool Available() {
  std::string problem;
  return platform::Available(problem);
}

std::string Problem() {
  std::string problem;
  if (platform::Available(problem)) return "";
  // An empty result means the store is available, so a failure without a reason still needs some
  // text.
  return problem.empty() ? "unknown error" : problem;
}

Error Set(const std::string& key, const std::string& password) {
  return put(kPasswordPrefix + key, key, detail::EncodeUTF16LE(password));
}

Result<std::string> Get(const std::string& key) {
  auto [blob, err] = fetch(kPasswordPrefix + key, key);
  if (err) return err;
  std::string text = detail::DecodeUTF16LE(blob);
  // A blob that is not empty can still decode to nothing: a single byte holds no whole code unit.
  if (text.empty()) return ErrNoStoredPassword;
  return text;
}

// Any error gives false, so a refused key or an unavailable store looks the same as no password;
// Get tells them apart.
bool Has(const std::string& key) { return Get(key).ok(); }

Error Delete(const std::string& key) { return remove(kPasswordPrefix + key, key); }

Error SetToken(const std::string& key, const std::string& token) { return put(kTokenPrefix + key, key, token); }

Result<std::string> GetToken(const std::string& key) { return fetch(kTokenPrefix + key, key); }

Error DeleteToken(const std::string& key) { return remove(kTokenPrefix + key, key); }

}  // namespace quelt::secret
