/*
 * Converts between JSON text and values without exceptions, and reads typed fields from a decoded
 * object. The typed readers look keys up through find, which returns nullptr once an error is
 * stored, so calls can be chained unchecked and err asked once at the end. An output is assigned
 * only after its value has passed the type check, so a failed read leaves it as it was.
 */
#include "internal/base/json.h"

#include <cmath>

namespace quelt {

// An indent of -1 puts everything on one line; the false leaves non-ASCII characters unescaped.
std::string JsonDump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string JsonDumpIndent(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Result<Json> JsonParse(std::string_view text) {
  // The false turns exceptions off, so a syntax error yields a discarded value instead.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Error::New("invalid JSON");
  return j;
}

// Only a reference is kept: the value must outlive the reader and the pointers Raw returns.
JsonReader::JsonReader(const Json& j) : j_(j) {}

const Json* JsonReader::find(const char* key) {
  if (err_ || !j_.is_object()) return nullptr;
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

// Unlike find, this ignores a stored error, so it still returns values after a failed read.
const Json* JsonReader::Raw(const char* key) const {
  if (!j_.is_object()) return nullptr;
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

// Called only after find has returned a value, which means no earlier error can be overwritten
// here.
void JsonReader::fail(const char* key, const char* want) {
  err_ = Errorf("json: cannot unmarshal field %s: want %s", key, want);
}

JsonReader& JsonReader::Str(const char* key, std::string& out) {
  if (auto* v = find(key)) {
    if (v->is_string()) out = v->get<std::string>();
    else fail(key, "string");
  }
  return *this;
}

JsonReader& JsonReader::Bool(const char* key, bool& out) {
  if (auto* v = find(key)) {
    if (v->is_boolean()) out = v->get<bool>();
    else fail(key, "bool");
  }
  return *this;
}

JsonReader& JsonReader::Int(const char* key, int64_t& out) {
  if (auto* v = find(key)) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      fail(key, "integer");  // would wrap to a negative number
    } else if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else if (v->is_number_float()) {
      // A whole number written with a fraction or exponent; outside int64's
      // range the conversion itself would be undefined.
      double d = v->get<double>();
      // -2^63 is a valid int64, while 2^63 is one past the largest, hence >= and <. 1e3 is read as
      // 1000; 1.5 fails the trunc test.
      if (d >= -0x1p63 && d < 0x1p63 && d == std::trunc(d)) out = static_cast<int64_t>(d);
      else fail(key, "integer");
    } else {
      fail(key, "integer");
    }
  }
  return *this;
}

JsonReader& JsonReader::Uint(const char* key, uint64_t& out) {
  if (auto* v = find(key)) {
    // Stricter than Int: negative numbers and whole numbers written as 1.0 are refused.
    if (v->is_number_unsigned()) out = v->get<uint64_t>();
    else fail(key, "unsigned integer");
  }
  return *this;
}

JsonReader& JsonReader::Double(const char* key, double& out) {
  if (auto* v = find(key)) {
    // Integers are accepted too; beyond 2^53 they may be rounded.
    if (v->is_number()) out = v->get<double>();
    else fail(key, "number");
  }
  return *this;
}

JsonReader& JsonReader::StrList(const char* key, std::vector<std::string>& out) {
  if (auto* v = find(key)) {
    if (!v->is_array()) {
      fail(key, "list of strings");
      return *this;
    }
    // Collected aside so that a bad element leaves out untouched. An empty array does replace out
    // with an empty list.
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (!e.is_string()) {
        fail(key, "list of strings");
        return *this;
      }
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
  }
  return *this;
}

}  // namespace quelt
