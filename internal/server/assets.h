// The front-end files compiled into the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelt::assets {

struct File {
  std::string name;  // path below the front-end folder, "/"-separated
  std::string_view data;
};

// Every built-in file, sorted by name.
std::vector<File> All();

}  // namespace quelt::assets
