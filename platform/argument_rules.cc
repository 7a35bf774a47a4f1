/*
 * Builds the final word list in one pass: options and their values are copied, while patterns are
 * listed through the caller's callback, sorted and joined to their folder. The other functions are
 * helpers of that pass and keep no state.
 */
#include "platform/argument_rules.h"

#include <algorithm>
#include <cstddef>

bool IsWildcardPattern(std::string_view word) {
  return word.find_first_of("*?") != std::string_view::npos;
}

std::string_view FolderOfPattern(std::string_view pattern) {
  const std::size_t separator = pattern.find_last_of("\\/");
  if (separator != std::string_view::npos) return pattern.substr(0, separator + 1);
  // `C:*.dsk` has no separator, so `C:` is kept and the joined names stay relative to that drive's
  // current folder.
  const bool drive =
      pattern.size() >= 2 && pattern[1] == ':' &&
      ((pattern[0] >= 'A' && pattern[0] <= 'Z') || (pattern[0] >= 'a' && pattern[0] <= 'z'));
  return drive ? pattern.substr(0, 2) : std::string_view();
}

bool ComesBeforeInListing(std::string_view a, std::string_view b) {
  const auto fold = [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  };
  const auto folded_less = [&](char x, char y) {
    // Unsigned, so that UTF-8 bytes above 0x7F sort after ASCII even where char is signed.
    return static_cast<unsigned char>(fold(x)) < static_cast<unsigned char>(fold(y));
  };
  if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), folded_less)) {
    return true;
  }
  if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), folded_less)) {
    return false;
  }
  // Equal but for case: bytes decide, `A` before `a`, as std::sort may leave ties in any order.
  return a < b;
}

std::vector<std::string> ExpandFileArguments(int argc, const char* const* argv,
                                             std::span<const std::string_view> options_with_value,
                                             const ListMatchingNames& list) {
  std::vector<std::string> words;
  if (argc > 0) words.emplace_back(argv[0]);
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (!only_files && word.size() > 1 && word[0] == '-') {
      words.emplace_back(word);
      // The `--` is copied too; after it, even `-*.dsk` is expanded as a file.
      only_files = word == "--";
      const bool takes_value = std::find(options_with_value.begin(), options_with_value.end(),
                                         word) != options_with_value.end();
      // Consuming the value here keeps `-o *.dsk` unexpanded; an option that ends the line is
      // copied alone.
      if (takes_value && i + 1 < argc) words.emplace_back(argv[++i]);
      continue;
    }
    std::vector<std::string> names;
    if (IsWildcardPattern(word)) names = list(std::string(word));
    std::erase_if(names, [](const std::string& name) { return name == "." || name == ".."; });
    // Tested after the erase, so a pattern that matches only "." and ".." also stays as typed.
    if (names.empty()) {
      words.emplace_back(word);
      continue;
    }
    std::sort(names.begin(), names.end(), ComesBeforeInListing);
    const std::string_view folder = FolderOfPattern(word);
    for (const std::string& name : names) words.push_back(std::string(folder) + name);
  }
  return words;
}
