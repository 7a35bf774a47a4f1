// The patterns among trackloom-read's file names. On Windows the program
// expands them itself, as the C runtime would; on POSIX systems the shell
// has, and a pattern that reaches the program is a name like any other.
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "tests/end_to_end_fixture.h"
#include "tests/program_runner.h"

namespace {

constexpr std::size_t kDskSize = 860160;

class ReadWildcardEndToEndTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    Put("reference/disk.dsk", RandomBytes(kDskSize, 60));
    ASSERT_EQ(0, RunNativeProgram({"disk.dsk", ".hfe"}, Path("reference")).status);
    hfe_ = ReadFile(Path("reference/disk.hfe"));
    // Names in every case, a hidden one, one that begins with "-" and one
    // beyond ASCII (Érable), a file of another kind, and a folder below
    // with disks of its own.
    for (const char* name : {"b.hfe", "A.hfe", ".hidden.hfe", "-dash.hfe", "50% off (1).hfe",
                             "sub/one.hfe", "sub/Two.HFE", "\xc3\x89rable.hfe"}) {
      Put(std::string("disks/") + name, hfe_);
    }
    PutSized("disks/notes.txt", 10);
  }

  /// The report line of a disk read all good into `dsk`.
  static std::string Good(const std::string& hfe, const std::string& dsk) {
    return hfe + ": 3360 of 3360 sectors good, written to " + dsk + "\n";
  }

  Bytes hfe_;
};

TEST_F(ReadWildcardEndToEndTest, WindowsExpandsTheFileNamesPatternsInNameOrder) {
  const bool windows = ReadRunnerIsWindows();
  const struct {
    std::vector<std::string> args;
    /// What the Windows program prints, whole or, for a run whose report or
    /// message is checked elsewhere, what it begins with.
    std::string windows_output, windows_error;
    bool whole;
    int windows_status;
    std::vector<std::string> written;
    /// The errors and exit status where the words reach the program as typed.
    std::string posix_error;
    int posix_status;
  } kCases[] = {
      {{"--", "*.hfe"},
       Good("-dash.hfe", "-dash.dsk") + Good(".hidden.hfe", ".hidden.dsk") +
           Good("50% off (1).hfe", "50% off (1).dsk") + Good("A.hfe", "A.dsk") +
           Good("b.hfe", "b.dsk") + Good("\xc3\x89rable.hfe", "\xc3\x89rable.dsk"),
       "",
       true,
       0,
       {"-dash.dsk", ".hidden.dsk", "50% off (1).dsk", "A.dsk", "b.dsk", "\xc3\x89rable.dsk"},
       "trackloom-read: *.hfe: not found\n",
       2},
      // The pattern's folder stays before each name; a pattern that
      // matches nothing stays as it is, and is not found.
      {{"-q", "--", "sub\\*.hfe", "none*.hfe"},
       "",
       "trackloom-read: none*.hfe: not found\n",
       true,
       2,
       {"sub/one.dsk", "sub/Two.dsk"},
       "trackloom-read: sub\\*.hfe: not found\ntrackloom-read: none*.hfe: not found\n",
       2},
      {{"sub/?wo.hfe", "--map"},
       "sub/Two.HFE:\ncyl  side 0",
       "",
       false,
       0,
       {"sub/Two.dsk"},
       "trackloom-read: sub/?wo.hfe: not found\n",
       2},
      // The value of -o is a name, never a pattern.
      {{"-o", "b*.dsk", "b.hfe"}, "", "trackloom-read: b*.dsk: ", false, 2, {}, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProgramRun run = RunReadProgram(c.args, Path("disks"));
    if (!windows) {
      // The words reach the program as they are: no file has the name of
      // a pattern, and -o writes the name that it is given.
      EXPECT_EQ(c.posix_status, run.status);
      EXPECT_EQ(c.posix_error, run.error);
      fs::remove(Path("disks/b*.dsk"));
      continue;
    }
    EXPECT_EQ(c.windows_output,
              c.whole ? run.output : run.output.substr(0, c.windows_output.size()));
    EXPECT_EQ(c.windows_error, c.whole ? run.error : run.error.substr(0, c.windows_error.size()));
    EXPECT_EQ(c.windows_status, run.status);
    for (const std::string& dsk : c.written) {
      std::error_code error;
      EXPECT_EQ(kDskSize, fs::file_size(Path("disks/" + dsk), error)) << dsk;
      fs::remove(Path("disks/" + dsk));
    }
    EXPECT_FALSE(fs::exists(Path("disks/notes.dsk")));
  }
  if (windows) {
    // Every DSK written was named above and removed.
    EXPECT_EQ(
        (std::vector<std::string>{
            "disks", "disks/-dash.hfe", "disks/.hidden.hfe", "disks/50% off (1).hfe", "disks/A.hfe",
            "disks/b.hfe", "disks/notes.txt", "disks/sub", "disks/sub/Two.HFE", "disks/sub/one.hfe",
            "disks/\xc3\x89rable.hfe", "reference", "reference/disk.dsk", "reference/disk.hfe"}),
        Files());
  }
}

// The converter takes its two words as they are on every platform: a
// pattern is a name that no file has.
TEST_F(ReadWildcardEndToEndTest, TheConverterTakesItsTwoArgumentsAsTheyAre) {
  Put("disks/game.dsk", RandomBytes(kDskSize, 61));
  const ProgramRun run = RunProgram({"g*.dsk", "?.hfe"}, Path("disks"));
  EXPECT_EQ(Banner() + "File not found\n", run.output);
  EXPECT_EQ(kFailure, run.status);
  EXPECT_FALSE(fs::exists(Path("disks/game.hfe")));
}

}  // namespace
