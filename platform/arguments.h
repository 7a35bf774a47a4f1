// The words of the command line. A POSIX shell expands the patterns in a
// command (`*.hfe`) before the program starts; the Windows command prompt
// hands them over as typed, and a console program expands them itself, as
// the C runtime's wildcard expansion does. arguments_posix.cc passes the
// words on as they are; arguments_windows.cc lists the names that each
// pattern matches, following the rules of argument_rules.h. CMake picks
// the one.
#ifndef TRACKLOOM_PLATFORM_ARGUMENTS_H_
#define TRACKLOOM_PLATFORM_ARGUMENTS_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

/// The words argv[0] to argv[argc - 1], with each file argument that holds
/// `*` or `?` replaced by the names it matches where the system leaves that
/// to the program (ExpandFileArguments of argument_rules.h);
/// `options_with_value` names the options whose value is the next word.
/// Elsewhere, the words as they are.
std::vector<std::string> ExpandCommandLine(int argc, const char* const* argv,
                                           std::span<const std::string_view> options_with_value);

#endif  // TRACKLOOM_PLATFORM_ARGUMENTS_H_
