// How the program replaces the output file on media that stay full, for
// users other than root, with owners, groups, ACLs and signal dispositions
// of their own, and under overlapping runs.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/replace_rules.h"
#include "tests/replace_fixture.h"

namespace {

// A medium that stays full: the temporary file finds no room, and neither
// would the new file written in place, where the old file is small, nor
// where it is whole but the medium has no room for a second copy. The old
// file stays as it was. With room for a second copy the same run converts,
// so that the failures come from the room alone; and where the medium takes
// no other file at all (no inode left) but the old file's room holds the
// new one, it is written in place.
TEST_F(ReplaceEndToEndTest, AFullMediumKeepsTheOldFileAndLeavesNothingBeside) {
  const std::string banner = Banner();
  const struct {
    std::string name;
    std::uint64_t medium_bytes;
    int inodes;  // 0: as many as tmpfs allows
    std::size_t old_size;
    bool converts;
  } kCases[] = {
      {"a small old file on a full medium", std::uint64_t{1200} * 1024, 0, 100000, false},
      {"room for the old file but not for a second copy",
       Pages(kSectorImageSize) + Pages(kHfeSize) + kHfeSize - 4096, 0, kHfeSize, false},
      {"room for a second copy", Pages(kSectorImageSize) + 2 * Pages(kHfeSize), 0, kHfeSize, true},
      // Inodes for the directory, the input and the old file only.
      // The margin is for the Windows build, which reserves no room first.
      {"no inode for a temporary file",
       Pages(kSectorImageSize) + Pages(kHfeSize) + Pages(kHfeSize + InPlaceMargin(kHfeSize)), 3,
       kHfeSize, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string stick = Path("stick");
    MOUNT_TMPFS_OR_SKIP(medium, stick, c.medium_bytes, c.inodes);
    fs::copy_file(Path("disk.dsk"), stick + "/disk.dsk");
    const Bytes old = RandomBytes(c.old_size, 31);
    WriteFile(stick + "/disk.hfe", old);
    if (c.inodes > 0) {
      ASSERT_FALSE(std::ofstream(stick + "/another")) << "the medium takes another file";
    }
    ExpectConvertedOrKept(RunProgram({"disk.dsk", "out.hfe"}, stick), banner, stick, c.converts,
                          old);
  }
}

// Three runs at once write one output path on a medium with room for one
// copy and a half beside the inputs and the old file: some find no room.
// Whatever the order, a run that prints Done has put its file there, and a
// run that finds no room takes nothing else with it.
TEST_F(ReplaceEndToEndTest, OverlappingRunsOnANearlyFullMediumLeaveTheFileOfARunThatIsDone) {
  const std::string banner = Banner();
  const std::string stick = Path("stick");
  MOUNT_TMPFS_OR_SKIP(
      medium, stick,
      Pages(kSectorImageSize) + Pages(kCellImageSize) + Pages(kHfeSize) + Pages(kHfeSize) * 3 / 2);
  fs::copy_file(Path("disk.dsk"), stick + "/disk.dsk");
  fs::copy_file(Path("disk.aim"), stick + "/disk.aim");
  const std::vector<std::string> inputs = {"disk.dsk", "disk.aim", "disk.dsk"};
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    WriteFile(stick + "/disk.hfe", OldFile());
    std::vector<ProgramRun> runs(inputs.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      threads.emplace_back([&, i] { runs[i] = RunProgram({inputs[i], "out.hfe"}, stick); });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<Bytes> done;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (runs[i].status == 0) {
        EXPECT_EQ(banner + Reading(inputs[i]) + kConverted, runs[i].output);
        done.push_back(converted_.at(inputs[i]));
      } else {
        EXPECT_EQ(kFailure, runs[i].status);
        EXPECT_EQ(banner + Reading(inputs[i]) + kWriteFailed, runs[i].output);
      }
    }
    const Bytes result = ReadFile(stick + "/disk.hfe");
    if (done.empty()) {
      EXPECT_TRUE(OldFile() == result);
    } else {
      EXPECT_TRUE(std::find(done.begin(), done.end(), result) != done.end())
          << done.size() << " runs done, but the output is none of theirs";
    }
    EXPECT_EQ((std::vector<std::string>{"disk.aim", "disk.dsk", "disk.hfe"}), Names(stick));
  }
}

// Written in place, as a user in a directory they may not write, the new
// file passes a file-size limit halfway. The old file is lost by then, but
// no part of the new one may stay: a floppy emulator would take a file that
// begins with the HFE signature for a disk. The program cannot remove the
// name there, so it empties the file through its descriptor.
TEST_F(ReplaceEndToEndTest, AFailedWriteInPlaceLeavesNoPartOfTheNewFile) {
  SKIP_UNLESS_NATIVE_RUNNER("setpriv and prlimit run the program");
  std::string why_not;
  std::vector<std::string> command = AsUser(&why_not);
  if (command.empty()) GTEST_SKIP() << why_not;
  const std::string prlimit = FindOnPath("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "prlimit is not installed (Debian package util-linux)";
  command.insert(command.end(), {prlimit, "--fsize=1048576"});
  const std::string banner = Banner();
  Prepare(OldFile());
  fs::permissions(dir_, fs::perms(0755));
  ASSERT_EQ(0, chown(Path("disk.hfe").c_str(), kUser, kGroup));
  fs::permissions(Path("disk.hfe"), fs::perms(0644));
  const ProgramRun run =
      RunProgramFileUnder(command, UsersCopyOfTheProgram(dir_), {"disk.dsk", "out.hfe"}, dir_);
  EXPECT_EQ(banner + Reading("disk.dsk") + kWriteFailed, run.output);
  EXPECT_EQ(kFailure, run.status);
  EXPECT_EQ(0U, fs::file_size(Path("disk.hfe")));
  EXPECT_EQ((std::vector<std::string>{"bin", "bin/trackloom", "disk.aim", "disk.dsk", "disk.hfe"}),
            Files());
}

// A user's file that they may not write is refused, though its directory,
// which is theirs, would let a rename replace it; the same file that they
// may write is converted there.
TEST_F(ReplaceEndToEndTest, AUsersFileThatMayNotBeWrittenIsRefusedAndKept) {
  SKIP_UNLESS_NATIVE_RUNNER("setpriv runs the program");
  std::string why_not;
  const std::vector<std::string> as_user = AsUser(&why_not);
  if (as_user.empty()) GTEST_SKIP() << why_not;
  const std::string program = UsersCopyOfTheProgram(dir_);
  const std::string banner = Banner();
  fs::permissions(dir_, fs::perms(0755));
  const std::string home = Path("home");
  fs::create_directories(home);
  ASSERT_EQ(0, chown(home.c_str(), kUser, kGroup));
  fs::copy_file(Path("disk.dsk"), home + "/disk.dsk");
  const struct {
    int mode;
    bool converts;
  } kCases[] = {{0444, false}, {0644, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode 0" << std::oct << c.mode);
    WriteFile(home + "/disk.hfe", OldFile());
    ASSERT_EQ(0, chown((home + "/disk.hfe").c_str(), kUser, kGroup));
    fs::permissions(home + "/disk.hfe", fs::perms(c.mode));
    ExpectConvertedOrKept(RunProgramFileUnder(as_user, program, {"disk.dsk", "out.hfe"}, home),
                          banner, home, c.converts, OldFile());
  }
}

// Eight runs at once write through one link: each replaces the file it
// leads to, though the others replace it meanwhile.
TEST_F(ReplaceEndToEndTest, OverlappingRunsThroughALinkAllReplaceTheFileItLeadsTo) {
  SKIP_UNLESS_POSIX_RUNNER("a symbolic link at the output path");
  const std::string banner = Banner();
  fs::create_directories(Path("stick"));
  fs::create_symlink("stick/disk.hfe", Path("disk.hfe"));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    Put("stick/disk.hfe", OldFile());
    std::vector<ProgramRun> runs(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      threads.emplace_back([&, i] {
        runs[i] = Run({i % 2 == 0 ? "disk.dsk" : "disk.aim", "out.hfe"});
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(0, runs[i].status) << "run " << i;
      EXPECT_EQ(banner + Reading(i % 2 == 0 ? "disk.dsk" : "disk.aim") + kConverted,
                runs[i].output);
    }
    EXPECT_EQ("stick/disk.hfe", fs::read_symlink(Path("disk.hfe")));
    const Bytes result = ReadFile(Path("stick/disk.hfe"));
    EXPECT_TRUE(result == converted_.at("disk.dsk") || result == converted_.at("disk.aim"));
    EXPECT_EQ(
        (std::vector<std::string>{"disk.aim", "disk.dsk", "disk.hfe", "stick", "stick/disk.hfe"}),
        Files());
  }
}

// Opening a FIFO with no reader waits for one; Ctrl-C must still end the
// run. timeout sends SIGINT after two seconds, whether the program waits by
// then or has yet to get there, and SIGKILL a minute later should SIGINT
// not end it; with --preserve-status it exits 128 plus the number of the
// signal that ended the program. (An outer timeout would kill only the
// inner one, and leave the program waiting.)
TEST_F(ReplaceEndToEndTest, AFifoWithNoReaderAtTheOutputPathEndsOnSigint) {
  SKIP_UNLESS_POSIX_RUNNER("a FIFO at the output path");
  SKIP_UNLESS_NATIVE_RUNNER("timeout runs the program");
  const std::string timeout = FindOnPath("timeout");
  if (timeout.empty()) GTEST_SKIP() << "timeout is not installed (Debian package coreutils)";
  ASSERT_EQ(0, mkfifo(Path("disk.hfe").c_str(), 0644));
  const ProgramRun run = RunNativeProgramUnder(
      {timeout, "--preserve-status", "-s", "INT", "-k", "60", "2"}, {"disk.dsk", "out.hfe"}, dir_);
  EXPECT_EQ(128 + SIGINT, run.status) << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("Done")) << run.output;
  EXPECT_TRUE(fs::is_fifo(Path("disk.hfe")));
  EXPECT_EQ((std::vector<std::string>{"disk.aim", "disk.dsk", "disk.hfe"}), Files());
}

// A signal that the caller blocked stays blocked, and one it ignored stays
// ignored, though the program blocks the interrupting signals for moments of
// its own: strace sends it as the file is flushed, and the run converts.
// That holds too for a real-time signal, which would end the run, pending
// when the program blocks its own: adding to the caller's mask must not
// replace it.
TEST_F(ReplaceEndToEndTest, ASignalBlockedOrIgnoredAtTheStartStaysSoThroughTheFlush) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace runs the program");
  STRACE_OR_SKIP(strace);
  const std::string env = FindOnPath("env");
  if (env.empty()) GTEST_SKIP() << "env is not installed (Debian package coreutils)";
  const std::string banner = Banner();
  const struct {
    int signal_number;
    std::string disposition;
  } kCases[] = {
      {SIGTERM, "--block-signal=TERM"},
      {SIGINT, "--ignore-signal=INT"},
      {SIGHUP, "--block-signal=HUP"},
      {SIGUSR1, "--block-signal=USR1"},
      {SIGRTMIN + 6, "--block-signal=" + std::to_string(SIGRTMIN + 6)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.disposition);
    Prepare(OldFile());
    const std::string logs = MakeTempDir();
    const ProgramRun run = RunNativeProgramUnder(
        {strace, "-o", logs + "/strace.log", "-e", "trace=fsync", "-e",
         "inject=fsync:signal=" + std::to_string(c.signal_number) + ":when=1", env, c.disposition},
        {"disk.dsk", "out.hfe"}, dir_);
    RemoveTree(logs);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(banner + Reading("disk.dsk") + kConverted, run.output);
    ExpectConverted("disk.dsk");
  }
}

// The temporary file is created with the old file's owner's bits alone,
// which grant nobody else anything until its group, ACL and mode are the old
// file's, or with those of any new file in the call that creates it: a
// private disk never stands readable by others, not even for a moment.
TEST_F(ReplaceEndToEndTest, TheTemporaryFileIsCreatedWithItsFinalMode) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace runs the program");
  STRACE_OR_SKIP(strace);
  const mode_t saved_umask = umask(022);
  const struct {
    int old_mode;  // 0: no old file
    std::string created_with;
    fs::perms final_mode;
  } kCases[] = {
      {0600, "0600", fs::perms(0600)},
      {0640, "0600", fs::perms(0640)},
      {0444, "0400", fs::perms(0444)},
      {0, "0666", fs::perms(0644)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "old mode 0" << std::oct << c.old_mode);
    Prepare(c.old_mode == 0 ? Bytes() : OldFile());
    if (c.old_mode != 0) fs::permissions(Path("disk.hfe"), fs::perms(c.old_mode));
    std::vector<std::string> creating;
    for (const std::string& line : TraceRun(strace, "openat", {"disk.dsk", "out.hfe"}, dir_)) {
      if (line.find("O_CREAT|O_EXCL") != std::string::npos) creating.push_back(line);
    }
    ASSERT_EQ(1U, creating.size());
    const std::size_t mode_at = creating[0].rfind(", ") + 2;
    EXPECT_EQ(c.created_with, creating[0].substr(mode_at, creating[0].find(')', mode_at) - mode_at))
        << creating[0];
    EXPECT_EQ(c.final_mode, fs::status(Path("disk.hfe")).permissions() & fs::perms::all);
    ExpectConverted("disk.dsk");
  }
  umask(saved_umask);
}

// A file of another user's, replaced by root, stays theirs: its owner, its
// group, its mode and the ACL entry that lets one more user read it.
TEST_F(ReplaceEndToEndTest, AReplacedFileKeepsItsOwnerGroupAndAcl) {
  SKIP_UNLESS_POSIX_RUNNER("owners, groups and POSIX ACLs");
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  if (FindOnPath("setfacl").empty() || FindOnPath("getfacl").empty()) {
    GTEST_SKIP() << "setfacl and getfacl are not installed (Debian package acl)";
  }
  Prepare(OldFile());
  const std::string old = Path("disk.hfe");
  ASSERT_EQ(0, chown(old.c_str(), kUser, kGroup));
  fs::permissions(old, fs::perms(0640));
  const std::string entry = "user:" + std::to_string(kOtherUser) + ":r--";
  if (Shell("setfacl -m u:" + std::to_string(kOtherUser) + ":r '" + old + "' 2>&-") != 0) {
    GTEST_SKIP() << "the file system of " << dir_ << " takes no ACL";
  }
  const std::string get_acl = "getfacl --omit-header --numeric '" + old + "' 2>&-";
  ASSERT_NE(std::string::npos, Capture(get_acl).find(entry)) << Capture(get_acl);
  const ProgramRun run = Run({"disk.dsk", "out.hfe"});
  EXPECT_EQ(Banner() + Reading("disk.dsk") + kConverted, run.output);
  struct stat replaced = {};
  ASSERT_EQ(0, stat(old.c_str(), &replaced));
  EXPECT_EQ(kUser, replaced.st_uid);
  EXPECT_EQ(kGroup, replaced.st_gid);
  EXPECT_EQ(0640U, replaced.st_mode & 07777U);
  EXPECT_NE(std::string::npos, Capture(get_acl).find(entry)) << Capture(get_acl);
  ExpectConverted("disk.dsk");
}

/// True when the user `uid` of group `gid`, also in `groups`, may open the
/// file `path` for reading, as the kernel decides: a child process takes
/// their identity and tries.
bool UserMayRead(const std::string& path, uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that a child of a threaded process may make. A process
    // group of its own, which a child past its time limit is killed with.
    setpgid(0, 0);
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(2);
    }
    _exit(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY) >= 0 ? 0 : 1);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }
  setpgid(pid, pid);
  return WaitForBackground({pid, "open " + path + " as user " + std::to_string(uid)}) == 0;
}

/// The temporary files in `dir`.
std::vector<std::string> TemporaryFiles(const std::string& dir) {
  std::vector<std::string> temporary;
  for (const std::string& name : Names(dir)) {
    if (name.ends_with(".tmp")) temporary.push_back(dir + "/" + name);
  }
  return temporary;
}

// Root replaces a user's file that another user may not read, where the
// new file would take more from its folder than the old one grants: the
// folder's group (setgid), which that user is in; the old file's group,
// which its ACL grants nothing (group::---) and that user is in; a default
// ACL of the folder that names that user. The program is stopped after it
// creates the temporary file and after each call that gives it the old
// file's owner, group, ACL and mode: that user never opens it, and the run
// is Done with the old file's rights.
TEST_F(ReplaceEndToEndTest, ANewFileIsReadableByNobodyWhoCouldNotReadTheOldOne) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace stops the program");
  STRACE_OR_SKIP(strace);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  if (FindOnPath("setfacl").empty()) {
    GTEST_SKIP() << "setfacl is not installed (Debian package acl)";
  }
  const struct {
    std::string name;
    std::string folder_acl;  // setfacl options on the folder
    std::string file_acl;    // setfacl options on the old file
    std::vector<gid_t> reader_groups;
    std::string acl_call;
  } kCases[] = {
      {"a setgid folder of the reader's group", "", "-b", {kSharedGroup}, "fremovexattr"},
      {"an ACL that grants the old file's group nothing",
       "",
       "-m g::-,u:" + std::to_string(kOtherUser + 1) + ":r",
       {kGroup},
       "fsetxattr"},
      {"a default ACL of the folder that names the reader",
       "-d -m u:" + std::to_string(kOtherUser) + ":r",
       "-b",
       {},
       "fremovexattr"},
  };
  fs::permissions(dir_, fs::perms(0755));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Path("shared");
    const std::string old = folder + "/disk.hfe";
    const auto prepare = [&] {
      fs::remove_all(folder);
      fs::create_directories(folder);
      ASSERT_EQ(0, chown(folder.c_str(), 0, kSharedGroup));
      fs::permissions(folder, fs::perms(02755));
      if (!c.folder_acl.empty()) {
        ASSERT_EQ(0, Shell("setfacl " + c.folder_acl + " '" + folder + "'"));
      }
      fs::copy_file(Path("disk.dsk"), folder + "/disk.dsk");
      WriteFile(old, OldFile());
      ASSERT_EQ(0, chown(old.c_str(), kUser, kGroup));
      fs::permissions(old, fs::perms(0640));
      if (Shell("setfacl " + c.file_acl + " '" + old + "' 2>&-") != 0) {
        GTEST_SKIP() << "the file system of " << dir_ << " takes no ACL";
      }
      ASSERT_FALSE(UserMayRead(old, kOtherUser, kOtherUser, c.reader_groups));
    };
    prepare();
    const int create = NthCallWith(TraceRun(strace, "openat", {"disk.dsk", "out.hfe"}, folder),
                                   {"openat(", "O_EXCL"});
    ASSERT_GT(create, 0);
    for (const std::string& moment :
         {"openat:when=" + std::to_string(create), std::string("fchown:when=1"),
          c.acl_call + ":when=1", std::string("fchmod:when=1")}) {
      SCOPED_TRACE(moment);
      prepare();
      std::vector<std::string> temporary;
      bool read = false;
      bool stopped = false;
      const ProgramRun run = RunStoppedAt(
          strace, moment, {"disk.dsk", "out.hfe"}, folder,
          [&](pid_t) {
            temporary = TemporaryFiles(folder);
            for (const std::string& file : temporary) {
              read = read || UserMayRead(file, kOtherUser, kOtherUser, c.reader_groups);
            }
          },
          &stopped);
      EXPECT_TRUE(stopped);
      EXPECT_EQ(1U, temporary.size());
      EXPECT_FALSE(read) << "the temporary file could be read";
      EXPECT_EQ(Banner() + Reading("disk.dsk") + kConverted, run.output);
      EXPECT_FALSE(UserMayRead(old, kOtherUser, kOtherUser, c.reader_groups));
      EXPECT_TRUE(UserMayRead(old, kUser, kGroup, {}));
      EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(old));
      EXPECT_EQ((std::vector<std::string>{"disk.dsk", "disk.hfe"}), Names(folder));
    }
  }
}

// The new file gets the old file's owner, group, ACL and mode, each of
// which can fail. A failure that leaves the file with more rights than the
// old one, or rights not known, is a write error that keeps the old file:
// an I/O error of any of those calls, of the look at the group that the
// file got, or of reading the old file's ACL. A call that says that the
// system keeps no such attribute, or that this user may not set it (EPERM),
// leaves the file with fewer rights: no group or other bits without the
// ACL, the owner's bits alone without the mode, and the run is Done. The
// setgid bit and the other bits above 0777 are kept where nothing fails.
TEST_F(ReplaceEndToEndTest, AnAttributeThatCannotBeSetIsAWriteErrorUnlessItNarrowsTheFile) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace fails the calls");
  STRACE_OR_SKIP(strace);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  if (FindOnPath("setfacl").empty() || FindOnPath("getfacl").empty()) {
    GTEST_SKIP() << "setfacl and getfacl are not installed (Debian package acl)";
  }
  const std::string entry = "u:" + std::to_string(kOtherUser) + ":r";
  const struct {
    std::string name;
    int old_mode;
    std::string file_acl;  // setfacl options on the old file
    std::string call;      // "" for none; the call fails at its first use
    std::string error;
    bool converts;
    int mode;  // of the new file where it converts
  } kCases[] = {
      {"all kept", 0640, "-m " + entry, "", "", true, 0640},
      {"setgid kept", 02640, "-b", "", "", true, 02640},
      {"the owner and group fail", 0640, "-b", "fchown", "EIO", false, 0},
      {"the look at the group fails", 0640, "-b", "newfstatat", "EIO", false, 0},
      {"the old file's ACL cannot be read", 0640, "-m " + entry, "fgetxattr", "EIO", false, 0},
      {"the ACL fails", 0640, "-m " + entry, "fsetxattr", "EIO", false, 0},
      {"the ACL from the folder cannot be removed", 0640, "-b", "fremovexattr", "EIO", false, 0},
      {"the mode fails", 0640, "-b", "fchmod", "EIO", false, 0},
      {"no ACL kept here", 0644, "-m " + entry, "fsetxattr", "EPERM", true, 0600},
      {"no mode kept here", 0644, "-b", "fchmod", "EPERM", true, 0600},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Path("acl");
    const std::string old = folder + "/disk.hfe";
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(Path("disk.dsk"), folder + "/disk.dsk");
    WriteFile(old, OldFile());
    ASSERT_EQ(0, chown(old.c_str(), kUser, kGroup));
    ASSERT_EQ(0, chmod(old.c_str(), static_cast<mode_t>(c.old_mode)));
    if (Shell("setfacl " + c.file_acl + " '" + old + "' 2>&-") != 0) {
      GTEST_SKIP() << "the file system of " << dir_ << " takes no ACL";
    }
    const std::string old_acl = Capture("getfacl --omit-header --numeric '" + old + "' 2>&-");
    std::vector<std::string> faults;
    if (!c.call.empty()) {
      // The first such call on the temporary file, or on the old one.
      const int nth = c.call == "newfstatat"
                          ? NthCallWith(TraceRun(strace, c.call, {"disk.dsk", "out.hfe"}, folder),
                                        {"newfstatat(", ".tmp>"})
                          : 1;
      ASSERT_GT(nth, 0);
      WriteFile(old, OldFile());
      faults.push_back(c.call + ":error=" + c.error + ":when=" + std::to_string(nth));
    }
    const ProgramRun run = RunInjected(strace, faults, {"disk.dsk", "out.hfe"}, folder);
    struct stat now = {};
    ASSERT_EQ(0, stat(old.c_str(), &now));
    EXPECT_EQ(kUser, now.st_uid);
    EXPECT_EQ(kGroup, now.st_gid);
    if (c.converts) {
      EXPECT_EQ(Banner() + Reading("disk.dsk") + kConverted, run.output);
      EXPECT_EQ(static_cast<mode_t>(c.mode), now.st_mode & 07777U);
      EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(old));
      if (c.mode == c.old_mode) {
        EXPECT_EQ(old_acl, Capture("getfacl --omit-header --numeric '" + old + "' 2>&-"));
      }
    } else {
      EXPECT_EQ(Banner() + Reading("disk.dsk") + kWriteFailed, run.output);
      EXPECT_EQ(static_cast<mode_t>(c.old_mode), now.st_mode & 07777U);
      EXPECT_EQ(old_acl, Capture("getfacl --omit-header --numeric '" + old + "' 2>&-"));
      EXPECT_TRUE(OldFile() == ReadFile(old));
    }
    EXPECT_EQ((std::vector<std::string>{"disk.dsk", "disk.hfe"}), Names(folder));
  }
}

/// The mkfs program `mkfs` ("mkfs.xfs", say), where it is installed.
bool HasMkfs(const std::string& mkfs) {
  return !FindOnPath(mkfs).empty() || fs::exists("/usr/sbin/" + mkfs) ||
         fs::exists("/sbin/" + mkfs);
}

/// Bytes free on the medium of `dir` for a user's file, once what was
/// written has reached it.
std::uint64_t FreeSpace(const std::string& dir) {
  sync();
  struct statvfs room = {};
  if (statvfs(dir.c_str(), &room) != 0) return 0;
  return static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
}

/// Sizes the file `filler` so that `free_space` bytes stay free on its
/// medium, as near as the medium's blocks allow; returns the bytes free.
std::uint64_t FillTo(const std::string& filler, std::uint64_t free_space) {
  const std::string dir = fs::path(filler).parent_path().string();
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  std::uint64_t now = FreeSpace(dir);
  // The filler's own blocks, and a medium that settles its count late, take
  // a few rounds.
  for (int round = 0; round < 12 && now != free_space; ++round) {
    struct stat filled = {};
    if (fstat(fd, &filled) != 0) break;
    const off_t size = filled.st_size;
    if (now > free_space) {
      if (posix_fallocate(fd, 0, size + static_cast<off_t>(now - free_space)) != 0) break;
    } else {
      const off_t less = static_cast<off_t>(free_space - now);
      if (ftruncate(fd, size > less ? size - less : 0) != 0) break;
    }
    fsync(fd);
    now = FreeSpace(dir);
  }
  close(fd);
  return now;
}

// An old file bind-mounted from a small medium into an append-only folder
// on a large one: its own medium, not the folder's, has no room for the new
// file, so it is not emptied but kept, with a write error; both where the
// medium can reserve the room (tmpfs) and where it cannot (ext2).
TEST_F(ReplaceEndToEndTest, AnOldFileMountedFromAFullMediumIsKept) {
  SKIP_UNLESS_POSIX_RUNNER("bind mounts");
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  for (const std::string& kind : {std::string("tmpfs"), std::string("mkfs.ext2")}) {
    SCOPED_TRACE(kind);
    Prepare(Bytes());
    const std::string small = Path("small");
    const std::string log = Path("log");
    std::optional<ScopedMount> medium;
    if (kind == "tmpfs") {
      medium.emplace(ScopedMount::Tmpfs(small, Pages(kHfeSize) + std::uint64_t{256} * 1024));
    } else {
      if (!HasMkfs(kind)) GTEST_SKIP() << kind << " is not installed (Debian package e2fsprogs)";
      medium.emplace(ScopedMount::Image(small, kind, 3));
    }
    if (!medium->Mounted()) GTEST_SKIP() << "a " << kind << " medium cannot be mounted here";
    WriteFile(small + "/disk.hfe", OldFile());
    ASSERT_LT(FreeSpace(small), kHfeSize);
    fs::create_directories(log);
    fs::copy_file(Path("disk.dsk"), log + "/disk.dsk");
    WriteFile(log + "/disk.hfe", {});
    ProgramRun run;
    {
      const ScopedMount bound = ScopedMount::Bind(small + "/disk.hfe", log + "/disk.hfe");
      ASSERT_TRUE(bound.Mounted());
      const ScopedInodeFlag append_only(log, FS_APPEND_FL);
      if (!append_only.Set()) {
        GTEST_SKIP() << "the file system of " << dir_ << " cannot make a directory append-only";
      }
      ASSERT_GT(FreeSpace(log), 2 * kHfeSize) << "the folder's medium is not the larger";
      run = RunProgram({"disk.dsk", "out.hfe"}, log);
    }
    EXPECT_EQ(Banner() + Reading("disk.dsk") + kWriteFailed, run.output);
    EXPECT_EQ(kFailure, run.status);
    EXPECT_TRUE(OldFile() == ReadFile(small + "/disk.hfe"))
        << "the old file now holds " << fs::file_size(small + "/disk.hfe") << " bytes";
    EXPECT_EQ((std::vector<std::string>{"disk.dsk", "disk.hfe"}), Names(log));
  }
}

// In an append-only folder the old file is written in place, on media
// that are nearly full: from a few KiB less than the new file to a few KiB
// more, where the file system's own blocks (indirect blocks, extent trees,
// the room XFS keeps back) decide. An old file whose blocks are shared with
// a copy (XFS, btrfs), or one of 4 KiB, frees nothing when it is emptied. At
// every edge the run is Done with the new file, or it fails and the old
// file stays whole; never is it emptied and then found short of room. With
// the margin's room and more, it is Done.
TEST_F(ReplaceEndToEndTest, WritingInPlaceAtTheEdgeOfAFullMediumKeepsTheOldFileOrIsDone) {
  SKIP_UNLESS_POSIX_RUNNER("loop images");
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount loop images";
  const struct {
    std::string mkfs;  // "" for a tmpfs
    int megabytes;
    bool reflinks;
  } kMedia[] = {
      {"", 16, false},          {"mkfs.ext2", 16, false}, {"mkfs.ext3", 16, false},
      {"mkfs.ext4", 16, false}, {"mkfs.xfs", 300, true},  {"mkfs.btrfs", 256, true},
  };
  constexpr std::int64_t kKiB = 1024;
  const std::int64_t kExtras[] = {-8 * kKiB, 0,         kKiB,      2 * kKiB,  3 * kKiB,
                                  4 * kKiB,  6 * kKiB,  8 * kKiB,  12 * kKiB, 16 * kKiB,
                                  24 * kKiB, 32 * kKiB, 48 * kKiB, 64 * kKiB, 256 * kKiB};
  const std::string banner = Banner();
  for (const auto& m : kMedia) {
    const std::string name = m.mkfs.empty() ? "tmpfs" : m.mkfs;
    SCOPED_TRACE(name);
    if (!m.mkfs.empty() && !HasMkfs(m.mkfs)) {
      ADD_FAILURE() << m.mkfs
                    << " is not installed (Debian package e2fsprogs, xfsprogs, "
                       "btrfs-progs): that medium is not tried";
      continue;
    }
    const std::string stick = Path("stick");
    const ScopedMount medium = m.mkfs.empty() ? ScopedMount::Tmpfs(stick, std::uint64_t{16} << 20)
                                              : ScopedMount::Image(stick, m.mkfs, m.megabytes);
    if (!medium.Mounted()) GTEST_SKIP() << "a " << name << " medium cannot be mounted here";
    const std::string log = stick + "/log";
    fs::create_directories(log);
    fs::copy_file(Path("disk.dsk"), log + "/disk.dsk");
    for (const std::string old_kind : {"whole", "4 KiB", "shared"}) {
      if (old_kind == "shared" && !m.reflinks) continue;
      const Bytes old = old_kind == "4 KiB" ? RandomBytes(4096, 33) : OldFile();
      for (const std::int64_t extra : kExtras) {
        fs::remove(log + "/filler");
        fs::remove(log + "/copy.hfe");
        WriteFile(log + "/disk.hfe", old);
        if (old_kind == "shared") {
          ASSERT_EQ(0, Shell("cp --reflink=always '" + log + "/disk.hfe' '" + log + "/copy.hfe'"));
        } else {
          WriteFile(log + "/copy.hfe", {});
        }
        const std::uint64_t free_space =
            FillTo(log + "/filler",
                   static_cast<std::uint64_t>(static_cast<std::int64_t>(kHfeSize) + extra));
        SCOPED_TRACE(testing::Message()
                     << "an old file " << old_kind << ", " << extra << " bytes more free than "
                     << "the new file needs; free: " << free_space << " bytes");
        ProgramRun run;
        {
          const ScopedInodeFlag append_only(log, FS_APPEND_FL);
          ASSERT_TRUE(append_only.Set());
          run = RunProgram({"disk.dsk", "out.hfe"}, log);
        }
        const Bytes now = ReadFile(log + "/disk.hfe");
        if (run.status == 0) {
          EXPECT_EQ(banner + Reading("disk.dsk") + kConverted, run.output);
          EXPECT_TRUE(converted_.at("disk.dsk") == now);
        } else {
          EXPECT_EQ(banner + Reading("disk.dsk") + kWriteFailed, run.output);
          EXPECT_TRUE(old == now) << "the old file now holds " << now.size() << " bytes";
        }
        if (extra > 0 && static_cast<std::uint64_t>(extra) >= InPlaceMargin(kHfeSize)) {
          EXPECT_EQ(0, run.status) << "no conversion with the margin's room";
        }
        if (old_kind == "shared") {
          EXPECT_TRUE(old == ReadFile(log + "/copy.hfe"));
        }
        EXPECT_EQ((std::vector<std::string>{"copy.hfe", "disk.dsk", "disk.hfe", "filler"}),
                  Names(log));
      }
    }
  }
}

// On a medium that keeps no ACL (ramfs), there is none to remove from the
// new file either: it keeps the old file's mode, and is Done.
TEST_F(ReplaceEndToEndTest, AMediumThatKeepsNoAclKeepsTheModeOnRamfs) {
  SKIP_UNLESS_POSIX_RUNNER("a ramfs mount");
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a ramfs";
  const std::string stick = Path("stick");
  const ScopedMount medium = ScopedMount::Ramfs(stick);
  if (!medium.Mounted()) GTEST_SKIP() << "mount -t ramfs failed here";
  fs::copy_file(Path("disk.dsk"), stick + "/disk.dsk");
  for (const int mode : {0644, 0640, 0604}) {
    SCOPED_TRACE(testing::Message() << "mode 0" << std::oct << mode);
    WriteFile(stick + "/disk.hfe", OldFile());
    ASSERT_EQ(0, chmod((stick + "/disk.hfe").c_str(), static_cast<mode_t>(mode)));
    ExpectConvertedOrKept(RunProgram({"disk.dsk", "out.hfe"}, stick), Banner(), stick, true,
                          OldFile());
    EXPECT_EQ(fs::perms(mode), fs::status(stick + "/disk.hfe").permissions() & fs::perms::all);
  }
}

// A user's file that they may write but not read (mode 0200), with an ACL
// that lets one more user read it (its group's bits are then the ACL's
// mask, r): the ACL is read by the file's name, and kept, and with it what
// it grants the file's group, nothing.
TEST_F(ReplaceEndToEndTest, TheAclOfAFileTheUserMayNotReadIsKept) {
  SKIP_UNLESS_NATIVE_RUNNER("setpriv runs the program");
  std::string why_not;
  const std::vector<std::string> as_user = AsUser(&why_not);
  if (as_user.empty()) GTEST_SKIP() << why_not;
  if (FindOnPath("setfacl").empty() || FindOnPath("getfacl").empty()) {
    GTEST_SKIP() << "setfacl and getfacl are not installed (Debian package acl)";
  }
  const std::string program = UsersCopyOfTheProgram(dir_);
  fs::permissions(dir_, fs::perms(0755));
  const std::string home = Path("home");
  fs::create_directories(home);
  ASSERT_EQ(0, chown(home.c_str(), kUser, kGroup));
  fs::copy_file(Path("disk.dsk"), home + "/disk.dsk");
  fs::permissions(home + "/disk.dsk", fs::perms(0644));
  const std::string old = home + "/disk.hfe";
  WriteFile(old, OldFile());
  ASSERT_EQ(0, chown(old.c_str(), kUser, kGroup));
  fs::permissions(old, fs::perms(0200));
  if (Shell("setfacl -m u:" + std::to_string(kOtherUser) + ":r '" + old + "' 2>&-") != 0) {
    GTEST_SKIP() << "the file system of " << dir_ << " takes no ACL";
  }
  const std::string get_acl = "getfacl --omit-header --numeric '" + old + "' 2>&-";
  const std::string acl = Capture(get_acl);
  ASSERT_NE(std::string::npos, acl.find("group::---")) << acl;
  const ProgramRun run = RunProgramFileUnder(as_user, program, {"disk.dsk", "out.hfe"}, home);
  EXPECT_EQ(Banner() + Reading("disk.dsk") + kConverted, run.output);
  EXPECT_EQ(acl, Capture(get_acl));
  EXPECT_EQ(fs::perms(0240), fs::status(old).permissions() & fs::perms::all);
  EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(old));
  EXPECT_EQ((std::vector<std::string>{"disk.dsk", "disk.hfe"}), Names(home));
}

}  // namespace
