// The patterns of a Windows command line, expanded as the C runtime does:
// FindFirstFileExW and FindNextFileW list the names that each one matches,
// hidden and system files too. The words come in the code page of the
// process (UTF-8, by the manifest), as the program takes its other names,
// and the names go back in it.
#include <windows.h>

#include "platform/argument_rules.h"
#include "platform/arguments.h"
#include "platform/code_page_windows.h"

namespace {

std::vector<std::string> ListNames(const std::string& pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileExW(Wide(pattern).c_str(), FindExInfoBasic, &entry,
                                         FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(Narrow(entry.cFileName));
  } while (FindNextFileW(search, &entry) != 0);
  FindClose(search);
  return names;
}

}  // namespace

std::vector<std::string> ExpandCommandLine(int argc, const char* const* argv,
                                           std::span<const std::string_view> options_with_value) {
  return ExpandFileArguments(argc, argv, options_with_value, ListNames);
}
