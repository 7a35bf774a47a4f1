// How the program replaces the file at the output path, tried with faults
// made for real: every system call of a conversion failing in turn (strace's
// fault injection), signals at exact moments of the write, file-size limits,
// symbolic links, permission bits, a directory that may not be written, and
// two conversions racing for one output path. The promise checked after each:
// the output path holds the old file or the whole new one, never a part, and
// nothing else is left beside it.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "tests/replace_fixture.h"

namespace {

// The file-size limit stops the writes of trackloom.exe under wine too.
TEST_F(ReplaceEndToEndTest, AFailedWriteKeepsTheOldFileAndLeavesNothingBeside) {
  const std::string banner = Banner();
  // Inside the track list, inside the data, one byte short.
  for (const std::int64_t cap :
       {std::int64_t{1000}, std::int64_t{1} << 20, static_cast<std::int64_t>(kHfeSize) - 1}) {
    for (const bool old : {true, false}) {
      SCOPED_TRACE(testing::Message() << "cap " << cap << (old ? ", old file" : ", no old file"));
      Prepare(old ? OldFile() : Bytes());
      const ProgramRun run = RunProgram({"disk.dsk", "out.hfe"}, dir_, {cap, 0});
      EXPECT_EQ(banner + "Reading  ... DSK ... 840K\n" + kWriteFailed, run.output);
      EXPECT_EQ(kFailure, run.status);
      ExpectUntouched(old ? OldFile() : Bytes());
    }
  }
}

// Every system call that a conversion makes fails in turn: each one the
// program makes, at each of its calls in a normal run, with an error that
// writing in place gets round (no room, no right) and one that nothing gets
// round (an I/O error).
TEST_F(ReplaceEndToEndTest, EveryFailingSystemCallLeavesTheOldOrTheWholeNewFile) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace runs the program");
  std::string why_not;
  const std::string strace = UsableStrace(&why_not);
  if (strace.empty()) GTEST_SKIP() << why_not;
  const std::vector<std::string> kCalls = {"openat", "read",     "write",  "fsync",
                                           "close",  "rename",   "unlink", "newfstatat",
                                           "lseek",  "readlink", "fchmod"};
  std::string call_set;
  for (const std::string& call : kCalls) call_set += (call_set.empty() ? "" : ",") + call;
  const std::string banner = Banner();
  std::map<std::string, int> statuses;
  for (const std::string input : {"disk.dsk", "disk.aim"}) {
    for (const bool with_old : {true, false}) {
      const Bytes old = with_old ? OldFile() : Bytes();
      // The calls of a normal run, counted from its trace.
      Prepare(old);
      const std::string log = dir_ + "-calls.log";
      const ProgramRun normal = RunNativeProgramUnder(
          {strace, "-o", log, "-e", "trace=" + call_set}, {input, "out.hfe"}, dir_);
      ASSERT_EQ(0, normal.status) << input << normal.output;
      std::map<std::string, int> counts;
      std::ifstream trace(log);
      for (std::string line; std::getline(trace, line);) {
        const std::string call = line.substr(0, line.find('('));
        ++counts[call];
      }
      std::remove(log.c_str());
      ASSERT_GT(counts["write"], 3);
      ASSERT_GT(counts["fsync"], 0);
      ASSERT_EQ(1, counts["rename"]);
      for (const std::string& call : kCalls) {
        for (int n = 1; n <= counts[call]; ++n) {
          for (const std::string error : {"ENOSPC", "EACCES", "EIO"}) {
            const std::string fault = call + ":error=" + error + ":when=" + std::to_string(n);
            SCOPED_TRACE(testing::Message()
                         << input << (with_old ? ", old file, " : ", no old file, ") << fault);
            Prepare(old);
            const ProgramRun run = RunNativeProgramUnder(
                {strace, "-o", "/dev/null", "-e", "trace=" + call, "-e", "inject=" + fault},
                {input, "out.hfe"}, dir_);
            statuses[input + (with_old ? " old " : " new ") + fault] = run.status;
            if (run.status == 0) {
              // Only a failing write to the console may hide "Done".
              EXPECT_TRUE(call == "write" || run.output.ends_with(kConverted)) << run.output;
              ExpectConverted(input);
            } else {
              ASSERT_EQ(kFailure, run.status) << run.output;
              EXPECT_TRUE(run.output.ends_with(kWriteFailed) ||
                          run.output.ends_with("File not found\n") ||
                          run.output.ends_with("Incorrect file size\n"))
                  << run.output;
              ExpectUntouched(old);
            }
          }
        }
      }
    }
  }
  // Rows whose outcome is known: no room to flush a second copy is got round
  // by writing in place over an old file, but not where there is none; an
  // I/O error or a failed rename is got round by nothing.
  const struct {
    std::string row;
    int status;
  } kKnownRows[] = {
      {"disk.dsk old fsync:error=ENOSPC:when=1", 0},
      {"disk.dsk new fsync:error=ENOSPC:when=1", kFailure},
      {"disk.aim old fsync:error=EIO:when=1", kFailure},
      {"disk.aim new rename:error=EACCES:when=1", kFailure},
  };
  for (const auto& known : kKnownRows) EXPECT_EQ(known.status, statuses.at(known.row)) << known.row;
}

// A signal at an exact moment of the write, delivered by strace as the
// program enters a system call.
TEST_F(ReplaceEndToEndTest, ASignalDuringTheWriteLeavesTheOldOrTheWholeNewFile) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace runs the program");
  std::string why_not;
  const std::string strace = UsableStrace(&why_not);
  if (strace.empty()) GTEST_SKIP() << why_not;
  // The first write to the file: the writes before it go to the console.
  Prepare(OldFile());
  const std::string log = dir_ + "-writes.log";
  ASSERT_EQ(0, RunNativeProgramUnder({strace, "-o", log, "-e", "trace=write"},
                                     {"disk.dsk", "out.hfe"}, dir_)
                   .status);
  int first_file_write = 0;
  std::ifstream trace(log);
  for (std::string line; std::getline(trace, line);) {
    ++first_file_write;
    if (!line.starts_with("write(1,")) break;
  }
  std::remove(log.c_str());
  const auto nth_write = [&](int n) {
    return "write:when=" + std::to_string(first_file_write + n);
  };
  enum Outcome { kOld, kNew };
  const struct {
    std::string moment, signal_at;
    Outcome after_kill, after_interrupt;
    std::string other_fault;
  } kMoments[] = {
      {"entering the first write", nth_write(0), kOld, kOld, ""},
      {"after the first write", nth_write(1), kOld, kOld, ""},
      {"entering the flush", "fsync:when=1", kOld, kOld, ""},
      // The rename itself is never interrupted: a signal waits for it.
      {"entering the rename", "rename:when=1", kOld, kNew, ""},
      {"printing Done", nth_write(3), kNew, kNew, ""},
      // No room for a second copy: the file is written in place (its three
      // writes follow the three of the first try), and once it is complete a
      // signal leaves it there.
      {"printing Done after writing in place", nth_write(6), kNew, kNew,
       "fsync:error=ENOSPC:when=1"},
  };
  for (const auto& m : kMoments) {
    for (const int signal_number : {SIGKILL, SIGINT, SIGTERM}) {
      for (const bool with_old : {true, false}) {
        if (!m.other_fault.empty() && !with_old) continue;  // nothing to write in place over
        SCOPED_TRACE(testing::Message() << m.moment << ", signal " << signal_number
                                        << (with_old ? ", old file" : ", no old file"));
        const Bytes old = with_old ? OldFile() : Bytes();
        Prepare(old);
        const std::size_t colon = m.signal_at.find(':');
        std::string traced = m.signal_at.substr(0, colon);
        std::vector<std::string> command = {strace, "-o", "/dev/null", "-e",
                                            "inject=" + traced +
                                                ":signal=" + std::to_string(signal_number) +
                                                m.signal_at.substr(colon)};
        if (!m.other_fault.empty()) {
          command.insert(command.end(), {"-e", "inject=" + m.other_fault});
          traced += "," + m.other_fault.substr(0, m.other_fault.find(':'));
        }
        command.insert(command.end(), {"-e", "trace=" + traced});
        const ProgramRun run = RunNativeProgramUnder(command, {"disk.dsk", "out.hfe"}, dir_);
        EXPECT_EQ(KilledBy(signal_number), run.status) << run.output;
        const Outcome expected = signal_number == SIGKILL ? m.after_kill : m.after_interrupt;
        if (signal_number == SIGKILL) {
          // No chance to clean up: at most the temporary file stays behind.
          for (const std::string& name : Files()) {
            EXPECT_TRUE(name == "disk.aim" || name == "disk.dsk" || name == "disk.hfe" ||
                        name.ends_with(".tmp"))
                << name;
          }
          for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path().extension() == ".tmp") fs::remove(entry.path());
          }
        }
        if (expected == kNew) {
          ExpectConverted("disk.dsk");
        } else {
          ExpectUntouched(old);
        }
      }
    }
  }
}

TEST_F(ReplaceEndToEndTest, ALinkIsKeptAndTheFileItLeadsToIsReplaced) {
  SKIP_UNLESS_POSIX_RUNNER("symbolic links, /dev/full and a cap on file sizes");
  const std::string banner = Banner();
  // A chain of relative links, each against its own directory.
  fs::create_directories(Path("stick"));
  fs::create_directories(Path("links"));
  fs::create_symlink("../stick/disk.hfe", Path("links/one"));
  fs::create_symlink("links/one", Path("disk.hfe"));
  const std::vector<std::string> tree = {"disk.aim",  "disk.dsk", "disk.hfe",      "links",
                                         "links/one", "stick",    "stick/disk.hfe"};
  Put("stick/disk.hfe", OldFile());
  ProgramRun run = RunProgram({"disk.dsk", "out.hfe"}, dir_, {1 << 20, 0});
  EXPECT_EQ(banner + "Reading  ... DSK ... 840K\n" + kWriteFailed, run.output);
  EXPECT_TRUE(OldFile() == ReadFile(Path("stick/disk.hfe")));
  EXPECT_EQ(tree, Files());

  run = Run({"disk.dsk", "out.hfe"});
  EXPECT_EQ(banner + "Reading  ... DSK ... 840K\n" + kConverted, run.output);
  EXPECT_EQ("links/one", fs::read_symlink(Path("disk.hfe")));
  EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(Path("stick/disk.hfe")));
  EXPECT_EQ(tree, Files());

  // A link that leads nowhere is written through: its target is created.
  fs::remove(Path("stick/disk.hfe"));
  run = Run({"disk.aim", "out.hfe"});
  EXPECT_EQ(banner + "Reading  ... IAM ... 840K\n" + kConverted, run.output);
  EXPECT_TRUE(converted_.at("disk.aim") == ReadFile(Path("stick/disk.hfe")));
  EXPECT_EQ(tree, Files());

  // A device is written directly, and neither it nor the link is removed.
  fs::remove(Path("disk.hfe"));
  fs::create_symlink("/dev/full", Path("disk.hfe"));
  run = Run({"disk.dsk", "out.hfe"});
  EXPECT_EQ(banner + "Reading  ... DSK ... 840K\n" + kWriteFailed, run.output);
  EXPECT_EQ(kFailure, run.status);
  EXPECT_EQ("/dev/full", fs::read_symlink(Path("disk.hfe")));
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
  EXPECT_EQ(tree, Files());
}

TEST_F(ReplaceEndToEndTest, ANewFileGetsTheUsualModeAndAReplacedFileKeepsItsOwn) {
  SKIP_UNLESS_POSIX_RUNNER("POSIX permission bits");
  const mode_t saved_umask = umask(022);
  const struct {
    std::string name;
    int old_mode;  // 0: no old file
    fs::perms expected;
  } kCases[] = {
      {"new", 0, fs::perms(0644)},
      {"private", 0600, fs::perms(0600)},
      {"group", 0640, fs::perms(0640)},
      {"others", 0604, fs::perms(0604)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Prepare(c.old_mode == 0 ? Bytes() : OldFile());
    if (c.old_mode != 0) fs::permissions(Path("disk.hfe"), fs::perms(c.old_mode));
    EXPECT_EQ(0, Run({"disk.dsk", "out.hfe"}).status);
    EXPECT_EQ(c.expected, fs::status(Path("disk.hfe")).permissions() & fs::perms::all);
    ExpectConverted("disk.dsk");
  }
  umask(saved_umask);
}

/// Sets or clears the immutable flag of `path` (chattr +i, -i), which stops
/// even root from changing it; false where the file system has no such flag.
bool SetImmutable(const std::string& path, bool immutable) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

// A directory that may not be written, even by root: its files can still be
// rewritten in place, but no temporary file can be made beside them. A file
// that may not be written is refused, though its directory would let a
// rename replace it.
TEST_F(ReplaceEndToEndTest, AFileInADirectoryThatMayNotBeWrittenIsConvertedInPlace) {
  SKIP_UNLESS_POSIX_RUNNER("an immutable directory (chattr +i)");
  fs::create_directories(Path("locked"));
  fs::copy_file(Path("disk.dsk"), Path("locked/disk.dsk"));
  Put("locked/disk.hfe", OldFile());
  Put("locked/other.dsk", RandomBytes(kSectorImageSize, 23));
  Put("disk.hfe", OldFile());
  if (!SetImmutable(Path("locked"), true)) {
    GTEST_SKIP() << "the file system of " << dir_ << " cannot make a directory immutable";
  }
  SetImmutable(Path("disk.hfe"), true);
  const std::string banner = Banner();
  const ProgramRun converted = Run({"locked/disk.dsk", "out.hfe"});
  // No file of its own can be created there at all.
  const ProgramRun not_created = Run({"locked/other.dsk", "out.hfe"});
  const ProgramRun not_replaced = Run({"disk.dsk", "out.hfe"});
  SetImmutable(Path("locked"), false);
  SetImmutable(Path("disk.hfe"), false);
  EXPECT_EQ(banner + "Reading  ... DSK ... 840K\n" + kConverted, converted.output);
  EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(Path("locked/disk.hfe")));
  for (const ProgramRun& refused : {not_created, not_replaced}) {
    EXPECT_EQ(banner + "Reading  ... DSK ... 840K\n" + kWriteFailed, refused.output);
    EXPECT_EQ(kFailure, refused.status);
  }
  EXPECT_FALSE(fs::exists(Path("locked/other.hfe")));
  EXPECT_EQ(3, std::distance(fs::directory_iterator(Path("locked")), fs::directory_iterator()));
  EXPECT_TRUE(OldFile() == ReadFile(Path("disk.hfe")));
  fs::remove_all(Path("locked"));
  ExpectUntouched(OldFile());
}

// disk.dsk and disk.aim side by side both write disk.hfe.
TEST_F(ReplaceEndToEndTest, TwoConversionsOfOneOutputPathLeaveOneWholeFile) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    if (round % 2 == 1) Put("disk.hfe", OldFile());
    ProgramRun aim;
    std::thread other([&] { aim = Run({"disk.aim", "out.hfe"}); });
    const ProgramRun dsk = Run({"disk.dsk", "out.hfe"});
    other.join();
    EXPECT_EQ(0, dsk.status);
    EXPECT_EQ(0, aim.status);
    const Bytes result = ReadFile(Path("disk.hfe"));
    EXPECT_TRUE(result == converted_.at("disk.dsk") || result == converted_.at("disk.aim"));
    EXPECT_EQ((std::vector<std::string>{"disk.aim", "disk.dsk", "disk.hfe"}), Files());
  }
}

// Windows does not tell names apart by case: the output DISK.hfe is the old
// disk.hfe, which keeps the spelling of its name when it is replaced.
TEST_F(ReplaceEndToEndTest, OnWindowsAReplacedFileKeepsTheSpellingOfItsName) {
  if (!RunnerIsWindows()) GTEST_SKIP() << "only Windows tells no names apart by case";
  fs::create_directories(Path("upper"));
  fs::copy_file(Path("disk.dsk"), Path("upper/DISK.DSK"));
  Put("upper/disk.hfe", OldFile());
  const ProgramRun run = Run({"upper/DISK.DSK", "out.hfe"});
  EXPECT_EQ(Banner() + "Reading  ... DSK ... 840K\n" + kConverted, run.output);
  EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(Path("upper/disk.hfe")));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Path("upper"))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"DISK.DSK", "disk.hfe"}), names);
}

// The temporary file's name is the output's with a suffix; where that would
// pass the longest name a directory holds, the stem is shortened.
TEST_F(ReplaceEndToEndTest, AnOutputWithTheLongestNameIsReplaced) {
  const std::string stem(251, 'n');  // the output's name is 255 bytes long
  fs::copy_file(Path("disk.dsk"), Path(stem + ".dsk"));
  Put(stem + ".hfe", OldFile());
  const ProgramRun run = Run({stem + ".dsk", "out.hfe"});
  EXPECT_EQ(Banner() + "Reading  ... DSK ... 840K\n" + kConverted, run.output);
  EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(Path(stem + ".hfe")));
  EXPECT_EQ((std::vector<std::string>{"disk.aim", "disk.dsk", stem + ".dsk", stem + ".hfe"}),
            Files());
}

}  // namespace
