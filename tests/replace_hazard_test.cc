// How the program replaces the output file where a careless replacement
// loses data or reports a file as safe that is not: an output path that
// leads to the input, a folder renamed during the write, paths near the
// kernel's limit, every signal that ends a process, a closed console, a
// directory flush that fails, media whose old blocks free nothing, groups
// and ACLs that cannot be kept, files in use or locked by another program,
// a FIFO put at the path, append-only directories and names of odd bytes.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/replace_file.h"
#include "platform/replace_rules.h"
#include "tests/replace_fixture.h"

namespace {

/// How `strace -y` shows a descriptor of `path` closing a call: "<path>)".
/// Appended piece by piece: g++ 12 warns wrongly of overlapping copies in a
/// sum that begins with a literal (-Wrestrict).
std::string NamedDescriptor(const std::string& path) {
  std::string named = "<";
  named += path;
  named += ">)";
  return named;
}

/// The path that the kernel reports for the directory `dir`, as strace -y
/// shows a descriptor of it.
std::string RealPath(const std::string& dir) { return fs::canonical(dir).string(); }

// The output path leads to the input by a symbolic link, a hard link or a
// link through a folder: the input would be replaced by its own conversion.
// Nothing is written, both names keep what they held, and nothing else is
// left.
TEST_F(ReplaceEndToEndTest, AnOutputPathThatLeadsToTheInputIsRefused) {
  SKIP_UNLESS_POSIX_RUNNER("symbolic and hard links");
  const std::string banner = Banner();
  const struct {
    std::string name;
    std::string input;
    std::function<void()> link;
  } kCases[] = {
      {"a symbolic link", "disk.dsk", [&] { fs::create_symlink("disk.dsk", Path("disk.hfe")); }},
      {"a symbolic link to an AIM input", "disk.aim",
       [&] { fs::create_symlink("disk.aim", Path("disk.hfe")); }},
      {"a hard link", "disk.dsk",
       [&] { fs::create_hard_link(Path("disk.dsk"), Path("disk.hfe")); }},
      {"a symbolic link to a hard link elsewhere", "disk.dsk",
       [&] {
         fs::create_directories(Path("in"));
         fs::create_hard_link(Path("disk.dsk"), Path("in/copy"));
         fs::create_symlink("in/copy", Path("disk.hfe"));
       }},
      {"a symbolic link through a folder's link", "disk.dsk",
       [&] {
         fs::create_directory_symlink(".", Path("here"));
         fs::create_symlink("here/disk.dsk", Path("disk.hfe"));
       }},
  };
  // Where the input is replaced after all, the next case starts afresh.
  const std::map<std::string, Bytes> inputs = {{"disk.dsk", ReadFile(Path("disk.dsk"))},
                                               {"disk.aim", ReadFile(Path("disk.aim"))}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Prepare(Bytes());
    for (const auto& [name, bytes] : inputs) Put(name, bytes);
    const Bytes& input = inputs.at(c.input);
    c.link();
    const std::vector<std::string> before = Files();
    const auto links = fs::hard_link_count(Path(c.input));
    const ProgramRun run = Run({c.input, "out.hfe"});
    EXPECT_EQ(banner + Reading(c.input) + kWriteFailed, run.output);
    EXPECT_EQ(kFailure, run.status);
    EXPECT_TRUE(input == ReadFile(Path(c.input)));
    EXPECT_TRUE(input == ReadFile(Path("disk.hfe")));
    EXPECT_EQ(links, fs::hard_link_count(Path(c.input)));
    EXPECT_EQ(before, Files());
  }
}

// The folder that holds the output is renamed while the program is stopped
// after flushing the new file: the rename and any clean-up still find it.
// Going on, the run finishes and the new file stands in the renamed folder;
// interrupted instead, it leaves the old file there and no temporary file.
TEST_F(ReplaceEndToEndTest, AFolderRenamedDuringTheWriteStillHoldsTheOldOrTheNewFile) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace stops the program");
  STRACE_OR_SKIP(strace);
  for (const bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "interrupted" : "going on");
    Prepare(Bytes());
    Put("work/disk.hfe", OldFile());
    fs::copy_file(Path("disk.dsk"), Path("work/disk.dsk"));
    bool stopped = false;
    const ProgramRun run = RunStoppedAt(
        strace, "fsync:when=1", {"work/disk.dsk", "out.hfe"}, dir_,
        [&](pid_t pid) {
          fs::rename(Path("work"), Path("moved"));
          if (interrupt) kill(pid, SIGINT);
        },
        &stopped);
    EXPECT_TRUE(stopped);
    if (interrupt) {
      EXPECT_EQ(KilledBy(SIGINT), run.status) << run.output;
      EXPECT_TRUE(OldFile() == ReadFile(Path("moved/disk.hfe")));
    } else {
      EXPECT_EQ(Banner() + Reading("disk.dsk") + kConverted, run.output);
      EXPECT_EQ(0, run.status);
      EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(Path("moved/disk.hfe")));
    }
    EXPECT_EQ((std::vector<std::string>{"disk.aim", "disk.dsk", "moved", "moved/disk.dsk",
                                        "moved/disk.hfe"}),
              Files());
  }
}

/// Removes everything below the directory `fd`, by descriptors.
void RemoveBelow(int fd) {
  DIR* listing = fdopendir(dup(fd));
  if (listing == nullptr) return;
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") entries.emplace_back(name, entry->d_type == DT_DIR);
  }
  closedir(listing);
  for (const auto& [name, directory] : entries) {
    if (directory) {
      const int below = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below >= 0) {
        RemoveBelow(below);
        close(below);
      }
    }
    unlinkat(fd, name.c_str(), directory ? AT_REMOVEDIR : 0);
  }
}

/// Bytes of the file `name` in the directory `fd`.
Bytes ReadAt(int fd, const std::string& name) {
  Bytes bytes;
  const int file = openat(fd, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return bytes;
  std::uint8_t buffer[65536];
  for (ssize_t n = 0; (n = read(file, buffer, sizeof(buffer))) > 0;) {
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  close(file);
  return bytes;
}

// The output's path, relative to the directory that the program runs in,
// is 4083 to 4095 bytes long, the longest that the kernel takes: a
// temporary name beside it may not make the path any longer.
TEST_F(ReplaceEndToEndTest, AnOutputPathOfNearlyTheLongestLengthIsConverted) {
  SKIP_UNLESS_POSIX_RUNNER("paths of the kernel's longest length");
  const Bytes input = ReadFile(Path("disk.dsk"));
  for (const std::size_t length : {std::size_t{4083}, std::size_t{4089}, std::size_t{4095}}) {
    SCOPED_TRACE(testing::Message() << "a path of " << length << " bytes");
    const std::string file = "disk.hfe";
    // Folders of 250 bytes, and one shorter, each with its separator.
    const std::size_t folders_bytes = length - file.size();
    const std::size_t folders = (folders_bytes + 250) / 251;
    std::string relative;
    const int top = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);
    int fd = dup(top);
    for (std::size_t i = 0; i < folders; ++i) {
      const std::size_t bytes = i + 1 < folders ? 250 : folders_bytes - 251 * (folders - 1) - 1;
      const std::string name(bytes, static_cast<char>('a' + i % 26));
      relative += name + "/";
      ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0755));
      const int below = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      fd = below;
      ASSERT_GE(fd, 0);
    }
    ASSERT_EQ(length, relative.size() + file.size());
    const int copy = openat(fd, "disk.dsk", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(copy, 0);
    ASSERT_EQ(static_cast<ssize_t>(input.size()), write(copy, input.data(), input.size()));
    close(copy);
    const ProgramRun run = Run({relative + "disk.dsk", "out.hfe"});
    EXPECT_EQ(Banner() + Reading("disk.dsk") + kConverted, run.output);
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(converted_.at("disk.dsk") == ReadAt(fd, file));
    DIR* listing = fdopendir(dup(fd));
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) names.emplace_back(entry->d_name);
    closedir(listing);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{".", "..", "disk.dsk", "disk.hfe"}), names);
    close(fd);
    // The test's own paths would pass the limit: the tree goes by descriptors.
    const std::string first = relative.substr(0, relative.find('/'));
    const int below = openat(top, first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    RemoveBelow(below);
    close(below);
    unlinkat(top, first.c_str(), AT_REMOVEDIR);
    close(top);
    EXPECT_EQ((std::vector<std::string>{"disk.aim", "disk.dsk"}), Files());
  }
}

/// The first write of a conversion of disk.dsk in `dir` that goes to a file
/// under `part` of its path (".tmp>" for the temporary file), as strace's
/// `when=` counts the writes.
int FirstWriteTo(const std::string& strace, const std::string& dir, const std::string& part) {
  return NthCallWith(TraceRun(strace, "write", {"disk.dsk", "out.hfe"}, dir), {"write(", part});
}

/// Every signal that a process can be sent, but SIGKILL and SIGSTOP, which
/// no handler sees: those whose default action ends it, the real-time ones
/// among them, and SIGPIPE.
std::vector<int> CatchableEndingSignals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                              SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                              SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,  SIGIO,   SIGPWR,  SIGSTKFLT};
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    signals.push_back(signal_number);
  }
  return signals;
}

// Every signal whose default action ends the process comes while the new
// file is written: the temporary file goes, and the old file stays; that of
// the longest name too, which fills the handler's record of it to the last
// byte. SIGPIPE ends no run: the program ignores it, so that a closed
// console cannot stop a conversion, and it goes on to Done. No core file is
// written meanwhile, which would stand in the folder.
TEST_F(ReplaceEndToEndTest, EverySignalThatEndsTheRunLeavesTheOldFileAndNoTemporaryFile) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace sends the signals");
  STRACE_OR_SKIP(strace);
  const std::string prlimit = FindOnPath("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "prlimit is not installed (Debian package util-linux)";
  Prepare(OldFile());
  const int first_write = FirstWriteTo(strace, dir_, ".tmp>");
  ASSERT_GT(first_write, 0);
  for (const int signal_number : CatchableEndingSignals()) {
    SCOPED_TRACE(testing::Message()
                 << "signal " << signal_number << ", " << strsignal(signal_number));
    Prepare(OldFile());
    const ProgramRun run = RunInjected(
        strace,
        {"write:signal=" + std::to_string(signal_number) + ":when=" + std::to_string(first_write)},
        {"disk.dsk", "out.hfe"}, dir_, {prlimit, "--core=0"});
    if (signal_number == SIGPIPE) {
      EXPECT_EQ(0, run.status) << run.output;
      EXPECT_TRUE(run.output.ends_with(kConverted)) << run.output;
      ExpectConverted("disk.dsk");
    } else {
      EXPECT_EQ(KilledBy(signal_number), run.status) << run.output;
      ExpectUntouched(OldFile());
    }
  }
  // The output's name is 255 bytes long, and so is the temporary one.
  const std::string stem(251, 'n');
  Prepare(OldFile());
  fs::copy_file(Path("disk.dsk"), Path(stem + ".dsk"));
  const int longest_write =
      NthCallWith(TraceRun(strace, "write", {stem + ".dsk", "out.hfe"}, dir_), {"write(", ".tmp>"});
  ASSERT_GT(longest_write, 0);
  for (const int signal_number : {SIGINT, SIGRTMAX}) {
    SCOPED_TRACE(testing::Message() << "the longest name, signal " << signal_number);
    Put(stem + ".hfe", OldFile());
    const ProgramRun run = RunInjected(strace,
                                       {"write:signal=" + std::to_string(signal_number) +
                                        ":when=" + std::to_string(longest_write)},
                                       {stem + ".dsk", "out.hfe"}, dir_, {prlimit, "--core=0"});
    EXPECT_EQ(KilledBy(signal_number), run.status) << run.output;
    EXPECT_TRUE(OldFile() == ReadFile(Path(stem + ".hfe")));
    EXPECT_EQ((std::vector<std::string>{"disk.aim", "disk.dsk", "disk.hfe", stem + ".dsk",
                                        stem + ".hfe"}),
              Files());
  }
}

/// Runs the native program with `args` in `dir`, its standard output a pipe
/// that no one reads any more, under the time limit of every run; returns
/// its status as ProgramRun has it.
int RunWithClosedConsole(const std::vector<std::string>& args, const std::string& dir) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  close(fds[0]);
  std::vector<std::string> words = {TRACKLOOM_EXE};
  words.insert(words.end(), args.begin(), args.end());
  // SIGPIPE at its default action: the program decides for itself what a
  // closed console does to it.
  const BackgroundProgram program = StartInBackground(words, dir, -1, fds[1]);
  close(fds[1]);
  return WaitForBackground(program);
}

// `trackloom disk.dsk out.hfe | head -c 20`: the reader of the console has
// gone, so each message fails with EPIPE. A finished conversion still
// exits 0, with the file replaced.
TEST_F(ReplaceEndToEndTest, AClosedConsoleDoesNotEndAConversion) {
  SKIP_UNLESS_NATIVE_RUNNER("the program runs with a console of the test's own");
  for (const bool old : {true, false}) {
    SCOPED_TRACE(old ? "old file" : "no old file");
    Prepare(old ? OldFile() : Bytes());
    EXPECT_EQ(0, RunWithClosedConsole({"disk.dsk", "out.hfe"}, dir_));
    ExpectConverted("disk.dsk");
  }
}

// The directory that holds the new name is flushed before Done: where that
// fails, the run reports a write error, though the path already holds the
// whole new file (the rename cannot be undone), and nothing else is left.
TEST_F(ReplaceEndToEndTest, AFailedDirectoryFlushIsAWriteErrorWithTheNewFileInPlace) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace fails the flush");
  STRACE_OR_SKIP(strace);
  const std::string banner = Banner();
  for (const bool old : {true, false}) {
    SCOPED_TRACE(old ? "old file" : "no old file");
    Prepare(old ? OldFile() : Bytes());
    const int flush = NthCallWith(TraceRun(strace, "fsync", {"disk.dsk", "out.hfe"}, dir_),
                                  {"fsync(", NamedDescriptor(RealPath(dir_))});
    ASSERT_GT(flush, 0) << "no flush of the directory";
    Prepare(old ? OldFile() : Bytes());
    const ProgramRun run = RunInjected(strace, {"fsync:error=EIO:when=" + std::to_string(flush)},
                                       {"disk.dsk", "out.hfe"}, dir_);
    EXPECT_EQ(banner + Reading("disk.dsk") + kWriteFailed, run.output);
    EXPECT_EQ(kFailure, run.status);
    ExpectConverted("disk.dsk");
  }
}

// A directory that its user may enter and write but not read (mode 0333)
// cannot be opened to flush it: Done could not be promised, so nothing is
// written at all, and the old file stays.
TEST_F(ReplaceEndToEndTest, ADirectoryThatCannotBeOpenedIsRefusedBeforeAnythingIsWritten) {
  SKIP_UNLESS_NATIVE_RUNNER("setpriv runs the program");
  std::string why_not;
  const std::vector<std::string> as_user = AsUser(&why_not);
  if (as_user.empty()) GTEST_SKIP() << why_not;
  const std::string program = UsersCopyOfTheProgram(dir_);
  fs::permissions(dir_, fs::perms(0755));
  const std::string home = Path("home");
  for (const bool old : {true, false}) {
    SCOPED_TRACE(old ? "old file" : "no old file");
    fs::create_directories(home);
    fs::copy_file(Path("disk.dsk"), home + "/disk.dsk", fs::copy_options::overwrite_existing);
    fs::permissions(home + "/disk.dsk", fs::perms(0644));
    if (old) {
      WriteFile(home + "/disk.hfe", OldFile());
      ASSERT_EQ(0, chown((home + "/disk.hfe").c_str(), kUser, kGroup));
    }
    ASSERT_EQ(0, chown(home.c_str(), kUser, kGroup));
    fs::permissions(home, fs::perms(0333));
    const ProgramRun run = RunProgramFileUnder(as_user, program, {"disk.dsk", "out.hfe"}, home);
    fs::permissions(home, fs::perms(0755));
    EXPECT_EQ(Banner() + Reading("disk.dsk") + kWriteFailed, run.output);
    EXPECT_EQ(kFailure, run.status);
    if (old) {
      EXPECT_TRUE(OldFile() == ReadFile(home + "/disk.hfe"));
      EXPECT_EQ((std::vector<std::string>{"disk.dsk", "disk.hfe"}), Names(home));
    } else {
      EXPECT_EQ((std::vector<std::string>{"disk.dsk"}), Names(home));
    }
    fs::remove_all(home);
  }
}

// No inode is left for a temporary file, so the file can only be written
// in place, and only where the free space alone holds the new file: the old
// file's blocks are not counted, as sharing, compression, snapshots and
// quotas make them no promise. At the boundary the room is exact to the
// page; a sparse old file, whose size takes no room, and an old file
// larger than the new one (whose tail must go) are written like any other.
TEST_F(ReplaceEndToEndTest, WritingInPlaceNeedsTheFreeSpaceAloneToHoldTheNewFile) {
  const std::string banner = Banner();
  constexpr std::uint64_t kPage = 4096;
  const struct {
    std::string name;
    std::size_t old_size;
    bool sparse;
    std::uint64_t free_space;  // beside the input and the old file
    bool converts;
  } kCases[] = {
      {"a whole old file, room for the new file beside it", kHfeSize, false, Pages(kHfeSize), true},
      {"a whole old file, room for one image but not two", kHfeSize, false, Pages(kHfeSize) - kPage,
       false},
      {"a small sparse old file, room to the page", 100, true, Pages(kHfeSize), true},
      {"a small sparse old file, a page short", 100, true, Pages(kHfeSize) - kPage, false},
      {"a sparse old file of the new size, a page short", kHfeSize, true, Pages(kHfeSize) - kPage,
       false},
      {"an old file larger than the new one", kHfeSize + 3 * kPage, false, Pages(kHfeSize), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string stick = Path("stick");
    const std::uint64_t old_bytes = c.sparse ? 0 : Pages(c.old_size);
    // Inodes for the directory, the input and the old file only.
    // The Windows build reserves no room first, and counts a margin instead.
    const std::uint64_t free_space =
        c.free_space + (RunnerIsWindows() ? Pages(InPlaceMargin(kHfeSize)) : 0);
    MOUNT_TMPFS_OR_SKIP(medium, stick, Pages(kSectorImageSize) + old_bytes + free_space, 3);
    fs::copy_file(Path("disk.dsk"), stick + "/disk.dsk");
    const Bytes old = c.sparse ? Bytes(c.old_size, 0) : RandomBytes(c.old_size, 32);
    if (c.sparse) {
      WriteFile(stick + "/disk.hfe", {});
      fs::resize_file(stick + "/disk.hfe", c.old_size);
    } else {
      WriteFile(stick + "/disk.hfe", old);
    }
    ASSERT_FALSE(std::ofstream(stick + "/another")) << "the medium takes another file";
    struct statvfs room = {};
    ASSERT_EQ(0, statvfs(stick.c_str(), &room));
    ASSERT_EQ(free_space, room.f_bavail * room.f_frsize);
    ExpectConvertedOrKept(RunProgram({"disk.dsk", "out.hfe"}, stick), banner, stick, c.converts,
                          old);
  }
}

// A full XFS or btrfs, where the old file's blocks are shared with a copy
// (cp --reflink): emptying the old file frees none of them, so writing it
// in place (its directory may not be written) would lose it for a write
// error. The old file and its copy stay whole.
TEST_F(ReplaceEndToEndTest, AFullMediumWhoseOldBlocksAreSharedKeepsTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a loop image";
  const struct {
    std::string mkfs;
    int megabytes;
  } kMedia[] = {{"mkfs.xfs", 300}, {"mkfs.btrfs", 256}};
  for (const auto& m : kMedia) {
    SCOPED_TRACE(m.mkfs);
    if (FindOnPath(m.mkfs).empty() && !fs::exists("/usr/sbin/" + m.mkfs) &&
        !fs::exists("/sbin/" + m.mkfs)) {
      GTEST_SKIP() << m.mkfs << " is not installed (Debian package xfsprogs, btrfs-progs)";
    }
    const std::string stick = Path("stick");
    const ScopedMount medium = ScopedMount::Image(stick, m.mkfs, m.megabytes);
    if (!medium.Mounted())
      GTEST_SKIP() << "a loop image of " << m.mkfs << " cannot be mounted here";
    fs::copy_file(Path("disk.dsk"), stick + "/disk.dsk");
    WriteFile(stick + "/disk.hfe", OldFile());
    ASSERT_EQ(0, Shell("cp --reflink=always '" + stick + "/disk.hfe' '" + stick + "/copy.hfe'"));
    // The rest of the medium taken, but for less room than the new file needs.
    const int filler = open((stick + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(filler, 0);
    sync();
    struct statvfs room = {};
    ASSERT_EQ(0, statvfs(stick.c_str(), &room));
    const std::uint64_t free_space = room.f_bavail * room.f_frsize;
    std::uint64_t taken = free_space > kHfeSize / 2 ? free_space - kHfeSize / 2 : 0;
    while (taken > 0 && posix_fallocate(filler, 0, static_cast<off_t>(taken)) != 0) {
      taken -= 1 << 20;  // btrfs keeps back some room of its own
    }
    fsync(filler);
    close(filler);
    sync();
    ASSERT_EQ(0, statvfs(stick.c_str(), &room));
    ASSERT_LT(room.f_bavail * room.f_frsize, kHfeSize) << "the medium is not full";
    const ScopedInodeFlag locked(stick, FS_IMMUTABLE_FL);
    ASSERT_TRUE(locked.Set());
    const ProgramRun run = RunProgram({"disk.dsk", "out.hfe"}, stick);
    EXPECT_EQ(Banner() + Reading("disk.dsk") + kWriteFailed, run.output);
    EXPECT_EQ(kFailure, run.status);
    EXPECT_TRUE(OldFile() == ReadFile(stick + "/disk.hfe"))
        << "the old file now holds " << fs::file_size(stick + "/disk.hfe") << " bytes";
    EXPECT_TRUE(OldFile() == ReadFile(stick + "/copy.hfe"));
    EXPECT_EQ((std::vector<std::string>{"copy.hfe", "disk.dsk", "disk.hfe", "filler"}),
              Names(stick));
  }
}

// As a user, the group of an old file cannot be kept where the user is not
// in it: the new file then gets no group permission bits, so that no group
// reads it that could not read the old one. Where the user is in the
// group, it is kept, though the file's owner is another user (a shared
// folder), and with it the group's bits.
TEST_F(ReplaceEndToEndTest, AGroupThatCannotBeKeptTakesTheGroupBitsWithIt) {
  SKIP_UNLESS_NATIVE_RUNNER("setpriv runs the program");
  const std::string program = UsersCopyOfTheProgram(dir_);
  fs::permissions(dir_, fs::perms(0755));
  const struct {
    std::string name;
    std::string groups;  // the user's other groups
    uid_t old_owner;
    int old_mode;
    gid_t group;
    int mode;
  } kCases[] = {
      {"a group the user is not in", "", kUser, 0640, kGroup, 0600},
      {"a group the user is not in, with write", "", kUser, 0664, kGroup, 0604},
      {"a colleague's file in a shared group", std::to_string(kSharedGroup), kOtherUser, 0660,
       kSharedGroup, 0660},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string why_not;
    const std::vector<std::string> as_user = AsUser(&why_not, c.groups);
    if (as_user.empty()) GTEST_SKIP() << why_not;
    const std::string shared = Path("shared");
    fs::create_directories(shared);
    ASSERT_EQ(0, chown(shared.c_str(), 0, kSharedGroup));
    fs::permissions(shared, fs::perms(0777));
    fs::copy_file(Path("disk.dsk"), shared + "/disk.dsk", fs::copy_options::overwrite_existing);
    fs::permissions(shared + "/disk.dsk", fs::perms(0644));
    WriteFile(shared + "/disk.hfe", OldFile());
    ASSERT_EQ(0, chown((shared + "/disk.hfe").c_str(), c.old_owner, kSharedGroup));
    fs::permissions(shared + "/disk.hfe", fs::perms(c.old_mode));
    const ProgramRun run = RunProgramFileUnder(as_user, program, {"disk.dsk", "out.hfe"}, shared);
    EXPECT_EQ(Banner() + Reading("disk.dsk") + kConverted, run.output);
    EXPECT_EQ(0, run.status);
    struct stat replaced = {};
    ASSERT_EQ(0, stat((shared + "/disk.hfe").c_str(), &replaced));
    EXPECT_EQ(kUser, replaced.st_uid);
    EXPECT_EQ(c.group, replaced.st_gid);
    EXPECT_EQ(static_cast<mode_t>(c.mode), replaced.st_mode & 07777U);
    EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(shared + "/disk.hfe"));
    EXPECT_EQ((std::vector<std::string>{"disk.dsk", "disk.hfe"}), Names(shared));
    fs::remove_all(shared);
  }
}

// As a user, in a folder they may not write (root's), their own file there
// can only be written in place; the medium has the room, so it is, and the
// run is done.
TEST_F(ReplaceEndToEndTest, AUsersFileInAFolderTheyMayNotWriteIsWrittenInPlace) {
  SKIP_UNLESS_NATIVE_RUNNER("setpriv runs the program");
  std::string why_not;
  const std::vector<std::string> as_user = AsUser(&why_not);
  if (as_user.empty()) GTEST_SKIP() << why_not;
  Prepare(OldFile());
  const std::string program = UsersCopyOfTheProgram(dir_);
  fs::permissions(dir_, fs::perms(0755));
  ASSERT_EQ(0, chown(Path("disk.hfe").c_str(), kUser, kGroup));
  const ProgramRun run = RunProgramFileUnder(as_user, program, {"disk.dsk", "out.hfe"}, dir_);
  EXPECT_EQ(Banner() + Reading("disk.dsk") + kConverted, run.output);
  EXPECT_EQ(0, run.status);
  EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(Path("disk.hfe")));
  EXPECT_EQ((std::vector<std::string>{"bin", "bin/trackloom", "disk.aim", "disk.dsk", "disk.hfe"}),
            Files());
}

/// The ACL entries of `path`, as getfacl lists them with numeric ids.
std::string AclOf(const std::string& path) {
  return Capture("getfacl --omit-header --numeric --skip-base '" + path + "' 2>&-");
}

// The old file's access ACL lets one more user read it. Where it cannot be
// copied (fsetxattr fails), the new file gets no group and no other bits,
// and is still Done: whole, and readable by no one who could not read the
// old one. Where the old file has no ACL, the one that the directory's
// default ACL gives every new file is taken off again.
TEST_F(ReplaceEndToEndTest, AnAclThatCannotBeCopiedOrWasNotThereWidensNothing) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace fails the copy of the ACL");
  STRACE_OR_SKIP(strace);
  if (FindOnPath("setfacl").empty() || FindOnPath("getfacl").empty()) {
    GTEST_SKIP() << "setfacl and getfacl are not installed (Debian package acl)";
  }
  const std::string user_entry = "u:" + std::to_string(kOtherUser) + ":r";
  const struct {
    std::string name;
    std::string directory_acl;  // setfacl options on the directory
    std::string file_acl;       // setfacl options on the old file
    std::vector<std::string> faults;
    int mode;
    bool keeps_acl;
  } kCases[] = {
      {"the ACL copied", "", "-m " + user_entry, {}, 0640, true},
      {"the copy of the ACL fails", "", "-m " + user_entry, {"fsetxattr:error=EPERM"}, 0600, false},
      {"the directory's default ACL, no ACL on the old file",
       "-d -m " + user_entry,
       "-b",
       {},
       0640,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Prepare(Bytes());
    fs::create_directories(Path("acl"));
    fs::copy_file(Path("disk.dsk"), Path("acl/disk.dsk"));
    if (!c.directory_acl.empty()) {
      ASSERT_EQ(0, Shell("setfacl " + c.directory_acl + " '" + Path("acl") + "'"));
    }
    Put("acl/disk.hfe", OldFile());
    fs::permissions(Path("acl/disk.hfe"), fs::perms(0640));
    if (Shell("setfacl " + c.file_acl + " '" + Path("acl/disk.hfe") + "' 2>&-") != 0) {
      GTEST_SKIP() << "the file system of " << dir_ << " takes no ACL";
    }
    fs::permissions(Path("acl/disk.hfe"), fs::perms(0640));
    const ProgramRun run = RunInjected(strace, c.faults, {"disk.dsk", "out.hfe"}, Path("acl"));
    EXPECT_EQ(Banner() + Reading("disk.dsk") + kConverted, run.output);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(fs::perms(c.mode), fs::status(Path("acl/disk.hfe")).permissions() & fs::perms::all);
    const std::string acl = AclOf(Path("acl/disk.hfe"));
    EXPECT_EQ(c.keeps_acl,
              acl.find("user:" + std::to_string(kOtherUser) + ":r--") != std::string::npos)
        << acl;
    EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(Path("acl/disk.hfe")));
    EXPECT_EQ((std::vector<std::string>{"disk.dsk", "disk.hfe"}), Names(Path("acl")));
  }
}

/// A process that runs the program file `path` (a copy of cat, say) until
/// its standard input closes; it is running once StartProgram returns.
struct RunningProgram {
  BackgroundProgram process;
  int input = -1;  // the write end of its standard input
};

RunningProgram StartProgram(const std::string& path) {
  RunningProgram running;
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) return running;
  running.process = StartInBackground({path}, ".", input[0]);
  close(input[0]);
  running.input = input[1];
  return running;
}

/// Closes the program's standard input and waits for it to end, under the
/// time limit of every run.
void StopProgram(const RunningProgram& running) {
  close(running.input);
  WaitForBackground(running.process);
}

/// A read lease on a file (as Samba and the NFS server take one) held by
/// the test while it lives, and given up when it goes. A lease break comes
/// as SIGIO, which would end the tests: it is ignored meanwhile.
class ScopedReadLease {
 public:
  explicit ScopedReadLease(const std::string& path)
      : saved_(std::signal(SIGIO, SIG_IGN)), fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    granted_ = fd_ >= 0 && fcntl(fd_, F_SETLEASE, F_RDLCK) == 0;
  }
  ScopedReadLease(const ScopedReadLease&) = delete;
  ScopedReadLease& operator=(const ScopedReadLease&) = delete;
  ~ScopedReadLease() {
    if (granted_) fcntl(fd_, F_SETLEASE, F_UNLCK);
    if (fd_ >= 0) close(fd_);
    std::signal(SIGIO, saved_);
  }
  bool Granted() const { return granted_; }
  /// True while no one has asked for the lease to be given up.
  bool Unbroken() const { return fcntl(fd_, F_GETLEASE) == F_RDLCK; }

 private:
  void (*saved_)(int);
  int fd_;
  bool granted_ = false;
};

// Whether the old file may be written is asked of the system, not found
// out by opening it for writing: the file of a running program (ETXTBSY)
// and a file under a read lease (as Samba and the NFS server take one,
// EAGAIN) are replaced as sed -i replaces them, and the lease holder is not
// called to give it up.
TEST_F(ReplaceEndToEndTest, AnOldFileInUseIsReplacedAsSedWould) {
  SKIP_UNLESS_POSIX_RUNNER("a running program's file and a lease");
  const std::string cat = FindOnPath("cat");
  if (cat.empty()) GTEST_SKIP() << "cat is not installed (Debian package coreutils)";
  const std::string banner = Banner();

  Prepare(Bytes());
  fs::copy_file(cat, Path("disk.hfe"));
  fs::permissions(Path("disk.hfe"), fs::perms(0755));
  const Bytes program = ReadFile(Path("disk.hfe"));
  const RunningProgram running = StartProgram(Path("disk.hfe"));
  ASSERT_GT(running.process.pid, 0);
  ProgramRun run = Run({"disk.dsk", "out.hfe"});
  StopProgram(running);
  EXPECT_EQ(banner + Reading("disk.dsk") + kConverted, run.output) << "a running program's file";
  ExpectConverted("disk.dsk");

  Prepare(OldFile());
  {
    const ScopedReadLease lease(Path("disk.hfe"));
    if (!lease.Granted()) GTEST_SKIP() << "the file system of " << dir_ << " grants no lease";
    run = Run({"disk.dsk", "out.hfe"});
    EXPECT_TRUE(lease.Unbroken()) << "the lease was broken";
  }
  EXPECT_EQ(banner + Reading("disk.dsk") + kConverted, run.output) << "a leased file";
  ExpectConverted("disk.dsk");
}

// Written in place (its directory may not be written), the old file is
// locked by another program (flock): the run does not wait for it, but
// reports a write error at once and leaves the file as it was. timeout ends
// a run that waits after all, so that the failure shows.
TEST_F(ReplaceEndToEndTest, AFileLockedByAnotherProgramIsNotWaitedFor) {
  SKIP_UNLESS_POSIX_RUNNER("flock and an immutable directory");
  SKIP_UNLESS_NATIVE_RUNNER("timeout runs the program");
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory immutable";
  const std::string timeout = FindOnPath("timeout");
  if (timeout.empty()) GTEST_SKIP() << "timeout is not installed (Debian package coreutils)";
  fs::create_directories(Path("locked"));
  fs::copy_file(Path("disk.dsk"), Path("locked/disk.dsk"));
  Put("locked/disk.hfe", OldFile());
  const int lock = open(Path("locked/disk.hfe").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(0, flock(lock, LOCK_EX));
  ProgramRun run;
  {
    const ScopedInodeFlag immutable(Path("locked"), FS_IMMUTABLE_FL);
    if (!immutable.Set()) {
      close(lock);
      GTEST_SKIP() << "the file system of " << dir_ << " cannot make a directory immutable";
    }
    run = RunNativeProgramUnder({timeout, "-s", "KILL", "30"}, {"disk.dsk", "out.hfe"},
                                Path("locked"));
  }
  close(lock);
  EXPECT_EQ(Banner() + Reading("disk.dsk") + kWriteFailed, run.output);
  EXPECT_EQ(kFailure, run.status);
  EXPECT_TRUE(OldFile() == ReadFile(Path("locked/disk.hfe")));
  EXPECT_EQ((std::vector<std::string>{"disk.dsk", "disk.hfe"}), Names(Path("locked")));
}

/// The first call of a conversion of disk.dsk in `dir` among `calls` (the
/// names that one call goes by on different systems, "rename,renameat")
/// whose line holds `part`, as strace's `inject=` names it
/// ("renameat:when=1"); "" where none does.
std::string FirstCallNaming(const std::string& strace, const std::string& calls,
                            const std::string& part, const std::string& dir) {
  const std::vector<std::string> lines = TraceRun(strace, calls, {"disk.dsk", "out.hfe"}, dir);
  const auto first = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(part) != std::string::npos;
  });
  if (first == lines.end()) return "";
  const std::string call = first->substr(0, first->find('('));
  return call + ":when=" + std::to_string(NthCallWith(lines, {call + "(", part}));
}

// Right after the rename, another program moves the new file away and puts
// a FIFO at the path: the run opens no name again, so it neither waits for
// a writer of that FIFO nor flushes it, and finishes. A thread that writes
// to the FIFO would be let through by any reader that opened it.
TEST_F(ReplaceEndToEndTest, NoNameIsOpenedAgainAfterTheRename) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace stops the program");
  STRACE_OR_SKIP(strace);
  Prepare(OldFile());
  const std::string rename = FirstCallNaming(strace, "rename,renameat,renameat2", ".tmp", dir_);
  ASSERT_FALSE(rename.empty()) << "no rename of the temporary file";
  Prepare(OldFile());
  std::atomic<bool> finished{false};
  std::atomic<bool> opened_by_the_run{false};
  std::thread writer;
  bool stopped = false;
  const ProgramRun run = RunStoppedAt(
      strace, rename, {"disk.dsk", "out.hfe"}, dir_,
      [&](pid_t) {
        fs::rename(Path("disk.hfe"), Path("moved.hfe"));
        ASSERT_EQ(0, mkfifo(Path("disk.hfe").c_str(), 0644));
        writer = std::thread([&] {
          const int fd = open(Path("disk.hfe").c_str(), O_WRONLY | O_CLOEXEC);
          opened_by_the_run = !finished.load();
          if (fd >= 0) close(fd);
        });
      },
      &stopped);
  finished = true;
  // Lets the writer go where the run did not.
  const int reader = open(Path("disk.hfe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer.joinable()) writer.join();
  if (reader >= 0) close(reader);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(opened_by_the_run) << "the run opened the FIFO";
  EXPECT_EQ(Banner() + Reading("disk.dsk") + kConverted, run.output);
  EXPECT_EQ(0, run.status);
  EXPECT_TRUE(fs::is_fifo(Path("disk.hfe")));
  EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(Path("moved.hfe")));
  EXPECT_EQ((std::vector<std::string>{"disk.aim", "disk.dsk", "disk.hfe", "moved.hfe"}), Files());
}

// An append-only directory (chattr +a) lets a file be created but neither
// renamed over nor removed: an old file there is written in place, and
// where there is none, nothing is created, not even a temporary file that
// could not be removed again.
TEST_F(ReplaceEndToEndTest, AnAppendOnlyDirectoryIsWrittenInPlaceOrNotAtAll) {
  SKIP_UNLESS_POSIX_RUNNER("an append-only directory (chattr +a)");
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory append-only";
  const std::string banner = Banner();
  for (const bool old : {true, false}) {
    SCOPED_TRACE(old ? "old file" : "no old file");
    Prepare(Bytes());
    fs::create_directories(Path("log"));
    fs::copy_file(Path("disk.dsk"), Path("log/disk.dsk"));
    if (old) Put("log/disk.hfe", OldFile());
    ProgramRun run;
    std::vector<std::string> names;
    {
      const ScopedInodeFlag append_only(Path("log"), FS_APPEND_FL);
      if (!append_only.Set()) {
        GTEST_SKIP() << "the file system of " << dir_ << " cannot make a directory append-only";
      }
      run = RunProgram({"disk.dsk", "out.hfe"}, Path("log"));
      names = Names(Path("log"));
    }
    EXPECT_EQ(banner + Reading("disk.dsk") + (old ? kConverted : kWriteFailed), run.output);
    EXPECT_EQ(old ? 0 : kFailure, run.status);
    if (old) {
      EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(Path("log/disk.hfe")));
      EXPECT_EQ((std::vector<std::string>{"disk.dsk", "disk.hfe"}), names);
    } else {
      EXPECT_EQ((std::vector<std::string>{"disk.dsk"}), names);
    }
  }
}

// The output's name is 251 bytes 0x80 (no character of UTF-8 begins with
// one) and ".hfe": the temporary name, shortened to fit, still does not
// begin with a dot, which would hide it. It is seen in the folder while the
// program is stopped at its first write.
TEST_F(ReplaceEndToEndTest, ATemporaryNameOfOddBytesIsNotHidden) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace stops the program");
  STRACE_OR_SKIP(strace);
  const std::string stem(251, static_cast<char>(0x80));
  fs::copy_file(Path("disk.dsk"), Path(stem + ".dsk"));
  const int first_write =
      NthCallWith(TraceRun(strace, "write", {stem + ".dsk", "out.hfe"}, dir_), {"write(", ".tmp>"});
  ASSERT_GT(first_write, 0);
  ASSERT_EQ(0, std::remove(Path(stem + ".hfe").c_str()));
  std::vector<std::string> temporary;
  bool stopped = false;
  const ProgramRun run = RunStoppedAt(
      strace, "write:when=" + std::to_string(first_write), {stem + ".dsk", "out.hfe"}, dir_,
      [&](pid_t) {
        for (const std::string& name : Names(dir_)) {
          if (name.ends_with(".tmp")) temporary.push_back(name);
        }
      },
      &stopped);
  EXPECT_TRUE(stopped);
  ASSERT_EQ(1U, temporary.size());
  EXPECT_NE('.', temporary[0][0]) << temporary[0];
  EXPECT_LE(temporary[0].size(), 255U);
  EXPECT_EQ(Banner() + Reading("disk.dsk") + kConverted, run.output);
  EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(Path(stem + ".hfe")));
  EXPECT_EQ((std::vector<std::string>{"disk.aim", "disk.dsk", stem + ".dsk", stem + ".hfe"}),
            Files());
}

// Creating the temporary file finds its name taken (another run drew the
// same digits): another name is tried. It finds no quota left (EDQUOT), as
// no room: the old file is written in place, and without one nothing is
// made.
TEST_F(ReplaceEndToEndTest, ATakenNameIsDrawnAgainAndNoQuotaIsNoRoom) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace fails the creation");
  STRACE_OR_SKIP(strace);
  const std::string banner = Banner();
  const struct {
    std::string error;
    bool old;
    bool converts;
  } kCases[] = {
      {"EEXIST", true, true},
      {"EEXIST", false, true},
      {"EDQUOT", true, true},
      {"EDQUOT", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error + (c.old ? ", old file" : ", no old file"));
    const Bytes old = c.old ? OldFile() : Bytes();
    Prepare(old);
    const int create = NthCallWith(TraceRun(strace, "openat", {"disk.dsk", "out.hfe"}, dir_),
                                   {"openat(", "O_EXCL"});
    ASSERT_GT(create, 0);
    Prepare(old);
    const ProgramRun run =
        RunInjected(strace, {"openat:error=" + c.error + ":when=" + std::to_string(create)},
                    {"disk.dsk", "out.hfe"}, dir_);
    EXPECT_EQ(banner + Reading("disk.dsk") + (c.converts ? kConverted : kWriteFailed), run.output);
    EXPECT_EQ(c.converts ? 0 : kFailure, run.status);
    if (c.converts) {
      ExpectConverted("disk.dsk");
    } else {
      ExpectUntouched(old);
    }
  }
}

// Ctrl-C while the file that a link leading nowhere names is created and
// written: the file that the run made goes, and the user's link stays. The
// same signal once the file is whole, as Done is printed, takes nothing.
TEST_F(ReplaceEndToEndTest, CtrlCThroughALinkThatLeadsNowhereKeepsTheLink) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace sends the signal");
  STRACE_OR_SKIP(strace);
  Prepare(Bytes());
  fs::create_directories(Path("stick"));
  fs::create_symlink("stick/new.hfe", Path("disk.hfe"));
  const std::vector<std::string> writes = TraceRun(strace, "write", {"disk.dsk", "out.hfe"}, dir_);
  const int first_write = NthCallWith(writes, {"write(", "/stick/"});
  const int done = NthCallWith(writes, {"write(1", "Done"});
  ASSERT_GT(first_write, 0);
  ASSERT_GT(done, 0);
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "at Done" : "at the first write");
    fs::remove_all(Path("stick"));
    fs::create_directories(Path("stick"));
    const ProgramRun run = RunInjected(
        strace, {"write:signal=SIGINT:when=" + std::to_string(whole ? done : first_write)},
        {"disk.dsk", "out.hfe"}, dir_);
    EXPECT_EQ(KilledBy(SIGINT), run.status) << run.output;
    EXPECT_EQ("stick/new.hfe", fs::read_symlink(Path("disk.hfe")));
    if (whole) {
      EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(Path("stick/new.hfe")));
      EXPECT_EQ(
          (std::vector<std::string>{"disk.aim", "disk.dsk", "disk.hfe", "stick", "stick/new.hfe"}),
          Files());
    } else {
      EXPECT_EQ((std::vector<std::string>{"disk.aim", "disk.dsk", "disk.hfe", "stick"}), Files());
    }
  }
}

// Through a link into another folder, the directory that is flushed is the
// one that holds the replaced file, where the rename happened; the folder
// of the link changed nothing.
TEST_F(ReplaceEndToEndTest, TheDirectoryFlushedIsTheOneThatHoldsTheReplacedFile) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace watches the flushes");
  STRACE_OR_SKIP(strace);
  Prepare(Bytes());
  Put("stick/disk.hfe", OldFile());
  fs::create_symlink("stick/disk.hfe", Path("disk.hfe"));
  const std::vector<std::string> flushes = TraceRun(strace, "fsync", {"disk.dsk", "out.hfe"}, dir_);
  EXPECT_GT(NthCallWith(flushes, {"fsync(", NamedDescriptor(RealPath(Path("stick")))}), 0);
  EXPECT_EQ(0, NthCallWith(flushes, {"fsync(", NamedDescriptor(RealPath(dir_))}));
  EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(Path("stick/disk.hfe")));
}

// A device at the end of the output's link is written directly, and
// neither it nor the link is removed. The devices are the test's own
// (mknod), so that a faulty build cannot rename a file over the machine's.
// A device cannot be flushed as a file (fsync fails with EINVAL): that is
// no error.
TEST_F(ReplaceEndToEndTest, ALinkToADeviceWritesTheDeviceAndKeepsBoth) {
  SKIP_UNLESS_POSIX_RUNNER("device nodes");
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make device nodes (mknod)";
  const std::string banner = Banner();
  const struct {
    std::string name;
    unsigned minor;  // of the memory devices, major 1
    std::string output;
    int status;
  } kCases[] = {
      {"full", 7, kWriteFailed, kFailure},
      {"null", 3, kConverted, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Prepare(Bytes());
    fs::create_directories(Path("dev"));
    if (mknod(Path("dev/" + c.name).c_str(), S_IFCHR | 0666, makedev(1, c.minor)) != 0) {
      GTEST_SKIP() << "mknod failed here (a container without CAP_MKNOD)";
    }
    fs::create_symlink("dev/" + c.name, Path("disk.hfe"));
    const ProgramRun run = Run({"disk.dsk", "out.hfe"});
    EXPECT_EQ(banner + Reading("disk.dsk") + c.output, run.output);
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ("dev/" + c.name, fs::read_symlink(Path("disk.hfe")));
    EXPECT_TRUE(fs::is_character_file(Path("dev/" + c.name)));
    EXPECT_EQ(
        (std::vector<std::string>{"dev", "dev/" + c.name, "disk.aim", "disk.dsk", "disk.hfe"}),
        Files());
  }
}

/// The fault that keeps a conversion of disk.dsk in `dir` from creating
/// its temporary file (EACCES, as in a folder that may not be written), so
/// that it writes the old file in place, as strace injects it.
std::string NoTemporaryFile(const std::string& strace, const std::string& dir) {
  const int create =
      NthCallWith(TraceRun(strace, "openat", {"disk.dsk", "out.hfe"}, dir), {"openat(", "O_EXCL"});
  return "openat:error=EACCES:when=" + std::to_string(create);
}

// Written in place, the old file is locked by no one where the file system
// keeps no locks (flock fails with ENOLCK, as on some NFS mounts): it is
// written. A flush that fails is a write error, which empties it. A lock
// that another program holds (EWOULDBLOCK) keeps it as it was.
TEST_F(ReplaceEndToEndTest, WrittenInPlaceALockThatCannotBeTakenAndAFailedFlushAreTold) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace fails the calls");
  STRACE_OR_SKIP(strace);
  const struct {
    std::string fault;
    After after;
  } kCases[] = {
      {"flock:error=ENOLCK:when=1", kNew},
      {"flock:error=EAGAIN:when=1", kOld},
      {"flock:error=EINTR:when=1", kNew},
      {"fsync:error=EIO:when=1", kEmptied},
  };
  Prepare(OldFile());
  const std::string no_temporary = NoTemporaryFile(strace, dir_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fault);
    Prepare(OldFile());
    const ProgramRun run =
        RunInjected(strace, {no_temporary, c.fault}, {"disk.dsk", "out.hfe"}, dir_);
    EXPECT_EQ(Banner() + Reading("disk.dsk") + (c.after == kNew ? kConverted : kWriteFailed),
              run.output);
    ExpectLeft(c.after, OldFile());
  }
}

// Written in place, the old file is swapped for another program's file
// (a rename over it) just before it is opened, or just after it is
// flushed: the run writes or reports only the file it found. Swapped before
// the open, the other file is not touched; after the flush, the run is not
// Done, as the path no longer holds what it wrote, and it empties what it
// wrote, as after any failure in place.
TEST_F(ReplaceEndToEndTest, WrittenInPlaceAFileSwappedInIsNeitherWrittenNorReported) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace stops the program");
  STRACE_OR_SKIP(strace);
  const Bytes other(kHfeSize, 0x77);
  Prepare(OldFile());
  const std::string no_temporary = NoTemporaryFile(strace, dir_);
  const std::string create_when = no_temporary.substr(no_temporary.rfind(':') + 1);
  const struct {
    std::string moment;
    std::string stop_at;
    std::vector<std::string> injections;
    bool written;
  } kCases[] = {
      {"before the open", "openat:error=EACCES:" + create_when, {}, false},
      {"after the flush", "fsync:when=1", {no_temporary}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.moment);
    Prepare(OldFile());
    bool stopped = false;
    const ProgramRun run = RunStoppedAt(
        strace, c.stop_at, {"disk.dsk", "out.hfe"}, dir_,
        [&](pid_t) {
          Put("other.hfe", other);
          fs::rename(Path("disk.hfe"), Path("moved.hfe"));
          fs::rename(Path("other.hfe"), Path("disk.hfe"));
        },
        &stopped, c.injections);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(Banner() + Reading("disk.dsk") + kWriteFailed, run.output);
    EXPECT_EQ(kFailure, run.status);
    EXPECT_TRUE(other == ReadFile(Path("disk.hfe")));
    const Bytes moved = ReadFile(Path("moved.hfe"));
    // The file that the run wrote, wherever it went, is emptied as after any
    // failure in place; the one it did not open is as it was.
    EXPECT_TRUE(c.written ? moved.empty() : OldFile() == moved);
    EXPECT_EQ((std::vector<std::string>{"disk.aim", "disk.dsk", "disk.hfe", "moved.hfe"}), Files());
  }
}

// Written in place, the old file is under another program's read lease (as
// Samba and the NFS server take one): opening it for writing would wait
// until the lease holder gives it up, or the kernel's lease-break time (45
// seconds) runs out, and then write. The run does not wait: it ends with a
// write error at once, the file as it was. timeout ends a run that waits
// after all, so that the failure shows.
TEST_F(ReplaceEndToEndTest, WrittenInPlaceAFileUnderALeaseIsNotWaitedFor) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace keeps the temporary file from being made");
  STRACE_OR_SKIP(strace);
  const std::string timeout = FindOnPath("timeout");
  if (timeout.empty()) GTEST_SKIP() << "timeout is not installed (Debian package coreutils)";
  Prepare(OldFile());
  const std::string no_temporary = NoTemporaryFile(strace, dir_);
  Prepare(OldFile());
  ProgramRun run;
  {
    const ScopedReadLease lease(Path("disk.hfe"));
    if (!lease.Granted()) GTEST_SKIP() << "the file system of " << dir_ << " grants no lease";
    run = RunInjected(strace, {no_temporary}, {"disk.dsk", "out.hfe"}, dir_,
                      {timeout, "-s", "KILL", "20"});
  }
  EXPECT_EQ(Banner() + Reading("disk.dsk") + kWriteFailed, run.output);
  EXPECT_EQ(kFailure, run.status);
  ExpectUntouched(OldFile());
}

// Between the look at the old file and its open for its status and ACL,
// another program renames a file of its own over it: the run looks again,
// and replaces the file that stands there now.
TEST_F(ReplaceEndToEndTest, AFileRenamedOverTheOldOneBeforeItIsOpenedIsLookedAtAgain) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace stops the program");
  STRACE_OR_SKIP(strace);
  Prepare(OldFile());
  // The question whether the old file may be written comes between the two.
  const std::string probe = FirstCallNaming(strace, "faccessat,faccessat2", "\"disk.hfe\"", dir_);
  ASSERT_FALSE(probe.empty()) << "no question whether the old file may be written";
  Prepare(OldFile());
  bool stopped = false;
  const ProgramRun run = RunStoppedAt(
      strace, probe, {"disk.dsk", "out.hfe"}, dir_,
      [&](pid_t) {
        Put("other.hfe", Bytes(kHfeSize, 0x77));
        fs::rename(Path("other.hfe"), Path("disk.hfe"));
      },
      &stopped);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(Banner() + Reading("disk.dsk") + kConverted, run.output);
  EXPECT_EQ(0, run.status);
  ExpectConverted("disk.dsk");
}

// A device at the output path is flushed before Done, as a file is: where
// its flush fails with an I/O error, the run ends with a write error.
TEST_F(ReplaceEndToEndTest, ADeviceWhoseFlushFailsIsAWriteError) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace fails the flush");
  STRACE_OR_SKIP(strace);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make device nodes (mknod)";
  Prepare(Bytes());
  fs::create_directories(Path("dev"));
  if (mknod(Path("dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "mknod failed here (a container without CAP_MKNOD)";
  }
  fs::create_symlink("dev/null", Path("disk.hfe"));
  const ProgramRun run =
      RunInjected(strace, {"fsync:error=EIO:when=1"}, {"disk.dsk", "out.hfe"}, dir_);
  EXPECT_EQ(Banner() + Reading("disk.dsk") + kWriteFailed, run.output);
  EXPECT_EQ(kFailure, run.status);
  EXPECT_EQ((std::vector<std::string>{"dev", "dev/null", "disk.aim", "disk.dsk", "disk.hfe"}),
            Files());
}

/// A loop device over the image `image` while it lives, detached when it
/// goes, whatever the test's outcome; its device number is 0 where none
/// could be attached (no losetup, or no loop device in a container).
class ScopedLoopDevice {
 public:
  explicit ScopedLoopDevice(const std::string& image) {
    const std::string losetup = FindOnPath("losetup");
    if (losetup.empty()) return;
    std::string device = Capture(losetup + " --find --show '" + image + "' 2>&-");
    while (!device.empty() && device.back() == '\n') device.pop_back();
    struct stat node = {};
    if (device.empty() || stat(device.c_str(), &node) != 0 || !S_ISBLK(node.st_mode)) return;
    device_ = device;
    number_ = node.st_rdev;
  }
  ScopedLoopDevice(const ScopedLoopDevice&) = delete;
  ScopedLoopDevice& operator=(const ScopedLoopDevice&) = delete;
  ~ScopedLoopDevice() {
    if (!device_.empty()) Capture("losetup --detach '" + device_ + "' 2>&1");
  }
  dev_t Number() const { return number_; }

 private:
  std::string device_;
  dev_t number_ = 0;
};

class ReplaceDeviceTest : public EndToEndTest {};

// The output path is the input's device under another name: a node of its
// own, made anywhere (mknod), that leads to the same device, or the very
// node. Nothing is written to it, and the result says that it is the
// input. Nodes of another device, or of another kind with the same numbers,
// are no input: they are written (the memory devices null and zero take
// any bytes).
TEST_F(ReplaceDeviceTest, AnotherNodeOfTheInputsDeviceIsTheInput) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make device nodes (mknod)";
  const Bytes image = RandomBytes(860160, 41);
  Put("disk.img", image);
  const ScopedLoopDevice loop(Path("disk.img"));
  const Bytes bytes(4096, 0xEE);
  const std::span<const std::uint8_t> piece(bytes);
  const std::span<const std::span<const std::uint8_t>> pieces(&piece, 1);
  const struct {
    std::string name;
    mode_t input_kind;
    dev_t input;
    mode_t output_kind;
    dev_t output;  // 0: the input's node itself
    bool written;
  } kCases[] = {
      {"two nodes of one block device", S_IFBLK, loop.Number(), S_IFBLK, loop.Number(), false},
      {"the block device's own node", S_IFBLK, loop.Number(), S_IFBLK, 0, false},
      {"two nodes of one character device", S_IFCHR, makedev(1, 3), S_IFCHR, makedev(1, 3), false},
      {"the character device's own node", S_IFCHR, makedev(1, 3), S_IFCHR, 0, false},
      {"nodes of two devices", S_IFCHR, makedev(1, 5), S_IFCHR, makedev(1, 3), true},
      {"a block node of the numbers of a character one", S_IFBLK, makedev(1, 3), S_IFCHR,
       makedev(1, 3), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.input == 0) {
      GTEST_SKIP() << "no loop device could be attached here (losetup, or a container "
                      "without loop devices)";
    }
    fs::remove_all(Path("dev"));
    fs::create_directories(Path("dev"));
    const std::string input = Path("dev/input");
    const std::string output = c.output == 0 ? input : Path("dev/output");
    if (mknod(input.c_str(), c.input_kind | 0600, c.input) != 0 ||
        (c.output != 0 && mknod(output.c_str(), c.output_kind | 0600, c.output) != 0)) {
      GTEST_SKIP() << "mknod failed here (a container without CAP_MKNOD)";
    }
    EXPECT_EQ(c.written ? WriteFailure::kNone : WriteFailure::kIsInput,
              ReplaceFile(output, pieces, input));
    EXPECT_TRUE(image == ReadFile(Path("disk.img")));
    std::vector<std::string> nodes = {"dev", "dev/input", "disk.img"};
    if (c.output != 0) nodes.insert(nodes.begin() + 2, "dev/output");
    EXPECT_EQ(nodes, Files());
  }
}

}  // namespace
