// The log function every module takes: one finished message per call, without
// a line end. The shell adds the time stamp.
#pragma once

#include <functional>
#include <string_view>

namespace quelt {

using LogFunc = std::function<void(std::string_view message)>;

// Writes the message and a line end to standard error as one write.
void LogToStderr(std::string_view message);

}  // namespace quelt
