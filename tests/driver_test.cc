/*
 * Calls the name rules directly to check how a name's extension is found and lowered and how the
 * .hfe path is composed.
 */
#include <gtest/gtest.h>

#include "app/names.h"

namespace {

// Separators play no part, so "images.old/disk" yields ".old/disk".
TEST(NameRulesTest, ExtensionStartsAtTheLastDotOfTheWholeName) {
  const struct {
    const char* name;
    const char* extension;
    const char* output_path;  // nullptr: the name is refused before a path is composed
  } kCases[] = {
      {"disk.dsk", ".dsk", "disk.hfe"},
      {"DISK.DSK", ".DSK", "DISK.hfe"},
      {"my.disk.dsk", ".dsk", "my.disk.hfe"},
      {".dsk", ".dsk", ".hfe"},
      {"disk.", ".", nullptr},
      {"images.old/disk", ".old/disk", nullptr},
      {"images.old/disk.dsk", ".dsk", "images.old/disk.hfe"},
      {"images/disk.aim", ".aim", "images/disk.hfe"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.extension, ExtensionOf(c.name)) << c.name;
    if (c.output_path != nullptr) {
      EXPECT_EQ(c.output_path, ComposeOutputPath(c.name)) << c.name;
    }
  }
  // A name without a dot has an empty extension, while "disk." yields the dot alone.
  EXPECT_EQ("", ExtensionOf("disk"));
  EXPECT_EQ("", ExtensionOf(""));
}

TEST(NameRulesTest, LoweringChangesAsciiCapitalsOnly) {
  EXPECT_EQ(".dsk", LowerAscii(".DsK"));
  // '@' and '[' are the neighbours of A-Z in ASCII, so a range one too wide fails here.
  EXPECT_EQ("@[`{.az09", LowerAscii("@[`{.AZ09"));
  EXPECT_EQ("\xC3\x89.\xC3\x84", LowerAscii("\xC3\x89.\xC3\x84"));  // É and Ä stay as they are
}

}  // namespace
