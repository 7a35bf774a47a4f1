// End-to-end runs of trackloom-read in a fresh directory: its whole
// standard output and standard error, its exit status and the DSK files it
// leaves. Its inputs are made by the real trackloom from random sectors,
// some of them damaged afterwards with the test tree's bit-level writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/end_to_end_fixture.h"
#include "tests/hfe_bits.h"
#include "tests/program_runner.h"

namespace {

constexpr std::size_t kDskSize = 860160;
constexpr std::size_t kAimSize = 2068480;

class ReadEndToEndTest : public EndToEndTest {
 protected:
  /// Converts `dsk` with the real trackloom and returns the HFE file.
  Bytes Convert(const std::string& name, const Bytes& image) const {
    Put(name, image);
    const ProgramRun run = RunNativeProgram({name, "out.hfe"}, dir_);
    EXPECT_EQ(0, run.status) << run.output;
    const std::string hfe = name.substr(0, name.rfind('.')) + ".hfe";
    Bytes bytes = ReadFile(Path(hfe));
    fs::remove(Path(hfe));
    fs::remove(Path(name));
    return bytes;
  }
  ProgramRun Read(const std::vector<std::string>& args) const { return RunReadProgram(args, dir_); }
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

TEST_F(ReadEndToEndTest, AnOutputThatCannotBeWrittenIsStatus2) {
  Put("disk.hfe", Convert("disk.dsk", RandomBytes(kDskSize, 5)));
  const ProgramRun run = Read({"-o", "no/such/folder/out.dsk", "disk.hfe"});
  EXPECT_EQ("", run.output);
  EXPECT_EQ("trackloom-read: no/such/folder/out.dsk: cannot be written, or is the input itself\n",
            run.error);
  EXPECT_EQ(2, run.status);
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
    EXPECT_EQ("trackloom-read: " + output + ": cannot be written, or is the input itself\n",
              run.error);
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(hfe, ReadFile(Path("disk.hfe")));
  }
}

// The whole run within 16 MiB of address space: every buffer it needs, and
// the program itself.
TEST_F(ReadEndToEndTest, ADiskIsReadWithin16MiBOfAddressSpace) {
  SKIP_UNLESS_POSIX_RUNNER("a cap on the address space");
  if (ReadRunnerIsWindows()) GTEST_SKIP() << "a cap on the address space needs a POSIX program";
#ifdef TRACKLOOM_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space";
#endif
  Put("disk.hfe", Convert("disk.dsk", RandomBytes(kDskSize, 6)));
  const ProgramRun run = RunReadProgram({"disk.hfe"}, dir_, {0, std::int64_t{16} << 20});
  EXPECT_EQ(kAllGood, run.output);
  EXPECT_EQ(0, run.status);
}

}  // namespace
