/*
 * Reads and writes typed values kept as members of JSON objects, one file per key below a root
 * chosen by hive. A call first splits the key and walks down from the root, adopting the spelling
 * of an existing entry when only the case differs. Reading then loads the file, finds the member
 * and checks its data; the typed readers add a check of the type. Write and DeleteValue hold one
 * mutex from resolving the path to replacing the file, so threads cannot lose each other's
 * changes. Reads take no lock and rely on the file being replaced whole.
 */
#include "internal/registry/registry.h"

#include <cstdlib>
#include <limits>
#include <mutex>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"

namespace quelt::registry {

// Wrapf places one of these at %w and adds the path or name around it. Is still finds it inside
// the wrapped error, so test with Is and not by message text.
const Error ErrKeyNotFound = Error::New("registry: key not found");
const Error ErrValueNotFound = Error::New("registry: value not found");
const Error ErrWrongType = Error::New("registry: value has another type");
const Error ErrBadKeyPath = Error::New("registry: invalid key path");
const Error ErrMalformed = Error::New("registry: malformed key file");

namespace {

// Key files are a few lines; anything far larger is not one of ours.
constexpr size_t kMaxKeyFile = 1 << 20;

std::mutex writeMu;  // one writer at a time keeps read-modify-write whole

// Leaves the members the type does not use at their defaults, which the fuzz target checks after
// each successful decode.
Value make(Type t) {
  Value v;
  v.type = t;
  return v;
}

// The inverse of TypeName, so a new type needs an entry in both. Matching is exact: "SZ" is
// refused, unlike key parts and value names, where case is ignored.
Result<Type> typeFromName(const std::string& s) {
  if (s == "sz") return Type::Sz;
  if (s == "expand_sz") return Type::ExpandSz;
  if (s == "multi_sz") return Type::MultiSz;
  if (s == "dword") return Type::Dword;
  if (s == "qword") return Type::Qword;
  return Errorf("unknown type \"%s\"", s.c_str());
}

}  // namespace

// The backslash-separated parts of a key path, checked for safety.
Result<std::vector<std::string>> detail::SplitKey(const std::string& key) {
  std::string_view k = key;
  // One separator is dropped at each end, not a run of them. Two backslashes alone leave nothing
  // and count as an empty key; three leave one, which splits into empty parts and is refused
  // below.
  if (!k.empty() && k.front() == '\\') k.remove_prefix(1);
  if (!k.empty() && k.back() == '\\') k.remove_suffix(1);
  if (k.empty()) return Wrapf(ErrBadKeyPath, "%w: empty key");
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = k.find('\\', start);
    std::string part(k.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // resolve joins the parts with "/", so a slash or ".." inside one would change which folder is
    // reached, and a zero byte would end the path early in C file calls.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.find('\0') != std::string::npos) {
      return Wrapf(ErrBadKeyPath, "%w \"%s\"", key.c_str());
    }
    parts.push_back(std::move(part));
    // For "a\b" the first round finds the separator at 1, stores "a" and sets start to 2; the
    // second finds none, stores "b" and ends here.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

namespace {

// The entry of dir named `name`, or else one whose name matches ignoring
// case; `name` itself when neither exists (so writes create it as given).
std::string findEntry(const std::string& dir, const std::string& name) {
  std::string exact = dir + "/" + name;
  if (PathExists(exact)) return name;
  auto [names, err] = ListDir(dir);
  // A folder that cannot be listed is treated as having no match. The caller then gets a path with
  // the given spelling, and any real trouble shows up when that path is used.
  if (err) return name;
  for (const auto& n : names) {
    if (EqualFoldASCII(n, name)) return n;
  }
  return name;
}

// Unset and empty both come back as an empty string, so Root falls back to its default in either
// case.
std::string envPath(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Reads the key file: its text, ErrKeyNotFound, or another error.
Result<std::string> readKeyFile(const std::string& path) {
  auto [data, err] = ReadFileLimited(path, kMaxKeyFile);
  if (!err) return data;
  // A missing file needs its own error because Write takes it as a new key and DeleteValue as
  // nothing to do. Other failures must not look like it, or Write would start from an empty object
  // and drop the stored values.
  if (IsNotExist(err)) return Wrapf(ErrKeyNotFound, "%w: %s", path.c_str());
  if (Is(err, ErrNotRegularFile)) return Wrapf(ErrMalformed, "%w %s: not a regular file", path.c_str());
  if (Is(err, ErrFileTooLarge)) return Wrapf(ErrMalformed, "%w %s: too large", path.c_str());
  return Wrapf(err, "registry: %w");
}

// Accepts only an object at the top, since the lookups and edits that follow work on named
// members.
Result<Json> parseKey(std::string_view text, const std::string& path) {
  auto [j, perr] = JsonParse(text);
  if (perr) return Wrapf(ErrMalformed, "%w %s: not valid JSON", path.c_str());
  if (!j.is_object()) return Wrapf(ErrMalformed, "%w %s: not a JSON object", path.c_str());
  return j;
}

Result<Json> loadKey(const std::string& path) {
  auto [text, err] = readKeyFile(path);
  if (err) return err;
  return parseKey(text, path);
}

// The member for a value name: exact first, then ignoring case.
const Json* findValue(const Json& obj, const std::string& name) {
  // The returned pointer refers into obj, so obj must outlive its use. DecodeValue keeps the
  // parsed object in a local until decodeValue has copied the data out.
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldASCII(it.key(), name)) return &*it;
  }
  return nullptr;
}

// Checks one entry from the outside in: object, type name, presence of data, then the form of the
// data. Each failure becomes ErrMalformed with the path and value name, so a caller never receives
// a partly filled Value.
Result<Value> decodeValue(const Json& e, const std::string& path, const std::string& name) {
  auto bad = [&](const char* why) {
    return Wrapf(ErrMalformed, "%w %s: value \"%s\": %s", path.c_str(), name.c_str(), why);
  };
  if (!e.is_object()) return bad("not an object");
  auto t = e.find("type");
  if (t == e.end() || !t->is_string()) return bad("no type");
  auto [type, terr] = typeFromName(t->get<std::string>());
  if (terr) return bad(terr.c_str());
  auto d = e.find("value");
  if (d == e.end()) return bad("no data");
  Value v = make(type);
  switch (type) {
    case Type::Sz:
    case Type::ExpandSz:
      if (!d->is_string()) return bad("data is not a string");
      v.str = d->get<std::string>();
      break;
    case Type::MultiSz:
      if (!d->is_array()) return bad("data is not a list of strings");
      for (const auto& s : *d) {
        if (!s.is_string()) return bad("data is not a list of strings");
        v.multi.push_back(s.get<std::string>());
      }
      break;
    case Type::Dword:
    case Type::Qword: {
      // A signed integer is accepted if it is not negative. So -1 fails on its sign, and 1.5 fails
      // because it is no integer; neither is converted silently by the get below.
      if (!d->is_number_unsigned() && !(d->is_number_integer() && d->get<int64_t>() >= 0)) {
        return bad("data is not a non-negative integer");
      }
      v.num = d->get<uint64_t>();
      // Checked after the read into 64 bits, so 4294967296 is seen at full size and refused as a
      // dword, while the same number is a valid qword.
      if (type == Type::Dword && v.num > std::numeric_limits<uint32_t>::max()) return bad("dword out of range");
      break;
    }
  }
  return v;
}

Json encodeValue(const Value& v) {
  Json e = Json::object();
  e["type"] = TypeName(v.type);
  switch (v.type) {
    case Type::Sz:
    case Type::ExpandSz:
      e["value"] = v.str;
      break;
    case Type::MultiSz:
      e["value"] = v.multi;
      break;
    case Type::Dword:
      // The narrowing loses nothing here, because Write has already refused a dword above 32 bits.
      e["value"] = static_cast<uint32_t>(v.num);
      break;
    case Type::Qword:
      e["value"] = v.num;
      break;
  }
  return e;
}

Error writeAtomic(const std::string& path, const std::string& data, unsigned mode) {
  if (auto err = WriteFileAtomic(path, data, mode)) return Wrapf(err, "registry: %w");
  return {};
}

// Resolves the key file; with create, makes the missing folders.
Result<std::string> resolve(Hive hive, const std::string& key, bool create) {
  // Splitting comes before any folder is made, so a refused key leaves the disk untouched.
  auto [parts, kerr] = detail::SplitKey(key);
  if (kerr) return kerr;
  auto [root, rerr] = Root(hive);
  if (rerr) return rerr;
  // Machine folders can be listed and entered by other users, in line with the 0644 key files;
  // user folders are for their owner alone.
  unsigned dirMode = hive == Hive::Machine ? 0755 : 0700;
  if (create) {
    if (auto err = MakeDirs(root, dirMode)) return Wrapf(err, "registry: %w");
  }
  std::string dir = root;
  // Stops before the last part, which names the file. Writing i + 1 on the left avoids subtracting
  // from an unsigned size.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // The right side is evaluated before dir grows, so findEntry searches the parent folder. With
    // "SOFTWARE" on disk, the part "software" extends the path by "SOFTWARE".
    dir += "/" + findEntry(dir, parts[i]);
    if (create) {
      // Runs for folders that already exist too, so repeated writes depend on MakeDir accepting
      // them.
      if (auto err = MakeDir(dir, dirMode)) return Wrapf(err, "registry: %w");
    }
  }
  // The suffix is added before matching, so it takes part in the case-insensitive search. It also
  // lets key "K" and its subkey "K\Sub" live side by side as K.json and K/Sub.json.
  return dir + "/" + findEntry(dir, parts.back() + ".json");
}

}  // namespace

Value Value::Sz(std::string s) {
  Value v = make(Type::Sz);
  v.str = std::move(s);
  return v;
}
Value Value::ExpandSz(std::string s) {
  Value v = make(Type::ExpandSz);
  v.str = std::move(s);
  return v;
}
Value Value::MultiSz(std::vector<std::string> list) {
  Value v = make(Type::MultiSz);
  v.multi = std::move(list);
  return v;
}
// The parameter type keeps the number within 32 bits, but num is a public member and can be
// changed later, which is why Write checks again.
Value Value::Dword(uint32_t n) {
  Value v = make(Type::Dword);
  v.num = n;
  return v;
}
Value Value::Qword(uint64_t n) {
  Value v = make(Type::Qword);
  v.num = n;
  return v;
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::Sz: return "sz";
    case Type::ExpandSz: return "expand_sz";
    case Type::MultiSz: return "multi_sz";
    case Type::Dword: return "dword";
    case Type::Qword: return "qword";
  }
  // Reached only by a number cast to Type that matches no enumerator; typeFromName does not accept
  // this name back.
  return "unknown";
}

// The environment is read on each call, so a changed variable applies from the next read or write.
// Only the user hive can fail, when no configuration folder can be determined.
Result<std::string> Root(Hive hive) {
  if (hive == Hive::Machine) {
    std::string r = envPath("QUELT_REGISTRY_MACHINE");
    return r.empty() ? std::string("/etc/quelt/registry") : r;
  }
  std::string r = envPath("QUELT_REGISTRY_USER");
  if (!r.empty()) return r;
  auto [conf, err] = RoamingAppData();
  if (err) return Wrapf(err, "registry: no user folder: %w");
  return JoinPath({conf, "quelt", "registry"});
}

// Creates nothing, and returns the spelling found on disk where an entry matches.
Result<std::string> KeyFile(Hive hive, const std::string& key) { return resolve(hive, key, false); }

Result<Value> detail::DecodeValue(std::string_view text, const std::string& path, const std::string& key,
                                  const std::string& name) {
  // Only the requested entry is decoded after the parse, so a bad entry elsewhere in the object
  // does not spoil this one.
  auto [obj, err] = parseKey(text, path);
  if (err) return err;
  const Json* e = findValue(obj, name);
  if (!e) return Wrapf(ErrValueNotFound, "%w: \"%s\" in %s", name.c_str(), key.c_str());
  return decodeValue(*e, path, name);
}

Result<Value> Read(Hive hive, const std::string& key, const std::string& name) {
  auto [path, err] = resolve(hive, key, false);
  if (err) return err;
  auto [text, rerr] = readKeyFile(path);
  if (rerr) return rerr;
  return detail::DecodeValue(text, path, key, name);
}

namespace {
Error wrongType(const std::string& key, const std::string& name, Type have, const char* want) {
  return Wrapf(ErrWrongType, "%w: \"%s\" in %s is %s, not %s", name.c_str(), key.c_str(), TypeName(have), want);
}
}  // namespace

Result<std::string> ReadString(Hive hive, const std::string& key, const std::string& name) {
  auto [v, err] = Read(hive, key, name);
  if (err) return err;
  if (v.type != Type::Sz && v.type != Type::ExpandSz) return wrongType(key, name, v.type, "sz");
  return v.str;
}

Result<std::vector<std::string>> ReadMultiString(Hive hive, const std::string& key, const std::string& name) {
  auto [v, err] = Read(hive, key, name);
  if (err) return err;
  if (v.type != Type::MultiSz) return wrongType(key, name, v.type, "multi_sz");
  return v.multi;
}

Result<uint32_t> ReadDword(Hive hive, const std::string& key, const std::string& name) {
  auto [v, err] = Read(hive, key, name);
  if (err) return err;
  if (v.type != Type::Dword) return wrongType(key, name, v.type, "dword");
  // Lossless, because decodeValue refuses a dword above 32 bits.
  return static_cast<uint32_t>(v.num);
}

Result<uint64_t> ReadQword(Hive hive, const std::string& key, const std::string& name) {
  auto [v, err] = Read(hive, key, name);
  if (err) return err;
  // A dword is not widened here; ReadInteger is the reader that takes both widths.
  if (v.type != Type::Qword) return wrongType(key, name, v.type, "qword");
  return v.num;
}

Result<uint64_t> ReadInteger(Hive hive, const std::string& key, const std::string& name) {
  auto [v, err] = Read(hive, key, name);
  if (err) return err;
  if (v.type != Type::Dword && v.type != Type::Qword) return wrongType(key, name, v.type, "dword or qword");
  return v.num;
}

Error Write(Hive hive, const std::string& key, const std::string& name, const Value& value) {
  // Done before the lock and before resolve creates folders, so an out-of-range value changes
  // nothing on disk.
  if (value.type == Type::Dword && value.num > std::numeric_limits<uint32_t>::max()) {
    return Errorf("registry: dword %s out of range", name.c_str());
  }
  std::lock_guard<std::mutex> lock(writeMu);
  auto [path, err] = resolve(hive, key, true);
  if (err) return err;
  Json obj = Json::object();
  auto [existing, lerr] = loadKey(path);
  // Only an absent file allows starting from an empty object. Any other error returns here, before
  // the file could be replaced.
  if (lerr && !Is(lerr, ErrKeyNotFound)) return lerr;
  if (!lerr) obj = std::move(existing);
  // Replace a differently-cased name in place rather than keeping both.
  std::string slot = name;
  // If the exact name is present, slot stays as given. Otherwise writing "CORVEL" over a stored
  // "Corvel" picks "Corvel" as the slot.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() != name && EqualFoldASCII(it.key(), name) && obj.find(name) == obj.end()) slot = it.key();
  }
  // Replaces the whole entry, type included, so a value may change from sz to dword.
  obj[slot] = encodeValue(value);
  return writeAtomic(path, JsonDumpIndent(obj, 2) + "\n", hive == Hive::Machine ? 0644 : 0600);
}

Error DeleteValue(Hive hive, const std::string& key, const std::string& name) {
  std::lock_guard<std::mutex> lock(writeMu);
  auto [path, err] = resolve(hive, key, false);
  if (err) return err;
  auto [obj, lerr] = loadKey(path);
  // Must precede the general error check, since a missing key counts as already deleted.
  if (Is(lerr, ErrKeyNotFound)) return {};
  if (lerr) return lerr;
  std::string slot;
  bool found = false;
  // An exact match is preferred, as in findValue, so deleting removes the entry a read of the same
  // name would return.
  if (obj.contains(name)) {
    slot = name;
    found = true;
  } else {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (EqualFoldASCII(it.key(), name)) {
        slot = it.key();
        found = true;
        break;
      }
    }
  }
  // Returns without rewriting the file when there is nothing to remove.
  if (!found) return {};
  obj.erase(slot);
  // Removing the last value leaves a file with an empty object. The key still exists, so later
  // reads report ErrValueNotFound and not ErrKeyNotFound.
  return writeAtomic(path, JsonDumpIndent(obj, 2) + "\n", hive == Hive::Machine ? 0644 : 0600);
}

}  // namespace quelt::registry
