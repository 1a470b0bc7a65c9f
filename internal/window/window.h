// The main window's remembered position: window.json in the local state
// folder (Quelt/Client), holding {"x":..,"y":..}. The size is not kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace quelt::window {

struct Pos {
  int32_t X = 0;  // "x": left edge in screen coordinates
  int32_t Y = 0;  // "y": top edge in screen coordinates
  bool operator==(const Pos&) const = default;
};

Json ToJson(const Pos& p);

// <local state folder>/Quelt/Client/window.json; empty when no such folder
// is known, which turns Load and Save into no-ops.
std::string Path();

// The saved position; none when there is no file or it does not decode.
std::optional<Pos> Load();
// Rewrites the file, creating its folder when missing.
Error Save(const Pos& p);

// The same on an explicit path.
std::optional<Pos> LoadFrom(const std::string& path);
Error SaveTo(const std::string& path, const Pos& p);

}  // namespace quelt::window
