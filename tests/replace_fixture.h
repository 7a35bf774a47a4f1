// The fixture of the end-to-end cases of replacing the output file: two
// inputs whose converted files are known, an old file to replace, and the
// promise checked after each case: the output path holds the old file or
// the whole new one, and nothing else is left beside it.
#ifndef TRACKLOOM_TESTS_REPLACE_FIXTURE_H_
#define TRACKLOOM_TESTS_REPLACE_FIXTURE_H_

#include <map>
#include <string>
#include <vector>

#include "image/geometry.h"
#include "tests/end_to_end_fixture.h"

/// The program's exit status in ProgramRun when a signal ended it.
inline int KilledBy(int signal_number) { return 1000 + signal_number; }

/// The end-to-end cases of replacing a file. Each starts from an input
/// `disk.dsk` or `disk.aim` whose converted file is known.
class ReplaceEndToEndTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    Put("reference/disk.dsk", RandomBytes(kSectorImageSize, 21));
    Put("reference/disk.aim", RandomBytes(kCellImageSize, 22));
    for (const std::string name : {"disk.dsk", "disk.aim"}) {
      ASSERT_EQ(0, RunNativeProgram({name, "out.hfe"}, Path("reference")).status);
      const std::string hfe = name.substr(0, name.find('.')) + ".hfe";
      converted_[name] = ReadFile(Path("reference/" + hfe));
      ASSERT_EQ(kHfeSize, converted_[name].size());
      fs::copy_file(Path("reference/" + name), Path(name));
    }
    RemoveTree(Path("reference"));
  }

  /// The test directory holding only the two inputs and, when `old` is not
  /// empty, an old file `disk.hfe` of those bytes.
  void Prepare(const Bytes& old) const {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().extension() != ".dsk" && entry.path().extension() != ".aim") {
        fs::remove_all(entry.path());
      }
    }
    if (!old.empty()) Put("disk.hfe", old);
  }

  /// The output path holds exactly `old`, or nothing when `old` is empty,
  /// and nothing but the inputs stands beside it.
  void ExpectUntouched(const Bytes& old) const {
    if (old.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(Path("disk.hfe"))));
      EXPECT_EQ((std::vector<std::string>{"disk.aim", "disk.dsk"}), Files());
    } else {
      EXPECT_TRUE(old == ReadFile(Path("disk.hfe")));
      EXPECT_EQ((std::vector<std::string>{"disk.aim", "disk.dsk", "disk.hfe"}), Files());
    }
  }

  /// The output path holds the file converted from `input`, and nothing but
  /// the inputs stands beside it.
  void ExpectConverted(const std::string& input) const {
    EXPECT_TRUE(converted_.at(input) == ReadFile(Path("disk.hfe")));
    EXPECT_EQ((std::vector<std::string>{"disk.aim", "disk.dsk", "disk.hfe"}), Files());
  }

  /// An old file that differs from every converted one.
  static Bytes OldFile() { return Bytes(kHfeSize, 0xEE); }

  std::map<std::string, Bytes> converted_;
};

#ifdef TRACKLOOM_ASAN
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

/// Skips a test that runs the native program under strace.
#define SKIP_UNLESS_NATIVE_UNTRACED(reason)                                                  \
  if (!RunnerIsNative()) GTEST_SKIP() << "needs the native program: " << (reason);           \
  if (kUnderAddressSanitizer)                                                                \
  GTEST_SKIP() << "the sanitizer's runtime makes system calls of its own, which would fail " \
                  "too"

#endif  // TRACKLOOM_TESTS_REPLACE_FIXTURE_H_
