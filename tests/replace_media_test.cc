// How the program replaces the output file on media that stay full, for
// users other than root, with owners, groups, ACLs and signal dispositions
// of their own, and under overlapping runs.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/replace_fixture.h"

namespace {

/// Skips a test that runs the native program as the last words of a command
/// of its own (setpriv, timeout), which traces nothing, so that it runs
/// under the sanitizers too.
#define SKIP_UNLESS_NATIVE_RUNNER(reason) \
  if (RunnerIsNative()) {                 \
  } else                                  \
    GTEST_SKIP() << "needs the native program: " << (reason)

/// The unprivileged user and group that the cases run as.
constexpr uid_t kUser = 1000;
constexpr gid_t kGroup = 1000;

/// The full path of `name` on PATH, or "" when it is not installed.
std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    std::string candidate = directory + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

/// The names in the directory `dir`, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

/// The line that the program prints after reading `input`.
std::string Reading(const std::string& input) {
  return input.ends_with(".aim") ? "Reading  ... IAM ... 840K\n" : "Reading  ... DSK ... 840K\n";
}

/// A tmpfs of `bytes`, and of `inodes` files and directories (0: as many as
/// tmpfs allows), mounted at `dir` while it lives: a medium whose free space
/// no other program changes. Needs root.
class ScopedTmpfs {
 public:
  ScopedTmpfs(std::string dir, std::uint64_t bytes, int inodes = 0) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    std::string options = "size=" + std::to_string(bytes);
    if (inodes > 0) options += ",nr_inodes=" + std::to_string(inodes);
    mounted_ =
        std::system(
            ("/bin/mount -t tmpfs -o " + options + " tmpfs '" + dir_ + "' 2>/dev/null").c_str()) ==
        0;
  }
  ~ScopedTmpfs() {
    // Lazily where a program still holds it, so that no mount outlives the test.
    if (mounted_ && std::system(("/bin/umount '" + dir_ + "'").c_str()) != 0) {
      std::system(("/bin/umount -l '" + dir_ + "'").c_str());
    }
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool Mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

/// Mounts a ScopedTmpfs(`dir`, ...) as `name`, or skips the test with the reason.
#define MOUNT_TMPFS_OR_SKIP(name, dir, ...)                                              \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";                     \
  const ScopedTmpfs name((dir), __VA_ARGS__);                                            \
  if (!(name).Mounted()) {                                                               \
    GTEST_SKIP() << "mount -t tmpfs failed here (no /bin/mount, or a container without " \
                    "CAP_SYS_ADMIN)";                                                    \
  }

/// Bytes that tmpfs takes for a file of `size` bytes: whole pages.
constexpr std::uint64_t Pages(std::uint64_t size) { return (size + 4095) / 4096 * 4096; }

/// The words that run a command as kUser:kGroup with no other groups (setpriv);
/// empty, with the reason in `why_not`, where that cannot be done.
std::vector<std::string> AsUser(std::string* why_not) {
  if (geteuid() != 0) {
    *why_not = "needs root to run the program as another user";
    return {};
  }
  const std::string setpriv = Which("setpriv");
  if (setpriv.empty()) {
    *why_not = "setpriv is not installed (Debian package util-linux)";
    return {};
  }
  return {setpriv, "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kGroup),
          "--clear-groups"};
}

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
      {"no inode for a temporary file", Pages(kSectorImageSize) + 2 * Pages(kHfeSize), 3, kHfeSize,
       true},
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
    const ProgramRun run = RunProgram({"disk.dsk", "out.hfe"}, stick);
    EXPECT_EQ(banner + Reading("disk.dsk") + (c.converts ? kConverted : kWriteFailed), run.output);
    EXPECT_EQ(c.converts ? 0 : kFailure, run.status);
    EXPECT_TRUE((c.converts ? converted_.at("disk.dsk") : old) == ReadFile(stick + "/disk.hfe"));
    EXPECT_EQ((std::vector<std::string>{"disk.dsk", "disk.hfe"}), Names(stick));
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
  const std::string prlimit = Which("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "prlimit is not installed (Debian package util-linux)";
  command.insert(command.end(), {prlimit, "--fsize=1048576"});
  const std::string banner = Banner();
  Prepare(OldFile());
  fs::permissions(dir_, fs::perms(0755));
  ASSERT_EQ(0, chown(Path("disk.hfe").c_str(), kUser, kGroup));
  fs::permissions(Path("disk.hfe"), fs::perms(0644));
  const ProgramRun run = RunNativeProgramUnder(command, {"disk.dsk", "out.hfe"}, dir_);
  EXPECT_EQ(banner + Reading("disk.dsk") + kWriteFailed, run.output);
  EXPECT_EQ(kFailure, run.status);
  EXPECT_EQ(0U, fs::file_size(Path("disk.hfe")));
  EXPECT_EQ((std::vector<std::string>{"disk.aim", "disk.dsk", "disk.hfe"}), Files());
}

// A user's file that they may not write is refused, though its directory,
// which is theirs, would let a rename replace it; the same file that they
// may write is converted there.
TEST_F(ReplaceEndToEndTest, AUsersFileThatMayNotBeWrittenIsRefusedAndKept) {
  SKIP_UNLESS_NATIVE_RUNNER("setpriv runs the program");
  std::string why_not;
  const std::vector<std::string> as_user = AsUser(&why_not);
  if (as_user.empty()) GTEST_SKIP() << why_not;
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
    const ProgramRun run = RunNativeProgramUnder(as_user, {"disk.dsk", "out.hfe"}, home);
    EXPECT_EQ(banner + Reading("disk.dsk") + (c.converts ? kConverted : kWriteFailed), run.output);
    EXPECT_EQ(c.converts ? 0 : kFailure, run.status);
    EXPECT_TRUE((c.converts ? converted_.at("disk.dsk") : OldFile()) ==
                ReadFile(home + "/disk.hfe"));
    EXPECT_EQ((std::vector<std::string>{"disk.dsk", "disk.hfe"}), Names(home));
  }
}

}  // namespace
