// The platform-free rules of expanding the patterns of a command line, over
// a folder listing of the test's own: which words are expanded, the order
// of the names, and the folder joined to each.
#include "platform/argument_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kOptionsWithValue[] = {"-o", "--output"};

/// What the system would list for each pattern, in the order of the
/// folder, "." and ".." as a folder's own entries.
const std::map<std::string, std::vector<std::string>> kListings = {
    {"*.hfe", {"b.hfe", "A.hfe", "-dash.hfe", "a.hfe", ".hidden.hfe"}},
    {"*", {".", "..", "Zeta.hfe", "alpha.hfe", "Beta.hfe"}},
    {".*", {".", ".."}},
    {"disks\\*.hfe", {"two.hfe", "one.HFE"}},
    {"C:\\x\\*.hfe", {"game.hfe"}},
    {"a/b/*.hfe", {"deep.hfe"}},
    {"C:*.hfe", {"here.hfe"}},
    {"d?sk.hfe", {"disk.hfe", "dusk.hfe"}},
    {"50% off *.hfe", {"50% off a.hfe", "50% off (1).hfe"}},
};

std::vector<std::string> Expand(const std::vector<std::string>& words) {
  std::vector<const char*> argv = {"trackloom-read"};
  for (const std::string& word : words) argv.push_back(word.c_str());
  const std::vector<std::string> expanded = ExpandFileArguments(
      static_cast<int>(argv.size()), argv.data(), kOptionsWithValue,
      [](const std::string& pattern) {
        const auto listing = kListings.find(pattern);
        return listing == kListings.end() ? std::vector<std::string>() : listing->second;
      });
  EXPECT_FALSE(expanded.empty());
  if (expanded.empty()) return {};
  EXPECT_EQ("trackloom-read", expanded.front());
  return {expanded.begin() + 1, expanded.end()};
}

TEST(ArgumentRulesTest, FileArgumentsWithWildcardsAreReplacedByTheNamesTheyMatch) {
  const struct {
    std::vector<std::string> words, expanded;
  } kRows[] = {
      // Sorted without regard to case; hidden names match too.
      {{"*.hfe"}, {"-dash.hfe", ".hidden.hfe", "A.hfe", "a.hfe", "b.hfe"}},
      {{"-q", "*"}, {"-q", "alpha.hfe", "Beta.hfe", "Zeta.hfe"}},
      {{"d?sk.hfe"}, {"disk.hfe", "dusk.hfe"}},
      // The folder of the pattern, as typed, before each name.
      {{"disks\\*.hfe"}, {"disks\\one.HFE", "disks\\two.hfe"}},
      {{"C:\\x\\*.hfe"}, {"C:\\x\\game.hfe"}},
      {{"a/b/*.hfe"}, {"a/b/deep.hfe"}},
      {{"C:*.hfe"}, {"C:here.hfe"}},
      {{"50% off *.hfe"}, {"50% off (1).hfe", "50% off a.hfe"}},
      // Each pattern in its place among the other words.
      {{"first.hfe", "d?sk.hfe", "--map", "C:*.hfe"},
       {"first.hfe", "disk.hfe", "dusk.hfe", "--map", "C:here.hfe"}},
      // After "--" every word is a file name, one that begins with "-" too.
      {{"--", "*.hfe"}, {"--", "-dash.hfe", ".hidden.hfe", "A.hfe", "a.hfe", "b.hfe"}},
      {{"-q", "--", "--", "d?sk.hfe"}, {"-q", "--", "--", "disk.hfe", "dusk.hfe"}},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::PrintToString(row.words));
    EXPECT_EQ(row.expanded, Expand(row.words));
  }
}

TEST(ArgumentRulesTest, WordsThatAreNoFileNameOrMatchNothingStayAsTyped) {
  const std::vector<std::vector<std::string>> kRows = {
      // Nothing matches, or nothing but the folder's own entries.
      {"none*.hfe"},
      {".*"},
      {"-q", "missing?.hfe", "*.hfe.bak"},
      // No wildcard: never listed, even where a listing would match.
      {"disk.hfe", "", "-"},
      // Options, and the values of those that take one, whatever they hold.
      {"-o", "*.hfe", "disk.hfe"},
      {"--output", "*", "disk.hfe"},
      {"--output=*.hfe", "disk.hfe"},
      {"-o*.hfe", "disk.hfe"},
      {"-*", "-q?"},
      // An option that takes a value, last, keeps no word from the files.
      {"disk.hfe", "-o"},
  };
  for (const auto& words : kRows) {
    SCOPED_TRACE(testing::PrintToString(words));
    EXPECT_EQ(words, Expand(words));
  }
}

TEST(ArgumentRulesTest, OnlyTheValueOfAnOptionBeforeDoubleDashIsKept) {
  // "-o" after "--" is a file name, and the word after it a pattern.
  EXPECT_EQ((std::vector<std::string>{"--", "-o", "disk.hfe", "dusk.hfe"}),
            Expand({"--", "-o", "d?sk.hfe"}));
}

TEST(ArgumentRulesTest, ThePatternsFolderIsUpToItsLastSeparatorOrItsDrive) {
  const struct {
    std::string_view pattern, folder;
  } kRows[] = {
      {"*.hfe", ""},
      {"disks\\*.hfe", "disks\\"},
      {"C:\\x\\y\\*.hfe", "C:\\x\\y\\"},
      {"a/b\\c/*.hfe", "a/b\\c/"},
      {"\\\\server\\share\\*.hfe", "\\\\server\\share\\"},
      {"C:*.hfe", "C:"},
      {"z:d?sk.hfe", "z:"},
      {"1:*.hfe", ""},
      {"ab:*.hfe", ""},
  };
  for (const auto& row : kRows) {
    EXPECT_EQ(row.folder, FolderOfPattern(row.pattern)) << row.pattern;
  }
}

TEST(ArgumentRulesTest, NamesAreOrderedWithoutRegardToCaseAndThenByTheirBytes) {
  const struct {
    std::string_view a, b;
    bool before;
  } kRows[] = {
      {"a.hfe", "B.hfe", true},  {"B.hfe", "a.hfe", false}, {"A.hfe", "a.hfe", true},
      {"a.hfe", "A.hfe", false}, {"a.hfe", "a.hfe", false}, {"disk", "DISK2", true},
      {"DISK2", "disk", false},  {"_x", "ax", false},       {"Zz", "_x", true},
  };
  for (const auto& row : kRows) {
    EXPECT_EQ(row.before, ComesBeforeInListing(row.a, row.b)) << row.a << " " << row.b;
  }
}

TEST(ArgumentRulesTest, WildcardsAreAsteriskAndQuestionMark) {
  for (const std::string_view word : {"*", "a?", "*.hfe", "x*y"}) {
    EXPECT_TRUE(IsWildcardPattern(word)) << word;
  }
  for (const std::string_view word : {"", "disk.hfe", "[ab].hfe", "50% off.hfe", "a~1.hfe"}) {
    EXPECT_FALSE(IsWildcardPattern(word)) << word;
  }
}

}  // namespace
