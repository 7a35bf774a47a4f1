// The shell has expanded the patterns before the program starts: the words
// are passed on as they are.
#include "platform/arguments.h"

std::vector<std::string> ExpandCommandLine(
    int argc, const char* const* argv, std::span<const std::string_view> /*options_with_value*/) {
  return {argv, argv + argc};
}
