// JSON helpers: records keep their field order, empty optional keys are left
// out, and nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/errors.h"

namespace quelt {

// Objects keep the order in which keys were added.
using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string JsonDump(const Json& j);
// Indented text (records written for people to read).
std::string JsonDumpIndent(const Json& j, int indent);
// Parses text; a syntax error becomes an error value.
Result<Json> JsonParse(std::string_view text);

// Adds key only when the value is not empty / zero / false.
inline void JsonSetOmitEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void JsonSetOmitEmpty(Json& j, const char* key, bool v) {
  if (v) j[key] = v;
}
inline void JsonSetOmitEmpty(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

// Reads fields of a decoded object the way a typed decoder would: a missing
// key or null leaves the field unchanged, a value of another type is an error.
// The first error is kept; later reads do nothing.
class JsonReader {
 public:
  explicit JsonReader(const Json& j);
  JsonReader& Str(const char* key, std::string& out);
  JsonReader& Bool(const char* key, bool& out);
  JsonReader& Int(const char* key, int64_t& out);
  JsonReader& Uint(const char* key, uint64_t& out);
  JsonReader& Double(const char* key, double& out);
  JsonReader& StrList(const char* key, std::vector<std::string>& out);
  // The raw value, or nullptr when absent or null.
  const Json* Raw(const char* key) const;
  const Error& err() const { return err_; }

 private:
  const Json* find(const char* key);
  void fail(const char* key, const char* want);
  const Json& j_;
  Error err_;
};

// Decodes an object with the reader; not an object is an error.
template <class F>
Error JsonDecodeObject(std::string_view text, F&& fill) {
  auto [j, err] = JsonParse(text);
  if (err) return err;
  if (!j.is_object()) return Error::New("json: cannot unmarshal into an object");
  JsonReader r(j);
  fill(r);
  return r.err();
}

}  // namespace quelt
