// The README's recipes for converting many disks, and the batch file of the
// .zip on which Windows users drop disks, run as they stand on a folder of
// awkward names with a bad disk among them. The recipes are read from the
// README itself, from the code block under each "<!-- tested: NAME -->"
// line, so that what the README shows is what is tested. The POSIX shell
// recipes run under each shell that the README names, zsh with its own
// defaults, under which a pattern that matches nothing stops the command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/end_to_end_fixture.h"
#include "tests/hfe_bits.h"

namespace {

/// The lines of `text`, with Windows line ends folded.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

/// The code block that follows the line "<!-- tested: NAME -->" in the
/// README, without its fences; "" when there is none.
std::string TestedBlock(const std::string& name) {
  const std::vector<std::string> lines = Lines(ReadText(TRACKLOOM_SOURCE_DIR "/README.md"));
  const auto marker = std::find(lines.begin(), lines.end(), "<!-- tested: " + name + " -->");
  if (marker == lines.end() || marker + 1 == lines.end() || marker[1].rfind("```", 0) != 0) {
    return "";
  }
  std::string block;
  for (auto line = marker + 2; line != lines.end(); ++line) {
    if (*line == "```") return block;
    block += *line + "\n";
  }
  return "";
}

/// `value` with every `from` replaced by `to`.
std::string ReplaceAll(std::string value, const std::string& from, const std::string& to) {
  for (std::size_t at = value.find(from); at != std::string::npos;
       at = value.find(from, at + to.size())) {
    value.replace(at, from.size(), to);
  }
  return value;
}

/// The Windows form of an absolute Linux path, as wine maps it on drive Z:.
std::string WinePath(const std::string& path) { return "Z:" + ReplaceAll(path, "/", "\\"); }

/// `name=value` in this process's environment, which the programs it starts
/// inherit.
void PrependToEnvironmentList(const char* name, const std::string& value, const char* separator) {
  const char* old = std::getenv(name);
  const std::string list = old != nullptr && *old != '\0' ? value + separator + old : value;
  ASSERT_EQ(0, setenv(name, list.c_str(), 1));
}

/// A POSIX shell that the recipes run under.
struct Shell {
  /// What the README calls it.
  const char* name;
  /// The program started, by the name that a user types, so that it runs
  /// with its own defaults: dash is Debian's sh.
  const char* program;
};

const Shell kShells[] = {{"sh", "dash"}, {"bash", "bash"}, {"zsh", "zsh"}};

/// Names the shell in a failure's report.
void PrintTo(const Shell& shell, std::ostream* os) { *os << shell.name; }

/// Sets `path` to the full path of `shell`; where it is not installed,
/// skips the test with the reason, or fails it in CI, whose machine
/// installs every shell that the README names.
void FindShell(const Shell& shell, std::string* path) {
  *path = FindOnPath(shell.program);
  if (!path->empty()) return;
  const std::string why_not =
      std::string(shell.program) + " is not installed (Debian package " + shell.program + ")";
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") GTEST_FAIL() << why_not;
  GTEST_SKIP() << why_not;
}

/// Sets `path` to the full path of `shell` and `block` to the README's
/// recipe `name`, as FindShell does; skips the test where the program under
/// test is a Windows one, which no POSIX shell runs.
void FindShellAndRecipe(const Shell& shell, const char* name, std::string* path,
                        std::string* block) {
  if (RunnerIsWindows()) GTEST_SKIP() << "the recipes are for a POSIX shell";
  FindShell(shell, path);
  if (path->empty()) return;
  *block = TestedBlock(name);
  ASSERT_FALSE(block->empty()) << "README.md has no code block under <!-- tested: " << name
                               << " -->";
}

/// Runs the README's recipe `block` under `shell` in `dir`.
ProgramRun RunUnderShell(const std::string& shell, const std::string& block,
                         const std::string& dir) {
  return RunProgramFileUnder({}, shell, {"-c", block}, dir);
}

/// One disk of the folder that every recipe converts.
struct Disk {
  const char* name;
  std::size_t size;
  /// What the HFE file of this disk is called; "" for a disk that fails or
  /// a file that is not a disk.
  const char* hfe;
};

constexpr std::size_t kDskSize = 860160;
constexpr std::size_t kDskWithHeaderSize = 860416;
constexpr std::size_t kAimSize = 2068480;

// Apostrophes and spaces, extensions in any case, two disks that share the
// name of their HFE file, a disk of the wrong size, a file that is no disk,
// and a disk in a folder below.
const Disk kDisks[] = {
    {"Tom's disk.dsk", kDskSize, "Tom's disk.hfe"},
    {"GAME DISK.DSK", kDskWithHeaderSize, "GAME DISK.hfe"},
    {"Mixed.Aim", kAimSize, "Mixed.hfe"},
    {"twin.dsk", kDskSize, "twin.hfe"},
    {"twin.aim", kAimSize, "twin.hfe"},
    {"broken disk.dsk", 1000, ""},
    {"notes.txt", 100, ""},
    {"more disks/inner.dsk", kDskSize, "more disks/inner.hfe"},
};

/// What one recipe does with the folder of kDisks.
struct Recipe {
  const char* name;
  /// The POSIX shell that runs it, or "cmd" for the Windows command prompt.
  const char* shell;
  /// The lines that it prints, in any order for one that runs in parallel.
  std::vector<std::string> lines;
  bool in_order;
  /// Whether it converts the disks of the folders below too.
  bool walks_subfolders;
  /// The input that twin.hfe must come from: "twin.aim", or "" for either.
  const char* twin_source;
  /// Its exit status; -1 where it is not told.
  int status;
};

/// Names the row in a failure's report.
void PrintTo(const Recipe& recipe, std::ostream* os) {
  *os << recipe.name << " under " << recipe.shell;
}

/// The rows of `recipes`, each POSIX shell recipe once under each shell.
std::vector<Recipe> UnderEachShell(const std::vector<Recipe>& recipes) {
  std::vector<Recipe> rows;
  for (const Recipe& recipe : recipes) {
    if (std::string(recipe.shell) == "cmd") {
      rows.push_back(recipe);
      continue;
    }
    for (const Shell& shell : kShells) {
      rows.push_back(recipe);
      rows.back().shell = shell.name;
    }
  }
  return rows;
}

/// The shell of `name` in kShells.
const Shell& ShellNamed(const std::string& name) {
  return *std::find_if(std::begin(kShells), std::end(kShells),
                       [&](const Shell& shell) { return name == shell.name; });
}

class RecipeEndToEndTest : public EndToEndTest, public testing::WithParamInterface<Recipe> {
 protected:
  /// Writes the disks, each of its own random content, and the HFE file of
  /// each converted alone by the native program, under reference/.
  void PutDisks() {
    unsigned seed = 1;
    for (const Disk& disk : kDisks) {
      const Bytes bytes = RandomBytes(disk.size, seed++);
      Put("disks/" + std::string(disk.name), bytes);
      if (*disk.hfe == '\0') continue;
      const std::string alone = "reference/" + std::to_string(seed);
      const std::string input = fs::path(disk.name).filename().string();
      Put(alone + "/" + input, bytes);
      ASSERT_EQ(0, RunNativeProgram({input, ".hfe"}, Path(alone)).status) << disk.name;
      references_[disk.name] = ReadFile(Path(alone + "/" + fs::path(disk.hfe).filename().string()));
    }
  }

  std::map<std::string, Bytes> references_;
};

TEST_P(RecipeEndToEndTest, ConvertsEveryDiskAndNamesEachFailure) {
  const Recipe& recipe = GetParam();
  const bool cmd = std::string(recipe.shell) == "cmd";
  if (cmd != RunnerIsWindows()) {
    GTEST_SKIP() << recipe.name << " runs "
                 << (cmd ? "under wine: ctest --preset wine" : "with the native program");
  }
  const std::string block = TestedBlock(recipe.name);
  ASSERT_FALSE(block.empty()) << "README.md has no code block under <!-- tested: " << recipe.name
                              << " -->";
  std::string shell;
  if (!cmd) {
    FindShell(ShellNamed(recipe.shell), &shell);
    if (IsSkipped() || HasFatalFailure()) return;
  }
  PutDisks();

  ProgramRun run;
  if (cmd) {
    // The batch file of the .zip, found on PATH, as the README says, and
    // the README's line in a batch file of its own, where echo off stands
    // for the prompt's own echo.
    Put("kit/bin/trackloom.exe", ReadFile(std::getenv("TRACKLOOM_EXE")));
    Put("kit/Convert dropped disks.bat", ReadFile(TRACKLOOM_DROP_BATCH_FILE));
    const std::string batch = "@echo off\r\n" + ReplaceAll(block, "\n", "\r\n");
    Put("recipe.bat", Bytes(batch.begin(), batch.end()));
    PrependToEnvironmentList("WINEPATH", WinePath(Path("kit")), ";");
    run = RunProgramFileUnder({std::getenv("TRACKLOOM_RUNNER")}, Path("recipe.bat"), {},
                              Path("disks"));
  } else {
    PrependToEnvironmentList("PATH", fs::path(TRACKLOOM_EXE).parent_path().string(), ":");
    run = RunUnderShell(shell, block, Path("disks"));
  }

  // The batch file shows the program's own lines too; its outcomes are
  // those that it writes itself.
  std::vector<std::string> lines;
  for (const std::string& line : Lines(run.raw_output)) {
    if (!cmd || line.rfind(">>> ", 0) == 0 || line.find(" converted, ") != std::string::npos) {
      lines.push_back(line);
    }
  }
  std::vector<std::string> expected = recipe.lines;
  if (!recipe.in_order) {
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
  }
  EXPECT_EQ(expected, lines) << run.raw_output;
  if (recipe.status >= 0) {
    EXPECT_EQ(recipe.status, run.status);
  }

  for (const Disk& disk : kDisks) {
    const std::string name = disk.name;
    const bool below = name.find('/') != std::string::npos;
    if (*disk.hfe == '\0') {
      EXPECT_FALSE(fs::exists(fs::path(Path("disks/" + name)).replace_extension(".hfe"))) << name;
    } else if (below && !recipe.walks_subfolders) {
      EXPECT_FALSE(fs::exists(Path("disks/" + std::string(disk.hfe)))) << name;
    } else if (name.rfind("twin.", 0) != 0) {
      EXPECT_TRUE(references_[name] == ReadFile(Path("disks/" + std::string(disk.hfe)))) << name;
    }
  }
  const Bytes twin = ReadFile(Path("disks/twin.hfe"));
  if (*recipe.twin_source != '\0') {
    EXPECT_TRUE(references_[recipe.twin_source] == twin);
  } else {
    EXPECT_TRUE(references_["twin.dsk"] == twin || references_["twin.aim"] == twin);
  }
  for (const auto& entry : fs::recursive_directory_iterator(Path("disks"))) {
    EXPECT_NE(".tmp", entry.path().extension()) << entry.path() << " was left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readme, RecipeEndToEndTest,
    testing::ValuesIn(UnderEachShell({
        Recipe{"loop",
               "sh",
               {"converted: GAME DISK.DSK", "converted: Tom's disk.dsk",
                "FAILED: broken disk.dsk: Incorrect file size", "converted: twin.dsk",
                "converted: Mixed.Aim", "converted: twin.aim", "1 failed"},
               true,
               false,
               "twin.aim",
               1},
        Recipe{"parallel",
               "sh",
               {"converted: ./GAME DISK.DSK", "converted: ./Tom's disk.dsk",
                "FAILED: ./broken disk.dsk: Incorrect file size", "converted: ./twin.dsk",
                "converted: ./Mixed.Aim", "converted: ./twin.aim",
                "converted: ./more disks/inner.dsk"},
               false,
               true,
               "",
               123},
        Recipe{"cmd",
               "cmd",
               {">>> converted: \"GAME DISK.DSK\" to \"GAME DISK.hfe\"",
                ">>> converted: \"Tom's disk.dsk\" to \"Tom's disk.hfe\"",
                ">>> FAILED: \"broken disk.dsk\"", ">>> converted: \"twin.dsk\" to \"twin.hfe\"",
                ">>> converted: \"Mixed.Aim\" to \"Mixed.hfe\"",
                ">>> converted: \"twin.aim\" to \"twin.hfe\"", "5 converted, 1 failed."},
               false,
               false,
               "twin.aim",
               1},
    })),
    [](const testing::TestParamInfo<Recipe>& row) {
      const std::string name = row.param.name;
      return name == "cmd" ? name : name + "_" + row.param.shell;
    });

/// A folder whose disks all have one extension, so that a recipe's pattern
/// for the other matches nothing, and what a recipe prints for it.
struct OneKindFolder {
  const char* recipe;
  const char* disk;
  std::size_t size;
  std::vector<std::string> lines;
};

/// Names the row in a failure's report.
void PrintTo(const OneKindFolder& folder, std::ostream* os) {
  *os << folder.recipe << " on " << folder.disk;
}

// A disk of one kind beside a file that is no disk: under zsh, a loop over
// a pattern for each kind stopped at the kind that is not there.
class RecipeOneKindTest : public EndToEndTest,
                          public testing::WithParamInterface<std::tuple<OneKindFolder, Shell>> {};

TEST_P(RecipeOneKindTest, ConvertsTheDisksOfAFolderWithoutTheOtherKind) {
  const auto& [folder, shell_row] = GetParam();
  std::string shell;
  std::string block;
  FindShellAndRecipe(shell_row, folder.recipe, &shell, &block);
  if (IsSkipped() || HasFatalFailure()) return;
  const Bytes disk = RandomBytes(folder.size, 5);
  Put("disks/" + std::string(folder.disk), disk);
  Put("disks/notes.txt", RandomBytes(100, 6));
  Put("reference/" + std::string(folder.disk), disk);
  ASSERT_EQ(0, RunNativeProgram({folder.disk, ".hfe"}, Path("reference")).status);
  PrependToEnvironmentList("PATH", fs::path(TRACKLOOM_EXE).parent_path().string(), ":");

  const ProgramRun run = RunUnderShell(shell, block, Path("disks"));

  EXPECT_EQ(folder.lines, Lines(run.raw_output)) << run.raw_output;
  EXPECT_EQ("", run.error);
  EXPECT_EQ(0, run.status) << run.raw_output;
  const std::string hfe = fs::path(folder.disk).replace_extension(".hfe").string();
  EXPECT_TRUE(ReadFile(Path("reference/" + hfe)) == ReadFile(Path("disks/" + hfe)));
}

INSTANTIATE_TEST_SUITE_P(
    Readme, RecipeOneKindTest,
    testing::Combine(
        testing::Values(
            OneKindFolder{"loop", "-only.Dsk", kDskSize, {"converted: -only.Dsk", "0 failed"}},
            OneKindFolder{"loop", "only.aim", kAimSize, {"converted: only.aim", "0 failed"}},
            OneKindFolder{"parallel", "only.dsk", kDskSize, {"converted: ./only.dsk"}},
            OneKindFolder{"parallel", "only.AIM", kAimSize, {"converted: ./only.AIM"}}),
        testing::ValuesIn(kShells)),
    [](const testing::TestParamInfo<std::tuple<OneKindFolder, Shell>>& row) {
      return std::string(std::get<0>(row.param).recipe) + "_" +
             fs::path(std::get<0>(row.param).disk).extension().string().substr(1) + "_" +
             std::get<1>(row.param).name;
    });

/// Puts the folder of the trackloom-read under test first on PATH, where
/// the README's recipes find it.
void PutReaderOnPath() {
  const char* read_exe = std::getenv("TRACKLOOM_READ_EXE");
  PrependToEnvironmentList(
      "PATH", fs::path(read_exe != nullptr ? read_exe : TRACKLOOM_READ_EXE).parent_path().string(),
      ":");
}

/// The HFE file `hfe` with one cell of sector 7's data on track side 3
/// flipped: that sector reads "checksum wrong", every other one good.
Bytes DamageOneSector(const Bytes& hfe) {
  Bytes damaged = hfe;
  hfe_bits::Cells side = hfe_bits::BytesToCells(hfe_bits::SideBytes(damaged, 3));
  side.at(hfe_bits::SectorCell(7, 15 + 9) + 3) ^= 1;  // a cell of sector 7's data
  hfe_bits::PutSideBytes(damaged, 3, hfe_bits::CellsToBytes(side));
  return damaged;
}

// The README's recipes for reading many disks back, on a folder of HFE
// files: one read all good, one in a name that begins with "-", one with a
// damaged sector, one that is no HFE file, and one beside the DSK that it
// was made from, which every recipe keeps.
class ReadRecipeEndToEndTest : public EndToEndTest, public testing::WithParamInterface<Shell> {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (RunnerIsWindows()) GTEST_SKIP() << "the recipes are for a POSIX shell";
    FindShell(GetParam(), &shell_);
    if (IsSkipped() || HasFatalFailure()) return;
    sectors_ = RandomBytes(kDskSize, 40);
    Put("reference/disk.dsk", sectors_);
    ASSERT_EQ(0, RunNativeProgram({"disk.dsk", ".hfe"}, Path("reference")).status);
    const Bytes hfe = ReadFile(Path("reference/disk.hfe"));
    const Bytes damaged = DamageOneSector(hfe);
    Put("disks/Tom's disk.hfe", hfe);
    Put("disks/-dash.hfe", hfe);
    Put("disks/damaged.Hfe", damaged);
    Put("disks/notes.hfe", Bytes(600, 'x'));
    Put("disks/GAME.HFE", hfe);
    original_ = RandomBytes(kDskWithHeaderSize, 41);
    Put("disks/GAME.dsk", original_);
    PutReaderOnPath();
  }

  ProgramRun RunRecipe(const std::string& name) {
    const std::string block = TestedBlock(name);
    EXPECT_FALSE(block.empty()) << "README.md has no code block under <!-- tested: " << name
                                << " -->";
    return RunUnderShell(shell_, block, Path("disks"));
  }

  std::string shell_;
  Bytes sectors_;
  Bytes original_;
};

const std::string kDamageLine = "damaged.Hfe: cylinder 1 side 1 sector 7: checksum wrong\n";
const std::string kNotHfe =
    "trackloom-read: notes.hfe: not an HFE file: it begins with neither HXCPICFE nor HXCHFEV3\n";

TEST_P(ReadRecipeEndToEndTest, ReadKeepsTheDskThatAnHfeFileWasMadeFrom) {
  const ProgramRun run = RunRecipe("read");
  EXPECT_EQ(kDamageLine, run.output);
  EXPECT_EQ(
      "trackloom-read: GAME.dsk: exists already, not replaced: name another output with -o, or "
      "replace it with -f\n" +
          kNotHfe,
      run.error);
  EXPECT_EQ(2, run.status);
  EXPECT_EQ(original_, ReadFile(Path("disks/GAME.dsk")));
  EXPECT_EQ(sectors_, ReadFile(Path("disks/Tom's disk.dsk")));
  EXPECT_EQ(sectors_, ReadFile(Path("disks/-dash.dsk")));
  EXPECT_EQ(kDskSize, fs::file_size(Path("disks/damaged.dsk")));
  EXPECT_FALSE(fs::exists(Path("disks/notes.dsk")));
}

TEST_P(ReadRecipeEndToEndTest, ReadBesideReadsEveryDiskBesideItsOldDsk) {
  const ProgramRun run = RunRecipe("read-beside");
  EXPECT_EQ(kDamageLine, run.output);
  EXPECT_EQ(kNotHfe, run.error);
  EXPECT_EQ(original_, ReadFile(Path("disks/GAME.dsk")));
  EXPECT_EQ(sectors_, ReadFile(Path("disks/GAME.read.dsk")));
  EXPECT_EQ(sectors_, ReadFile(Path("disks/Tom's disk.read.dsk")));
  EXPECT_EQ(sectors_, ReadFile(Path("disks/-dash.read.dsk")));
  EXPECT_EQ(kDskSize, fs::file_size(Path("disks/damaged.read.dsk")));
  EXPECT_FALSE(fs::exists(Path("disks/notes.read.dsk")));
  EXPECT_FALSE(fs::exists(Path("disks/Tom's disk.dsk")));
}

/// Names a row by its shell.
std::string ShellRowName(const testing::TestParamInfo<Shell>& row) { return row.param.name; }

INSTANTIATE_TEST_SUITE_P(Readme, ReadRecipeEndToEndTest, testing::ValuesIn(kShells), ShellRowName);

// A folder without HFE files, whose pattern matches nothing: the read
// recipes do nothing, say nothing, and leave its DSK as it was.
class ReadRecipeWithoutHfeFilesTest
    : public EndToEndTest,
      public testing::WithParamInterface<std::tuple<const char*, Shell>> {};

TEST_P(ReadRecipeWithoutHfeFilesTest, ReadsNothingAndSaysNothing) {
  const auto& [recipe, shell_row] = GetParam();
  std::string shell;
  std::string block;
  FindShellAndRecipe(shell_row, recipe, &shell, &block);
  if (IsSkipped() || HasFatalFailure()) return;
  const Bytes dsk = RandomBytes(kDskSize, 42);
  Put("disks/GAME.dsk", dsk);
  PutReaderOnPath();

  const ProgramRun run = RunUnderShell(shell, block, Path("disks"));

  EXPECT_EQ("", run.raw_output);
  EXPECT_EQ("", run.error);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(dsk, ReadFile(Path("disks/GAME.dsk")));
  EXPECT_EQ(1, std::distance(fs::directory_iterator(Path("disks")), fs::directory_iterator()));
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadRecipeWithoutHfeFilesTest,
                         testing::Combine(testing::Values("read", "read-beside"),
                                          testing::ValuesIn(kShells)),
                         [](const testing::TestParamInfo<std::tuple<const char*, Shell>>& row) {
                           return ReplaceAll(std::get<0>(row.param), "-", "_") + "_" +
                                  std::get<1>(row.param).name;
                         });

/// A batch file of the .zip, and what it makes of an input that it takes.
struct BatchFile {
  const char* name;
  /// The built file, with Windows line ends.
  const char* source;
  /// The program in bin that it runs, from the environment of the wine tests.
  const char* program;
  const char* program_variable;
  /// The extension of its inputs and of what it writes of each.
  const char* input;
  const char* output;
  /// The words of its outcome for an input that went well.
  const char* done;
  /// Its last line for `count` inputs that all went well.
  std::string (*summary)(std::size_t count);
  /// What it says when it is opened without inputs.
  const char* invitation;
};

/// Names the row in a failure's report.
void PrintTo(const BatchFile& batch, std::ostream* os) { *os << batch.name; }

const BatchFile kBatchFiles[] = {
    {"Convert dropped disks.bat", TRACKLOOM_DROP_BATCH_FILE, "trackloom.exe", "TRACKLOOM_EXE",
     ".dsk", ".hfe", "converted",
     [](std::size_t count) { return std::to_string(count) + " converted, 0 failed."; },
     "Drop disk images (.dsk, .aim) or folders of them on this file to convert them to .hfe "
     "files."},
    {"Read back dropped disks.bat", TRACKLOOM_READ_BATCH_FILE, "trackloom-read.exe",
     "TRACKLOOM_READ_EXE", ".hfe", ".dsk", "read back",
     [](std::size_t count) {
       return std::to_string(count) + " read back, 0 with damaged sectors, 0 failed.";
     },
     "Drop HFE files (.hfe) or folders of them on this file to read them back into .dsk files."},
};

// Disks dropped on "Convert dropped disks.bat" of the .zip, which Explorer
// passes as full paths, here with spaces and letters beyond ASCII in their
// names, and a disk of the wrong size after them.
class DroppedDisksEndToEndTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (!RunnerIsWindows()) GTEST_SKIP() << "runs under wine: ctest --preset wine";
    // The .zip's layout: the batch files at the top, the programs in bin.
    for (const BatchFile& batch : kBatchFiles) {
      Put("kit/bin/" + std::string(batch.program), ReadFile(std::getenv(batch.program_variable)));
      Put("kit/" + std::string(batch.name), ReadFile(batch.source));
    }
  }

  ProgramRun Drop(const std::vector<std::string>& names) const {
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const std::string& name : names) paths.push_back(WinePath(Path("disks/" + name)));
    return RunProgramFileUnder({std::getenv("TRACKLOOM_RUNNER")},
                               Path("kit/Convert dropped disks.bat"), paths, Path(""));
  }
};

TEST_F(DroppedDisksEndToEndTest, ConvertsEachDiskNamesItsOutcomeAndWaitsForAKey) {
  const Bytes dsk = RandomBytes(kDskSize, 7);
  const Bytes aim = RandomBytes(kAimSize, 8);
  Put("disks/\xc3\x89rable disk.dsk", dsk);                // Érable disk.dsk
  Put("disks/\xc3\x96l\xc3\xa7\xc3\xbc 2 copy.AIM", aim);  // Ölçü 2 copy.AIM
  PutSized("disks/short disk.dsk", 1000);
  Put("reference/a.dsk", dsk);
  Put("reference/b.aim", aim);
  ASSERT_EQ(0, RunNativeProgram({"a.dsk", ".hfe"}, Path("reference")).status);
  ASSERT_EQ(0, RunNativeProgram({"b.aim", ".hfe"}, Path("reference")).status);

  const ProgramRun run =
      Drop({"\xc3\x89rable disk.dsk", "\xc3\x96l\xc3\xa7\xc3\xbc 2 copy.AIM", "short disk.dsk"});

  EXPECT_TRUE(ReadFile(Path("reference/a.hfe")) == ReadFile(Path("disks/\xc3\x89rable disk.hfe")));
  EXPECT_TRUE(ReadFile(Path("reference/b.hfe")) ==
              ReadFile(Path("disks/\xc3\x96l\xc3\xa7\xc3\xbc 2 copy.hfe")));
  EXPECT_FALSE(fs::exists(Path("disks/short disk.hfe")));
  EXPECT_EQ(1, run.status);
  // The console speaks the names in its own code page; the rest of each
  // line is ASCII. Every disk is named once, after the program's own lines.
  std::vector<std::string> outcomes;
  for (const std::string& line : Lines(run.raw_output)) {
    if (line.rfind(">>> ", 0) == 0) outcomes.push_back(line);
  }
  ASSERT_EQ(3U, outcomes.size()) << run.raw_output;
  EXPECT_EQ(0U, outcomes[0].find(">>> converted: \"")) << outcomes[0];
  EXPECT_NE(std::string::npos, outcomes[0].find("rable disk.dsk\" to \"")) << outcomes[0];
  EXPECT_NE(std::string::npos, outcomes[0].find("rable disk.hfe\"")) << outcomes[0];
  EXPECT_EQ(0U, outcomes[1].find(">>> converted: \"")) << outcomes[1];
  EXPECT_NE(std::string::npos, outcomes[1].find(" 2 copy.AIM\" to \"")) << outcomes[1];
  EXPECT_EQ(">>> FAILED: \"short disk.dsk\"", outcomes[2]);
  const std::string output = ReplaceAll(run.raw_output, "\r\n", "\n");
  const std::vector<std::string> lines = Lines(output);
  EXPECT_EQ(2, std::count(lines.begin(), lines.end(), "Writting ... HFE ... Done")) << output;
  EXPECT_NE(std::string::npos, output.find("Reading  ... DSK ... Incorrect file size\n>>> FAILED"));
  EXPECT_NE(std::string::npos, output.find("\n2 converted, 1 failed.\nPress any key")) << output;
}

// HFE files dropped on "Read back dropped disks.bat": one read all good,
// one with a damaged sector, one that is no HFE file, one beside a DSK that
// is kept, a folder without HFE files and a name that matches nothing.
TEST_F(DroppedDisksEndToEndTest, ReadBackNamesEachOutcomeAndTheDamagedSectors) {
  const Bytes sectors = RandomBytes(kDskSize, 70);
  Put("reference/disk.dsk", sectors);
  ASSERT_EQ(0, RunNativeProgram({"disk.dsk", ".hfe"}, Path("reference")).status);
  const Bytes hfe = ReadFile(Path("reference/disk.hfe"));
  const Bytes damaged = DamageOneSector(hfe);
  Put("disks/good.hfe", hfe);
  Put("disks/damaged.hfe", damaged);
  Put("disks/notes.hfe", Bytes(600, 'x'));
  Put("disks/kept.hfe", hfe);
  const Bytes old = RandomBytes(100, 71);
  Put("disks/kept.dsk", old);
  Put("disks/empty/notes.txt", Bytes(10, 'y'));

  std::vector<std::string> args;
  for (const char* name : {"good.hfe", "damaged.hfe", "notes.hfe", "kept.hfe", "empty"}) {
    args.push_back(WinePath(Path("disks/" + std::string(name))));
  }
  args.emplace_back("missing*.hfe");
  const ProgramRun run = RunProgramFileUnder(
      {std::getenv("TRACKLOOM_RUNNER")}, Path("kit/Read back dropped disks.bat"), args, Path(""));

  const std::vector<std::string> lines = Lines(run.raw_output);
  const std::vector<std::string> expected = {
      "good.hfe: 3360 of 3360 sectors good, written to good.dsk",
      ">>> read back: \"good.hfe\" to \"good.dsk\"",
      "damaged.hfe: cylinder 1 side 1 sector 7: checksum wrong",
      "damaged.hfe: 3359 of 3360 sectors good, written to damaged.dsk",
      ">>> read back with damaged sectors: \"damaged.hfe\" to \"damaged.dsk\"",
      ">>> FAILED: \"notes.hfe\"",
      ">>> FAILED: \"kept.hfe\"",
      ">>> the HFE files in \"" + WinePath(Path("disks/empty")) +
          "\", not those of its subfolders:",
      ">>> FAILED: no HFE file matches \"" + WinePath(Path("disks/empty")) + "\"",
      ">>> FAILED: no HFE file matches \"missing*.hfe\"",
      "1 read back, 1 with damaged sectors, 4 failed.",
  };
  std::vector<std::string> said;
  for (const std::string& line : lines) {
    if (std::find(expected.begin(), expected.end(), line) != expected.end()) said.push_back(line);
  }
  EXPECT_EQ(expected, said) << run.raw_output;
  EXPECT_NE(std::string::npos, run.raw_output.find("failed.\r\nPress any key")) << run.raw_output;
  // The reader's own messages, on standard error, in the window too.
  EXPECT_NE(std::string::npos, run.error.find("trackloom-read: notes.hfe: not an HFE file"))
      << run.error;
  EXPECT_NE(std::string::npos, run.error.find("trackloom-read: kept.dsk: exists already"))
      << run.error;
  EXPECT_EQ(2, run.status);
  EXPECT_EQ(sectors, ReadFile(Path("disks/good.dsk")));
  EXPECT_EQ(kDskSize, fs::file_size(Path("disks/damaged.dsk")));
  EXPECT_EQ(old, ReadFile(Path("disks/kept.dsk")));
  EXPECT_FALSE(fs::exists(Path("disks/notes.dsk")));
}

// A dropped folder without inputs, whose subfolder has one, and a pattern
// that matches nothing fail with a line each, in both batch files alike.
TEST_F(DroppedDisksEndToEndTest, AnEmptyFolderAndAPatternThatMatchesNothingFail) {
  for (const BatchFile& batch : kBatchFiles) {
    SCOPED_TRACE(batch.name);
    const bool convert = std::string(batch.input) == ".dsk";
    const std::string empty = convert ? "disks/no disks" : "disks/no hfe files";
    Put(empty + "/below/inner" + batch.input, RandomBytes(100, 72));
    const std::string folder = WinePath(Path(empty));
    const ProgramRun run = RunProgramFileUnder(
        {std::getenv("TRACKLOOM_RUNNER")}, Path("kit/" + std::string(batch.name)),
        {folder, "missing*" + std::string(batch.input)}, Path(""));
    const std::string what = convert ? "disk" : "HFE file";
    const std::vector<std::string> expected = {
        ">>> the " + what + "s in \"" + folder + "\", not those of its subfolders:",
        ">>> FAILED: no " + what + " matches \"" + folder + "\"",
        ">>> FAILED: no " + what + " matches \"missing*" + batch.input + "\"",
        convert ? "0 converted, 2 failed." : "0 read back, 0 with damaged sectors, 2 failed.",
    };
    std::vector<std::string> lines = Lines(run.raw_output);
    std::erase_if(lines, [&](const std::string& line) {
      return std::find(expected.begin(), expected.end(), line) == expected.end();
    });
    EXPECT_EQ(expected, lines) << run.raw_output;
    EXPECT_EQ(convert ? 1 : 2, run.status);
    EXPECT_FALSE(fs::exists(Path(empty + "/below/inner" + batch.output)));
  }
}

TEST_F(DroppedDisksEndToEndTest, OpenedWithoutDisksSaysWhatToDoAndWaitsForAKey) {
  for (const BatchFile& batch : kBatchFiles) {
    const ProgramRun run = RunProgramFileUnder(
        {std::getenv("TRACKLOOM_RUNNER")}, Path("kit/" + std::string(batch.name)), {}, Path(""));
    const std::string output = ReplaceAll(run.raw_output, "\r\n", "\n");
    EXPECT_EQ(0U, output.find(std::string(batch.invitation) + "\nPress any key")) << output;
    EXPECT_EQ(0, run.status) << batch.name;
  }
}

/// How the inputs reach the batch file.
enum class Handing { kPattern, kDroppedNames, kDroppedFolder };

/// Names the way in a failure's report.
void PrintTo(Handing handing, std::ostream* os) {
  const char* const names[] = {"a pattern", "dropped names", "a dropped folder"};
  *os << names[static_cast<int>(handing)];
}

// Names with every character that cmd reads in a line of its own: % and !
// (expansions), ^ (its escape), & ( ) (commands and blocks) and ; (between
// words), and a variable's name between two %.
const char* const kAwkwardStems[] = {"50% off",   "100%",  "a!b!c",      "c^d",
                                     "Tom&Jerry", "(x) y", "semi;colon", "p%PATH%q"};

class BatchFileNamesEndToEndTest
    : public EndToEndTest,
      public testing::WithParamInterface<std::tuple<BatchFile, Handing>> {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (!RunnerIsWindows() || !ReadRunnerIsWindows()) {
      GTEST_SKIP() << "runs under wine: ctest --preset wine";
    }
    const BatchFile& batch = std::get<0>(GetParam());
    Put("kit/bin/" + std::string(batch.program), ReadFile(std::getenv(batch.program_variable)));
    Put("kit/" + std::string(batch.name), ReadFile(batch.source));
  }
};

TEST_P(BatchFileNamesEndToEndTest, TakesEveryNameAsItIs) {
  const BatchFile& batch = std::get<0>(GetParam());
  const Handing handing = std::get<1>(GetParam());
  // Explorer quotes a dropped name that holds a space, as wine does here; a
  // name that holds none reaches cmd bare, and cmd cuts it at & ^ ; before
  // the batch file starts (README.txt). Wine's cmd also drops a lone % of
  // the line that starts the batch file, which the cmd of Windows keeps, so
  // only a dropped folder brings names with % here.
  const auto dropped_whole = [&](const std::string& stem) {
    return handing != Handing::kDroppedNames || stem.find('%') == std::string::npos;
  };
  const Bytes sectors = RandomBytes(kDskSize, 50);
  Put("reference/disk.dsk", sectors);
  ASSERT_EQ(0, RunNativeProgram({"disk.dsk", ".hfe"}, Path("reference")).status);
  const Bytes hfe = ReadFile(Path("reference/disk.hfe"));
  const bool convert = std::string(batch.input) == ".dsk";
  const Bytes& input = convert ? sectors : hfe;
  const Bytes& output = convert ? hfe : sectors;
  const std::string folder = "dropped disks";
  std::vector<std::string> stems;
  for (const char* stem : kAwkwardStems) {
    if (dropped_whole(stem)) stems.emplace_back(stem);
  }
  for (const std::string& stem : stems) Put(folder + "/" + stem + batch.input, input);
  // Only the disks in a dropped folder count, not those of its subfolders.
  Put(folder + "/below/inner" + std::string(batch.input), input);

  ProgramRun run;
  if (handing == Handing::kPattern) {
    const std::string line = "@echo off\r\n\"" + WinePath(Path("kit/" + std::string(batch.name))) +
                             "\" *" + batch.input + "\r\n";
    Put("run.bat", Bytes(line.begin(), line.end()));
    run = RunProgramFileUnder({std::getenv("TRACKLOOM_RUNNER")}, Path("run.bat"), {}, Path(folder));
  } else {
    std::vector<std::string> args;
    if (handing == Handing::kDroppedFolder) {
      args.push_back(WinePath(Path(folder)));
    } else {
      for (const std::string& stem : stems) {
        args.push_back(WinePath(Path(folder + "/" + stem + batch.input)));
      }
    }
    run = RunProgramFileUnder({std::getenv("TRACKLOOM_RUNNER")},
                              Path("kit/" + std::string(batch.name)), args, Path(""));
  }

  std::vector<std::string> expected;
  if (handing == Handing::kDroppedFolder) {
    expected.push_back(">>> the " + std::string(convert ? "disks" : "HFE files") + " in \"" +
                       WinePath(Path(folder)) + "\", not those of its subfolders:");
  }
  for (const std::string& stem : stems) {
    expected.push_back(">>> " + std::string(batch.done) + ": \"" + stem + batch.input + "\" to \"" +
                       stem + batch.output + "\"");
  }
  expected.push_back(batch.summary(stems.size()));
  std::vector<std::string> lines;
  for (const std::string& line : Lines(run.raw_output)) {
    if (line.rfind(">>> ", 0) == 0 || line == expected.back()) lines.push_back(line);
  }
  // The folder lists its names in an order of its own.
  std::sort(expected.begin(), expected.end());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(expected, lines) << run.raw_output;
  EXPECT_EQ(0, run.status) << run.raw_output;
  for (const std::string& stem : stems) {
    EXPECT_TRUE(output == ReadFile(Path(folder + "/" + stem + batch.output))) << stem;
  }
  EXPECT_FALSE(fs::exists(Path(folder + "/below/inner" + std::string(batch.output))));
}

/// Names a row by the batch file's work and the way its inputs are handed.
std::string BatchRowName(const testing::TestParamInfo<std::tuple<BatchFile, Handing>>& row) {
  const char* const handings[] = {"pattern", "dropped_names", "dropped_folder"};
  const bool convert = std::string(std::get<0>(row.param).input) == ".dsk";
  return std::string(convert ? "convert_" : "read_") +
         handings[static_cast<int>(std::get<1>(row.param))];
}

INSTANTIATE_TEST_SUITE_P(Windows, BatchFileNamesEndToEndTest,
                         testing::Combine(testing::ValuesIn(kBatchFiles),
                                          testing::Values(Handing::kPattern, Handing::kDroppedNames,
                                                          Handing::kDroppedFolder)),
                         BatchRowName);

// README.txt of the .zip names both programs and both batch files, every
// option of trackloom-read, and the versions as the programs print them;
// README.md's Windows section names the batch files too.
TEST(WindowsReadmeTest, NamesWhatTheZipHoldsAndTheVersionsThatTheProgramsPrint) {
  const std::string text = ReplaceAll(
      ReadText(fs::path(TRACKLOOM_DROP_BATCH_FILE).parent_path().string() + "/README.txt"), "\r\n",
      "\n");
  ASSERT_FALSE(text.empty());
  // A name may be wrapped across a line end.
  const std::string flowing = ReplaceAll(text, "\n", " ");
  for (const char* name :
       {"bin\\trackloom.exe", "bin\\trackloom-read.exe", "\"Convert dropped disks.bat\"",
        "\"Read back dropped disks.bat\"", "trackloom-read.1.html", " -o OUT.dsk ", " -f ",
        " --map ", " -q ", " -h ", " -- "}) {
    EXPECT_NE(std::string::npos, flowing.find(name)) << "README.txt does not name " << name;
  }
  const std::string dir = MakeTempDir();
  const ProgramRun version = RunProgramFileUnder({}, TRACKLOOM_READ_EXE, {"--version"}, dir);
  const ProgramRun banner = RunProgramFileUnder({}, TRACKLOOM_EXE, {}, dir);
  RemoveTree(dir);
  ASSERT_EQ(0, version.status);
  EXPECT_NE(std::string::npos, flowing.find("\"" + Lines(version.output).at(0) + "\""))
      << "README.txt does not give " << version.output;
  // "Trackloom v1.70.24.1204 'Velkor' Edition - …", after an empty line.
  const std::string title = Lines(banner.output).at(1);
  ASSERT_EQ(0U, title.find("Trackloom v")) << title;
  const std::string banner_version = title.substr(11, title.find(' ', 11) - 11);
  EXPECT_NE(std::string::npos, flowing.find("Explorer shows " + banner_version))
      << "README.txt does not give the banner's version " << banner_version;

  const std::string readme = ReplaceAll(ReadText(TRACKLOOM_SOURCE_DIR "/README.md"), "\n", " ");
  for (const char* name :
       {"**`Convert dropped disks.bat`**", "**`Read back dropped disks.bat`**"}) {
    EXPECT_NE(std::string::npos, readme.find(name)) << "README.md does not name " << name;
  }
}

// The packages that .ci/run installs are those of the README's one
// apt-get line, which brings all that tools/check.sh uses.
TEST(ReadmeTest, NamesThePackagesThatCiInstalls) {
  std::vector<std::string> readme;
  std::istringstream line(TestedBlock("packages"));
  std::string word;
  while (line >> word) readme.push_back(word);
  ASSERT_GE(readme.size(), 3U) << "README.md has no apt-get line under <!-- tested: packages -->";
  EXPECT_EQ("apt-get", readme[0]);
  EXPECT_EQ("install", readme[1]);
  readme.erase(readme.begin(), readme.begin() + 2);

  // .ci/run lists them one or more to a line between "packages=(" and ")",
  // with comments between them.
  std::vector<std::string> ci;
  bool in_list = false;
  for (std::string text : Lines(ReadText(TRACKLOOM_SOURCE_DIR "/.ci/run"))) {
    if (!in_list) {
      in_list = text == "packages=(";
      continue;
    }
    if (text == ")") break;
    text = text.substr(0, text.find('#'));
    std::istringstream words(text);
    while (words >> word) ci.push_back(word);
  }
  ASSERT_FALSE(ci.empty()) << ".ci/run has no list packages=( ... )";
  std::sort(readme.begin(), readme.end());
  std::sort(ci.begin(), ci.end());
  EXPECT_EQ(ci, readme);
  EXPECT_TRUE(std::adjacent_find(ci.begin(), ci.end()) == ci.end()) << "a package named twice";
}

/// A manual page, the options of groff that make one of its forms, and the
/// README's recipes that the EXAMPLES of that form show.
struct PageRecipes {
  const char* page;
  std::vector<std::string> form;
  std::vector<const char*> recipes;
};

/// Checks that `page`, rendered by `groff`, shows each of its recipes as
/// the README does.
void ShowsTheRecipes(const std::string& groff, const PageRecipes& page) {
  const std::string path = std::string(TRACKLOOM_SOURCE_DIR) + "/docs/" + page.page;
  const std::string dir = MakeTempDir();
  std::vector<std::string> arguments = {"-man", "-Tascii", "-P-c", "-P-b", "-P-u"};
  arguments.insert(arguments.end(), page.form.begin(), page.form.end());
  arguments.push_back(path);
  const ProgramRun run = RunProgramFileUnder({}, groff, arguments, dir);
  RemoveTree(dir);
  std::string shown = page.page;
  for (const std::string& option : page.form) shown += " " + option;
  ASSERT_EQ(0, run.status) << shown;
  for (const char* name : page.recipes) {
    const std::vector<std::string> lines = Lines(TestedBlock(name));
    ASSERT_FALSE(lines.empty()) << name;
    const std::size_t first = run.raw_output.find(lines[0] + "\n");
    ASSERT_NE(std::string::npos, first) << name << ": " << shown << " lacks " << lines[0];
    const std::size_t line_start = run.raw_output.rfind('\n', first) + 1;
    const std::string indent = run.raw_output.substr(line_start, first - line_start);
    std::string expected;
    for (const std::string& line : lines) expected += indent + line + "\n";
    EXPECT_NE(std::string::npos, run.raw_output.find(expected))
        << name << ": " << shown << " shows it otherwise than the README:\n"
        << expected;
  }
}

// The manual pages' EXAMPLES show the same recipes as the README, line for
// line, as man renders them; the .zip's pages for Windows (-rwindows=1)
// show the recipe for cmd.
TEST(ManualPageTest, ShowsTheReadmeRecipes) {
  const std::string groff = FindOnPath("groff");
  if (groff.empty()) GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
  const PageRecipes pages[] = {{"trackloom.1", {}, {"loop", "parallel", "cmd"}},
                               {"trackloom.1", {"-rwindows=1"}, {"cmd"}},
                               {"trackloom-read.1", {}, {"read-beside"}}};
  for (const PageRecipes& page : pages) {
    ShowsTheRecipes(groff, page);
  }
}

}  // namespace
