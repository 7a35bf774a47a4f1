// End-to-end runs of the built program in a fresh directory: its whole
// console output, its exit status and the files it leaves.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "image/cell_image.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "platform/buffer.h"
#include "tests/end_to_end_fixture.h"
#include "tests/program_runner.h"
#include "track/track_builder.h"

namespace {

TEST_F(EndToEndTest, WithoutArgumentsOnlyTheBannerIsPrinted) {
  const ProgramRun run = Run({});
  EXPECT_EQ(0, run.status);
  const std::string first_line = "\nTrackloom v1.70.24.1204 'Velkor' Edition ";
  ASSERT_EQ(first_line, run.output.substr(0, first_line.size()));
  // An empty line, the title line with its credit, and the notice line.
  EXPECT_EQ(3, std::count(run.output.begin(), run.output.end(), '\n'));
  EXPECT_EQ('\n', run.output.back());
}

// Runs refused before the input is read: the message, exit -1, and no file.
TEST_F(EndToEndTest, ArgumentAndNameErrorsAreReportedBeforeAnyFileIsOpened) {
  PutSized("disk.dsk", kSectorImageSize);
  PutSized("disk.txt", kSectorImageSize);
  fs::create_directories(Path("images.old"));
  PutSized("images.old/disk", kSectorImageSize);
  PutSized("disk.", kSectorImageSize);
  const std::vector<std::string> before = Files();
  const struct {
    std::vector<std::string> args;
    std::string message;
  } kCases[] = {
      {{"disk.dsk", "out.hfe", "extra"}, "Syntax error\n"},
      {{"a", "b", "c", "d"}, "Syntax error\n"},
      {{"disk.dsk"}, "Filename extension cannot be null\n"},
      {{"missing.dsk"}, "Filename extension cannot be null\n"},
      {{"disk"}, "Filename extension cannot be null\n"},
      {{"disk.txt", "out"}, "Filename extension cannot be null\n"},
      {{"disk", "out.hfe"}, "Filename extension cannot be null\n"},
      {{"disk.dsk", "out"}, "Filename extension cannot be null\n"},
      {{"disk.txt", "out.txt"}, "Incorrect input file name\n"},
      {{"images.old/disk", "out.hfe"}, "Incorrect input file name\n"},
      {{"images.old\\disk", "out.hfe"}, "Incorrect input file name\n"},
      {{"C:\\images.old\\disk", "out.hfe"}, "Incorrect input file name\n"},
      {{"disk.dsk", "C:out.hfe\\x"}, "Incorrect output file name\n"},
      {{"disk.", "out.hfe"}, "Incorrect input file name\n"},
      {{"disk.dsk", "out.txt"}, "Incorrect output file name\n"},
      {{"disk.dsk", "out.hfe.bak"}, "Incorrect output file name\n"},
      {{"missing.dsk", "out.hfe"}, "File not found\n"},
      {{"missing.aim", "out.hfe"}, "File not found\n"},
      {{"images.old", "out.hfe"}, "Incorrect input file name\n"},
      // Lowering is ASCII only: the Kelvin sign and the dotted capital I,
      // which some locales lower to 'k' and 'i', stay as they are.
      {{"disk.DS\xE2\x84\xAA", "out.hfe"}, "Incorrect input file name\n"},
      {{"disk.A\xC4\xB0M", "out.hfe"}, "Incorrect input file name\n"},
      {{"disk.dsk", "out.HF\xC3\x89"}, "Incorrect output file name\n"},
  };
  const std::string banner = Banner();
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProgramRun run = Run(c.args);
    EXPECT_EQ(banner + c.message, run.output);
    EXPECT_EQ(kFailure, run.status);
  }
  EXPECT_EQ(before, Files());
}

TEST_F(EndToEndTest, InputsOfTheWrongSizeAreRefusedAfterSizing) {
  constexpr std::uintmax_t k4GiB = std::uintmax_t{1} << 32;
  const struct {
    std::string name;
    std::uintmax_t size;
    std::string kind;
  } kCases[] = {
      {"a.dsk", 0, "DSK ... "},
      {"b.dsk", kSectorImageSize - 1, "DSK ... "},
      {"c.dsk", kSectorImageSize + 1, "DSK ... "},
      {"d.dsk", kSectorImageSize + 256 + 128, "DSK ... "},
      {"e.dsk", kCellImageSize, "DSK ... "},
      {"f.aim", kSectorImageSize, "IAM ... "},
      {"g.aim", kCellImageSize - 1, "IAM ... "},
      {"h.aim", kCellImageSize + 1, "IAM ... "},
      {"i.aim", 0, "IAM ... "},
      // Sizes that a 32-bit count of bytes would take for accepted ones.
      {"j.dsk", k4GiB + kSectorImageSize, "DSK ... "},
      {"k.dsk", k4GiB + kSectorImageSize + 256, "DSK ... "},
      {"l.aim", k4GiB + kCellImageSize, "IAM ... "},
  };
  const std::string banner = Banner();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PutSparse(c.name, c.size);
    const ProgramRun run = Run({c.name, "out.hfe"});
    EXPECT_EQ(banner + "Reading  ... " + c.kind + "Incorrect file size\n", run.output);
    EXPECT_EQ(kFailure, run.status);
    EXPECT_FALSE(fs::exists(Path(c.name.substr(0, 1) + ".hfe")));
  }
}

// Names that open no image file: directories, directly or through a link,
// and a link that leads nowhere.
TEST_F(EndToEndTest, ADirectoryAsInputIsNotFound) {
  fs::create_directories(Path("folder.dsk"));
  fs::create_directories(Path("plain"));
  fs::create_directory_symlink("plain", Path("link.dsk"));
  fs::create_directory_symlink("folder.dsk", Path("link.aim"));
  fs::create_symlink("missing.dsk", Path("dangling.dsk"));
  const std::string banner = Banner();
  for (const std::string name : {"folder.dsk", "link.dsk", "link.aim", "dangling.dsk"}) {
    SCOPED_TRACE(name);
    const ProgramRun run = Run({name, "out.hfe"});
    EXPECT_EQ(banner + "File not found\n", run.output);
    EXPECT_EQ(kFailure, run.status);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path(name.substr(0, name.find('.')) + ".hfe"))));
  }
}

// The output goes next to the input under the input's stem; the output
// name only chooses the type. No two names differ in case alone: on Windows
// they would name one file.
TEST_F(EndToEndTest, TheOutputIsWrittenNextToTheInput) {
  const struct {
    std::string input, output_name, written;
  } kCases[] = {
      {"disk.dsk", "out.hfe", "disk.hfe"},
      {"UPPER.DSK", "OUT.HFE", "UPPER.hfe"},
      {"images/disk.dsk", "/other/place.hfe", "images/disk.hfe"},
      {"images.old/disk.dsk", ".hfe", "images.old/disk.hfe"},
      {"my.disk.dsk", "x.Hfe", "my.disk.hfe"},
      {".dsk", "out.hfe", ".hfe"},
      {"Side.Aim", "out.hfe", "Side.hfe"},
      {"диск.dsk", "out.hfe", "диск.hfe"},  // bytes of UTF-8, kept as they are
      // Bytes beyond ASCII in the stem, capitals among them, are kept.
      {"d\xC3\xAFsk.dsk", "out.hfe", "d\xC3\xAFsk.hfe"},
      {"\xC3\x84RGER.DSK", "\xC3\x96UT.HFE", "\xC3\x84RGER.hfe"},
  };
  const std::string banner = Banner();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    const bool aim = c.input.back() == 'm';
    PutSized(c.input, aim ? kCellImageSize : kSectorImageSize);
    const ProgramRun run = Run({c.input, c.output_name});
    EXPECT_EQ(banner + "Reading  ... " + (aim ? "IAM ... " : "DSK ... ") + "840K\n" + kConverted,
              run.output);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(kHfeSize, fs::file_size(Path(c.written)));
  }
  EXPECT_FALSE(fs::exists(Path("out.hfe")));
  EXPECT_FALSE(fs::exists("/other/place.hfe"));
}

// '\' and a drive letter are ordinary bytes to the extension rule on every
// system; only Windows also reads them as a path, so the same arguments find
// the input, and place the output, where that system's paths lead.
TEST_F(EndToEndTest, BackslashPathsFollowTheSameNameRules) {
  std::string absolute = "Z:" + dir_ + "/drive/Disk.Dsk";  // wine's drive Z: is the root
  std::replace(absolute.begin(), absolute.end(), '/', '\\');
  const struct {
    std::string input, windows_input, windows_written, posix_written;
  } kCases[] = {
      {"images\\disk.dsk", "images/disk.dsk", "images/disk.hfe", "images\\disk.hfe"},
      {absolute, "drive/Disk.Dsk", "drive/Disk.hfe",
       absolute.substr(0, absolute.size() - 4) + ".hfe"},
  };
  const bool windows = RunnerIsWindows();
  const std::string banner = Banner();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    PutSized(windows ? c.windows_input : c.input, kSectorImageSize);
    const ProgramRun run = Run({c.input, "out.hfe"});
    EXPECT_EQ(banner + "Reading  ... DSK ... 840K\n" + kConverted, run.output);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(kHfeSize, fs::file_size(Path(windows ? c.windows_written : c.posix_written)));
  }
}

TEST_F(EndToEndTest, TheFourDskVariantsGiveIdenticalFiles) {
  const Bytes sectors = RandomBytes(kSectorImageSize, 1);
  const struct {
    std::string name;
    Bytes before, after;
    std::string label;
  } kCases[] = {
      {"bare", {}, {}, "840K\n"},
      {"header", RandomBytes(256, 2), {}, "840K with 256 byte header\n"},
      {"epilogue128", {}, RandomBytes(128, 3), "840K with 128 byte epilogue\n"},
      {"epilogue4", {}, RandomBytes(4, 4), "840K with 4 byte epilogue\n"},
      {"other_header", RandomBytes(256, 5), {}, "840K with 256 byte header\n"},
  };
  const std::string banner = Banner();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes file = c.before;
    file.insert(file.end(), sectors.begin(), sectors.end());
    file.insert(file.end(), c.after.begin(), c.after.end());
    Put(c.name + ".dsk", file);
    const ProgramRun run = Run({c.name + ".dsk", "out.hfe"});
    EXPECT_EQ(banner + "Reading  ... DSK ... " + c.label + kConverted, run.output);
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(ReadFile(Path("bare.hfe")) == ReadFile(Path(c.name + ".hfe")));
  }
  // A different disk gives a different file of the same size.
  Put("other.dsk", RandomBytes(kSectorImageSize, 6));
  ASSERT_EQ(0, Run({"other.dsk", "out.hfe"}).status);
  EXPECT_EQ(kHfeSize, fs::file_size(Path("other.hfe")));
  EXPECT_FALSE(ReadFile(Path("bare.hfe")) == ReadFile(Path("other.hfe")));
}

TEST_F(EndToEndTest, ADisksCellImageSavedAsAimGivesTheSameFile) {
  const Bytes sectors = RandomBytes(kSectorImageSize, 7);
  Put("disk.dsk", sectors);
  ObtainBuffer(&g_sector_image, kSectorImageSize);
  std::memcpy(g_sector_image, sectors.data(), kSectorImageSize);
  BuildCellImage();
  Put("cells/disk.aim", Bytes(g_cell_image, g_cell_image + kCellImageSize));
  ASSERT_EQ(0, Run({"disk.dsk", "out.hfe"}).status);
  const ProgramRun run = Run({"cells/disk.aim", "out.hfe"});
  EXPECT_EQ(Banner() + "Reading  ... IAM ... 840K\n" + kConverted, run.output);
  EXPECT_EQ(0, run.status);
  EXPECT_TRUE(ReadFile(Path("disk.hfe")) == ReadFile(Path("cells/disk.hfe")));
}

TEST_F(EndToEndTest, AnExistingLargerOutputFileIsReplacedWhole) {
  Put("disk.dsk", RandomBytes(kSectorImageSize, 8));
  ASSERT_EQ(0, Run({"disk.dsk", "out.hfe"}).status);
  const Bytes fresh = ReadFile(Path("disk.hfe"));
  Put("disk.hfe", Bytes(3 * kHfeSize, 0xEE));
  ASSERT_EQ(0, Run({"disk.dsk", "out.hfe"}).status);
  EXPECT_TRUE(fresh == ReadFile(Path("disk.hfe")));
  // The temporary file it was written under is gone.
  EXPECT_EQ((std::vector<std::string>{"disk.dsk", "disk.hfe"}), Files());
}

TEST_F(EndToEndTest, AnOutputPathThatCannotBeOpenedIsReportedTwice) {
  PutSized("dir.dsk", kSectorImageSize);
  fs::create_directories(Path("dir.hfe"));
  const ProgramRun run = Run({"dir.dsk", "out.hfe"});
  EXPECT_EQ(Banner() + "Reading  ... DSK ... 840K\n" + kWriteFailed, run.output);
  EXPECT_EQ(kFailure, run.status);
  EXPECT_TRUE(fs::is_directory(Path("dir.hfe")));
}

// The program under test (trackloom.exe under wine, say) and the build
// beside the tests convert the same disks into the same files, and print the
// same console but for the platform's line ends.
TEST_F(EndToEndTest, ThePlatformsWriteIdenticalFiles) {
  if (RunnerIsNative()) GTEST_SKIP() << "the program under test is the native build itself";
  Bytes dsk = RandomBytes(256, 9);
  const Bytes sectors = RandomBytes(kSectorImageSize, 10);
  dsk.insert(dsk.end(), sectors.begin(), sectors.end());
  // Any bytes make an AIM image: marks, end cells and unknown controls alike.
  const Bytes aim = RandomBytes(kCellImageSize, 11);
  Put("native/disk.dsk", dsk);
  Put("native/cells.aim", aim);
  Put("tested/disk.dsk", dsk);
  Put("tested/cells.aim", aim);
  for (const std::string name : {"disk.dsk", "cells.aim"}) {
    SCOPED_TRACE(name);
    const ProgramRun native = RunNativeProgram({name, "out.hfe"}, Path("native"));
    const ProgramRun tested = RunProgram({name, "out.hfe"}, Path("tested"));
    ASSERT_EQ(0, native.status);
    EXPECT_EQ(0, tested.status);
    EXPECT_EQ(native.output, tested.output);
    if (RunnerIsWindows()) {
      std::string crlf;
      for (const char c : native.output) {
        if (c == '\n') crlf += '\r';
        crlf += c;
      }
      EXPECT_EQ(crlf, tested.raw_output);
    }
    const std::string hfe = name.substr(0, name.find('.')) + ".hfe";
    const Bytes expected = ReadFile(Path("native/" + hfe));
    ASSERT_EQ(kHfeSize, expected.size());
    EXPECT_TRUE(expected == ReadFile(Path("tested/" + hfe)));
  }
}

// Under a cap on the address space a whole-disk buffer cannot be obtained.
// Where exactly the program runs out depends on the size of the system's
// libraries, so a range of caps is tried: each must either end with "Out of
// memory" and no file, or convert completely.
TEST_F(EndToEndTest, MemoryThatCannotBeObtainedEndsTheRunCleanly) {
#ifdef TRACKLOOM_ASAN
  GTEST_SKIP() << "the address sanitizer reserves more address space than any cap leaves";
#else
  SKIP_UNLESS_POSIX_RUNNER("a cap on the address space (setrlimit)");
  PutSized("disk.dsk", kSectorImageSize);
  int out_of_memory = 0;
  for (std::int64_t mib = 6; mib <= 40; mib += 2) {
    SCOPED_TRACE(mib);
    fs::remove(Path("disk.hfe"));
    const ProgramRun run = RunProgram({"disk.dsk", "out.hfe"}, dir_, {0, mib << 20});
    if (run.status != 0 && run.status != kFailure) continue;  // could not even start
    if (run.status == kFailure) {
      ++out_of_memory;
      EXPECT_EQ("Out of memory\n",
                run.output.substr(run.output.rfind('\n', run.output.size() - 2) + 1));
      EXPECT_FALSE(fs::exists(Path("disk.hfe")));
    } else {
      EXPECT_EQ(kConverted, run.output.substr(run.output.size() - kConverted.size()));
      EXPECT_EQ(kHfeSize, fs::file_size(Path("disk.hfe")));
    }
  }
  EXPECT_GT(out_of_memory, 0);
#endif
}

/// strace's words for a run of the native program that traces only the
/// calls on the file `path` (-P), each line led by the process id (-f),
/// with its log in `log`.
std::vector<std::string> TracerOfCallsOn(const std::string& strace, const std::string& path,
                                         const std::string& log) {
  std::vector<std::string> tracer = {strace, "-f", "-qq", "-s", "0", "-o", log, "-P", path};
#ifdef TRACKLOOM_ASAN
  // LeakSanitizer cannot run under a tracer.
  const char* options = std::getenv("ASAN_OPTIONS");
  tracer.insert(
      tracer.end(),
      {"-E", "ASAN_OPTIONS=" + std::string(options != nullptr ? options : "") + ":detect_leaks=0"});
#endif
  return tracer;
}

/// The inputs of one size that the converter accepts, and what it prints
/// once it has sized each.
struct SizedInput {
  std::string name;
  std::size_t size;
  /// Where the disk's bytes begin in the file.
  std::size_t data_start;
  std::string label;
};

const SizedInput kSizedInputs[] = {
    {"disk.dsk", kSectorImageSize, 0, "DSK ... 840K\n"},
    {"header.dsk", kSectorImageSize + 256, 256, "DSK ... 840K with 256 byte header\n"},
    {"cells.aim", kCellImageSize, 0, "IAM ... 840K\n"},
};

// The input is sized before it is read; when the read then fails (by an
// error that strace injects into the first read of the input, the one after
// sizing), the run stops with "Incorrect file size" on the line after the
// size label and writes nothing. strace matches the read by its file (-P),
// so that no count of the program's other calls, which the sanitizer's
// runtime changes from run to run, decides which read fails.
TEST_F(EndToEndTest, AReadThatFailsAfterSizingEndsTheRun) {
  if (!RunnerIsNative()) GTEST_SKIP() << "strace runs the native program";
  std::string why_not;
  const std::string strace = UsableStrace(&why_not);
  if (strace.empty()) GTEST_SKIP() << why_not << ", which makes the read fail";
  const std::string banner = Banner();
  for (const SizedInput& c : kSizedInputs) {
    SCOPED_TRACE(c.name);
    PutSized(c.name, c.size);
    const std::string hfe = Path(c.name.substr(0, c.name.find('.')) + ".hfe");
    const std::string logs = MakeTempDir();
    std::vector<std::string> failing = TracerOfCallsOn(strace, Path(c.name), logs + "/strace.log");
    failing.insert(failing.end(), {"-e", "trace=read", "-e", "inject=read:error=EIO:when=1"});
    const ProgramRun run = RunNativeProgramUnder(failing, {c.name, "out.hfe"}, dir_);
    RemoveTree(logs);
    EXPECT_EQ(banner + "Reading  ... " + c.label + "Incorrect file size\n", run.output);
    EXPECT_EQ(kFailure, run.status);
    EXPECT_FALSE(fs::exists(hfe));
  }
}

/// Runs the native program with `args` in `dir` under `tracer`
/// (TracerOfCallsOn the input, logging to `log`), which stops it with
/// SIGSTOP as it leaves its first lseek of the input, where it sizes it;
/// `while_stopped` runs then, and the program goes on (SIGCONT). False in
/// `*stopped` where it never stopped there.
ProgramRun RunStoppedAfterSizing(std::vector<std::string> tracer, const std::string& log,
                                 const std::vector<std::string>& args, const std::string& dir,
                                 const std::function<void()>& while_stopped, bool* stopped) {
  tracer.insert(tracer.end(),
                {"-e", "trace=lseek,read", "-e", "inject=lseek:signal=SIGSTOP:when=1"});
  *stopped = false;
  std::atomic<bool> over = false;
  // The log is looked at until the stop shows in it or the run is over,
  // which the run's time limit bounds.
  std::thread watcher([&] {
    const std::string kStop = "--- stopped by SIGSTOP ---";
    while (!over) {
      const Bytes bytes = ReadFile(log);
      const std::string text(bytes.begin(), bytes.end());
      const std::size_t at = text.find(kStop);
      if (at == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      // strace -f begins the line with the process id; without one the
      // program stays stopped until its time limit, which fails the test.
      const std::size_t line = text.rfind('\n', at);
      const long pid =
          std::strtol(text.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr, 10);
      if (pid <= 0) return;
      while_stopped();
      *stopped = true;
      kill(static_cast<pid_t>(pid), SIGCONT);
      return;
    }
  });
  ProgramRun run = RunNativeProgramUnder(tracer, args, dir);
  over = true;
  watcher.join();
  return run;
}

// An input cut between sizing and reading gives a read of fewer bytes than
// the size: the run stops as for a read that fails, though some bytes came.
TEST_F(EndToEndTest, AnInputCutAfterSizingEndsTheRun) {
  if (!RunnerIsNative()) GTEST_SKIP() << "strace runs the native program";
  std::string why_not;
  const std::string strace = UsableStrace(&why_not);
  if (strace.empty()) GTEST_SKIP() << why_not << ", which stops the program to cut its input";
  const std::string banner = Banner();
  for (const SizedInput& c : kSizedInputs) {
    // Cut so that the read brings all but the last byte, one byte, or none.
    for (const std::size_t kept : {c.size - 1, c.data_start + 1, c.data_start}) {
      SCOPED_TRACE(c.name + " cut to " + std::to_string(kept) + " bytes");
      PutSized(c.name, c.size);
      const std::string logs = MakeTempDir();
      const std::string log = logs + "/strace.log";
      bool stopped = false;
      const ProgramRun run = RunStoppedAfterSizing(
          TracerOfCallsOn(strace, Path(c.name), log), log, {c.name, "out.hfe"}, dir_,
          [&] { fs::resize_file(Path(c.name), kept); }, &stopped);
      RemoveTree(logs);
      EXPECT_TRUE(stopped);
      EXPECT_EQ(banner + "Reading  ... " + c.label + "Incorrect file size\n", run.output);
      EXPECT_EQ(kFailure, run.status);
      EXPECT_FALSE(fs::exists(Path(c.name.substr(0, c.name.find('.')) + ".hfe")));
    }
  }
}

/// True when the process `pid` ends within seconds: it is gone, or a
/// zombie that its parent has yet to reap.
bool EndsSoon(pid_t pid) {
  for (int tries = 0; tries < 500; ++tries) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, name, state;
    if (!(stat >> id >> name >> state) || state == "Z" || state == "X") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A program that outlives its time limit is killed with every process of
// its group, whether it holds its output open, has closed it, or has ended
// leaving a child that holds it; the test is failed with the command, and
// what it printed before is kept.
TEST(ProgramRunnerTest, ARunPastItsTimeLimitIsKilledWithItsGroupAndFailsTheTest) {
  const struct {
    const char* what;
    std::string script;
  } kCases[] = {
      {"holds its output", "sleep 600 & echo $!; exec sleep 600"},
      {"has closed its output", "sleep 600 >&- 2>&- & echo $!; exec sleep 600 >&- 2>&-"},
      {"has ended leaving a child", "sleep 600 & echo $!"},
  };
  const std::string dir = MakeTempDir();
  ProgramLimits limits;
  limits.time = std::chrono::milliseconds(300);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ProgramRun run;
    EXPECT_NONFATAL_FAILURE(run = RunProgramFileUnder({}, "/bin/sh", {"-c", c.script}, dir, limits),
                            "killed after 300 ms, its time limit");
    EXPECT_TRUE(run.timed_out);
    // The child that printed its process id went with the group.
    ASSERT_FALSE(run.output.empty());
    EXPECT_TRUE(EndsSoon(std::stoi(run.output))) << run.output;
  }
  // A run within its limit is left alone.
  limits.time = std::chrono::milliseconds(60'000);
  const ProgramRun quick = RunProgramFileUnder({}, "/bin/sh", {"-c", "echo done"}, dir, limits);
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(0, quick.status);
  EXPECT_EQ("done\n", quick.output);
  RemoveTree(dir);
}

// A program started in the background that outlives its time limit is
// killed with every process of its group, and the test is failed with its
// command; one that ends in time gives its exit status, and one that
// cannot be started fails the test at once.
TEST(ProgramRunnerTest, ABackgroundProgramPastItsTimeLimitIsKilledWithItsGroupAndFailsTheTest) {
  const std::string dir = MakeTempDir();
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  const BackgroundProgram hanging =
      StartInBackground({"/bin/sh", "-c", "sleep 600 & echo $!; exec sleep 600"}, dir, -1, fds[1]);
  close(fds[1]);
  ASSERT_GT(hanging.pid, 0);
  // The child's process id is read before the limit starts, so that a slow
  // start on a busy machine cannot fail the test.
  std::string child;
  pollfd output = {fds[0], POLLIN, 0};
  for (char c = 0; child.find('\n') == std::string::npos && poll(&output, 1, 60'000) > 0 &&
                   read(fds[0], &c, 1) == 1;) {
    child += c;
  }
  close(fds[0]);
  int status = 0;
  EXPECT_NONFATAL_FAILURE(status = WaitForBackground(hanging, std::chrono::milliseconds(300)),
                          "killed after 300 ms, its time limit, with every process of its "
                          "group: /bin/sh -c sleep 600");
  EXPECT_EQ(1000 + SIGKILL, status);
  ASSERT_FALSE(child.empty());
  EXPECT_TRUE(EndsSoon(std::stoi(child))) << child;

  EXPECT_EQ(3, WaitForBackground(StartInBackground({"/bin/sh", "-c", "exit 3"}, dir)));

  BackgroundProgram missing;
  EXPECT_NONFATAL_FAILURE(missing = StartInBackground({dir + "/missing"}, dir),
                          "cannot start (status 127): " + dir + "/missing");
  EXPECT_EQ(-1, missing.pid);
  EXPECT_EQ(-1, WaitForBackground(missing));
  RemoveTree(dir);
}

}  // namespace
