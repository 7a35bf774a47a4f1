// The platform-free rules of replacing a file: the temporary file's name and
// what each class of failure allows.
#include "platform/replace_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace {

TEST(ReplaceRulesTest, TheTemporaryNameIsTheNameWithASuffixCutAtACharacterBoundary) {
  const std::string digits = "0a1b2c3d";
  // The suffix ".0a1b2c3d.tmp" takes 13 bytes, so 242 bytes of the name fit.
  const std::string e_acute = "\xC3\xA9";       // two bytes
  const std::string euro = "\xE2\x82\xAC";      // three bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes
  const struct {
    std::string name, kept;
  } kRows[] = {
      {"disk.hfe", "disk.hfe"},
      {std::string(242, 'n'), std::string(242, 'n')},
      {std::string(243, 'n'), std::string(242, 'n')},
      {std::string(255, 'n'), std::string(242, 'n')},
      // A character that ends at the cut stays whole.
      {std::string(240, 'a') + e_acute + "xyz", std::string(240, 'a') + e_acute},
      // A character across the cut goes whole.
      {std::string(241, 'a') + e_acute + "xyz", std::string(241, 'a')},
      {std::string(240, 'a') + euro + "x", std::string(240, 'a')},
      {std::string(241, 'a') + euro, std::string(241, 'a')},
      {std::string(239, 'a') + clef + "x", std::string(239, 'a')},
      {std::string(60, 'a') + clef + clef + clef + clef + clef + std::string(170, 'b'),
       std::string(60, 'a') + clef + clef + clef + clef + clef + std::string(162, 'b')},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name.size());
    const std::string temporary = TemporaryName(row.name, digits);
    EXPECT_EQ(row.kept + "." + digits + ".tmp", temporary);
    EXPECT_LE(temporary.size(), kMaxNameBytes);
  }
}

TEST(ReplaceRulesTest, TheTemporaryNameIsNeverHidden) {
  const std::string digits = "0a1b2c3d";
  const std::string continuation(251, '\x80');
  const struct {
    std::string name, expected;
  } kRows[] = {
      {".hfe", "tmp.hfe.0a1b2c3d.tmp"},
      {"..hfe", "tmp..hfe.0a1b2c3d.tmp"},
      // Nothing but continuation bytes is cut to nothing at all.
      {continuation + ".hfe", "tmp.0a1b2c3d.tmp"},
      // A hidden name is cut three bytes shorter, for the "tmp" before it.
      {"." + std::string(254, 'n'), "tmp." + std::string(238, 'n') + ".0a1b2c3d.tmp"},
      {"disk.hfe", "disk.hfe.0a1b2c3d.tmp"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name.size());
    const std::string temporary = TemporaryName(row.name, digits);
    EXPECT_EQ(row.expected, temporary);
    EXPECT_LE(temporary.size(), kMaxNameBytes);
  }
}

TEST(ReplaceRulesTest, RandomDigitsAreEightLowerCaseLettersOrDigitsAndDifferEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string digits = RandomDigits();
    ASSERT_EQ(kRandomDigits, digits.size());
    EXPECT_EQ(std::string::npos, digits.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"))
        << digits;
    seen.insert(digits);
  }
  EXPECT_EQ(1000u, seen.size());
}

TEST(ReplaceRulesTest, OnlyTheFreeSpaceCountsAsRoomForAFileWrittenInPlace) {
  constexpr std::uint64_t kNew = 2089984;
  constexpr std::uint64_t kHuge = ~std::uint64_t{0};
  // The margin covers a file system's blocks that map the data: ext2's
  // indirect blocks of 1 KiB take one in 256 of the data's.
  const std::uint64_t margin = InPlaceMargin(kNew);
  EXPECT_GE(margin, kNew / 256 + std::uint64_t{3} * 1024);
  const struct {
    std::uint64_t free_space;
    bool holds;
  } kRows[] = {
      {kNew - 1, false},     {kNew, false}, {kNew + 4096, false}, {kNew + margin - 1, false},
      {kNew + margin, true}, {0, false},    {kHuge, true},
  };
  for (const auto& row : kRows) {
    EXPECT_EQ(row.holds, FreeSpaceHoldsNewFile(row.free_space, kNew)) << row.free_space;
  }
  // The margin never wraps round past the largest size.
  EXPECT_FALSE(FreeSpaceHoldsNewFile(kHuge - 1, kHuge - 1));
}

TEST(ReplaceRulesTest, EachFailureClassDecidesBetweenAnotherNameWritingInPlaceAndGivingUp) {
  using enum ReplaceStep;
  using enum FailureClass;
  constexpr ReplaceDecision kAgain = ReplaceDecision::kTryAnotherName;
  constexpr ReplaceDecision kInPlace = ReplaceDecision::kWriteInPlace;
  constexpr ReplaceDecision kGiveUp = ReplaceDecision::kGiveUp;
  const struct {
    ReplaceStep step;
    FailureClass failure;
    // Without an old file that, with the free space beside it, holds the
    // new one; and with such a file.
    ReplaceDecision without_room, with_room;
  } kRows[] = {
      {kCreate, kNameTaken, kAgain, kAgain},
      {kCreate, kInterrupted, kAgain, kAgain},
      {kCreate, kNoRight, kGiveUp, kInPlace},
      {kCreate, kNoRoom, kGiveUp, kInPlace},
      {kCreate, kOther, kGiveUp, kGiveUp},
      // Once the temporary file exists, nothing is written in place.
      {kWrite, kNameTaken, kGiveUp, kGiveUp},
      {kWrite, kInterrupted, kGiveUp, kGiveUp},
      {kWrite, kNoRight, kGiveUp, kGiveUp},
      {kWrite, kNoRoom, kGiveUp, kGiveUp},
      {kWrite, kOther, kGiveUp, kGiveUp},
      {kRename, kNameTaken, kGiveUp, kGiveUp},
      {kRename, kInterrupted, kGiveUp, kGiveUp},
      {kRename, kNoRight, kGiveUp, kGiveUp},
      {kRename, kNoRoom, kGiveUp, kGiveUp},
      {kRename, kOther, kGiveUp, kGiveUp},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(row.step) << ", class "
                                    << static_cast<int>(row.failure));
    EXPECT_EQ(row.without_room, DecideAfterFailure(row.step, row.failure, false));
    EXPECT_EQ(row.with_room, DecideAfterFailure(row.step, row.failure, true));
  }
}

}  // namespace
