// A stand-in for the Windows registry: typed values under keys, kept in JSON
// files below two roots.
//
// Roots:
//   machine hive  $QUELT_REGISTRY_MACHINE, else /etc/quelt/registry
//   user hive     $QUELT_REGISTRY_USER, else $XDG_CONFIG_HOME/quelt/registry
//                 (~/.config/quelt/registry)
//
// A key path such as "SOFTWARE\Policies\Tessorn\QueltClient" names the file
//   <root>/SOFTWARE/Policies/Tessorn/QueltClient.json
// Each backslash-separated part becomes one folder level, the last part the
// file name plus ".json". A leading or trailing backslash is ignored. Parts
// that are empty, "." or "..", or hold "/" or a zero byte are refused
// (ErrBadKeyPath), so a key can never name a file outside its root. As in the
// registry, key parts and value names match ignoring ASCII letter case (an
// exact match wins).
//
// The file holds one JSON object; each member is a value name mapped to an
// object with its type and data:
//   {
//     "Corvel":            {"type": "sz",        "value": "corvel.example.org"},
//     "Path":              {"type": "expand_sz", "value": "%HOME%/bin"},
//     "AllowedVpnServers": {"type": "multi_sz",  "value": ["vpn.example.org"]},
//     "DisableAutoUpdate": {"type": "dword",     "value": 1},
//     "Limit":             {"type": "qword",     "value": 5000000000}
//   }
// dword data is an integer 0..4294967295, qword data 0..18446744073709551615;
// sz and expand_sz data are strings (expand_sz is returned unexpanded);
// multi_sz data is an array of strings. The empty name "" is the key's
// default value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace quelt::registry {

enum class Hive { Machine, User };
enum class Type { Sz, ExpandSz, MultiSz, Dword, Qword };

// The key's file does not exist.
extern const Error ErrKeyNotFound;
// The key exists but has no value of that name.
extern const Error ErrValueNotFound;
// The value exists with another type than the one asked for.
extern const Error ErrWrongType;
// The key path is unusable (empty, "..", a "/" inside a part, ...).
extern const Error ErrBadKeyPath;
// The key's file, or the value's entry in it, is not in the format above.
extern const Error ErrMalformed;

struct Value {
  Type type = Type::Sz;
  std::string str;                 // sz, expand_sz
  std::vector<std::string> multi;  // multi_sz
  uint64_t num = 0;                // dword (fits 32 bits), qword

  static Value Sz(std::string s);
  static Value ExpandSz(std::string s);
  static Value MultiSz(std::vector<std::string> v);
  static Value Dword(uint32_t n);
  static Value Qword(uint64_t n);
};

// The type's name in the file ("sz", "multi_sz", ...).
const char* TypeName(Type t);

// The root folder of a hive.
Result<std::string> Root(Hive hive);
// The file that holds a key (it need not exist).
Result<std::string> KeyFile(Hive hive, const std::string& key);

// Any value.
Result<Value> Read(Hive hive, const std::string& key, const std::string& name);
// sz or expand_sz.
Result<std::string> ReadString(Hive hive, const std::string& key, const std::string& name);
Result<std::vector<std::string>> ReadMultiString(Hive hive, const std::string& key, const std::string& name);
Result<uint32_t> ReadDword(Hive hive, const std::string& key, const std::string& name);
Result<uint64_t> ReadQword(Hive hive, const std::string& key, const std::string& name);
// dword or qword.
Result<uint64_t> ReadInteger(Hive hive, const std::string& key, const std::string& name);

// Creates or replaces one value, creating the key (and its folders) when
// missing. The file is replaced atomically; the other values of the key are
// kept as they were. A malformed key file is not overwritten.
Error Write(Hive hive, const std::string& key, const std::string& name, const Value& value);
// Removes one value; a missing key or value is not an error.
Error DeleteValue(Hive hive, const std::string& key, const std::string& name);

// The steps of Read apart from the file system.
namespace detail {
// The parts of a key path, refused as a whole when one is unsafe.
Result<std::vector<std::string>> SplitKey(const std::string& key);
// The value `name` of the key file text (read from path, for messages).
Result<Value> DecodeValue(std::string_view text, const std::string& path, const std::string& key,
                          const std::string& name);
}  // namespace detail

}  // namespace quelt::registry
