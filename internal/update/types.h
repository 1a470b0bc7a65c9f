// Records of the update checker that cross the control channel and the local API.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/json.h"

namespace quelt::update {

struct State {
  std::string running;
  std::string staged;
  int64_t checked = 0;
  bool busy = false;
  std::string error;
  bool disabled = false;
};

// One entry of the manifest.
struct Release {
  std::string file;
  std::string product;
  std::string version;
  std::string sha256;
  int64_t size = 0;
  bool hidden = false;
};

inline Json ToJson(const State& s) {
  Json j;
  j["running"] = s.running;
  j["staged"] = s.staged;
  j["checked"] = s.checked;
  j["busy"] = s.busy;
  j["error"] = s.error;
  j["disabled"] = s.disabled;
  return j;
}

inline Error FromJson(const Json& j, State& s) {
  if (!j.is_object()) return Error::New("json: cannot unmarshal into State");
  JsonReader r(j);
  r.Str("running", s.running).Str("staged", s.staged).Int("checked", s.checked).Bool("busy", s.busy);
  r.Str("error", s.error).Bool("disabled", s.disabled);
  return r.err();
}

inline Json ToJson(const Release& x) {
  Json j;
  j["file"] = x.file;
  j["product"] = x.product;
  j["version"] = x.version;
  j["sha256"] = x.sha256;
  j["size"] = x.size;
  j["hidden"] = x.hidden;
  return j;
}

inline Error FromJson(const Json& j, Release& x) {
  if (!j.is_object()) return Error::New("json: cannot unmarshal into Release");
  JsonReader r(j);
  r.Str("file", x.file).Str("product", x.product).Str("version", x.version).Str("sha256", x.sha256);
  r.Int("size", x.size).Bool("hidden", x.hidden);
  return r.err();
}

// What the control channel needs of the update checker.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual State GetState() = 0;  // the checker's state (disabled computed now)
  virtual void CheckAsync() = 0;  // start a check in the background
  virtual Error CanApply() = 0;   // whether a staged update could be installed now
  virtual Error Apply() = 0;      // start installing the staged update
};

}  // namespace quelt::update
