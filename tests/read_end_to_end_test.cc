// End-to-end runs of trackloom-read in a fresh directory: its whole
// standard output and standard error, its exit status and the DSK files it
// leaves. Its inputs are made by the real trackloom from random sectors,
// some of them damaged afterwards with the test tree's bit-level writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/end_to_end_fixture.h"
#include "tests/hfe_bits.h"
#include "tests/program_runner.h"
#include "tests/replace_fixture.h"

namespace {

constexpr std::size_t kDskSize = 860160;
constexpr std::size_t kAimSize = 2068480;

class ReadEndToEndTest : public EndToEndTest {
 protected:
  ProgramRun Read(const std::vector<std::string>& args) const { return RunReadProgram(args, dir_); }
  /// Checks a run whose inputs `refused` came before good.hfe: good.hfe
  /// alone read, `errors` on standard error, status 2, and no DSK written
  /// for the others.
  void ExpectOnlyGoodRead(const ProgramRun& run, const std::string& errors,
                          const std::vector<std::string>& refused) const {
    EXPECT_EQ("good.hfe: 3360 of 3360 sectors good, written to good.dsk\n", run.output);
    EXPECT_EQ(errors, run.error);
    EXPECT_EQ(2, run.status);
    for (const std::string& name : refused) EXPECT_FALSE(fs::exists(Path(name + ".dsk"))) << name;
  }
};

/// Flips bit cell `cell` of side `t` of `hfe`.
void FlipCell(Bytes& hfe, std::size_t t, std::size_t cell) {
  hfe_bits::Cells side = hfe_bits::BytesToCells(hfe_bits::SideBytes(hfe, t));
  side.at(cell) ^= 1;
  hfe_bits::PutSideBytes(hfe, t, hfe_bits::CellsToBytes(side));
}

const std::string kAllGood = "disk.hfe: 3360 of 3360 sectors good, written to disk.dsk\n";

// The round trip: the sectors of every DSK variant and the sectors that an
// AIM file's tracks hold come back exactly; headers and epilogues do not.
TEST_F(ReadEndToEndTest, EveryDskVariantAndAimFileComesBackSectorForSector) {
  const Bytes sectors = RandomBytes(kDskSize, 20);
  const struct {
    std::string name;
    Bytes image;
  } kCases[] = {
      {"bare.dsk", sectors},
      {"header.dsk",
       [&] {
         Bytes b = RandomBytes(256, 1);
         b.insert(b.end(), sectors.begin(), sectors.end());
         return b;
       }()},
      {"epilogue128.dsk",
       [&] {
         Bytes b = sectors;
         b.resize(kDskSize + 128, 0x77);
         return b;
       }()},
      {"epilogue4.dsk",
       [&] {
         Bytes b = sectors;
         b.resize(kDskSize + 4, 0x77);
         return b;
       }()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path("disk.dsk"));  // the last case's, which a run keeps
    WriteFile(Path("disk.hfe"), Convert(c.name, c.image));
    const ProgramRun run = Read({"disk.hfe"});
    EXPECT_EQ(kAllGood, run.output);
    EXPECT_EQ("", run.error);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(sectors, ReadFile(Path("disk.dsk")));
  }
}

TEST_F(ReadEndToEndTest, AnAimFileOfBuiltTracksComesBackAsItsSectors) {
  // The AIM file that the converter builds of a DSK is the DSK's tracks;
  // converting a DSK of random sectors and reading it back is checked
  // above, so here the AIM file is one made by hand in the builder's layout.
  const Bytes sectors = RandomBytes(kDskSize, 33);
  Bytes aim;
  aim.reserve(kAimSize);
  const auto cells = [&](std::uint8_t value, std::uint8_t control, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) aim.insert(aim.end(), {value, control});
  };
  for (std::size_t t = 0; t < 160; ++t) {
    cells(0xAA, 0, 144);
    for (std::size_t s = 0; s < 21; ++s) {
      const auto* sector = &sectors[t * 5376 + s * 256];
      cells(0x00, 1, 1);
      for (const unsigned b : {0x95u, 0x6Au, 0xFEu}) cells(static_cast<std::uint8_t>(b), 0, 1);
      cells(static_cast<std::uint8_t>(t), 0, 1);
      cells(static_cast<std::uint8_t>(s), 0, 1);
      cells(0x5A, 0, 1);
      cells(0xAA, 0, 3);
      cells(0x00, 1, 1);
      cells(0x6A, 0, 1);
      cells(0x95, 0, 1);
      for (std::size_t i = 0; i < 256; ++i) cells(sector[i], 0, 1);
      cells(hfe_bits::Checksum(Bytes(sector, sector + 256)), 0, 1);
      cells(0x5A, 0, 1);
      cells(0xAA, 0, 29);
    }
    cells(0xAA, 0, 19);
    cells(0xAA, 2, 1);
  }
  ASSERT_EQ(kAimSize, aim.size());
  WriteFile(Path("disk.hfe"), Convert("tracks.aim", aim));
  const ProgramRun run = Read({"disk.hfe"});
  EXPECT_EQ(kAllGood, run.output);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(sectors, ReadFile(Path("disk.dsk")));
}

class DamagedDiskEndToEndTest : public ReadEndToEndTest {
 protected:
  void SetUp() override {
    ReadEndToEndTest::SetUp();
    sectors_ = RandomBytes(kDskSize, 7);
    Bytes hfe = Convert("disk.dsk", sectors_);
    FlipCell(hfe, 25, hfe_bits::SectorCell(4, 15 + 9) + 3);  // cylinder 12 side 1
    FlipCell(hfe, 25, hfe_bits::SectorCell(5, 0) + 14);      // its address mark
    FlipCell(hfe, 158, hfe_bits::SectorCell(20, 11) + 14);   // its data mark
    Put("disk.hfe", hfe);
  }
  Bytes sectors_;
};

const std::string kDamageLines =
    "disk.hfe: cylinder 12 side 1 sector 4: checksum wrong\n"
    "disk.hfe: cylinder 12 side 1 sector 5: not found\n"
    "disk.hfe: cylinder 79 side 0 sector 20: no data field\n";

TEST_F(DamagedDiskEndToEndTest, TheDamagedSectorsAreNamedAndTheDskIsWrittenWithExitStatus1) {
  const ProgramRun run = Read({"disk.hfe"});
  EXPECT_EQ(kDamageLines + "disk.hfe: 3357 of 3360 sectors good, written to disk.dsk\n",
            run.output);
  EXPECT_EQ("", run.error);
  EXPECT_EQ(1, run.status);
  const Bytes dsk = ReadFile(Path("disk.dsk"));
  ASSERT_EQ(kDskSize, dsk.size());
  std::string fill;
  while (fill.size() < 256) fill += "NO DATA ";
  const auto sector_text = [&](std::size_t t, std::size_t s) {
    const std::size_t at = t * 5376 + s * 256;
    return std::string(dsk.begin() + static_cast<std::ptrdiff_t>(at),
                       dsk.begin() + static_cast<std::ptrdiff_t>(at + 256));
  };
  EXPECT_EQ(fill, sector_text(25, 5));
  EXPECT_EQ(fill, sector_text(158, 20));
  // Every good sector has its bytes; the one with a wrong checksum keeps its
  // bytes as read.
  for (std::size_t i = 0; i < kDskSize; ++i) {
    const std::size_t sector = i / 256;
    if (sector == 25 * 21 + 5 || sector == 158 * 21 + 20) continue;
    if (sector == 25 * 21 + 4 && i % 256 == 9) {
      EXPECT_EQ(sectors_[i] ^ 0x40, dsk[i]);
      continue;
    }
    ASSERT_EQ(sectors_[i], dsk[i]) << "byte " << i;
  }
}

TEST_F(DamagedDiskEndToEndTest, TheMapShowsEachDamagedSectorByItsLetter) {
  const ProgramRun run = Read({"--map", "disk.hfe"});
  std::string map = "disk.hfe:\ncyl  side 0                 side 1\n";
  for (int c = 0; c < 80; ++c) {
    std::string side0(21, '.');
    std::string side1(21, '.');
    if (c == 12) side1 = "....CN...............";
    if (c == 79) side0 = "....................D";
    const std::string number = std::to_string(c);
    map += std::string(3 - number.size(), ' ') + number + "  " + side0 + "  " + side1 + "\n";
  }
  map +=
      ". good, N not found, D no data field, C checksum wrong, F fixed byte wrong, "
      "T address field names another track, X two good copies differ, "
      "M bit cells break the MFM rule\n";
  EXPECT_EQ(map + kDamageLines + "disk.hfe: 3357 of 3360 sectors good, written to disk.dsk\n",
            run.output);
  EXPECT_EQ(1, run.status);
}

TEST_F(DamagedDiskEndToEndTest, QuietPrintsOnlyTheDamage) {
  const ProgramRun run = Read({"-q", "disk.hfe"});
  EXPECT_EQ(kDamageLines, run.output);
  EXPECT_EQ("", run.error);
  EXPECT_EQ(1, run.status);
  WriteFile(Path("good.hfe"), Convert("good.dsk", sectors_));
  const ProgramRun good = Read({"-q", "good.hfe"});
  EXPECT_EQ("", good.output);
  EXPECT_EQ(0, good.status);
  EXPECT_TRUE(fs::exists(Path("good.dsk")));
}

TEST_F(ReadEndToEndTest, OptionsHelpVersionAndOutputName) {
  WriteFile(Path("disk.hfe"), Convert("disk.dsk", RandomBytes(kDskSize, 3)));
  const ProgramRun help = Read({"--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_EQ("Usage: trackloom-read [OPTIONS] FILE.hfe...\n",
            help.output.substr(0, help.output.find('\n') + 1));
  EXPECT_EQ("", help.error);
  const ProgramRun version = Read({"--version"});
  EXPECT_EQ("trackloom-read 1.70.24\n", version.output);
  EXPECT_EQ(0, version.status);
  const ProgramRun named = Read({"-o", "other.dsk", "disk.hfe"});
  EXPECT_EQ("disk.hfe: 3360 of 3360 sectors good, written to other.dsk\n", named.output);
  EXPECT_EQ(0, named.status);
  EXPECT_FALSE(fs::exists(Path("disk.dsk")));
  EXPECT_EQ(kDskSize, fs::file_size(Path("other.dsk")));
  fs::copy_file(Path("disk.hfe"), Path("UPPER.HFE"));
  const ProgramRun upper = Read({"UPPER.HFE"});
  EXPECT_EQ("UPPER.HFE: 3360 of 3360 sectors good, written to UPPER.dsk\n", upper.output);
}

// Runs refused before any input is read: the message on standard error,
// exit status 2, and nothing written.
TEST_F(ReadEndToEndTest, CommandLineErrorsAreRefusedWithStatus2) {
  PutSized("a.hfe", 10);
  PutSized("b.hfe", 10);
  const std::vector<std::string> before = Files();
  const std::string hint = "Try 'trackloom-read --help'.\n";
  const struct {
    std::vector<std::string> args;
    std::string error;
  } kCases[] = {
      {{}, "trackloom-read: no HFE file given\n" + hint},
      {{"--map"}, "trackloom-read: no HFE file given\n" + hint},
      {{"-x", "a.hfe"}, "trackloom-read: unknown option -x\n" + hint},
      {{"--maps", "a.hfe"}, "trackloom-read: unknown option --maps\n" + hint},
      {{"a.hfe", "-o"}, "trackloom-read: option -o needs a file name\n" + hint},
      {{"a.hfe", "--output"}, "trackloom-read: option --output needs a file name\n" + hint},
      {{"--output=", "a.hfe"}, "trackloom-read: option --output needs a file name\n" + hint},
      {{"--output", "x.dsk", "a.hfe", "b.hfe"},
       "trackloom-read: -o names the output of one input, and 2 are given\n" + hint},
      {{"-o", "x.dsk", "a.hfe", "b.hfe"},
       "trackloom-read: -o names the output of one input, and 2 are given\n" + hint},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProgramRun run = Read(c.args);
    EXPECT_EQ("", run.output);
    EXPECT_EQ(c.error, run.error);
    EXPECT_EQ(2, run.status);
  }
  EXPECT_EQ(before, Files());
}

// Inputs that cannot be read at all: exit status 2 and no DSK; the other
// inputs of the run are still read.
TEST_F(ReadEndToEndTest, AnInputThatCannotBeReadIsNamedAndNoDskIsWritten) {
  Bytes hfe = Convert("disk.dsk", RandomBytes(kDskSize, 4));
  Put("good.hfe", hfe);
  Bytes cut = hfe;
  cut.resize(1000000);
  Put("cut.hfe", cut);
  Put("text.hfe", Bytes(600, 'x'));
  Bytes forty = hfe;
  forty[9] = 40;
  Put("forty.hfe", forty);
  Put("other.hfe", hfe_bits::AssembleHfe(std::vector<Bytes>(160, Bytes(12500, 0x22))));
  fs::create_directories(Path("folder.hfe"));
  const ProgramRun run = Read(
      {"missing.hfe", "cut.hfe", "text.hfe", "forty.hfe", "other.hfe", "folder.hfe", "good.hfe"});
  EXPECT_EQ("good.hfe: 3360 of 3360 sectors good, written to good.dsk\n", run.output);
  EXPECT_EQ(
      "trackloom-read: missing.hfe: not found\n"
      "trackloom-read: cut.hfe: cut short or damaged: the track data of cylinder 38 ends at byte "
      "1019264, beyond the end of the file (1000000 bytes)\n"
      "trackloom-read: text.hfe: not an HFE file: it begins with neither HXCPICFE nor HXCHFEV3\n"
      "trackloom-read: forty.hfe: the header gives 40 cylinders; this disk has 80\n"
      "trackloom-read: other.hfe: not a disk of this format: not one of its sectors was found\n"
      "trackloom-read: folder.hfe: is a directory\n",
      run.error);
  EXPECT_EQ(2, run.status);
  for (const char* name : {"missing", "cut", "text", "forty", "other", "folder"}) {
    EXPECT_FALSE(fs::exists(Path(std::string(name) + ".dsk"))) << name;
  }
  EXPECT_TRUE(fs::exists(Path("good.dsk")));
}

// Each output that cannot be written is named with the reason, and the run
// leaves nothing behind: no DSK, no temporary file.
TEST_F(ReadEndToEndTest, AnOutputThatCannotBeWrittenIsNamedWithTheReason) {
  Put("disk.hfe", Convert("disk.dsk", RandomBytes(kDskSize, 5)));
  Put("plain.txt", Bytes(10, 0x41));
  fs::create_directories(Path("folder.dsk"));
  const bool posix = !ReadRunnerIsWindows();
  if (posix) {
    fs::create_symlink("loop.dsk", Path("loop.dsk"));
    fs::create_directory_symlink("loops", Path("loops"));
  }
  const struct {
    std::string output;
    std::string reason;
    bool posix_only;
  } kCases[] = {
      {"no/such/folder/out.dsk", "the folder does not exist", false},
      {"plain.txt/out.dsk", "the folder does not exist", true},
      {"folder.dsk", "is a directory", false},
      {"loop.dsk", "too many levels of symbolic links", true},
      {"loops/out.dsk", "too many levels of symbolic links", true},
      {std::string(300, 'n') + ".dsk", "file name too long", true},
  };
  const std::vector<std::string> before = Files();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.output);
    if (c.posix_only && !posix) continue;
    const ProgramRun run = Read({"-o", c.output, "disk.hfe"});
    EXPECT_EQ("", run.output);
    EXPECT_EQ("trackloom-read: " + c.output + ": cannot be written: " + c.reason + "\n", run.error);
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(before, Files());
  }
}

// An input behind a loop of symbolic links is not "not found": it is there,
// and the loop is what to mend.
TEST_F(ReadEndToEndTest, AnInputBehindALoopOfLinksIsNamedSo) {
  if (ReadRunnerIsWindows()) GTEST_SKIP() << "symbolic links need a POSIX program";
  Put("good.hfe", Convert("disk.dsk", RandomBytes(kDskSize, 9)));
  fs::create_symlink("loop.hfe", Path("loop.hfe"));
  fs::create_directory_symlink("loops", Path("loops"));
  const ProgramRun run = Read({"loop.hfe", "loops/disk.hfe", "good.hfe"});
  ExpectOnlyGoodRead(run,
                     "trackloom-read: loop.hfe: too many levels of symbolic links\n"
                     "trackloom-read: loops/disk.hfe: too many levels of symbolic links\n",
                     {"loop"});
}

/// The trackloom-read under test, for a run under another program.
std::string ReadProgram() {
  const char* read_exe = std::getenv("TRACKLOOM_READ_EXE");
  return read_exe != nullptr ? read_exe : TRACKLOOM_READ_EXE;
}

// A user without the right to create a file in a folder, or to write the
// old file there, is told so; the old file stays.
TEST_F(ReadEndToEndTest, AnOutputThatTheUserMayNotWriteIsPermissionDenied) {
  if (ReadRunnerIsWindows()) GTEST_SKIP() << "permission bits need a POSIX program";
  std::string why_not;
  const std::vector<std::string> as_user = AsUser(&why_not);
  if (as_user.empty()) GTEST_SKIP() << why_not;
  const Bytes hfe = Convert("disk.dsk", RandomBytes(kDskSize, 19));
  // The user's folder, with a copy of the program that the user may run
  // wherever the build folder stands, and root's folder inside it.
  Put("bin/trackloom-read", ReadFile(ReadProgram()));
  fs::permissions(Path("bin/trackloom-read"), fs::perms(0755));
  ASSERT_EQ(0, chown(dir_.c_str(), kUser, kGroup));
  fs::permissions(dir_, fs::perms(0755));
  Put("disk.hfe", hfe);
  Put("roots/old.dsk", Bytes(kDskSize, 0x33));
  fs::permissions(Path("roots"), fs::perms(0755));
  fs::permissions(Path("roots/old.dsk"), fs::perms(0644));
  Put("own/old.dsk", Bytes(kDskSize, 0x33));
  ASSERT_EQ(0, chown(Path("own").c_str(), kUser, kGroup));
  fs::permissions(Path("own/old.dsk"), fs::perms(0444));
  const std::vector<std::string> before = Files();
  for (const std::string output : {"roots/new.dsk", "roots/old.dsk", "own/old.dsk"}) {
    SCOPED_TRACE(output);
    const ProgramRun run =
        RunProgramFileUnder(as_user, Path("bin/trackloom-read"), {"-o", output, "disk.hfe"}, dir_);
    EXPECT_EQ("trackloom-read: " + output + ": cannot be written: permission denied\n", run.error);
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(before, Files());
  }
  EXPECT_EQ(Bytes(kDskSize, 0x33), ReadFile(Path("roots/old.dsk")));
  EXPECT_EQ(Bytes(kDskSize, 0x33), ReadFile(Path("own/old.dsk")));
}

// An immutable old file binds even root.
TEST_F(ReadEndToEndTest, AnImmutableOutputIsPermissionDenied) {
  if (ReadRunnerIsWindows()) GTEST_SKIP() << "an immutable file (chattr +i) needs a POSIX program";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file immutable";
  Put("disk.hfe", Convert("disk.dsk", RandomBytes(kDskSize, 24)));
  Put("old.dsk", Bytes(kDskSize, 0x33));
  const ScopedInodeFlag immutable(Path("old.dsk"), FS_IMMUTABLE_FL);
  if (!immutable.Set()) GTEST_SKIP() << "the file system of " << dir_ << " has no immutable files";
  const ProgramRun run = Read({"-o", "old.dsk", "disk.hfe"});
  EXPECT_EQ("trackloom-read: old.dsk: cannot be written: permission denied\n", run.error);
  EXPECT_EQ(2, run.status);
  EXPECT_EQ(Bytes(kDskSize, 0x33), ReadFile(Path("old.dsk")));
  EXPECT_EQ((std::vector<std::string>{"disk.hfe", "old.dsk"}), Files());
}

// Real media: one mounted read-only, and one too small for a DSK file.
TEST_F(ReadEndToEndTest, AReadOnlyOrFullMediumIsNamed) {
  if (ReadRunnerIsWindows()) GTEST_SKIP() << "a tmpfs needs a POSIX program";
  Put("disk.hfe", Convert("disk.dsk", RandomBytes(kDskSize, 25)));
  MOUNT_TMPFS_OR_SKIP(read_only, Path("ro"), 4 << 20);
  Put("ro/old.dsk", Bytes(kDskSize, 0x33));
  ASSERT_EQ(0, Shell("/bin/mount -o remount,ro '" + Path("ro") + "'"));
  MOUNT_TMPFS_OR_SKIP(small, Path("small"), 256 << 10);
  const struct {
    std::string output;
    std::string reason;
  } kCases[] = {
      {"ro/new.dsk", "read-only file system"},
      {"ro/old.dsk", "read-only file system"},
      {"small/new.dsk", "no space left on the device"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.output);
    const ProgramRun run = Read({"-o", c.output, "disk.hfe"});
    EXPECT_EQ("trackloom-read: " + c.output + ": cannot be written: " + c.reason + "\n", run.error);
    EXPECT_EQ(2, run.status);
  }
  EXPECT_EQ(std::vector<std::string>{"old.dsk"}, Names(Path("ro")));
  EXPECT_EQ(Bytes(kDskSize, 0x33), ReadFile(Path("ro/old.dsk")));
  EXPECT_TRUE(Names(Path("small")).empty());
}

// A write or a flush that the system refuses, each in turn: the reason is
// the error's, and neither the old file nor a temporary one is touched.
TEST_F(ReadEndToEndTest, AFailingWriteOrFlushIsNamedWithItsError) {
  if (ReadRunnerIsWindows()) GTEST_SKIP() << "strace runs a POSIX program";
  if (kUnderAddressSanitizer) {
    GTEST_SKIP() << "the sanitizer's runtime makes system calls of its own, which would fail too";
  }
  STRACE_OR_SKIP(strace);
  Put("disk.hfe", Convert("disk.dsk", RandomBytes(kDskSize, 26)));
  Put("old.dsk", Bytes(kDskSize, 0x33));
  const struct {
    std::string fault;
    std::string reason;
  } kCases[] = {
      {"write:error=ENOSPC:when=1", "no space left on the device"},
      {"write:error=EDQUOT:when=1", "no space left on the device"},
      {"write:error=EFBIG:when=1", "file too large"},
      {"write:error=EIO:when=1", "input/output error"},
      {"fsync:error=EIO:when=1", "input/output error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fault);
    for (const std::string output : {"new.dsk", "old.dsk"}) {
      SCOPED_TRACE(output);
      const ProgramRun run =
          RunInjected(strace, {c.fault}, {"-q", "-o", output, "disk.hfe"}, dir_, {}, ReadProgram());
      EXPECT_EQ("trackloom-read: " + output + ": cannot be written: " + c.reason + "\n", run.error);
      EXPECT_EQ(2, run.status);
      EXPECT_EQ((std::vector<std::string>{"disk.hfe", "old.dsk"}), Files());
      EXPECT_EQ(Bytes(kDskSize, 0x33), ReadFile(Path("old.dsk")));
    }
  }
}

// The output is never the input: not by its own name, nor through a link.
TEST_F(ReadEndToEndTest, TheInputIsNeverReplacedByItsDsk) {
  const Bytes hfe = Convert("disk.dsk", RandomBytes(kDskSize, 8));
  Put("disk.hfe", hfe);
  std::vector<std::string> outputs = {"disk.hfe", "./disk.hfe"};
  if (!ReadRunnerIsWindows()) {
    fs::create_hard_link(Path("disk.hfe"), Path("hard.dsk"));
    fs::create_symlink("disk.hfe", Path("soft.dsk"));
    outputs.insert(outputs.end(), {"hard.dsk", "soft.dsk"});
  }
  for (const std::string& output : outputs) {
    SCOPED_TRACE(output);
    const ProgramRun run = Read({"-o", output, "disk.hfe"});
    EXPECT_EQ("trackloom-read: " + output + ": is the input itself, not replaced\n", run.error);
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(hfe, ReadFile(Path("disk.hfe")));
  }
}

/// Runs under a cap on the address space, which only a POSIX program takes
/// (setrlimit) and which leaves the address sanitizer no room.
class CappedReadEndToEndTest : public ReadEndToEndTest {
 protected:
  void SetUp() override {
    ReadEndToEndTest::SetUp();
    SKIP_UNLESS_POSIX_RUNNER("a cap on the address space (setrlimit)");
    if (ReadRunnerIsWindows()) GTEST_SKIP() << "a cap on the address space needs a POSIX program";
#ifdef TRACKLOOM_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space";
#endif
  }
};

// The whole run within 16 MiB of address space: every buffer it needs, and
// the program itself.
TEST_F(CappedReadEndToEndTest, ADiskIsReadWithin16MiBOfAddressSpace) {
  Put("disk.hfe", Convert("disk.dsk", RandomBytes(kDskSize, 6)));
  const ProgramRun run = RunReadProgram({"disk.hfe"}, dir_, {0, std::int64_t{16} << 20});
  EXPECT_EQ(kAllGood, run.output);
  EXPECT_EQ(0, run.status);
}

// Without -o, whatever stands at an input's DSK name is the user's and is
// kept: a file (the very DSK that the HFE file was made from, say), a link,
// a dangling link, a folder. That input fails with status 2, and the inputs
// after it are still read.
TEST_F(ReadEndToEndTest, AnExistingFileAtTheDskNameIsKeptUnlessForced) {
  const Bytes hfe = Convert("disk.dsk", RandomBytes(kDskSize, 9));
  const Bytes original = RandomBytes(kDskSize + 256, 10);
  std::vector<std::string> names = {"file", "folder"};
  Put("file.dsk", original);
  fs::create_directories(Path("folder.dsk"));
  if (!ReadRunnerIsWindows()) {
    fs::create_symlink("file.dsk", Path("link.dsk"));
    fs::create_symlink("nowhere.dsk", Path("dangling.dsk"));
    names.insert(names.end(), {"link", "dangling"});
  }
  std::vector<std::string> args;
  std::string errors;
  for (const std::string& name : names) {
    Put(name + ".hfe", hfe);
    args.push_back(name + ".hfe");
    errors += "trackloom-read: " + name +
              ".dsk: exists already, not replaced: name another output with -o, or replace it "
              "with -f\n";
  }
  Put("good.hfe", hfe);
  args.emplace_back("good.hfe");
  const ProgramRun run = Read(args);
  EXPECT_EQ("good.hfe: 3360 of 3360 sectors good, written to good.dsk\n", run.output);
  EXPECT_EQ(errors, run.error);
  EXPECT_EQ(2, run.status);
  EXPECT_EQ(original, ReadFile(Path("file.dsk")));
  EXPECT_TRUE(fs::is_directory(Path("folder.dsk")));
  if (!ReadRunnerIsWindows()) {
    EXPECT_EQ("file.dsk", fs::read_symlink(Path("link.dsk")));
    EXPECT_EQ("nowhere.dsk", fs::read_symlink(Path("dangling.dsk")));
    EXPECT_FALSE(fs::exists(Path("nowhere.dsk")));
  }

  // -f and --force replace it; -o names a file whose replacing is the
  // user's choice already.
  const Bytes dsk = ReadFile(Path("good.dsk"));
  const struct {
    std::vector<std::string> args;
    std::string output;
  } kReplacing[] = {
      {{"-f", "file.hfe"}, "file.dsk"},
      {{"file.hfe", "--force"}, "file.dsk"},
      {{"-o", "mine.dsk", "file.hfe"}, "mine.dsk"},
  };
  for (const auto& c : kReplacing) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Put(c.output, original);
    const ProgramRun replaced = Read(c.args);
    EXPECT_EQ("file.hfe: 3360 of 3360 sectors good, written to " + c.output + "\n",
              replaced.output);
    EXPECT_EQ("", replaced.error);
    EXPECT_EQ(0, replaced.status);
    EXPECT_EQ(dsk, ReadFile(Path(c.output)));
  }
}

// A run never replaces a DSK that it wrote, nor any of its inputs, read
// already or not, whatever name leads there; not even with -f.
TEST_F(ReadEndToEndTest, NoOutputReplacesAnotherInputOrAnOutputOfTheSameRun) {
  const Bytes sectors = RandomBytes(kDskSize, 11);
  const Bytes first = Convert("disk.dsk", sectors);
  const Bytes second = Convert("disk.dsk", RandomBytes(kDskSize, 12));
  const std::string written_already = ": written already by this run, not replaced: read ";
  const std::string an_input = ": an input of this run, not replaced: read ";
  const std::string own_run = " on its own with -o and another name\n";
  struct Case {
    std::string label;
    std::vector<std::string> args;
    /// The input that is read, and its DSK.
    std::string read;
    std::string written;
    std::string error;
  };
  std::vector<Case> cases = {
      // Both name game.dsk: the second would write over the first's.
      {"same stem",
       {"-f", "game.hfe", "game.HFE"},
       "game.hfe",
       "game.dsk",
       "game.dsk" + written_already + "game.HFE"},
      {"same stem without -f",
       {"game.hfe", "game.HFE"},
       "game.hfe",
       "game.dsk",
       "game.dsk" + written_already + "game.HFE"},
      // x.dsk is an HFE file: x's DSK would be it, read already or not.
      {"an input read already",
       {"-f", "x.dsk", "x"},
       "x.dsk",
       "x.dsk.dsk",
       "x.dsk" + an_input + "x"},
      {"an input read later", {"-f", "x", "x.dsk"}, "x.dsk", "x.dsk.dsk", "x.dsk" + an_input + "x"},
  };
  if (!ReadRunnerIsWindows()) {
    cases.push_back({"a hard link to an input",
                     {"-f", "a.hfe", "b.hfe"},
                     "a.hfe",
                     "a.dsk",
                     "b.dsk" + an_input + "b.hfe"});
    cases.push_back({"a link to an input",
                     {"-f", "c.hfe", "a.hfe"},
                     "a.hfe",
                     "a.dsk",
                     "c.dsk" + an_input + "c.hfe"});
  } else {
    // Windows names ignore case: GAME.HFE is game.hfe, and GAME.dsk the
    // game.dsk that the first input wrote.
    cases.push_back({"a name in another case",
                     {"-f", "game.hfe", "GAME.HFE"},
                     "game.hfe",
                     "game.dsk",
                     "GAME.dsk" + written_already + "GAME.HFE"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& name : Files()) fs::remove_all(Path(name));
    Put("game.hfe", first);
    if (!ReadRunnerIsWindows()) Put("game.HFE", second);
    Put("x.dsk", first);
    Put("x", second);
    Put("a.hfe", first);
    Put("b.hfe", second);
    Put("c.hfe", second);
    if (!ReadRunnerIsWindows()) {
      fs::create_hard_link(Path("a.hfe"), Path("b.dsk"));
      fs::create_symlink("a.hfe", Path("c.dsk"));
    }
    std::vector<std::string> after = Files();
    after.push_back(c.written);
    std::sort(after.begin(), after.end());
    const ProgramRun run = Read(c.args);
    EXPECT_EQ(c.read + ": 3360 of 3360 sectors good, written to " + c.written + "\n", run.output);
    EXPECT_EQ("trackloom-read: " + c.error + own_run, run.error);
    EXPECT_EQ(2, run.status);
    // Every input as it was, and the one DSK written that of the input read.
    EXPECT_EQ(first, ReadFile(Path("game.hfe")));
    EXPECT_EQ(first, ReadFile(Path("x.dsk")));
    EXPECT_EQ(first, ReadFile(Path("a.hfe")));
    EXPECT_EQ(second, ReadFile(Path("x")));
    EXPECT_EQ(sectors, ReadFile(Path(c.written)));
    EXPECT_EQ(after, Files());
  }
}

// A FIFO is no file of bytes: it is refused at once, as a folder is, where
// a plain open for reading would wait for a writer for ever. Should the
// program wait all the same, writers come after a while and close again,
// so that the run ends and the test fails instead of hanging.
TEST_F(ReadEndToEndTest, AFifoInputIsRefusedWithoutWaitingForAWriter) {
  SKIP_UNLESS_POSIX_RUNNER("a FIFO");
  if (ReadRunnerIsWindows()) GTEST_SKIP() << "a FIFO needs a POSIX program";
  Put("good.hfe", Convert("disk.dsk", RandomBytes(kDskSize, 13)));
  ASSERT_EQ(0, mkfifo(Path("pipe.hfe").c_str(), 0600));
  fs::create_symlink("pipe.hfe", Path("link.hfe"));
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::thread writer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (done_changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) return;
    // O_NONBLOCK: the open fails at once where no reader waits. Each input
    // that leads to the FIFO would wait anew.
    do {
      const int fifo = open(Path("pipe.hfe").c_str(), O_WRONLY | O_NONBLOCK);
      if (fifo >= 0) close(fifo);
    } while (!done_changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; }));
  });
  const ProgramRun run = Read({"pipe.hfe", "link.hfe", "good.hfe"});
  {
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  done_changed.notify_one();
  writer.join();
  ExpectOnlyGoodRead(run,
                     "trackloom-read: pipe.hfe: not a regular file\n"
                     "trackloom-read: link.hfe: not a regular file\n",
                     {"pipe", "link"});
}

// A file that the user may not read cannot be opened, and a folder that
// the user may not even list is still a folder: the messages that the
// reader gave before it opened its inputs itself.
TEST_F(ReadEndToEndTest, AnInputThatTheUserMayNotReadCannotBeOpened) {
  if (ReadRunnerIsWindows()) GTEST_SKIP() << "permission bits need a POSIX program";
  const std::string setpriv = FindOnPath("setpriv");
  if (geteuid() != 0 || setpriv.empty()) GTEST_SKIP() << "needs root and setpriv (util-linux)";
  const Bytes hfe = Convert("disk.dsk", RandomBytes(kDskSize, 18));
  // The user's folder, with a copy of the program that the user may run
  // wherever the build folder stands.
  const char* read_exe = std::getenv("TRACKLOOM_READ_EXE");
  Put("bin/trackloom-read", ReadFile(read_exe != nullptr ? read_exe : TRACKLOOM_READ_EXE));
  fs::permissions(Path("bin/trackloom-read"), fs::perms(0755));
  ASSERT_EQ(0, chown(dir_.c_str(), 1000, 1000));
  fs::permissions(dir_, fs::perms(0755));
  Put("locked.hfe", hfe);
  fs::permissions(Path("locked.hfe"), fs::perms::none);
  fs::create_directories(Path("closed.hfe"));
  fs::permissions(Path("closed.hfe"), fs::perms::none);
  Put("good.hfe", hfe);
  const ProgramRun run = RunProgramFileUnder(
      {setpriv, "--reuid=1000", "--regid=1000", "--clear-groups"}, Path("bin/trackloom-read"),
      {"locked.hfe", "closed.hfe", "good.hfe"}, dir_);
  ExpectOnlyGoodRead(run,
                     "trackloom-read: locked.hfe: cannot be opened\n"
                     "trackloom-read: closed.hfe: is a directory\n",
                     {"locked", "closed"});
}

// Under a cap on the address space the sector image cannot be obtained.
// Where exactly the program runs out depends on the size of the system's
// libraries, so a range of caps is tried: each run must end either with
// the reader's own message on standard error and status 2, or with the
// disk read. A run that the system ends before it starts, or whose shared
// libraries cannot be loaded, is passed over.
TEST_F(CappedReadEndToEndTest, MemoryThatCannotBeObtainedIsStatus2WithTheReadersOwnMessage) {
  Put("disk.hfe", Convert("disk.dsk", RandomBytes(kDskSize, 14)));
  int out_of_memory = 0;
  for (std::int64_t kib = 1024; kib <= 8192; kib += 128) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    fs::remove(Path("disk.dsk"));
    const ProgramRun run = RunReadProgram({"disk.hfe"}, dir_, {0, kib << 10});
    if (run.status >= 1000) continue;  // ended by a signal before it could start
    // A program linked to the shared runtimes may not even be loaded.
    if (run.status == 127 &&
        run.error.find("error while loading shared libraries") != std::string::npos) {
      continue;
    }
    // Nor may a static program's C library, or a dynamic program's loader,
    // find room for its thread-local block, in a window of caps a few dozen
    // KiB wide that moves with the program's size.
    if (run.status == 127 && run.error.starts_with("Fatal glibc error: ")) continue;
    if (run.status == 127 &&
        run.error.find("cannot allocate TLS data structures") != std::string::npos) {
      continue;
    }
    if (run.status == 0) {
      EXPECT_EQ(kAllGood, run.output);
      EXPECT_EQ(kDskSize, fs::file_size(Path("disk.dsk")));
      continue;
    }
    ++out_of_memory;
    EXPECT_EQ(2, run.status);
    EXPECT_EQ("", run.output);
    EXPECT_EQ("trackloom-read: out of memory\n", run.error);
    EXPECT_FALSE(fs::exists(Path("disk.dsk")));
  }
  EXPECT_GT(out_of_memory, 0);
}

// The command line's words for names: "-" is a file, every word after "--"
// is one, and -o takes its name glued on too.
TEST_F(ReadEndToEndTest, NamesThatLookLikeOptions) {
  const Bytes hfe = Convert("disk.dsk", RandomBytes(kDskSize, 15));
  Put("-", hfe);
  Put("-x.hfe", hfe);
  Put("-leading.hfe", hfe);
  Put("--map", hfe);
  Put("disk.hfe", hfe);
  const struct {
    std::vector<std::string> args;
    std::string output;
    std::string written;
  } kCases[] = {
      {{"-"}, "-: 3360 of 3360 sectors good, written to -.dsk\n", "-.dsk"},
      {{"--", "-x.hfe"}, "-x.hfe: 3360 of 3360 sectors good, written to -x.dsk\n", "-x.dsk"},
      {{"-q", "--", "--map"}, "", "--map.dsk"},
      {{"-q", "--", "-leading.hfe"}, "", "-leading.dsk"},
      {{"-oOUT.dsk", "disk.hfe"},
       "disk.hfe: 3360 of 3360 sectors good, written to OUT.dsk\n",
       "OUT.dsk"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProgramRun run = Read(c.args);
    EXPECT_EQ(c.output, run.output);
    EXPECT_EQ("", run.error);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(kDskSize, fs::file_size(Path(c.written)));
  }
  EXPECT_FALSE(fs::exists(Path("disk.dsk")));
}

// The long and short names of each option do the same.
TEST_F(ReadEndToEndTest, EachOptionHasItsLongAndShortName) {
  Put("disk.hfe", Convert("disk.dsk", RandomBytes(kDskSize, 19)));
  const std::string help = Read({"--help"}).output;
  ASSERT_TRUE(help.starts_with("Usage: trackloom-read")) << help;
  const struct {
    std::vector<std::string> args;
    std::string output;
    std::string written;
  } kCases[] = {
      {{"-h"}, help, ""},
      {{"-h", "disk.hfe"}, help, ""},
      {{"--quiet", "disk.hfe"}, "", "disk.dsk"},
      {{"--output", "long.dsk", "disk.hfe"},
       "disk.hfe: 3360 of 3360 sectors good, written to long.dsk\n",
       "long.dsk"},
      {{"--output=equals.dsk", "disk.hfe"},
       "disk.hfe: 3360 of 3360 sectors good, written to equals.dsk\n",
       "equals.dsk"},
      {{"-o", "short.dsk", "disk.hfe"},
       "disk.hfe: 3360 of 3360 sectors good, written to short.dsk\n",
       "short.dsk"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    fs::remove(Path("disk.dsk"));
    const std::vector<std::string> before = Files();
    const ProgramRun run = Read(c.args);
    EXPECT_EQ(c.output, run.output);
    EXPECT_EQ("", run.error);
    EXPECT_EQ(0, run.status);
    if (c.written.empty()) {
      EXPECT_EQ(before, Files());
    } else {
      EXPECT_EQ(kDskSize, fs::file_size(Path(c.written)));
    }
  }
}

// Standard output closed (`>&-`), or a pipe that nobody reads, which fails
// every write as a full device does: each input is still read and its DSK
// written, and the lost report is named on standard error with status 2.
// A run that prints nothing (-q, every sector good) loses nothing.
TEST_F(ReadEndToEndTest, AReportThatCannotBeWrittenIsNamedWithStatus2) {
  SKIP_UNLESS_POSIX_RUNNER("a shell that closes the program's standard output");
  if (ReadRunnerIsWindows()) GTEST_SKIP() << "the shell runs a POSIX program";
  const Bytes sectors = RandomBytes(kDskSize, 21);
  const Bytes hfe = Convert("disk.dsk", sectors);
  const char* read_exe = std::getenv("TRACKLOOM_READ_EXE");
  const std::string program = read_exe != nullptr ? read_exe : TRACKLOOM_READ_EXE;
  // The FIFO opened for reading and writing and then for writing alone, so
  // that, its reader closed, every write fails with no race with a reader
  // that ends.
  const std::string unread = "rm -f fifo; mkfifo fifo; exec 4<>fifo 5>fifo 4<&- >&5 5>&-; ";
  const std::string lost = "trackloom-read: the report could not be written to standard output\n";
  const struct {
    std::string name;
    std::string script;
    std::vector<std::string> args;
    std::string error;
    int status;
  } kCases[] = {
      {"closed", "exec >&-; exec \"$0\" \"$@\"", {"a.hfe", "b.hfe"}, lost, 2},
      {"unread pipe", unread + "exec \"$0\" \"$@\"", {"a.hfe", "b.hfe"}, lost, 2},
      {"closed, --map", "exec >&-; exec \"$0\" \"$@\"", {"--map", "a.hfe", "b.hfe"}, lost, 2},
      {"closed, -q, all good", "exec >&-; exec \"$0\" \"$@\"", {"-q", "a.hfe", "b.hfe"}, "", 0},
      {"unread pipe, -q, all good", unread + "exec \"$0\" \"$@\"", {"-q", "a.hfe"}, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"a", "b"}) {
      fs::remove(Path(std::string(name) + ".dsk"));
      Put(std::string(name) + ".hfe", hfe);
    }
    std::vector<std::string> args = {"-c", c.script, program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = RunProgramFileUnder({}, "/bin/sh", args, dir_);
    EXPECT_EQ("", run.output);
    EXPECT_EQ(c.error, run.error);
    EXPECT_EQ(c.status, run.status);
    for (const std::string& input : c.args) {
      if (!input.ends_with(".hfe")) continue;
      EXPECT_EQ(sectors, ReadFile(Path(input.substr(0, input.size() - 4) + ".dsk"))) << input;
    }
  }
}

// Each input is judged on its own sectors: one of another format after a
// good disk is still not a disk of this format.
TEST_F(ReadEndToEndTest, ADiskOfAnotherFormatAfterAGoodOneIsStillRefused) {
  Put("good.hfe", Convert("disk.dsk", RandomBytes(kDskSize, 16)));
  Put("other.hfe", hfe_bits::AssembleHfe(std::vector<Bytes>(160, Bytes(12500, 0x22))));
  const ProgramRun run = Read({"good.hfe", "other.hfe"});
  EXPECT_EQ("good.hfe: 3360 of 3360 sectors good, written to good.dsk\n", run.output);
  EXPECT_EQ(
      "trackloom-read: other.hfe: not a disk of this format: not one of its sectors was found\n",
      run.error);
  EXPECT_EQ(2, run.status);
  EXPECT_FALSE(fs::exists(Path("other.dsk")));
}

// A file may end right after its last cylinder's data, inside the last
// block: side 1's last piece, in the second half of that block.
TEST_F(ReadEndToEndTest, AFileEndingRightAfterItsLastTrackDataIsRead) {
  const Bytes sectors = RandomBytes(kDskSize, 17);
  Bytes hfe = Convert("disk.dsk", sectors);
  const auto le16 = [&](std::size_t at) {
    return std::size_t{hfe[at]} | std::size_t{hfe[at + 1]} << 8;
  };
  const std::size_t entry = 512 + 4 * 79;  // cylinder 79's in the track list
  const std::size_t side_bytes = le16(entry + 2) / 2;
  const std::size_t last_block = (side_bytes - 1) / 256;
  const std::size_t end =
      le16(entry) * 512 + last_block * 512 + 256 + side_bytes - last_block * 256;
  ASSERT_LT(end, hfe.size());
  ASSERT_NE(0U, end % 512);
  hfe.resize(end);
  Put("disk.hfe", hfe);
  const ProgramRun run = Read({"disk.hfe"});
  EXPECT_EQ(kAllGood, run.output);
  EXPECT_EQ("", run.error);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(sectors, ReadFile(Path("disk.dsk")));
}

}  // namespace
