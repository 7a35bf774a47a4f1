// The rules of expanding the patterns of a command line that hold on every
// platform, as the Windows C runtime applies them: which words are patterns,
// how the names that one matches are ordered and joined to its folder, and
// what stays as typed. arguments_windows.cc follows them with the system's
// listing of a folder; nothing here makes a system call.
//
// The C runtime expands every word with `*` or `?` that was not quoted.
// The program cannot see the quotes any more, so only the words that it
// takes as file names are expanded: neither an option, nor the value of one
// (`-o` OUT.dsk, `--output=OUT.dsk`), whatever they hold.
#ifndef TRACKLOOM_PLATFORM_ARGUMENT_RULES_H_
#define TRACKLOOM_PLATFORM_ARGUMENT_RULES_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// True when `word` holds a `*` or a `?`.
bool IsWildcardPattern(std::string_view word);

/// The folder part of `pattern`, which each name that it matches is joined
/// to: everything up to its last `\` or `/`, or its drive (`C:`) where it
/// has no separator after one; "" for a pattern in the current folder.
std::string_view FolderOfPattern(std::string_view pattern);

/// True when `a` comes before `b` in the order of the matches: by name
/// without regard to ASCII case, as NTFS lists a folder, and names that
/// differ in case only by their bytes, so that the order is the same on
/// every run and every file system.
bool ComesBeforeInListing(std::string_view a, std::string_view b);

/// The names of the entries that a pattern matches, without their folder,
/// in any order; none when the pattern matches nothing or cannot be listed.
using ListMatchingNames = std::function<std::vector<std::string>(const std::string& pattern)>;

/// The words argv[0] to argv[argc - 1], each file argument with `*` or `?`
/// replaced by the names that `list` gives for it, but for "." and "..",
/// joined to the pattern's folder and in the order of ComesBeforeInListing;
/// a pattern that matches nothing else stays as it is. File arguments are
/// the words after argv[0] that are no option: "-", "" and every word that
/// does not begin with "-", and every word after "--". An option of
/// `options_with_value` takes the next word as its value.
std::vector<std::string> ExpandFileArguments(int argc, const char* const* argv,
                                             std::span<const std::string_view> options_with_value,
                                             const ListMatchingNames& list);

#endif  // TRACKLOOM_PLATFORM_ARGUMENT_RULES_H_
