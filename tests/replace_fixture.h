// The fixture of the end-to-end cases of replacing the output file: two
// inputs whose converted files are known, an old file to replace, and the
// promise checked after each case: the output path holds the old file or
// the whole new one, and nothing else is left beside it.
#ifndef TRACKLOOM_TESTS_REPLACE_FIXTURE_H_
#define TRACKLOOM_TESTS_REPLACE_FIXTURE_H_

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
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

  /// What a run left at the output path: the old file (or nothing, where
  /// there was none), the file converted from disk.dsk, or the old file
  /// emptied, as a failure or a signal leaves a file written in place.
  enum After { kOld, kNew, kEmptied };

  /// The output path holds what `after` says, `old` being the old file, and
  /// nothing but the inputs stands beside it.
  void ExpectLeft(After after, const Bytes& old) const {
    switch (after) {
      case kNew:
        ExpectConverted("disk.dsk");
        break;
      case kOld:
        ExpectUntouched(old);
        break;
      case kEmptied:
        EXPECT_TRUE(ReadFile(Path("disk.hfe")).empty());
        EXPECT_EQ((std::vector<std::string>{"disk.aim", "disk.dsk", "disk.hfe"}), Files());
        break;
    }
  }

  /// A conversion of disk.dsk in `folder` that `converts` (Done, status 0
  /// and the converted file at disk.hfe) or fails ("Write error" twice and
  /// `old` kept), leaving nothing in `folder` but disk.dsk and disk.hfe.
  void ExpectConvertedOrKept(const ProgramRun& run, const std::string& banner,
                             const std::string& folder, bool converts, const Bytes& old) const;

  /// An old file that differs from every converted one.
  static Bytes OldFile() { return Bytes(kHfeSize, 0xEE); }

  std::map<std::string, Bytes> converted_;
};

/// The unprivileged user and group that the cases run as, a group that the
/// user is not in unless a case puts them there, and another user.
constexpr uid_t kUser = 1000;
constexpr gid_t kGroup = 1000;
constexpr gid_t kSharedGroup = 50;
constexpr uid_t kOtherUser = 1001;

/// What `command` prints on its standard output, run by the shell under
/// the time limit of every run; what it prints on its standard error goes
/// to the test's.
std::string Capture(const std::string& command);

/// The exit status of `command` (as ProgramRun has it), run by the shell
/// under the time limit of every run; what it prints goes to the test's
/// standard output and standard error, as std::system would leave it.
int Shell(const std::string& command);

/// The names in the directory `dir`, sorted.
std::vector<std::string> Names(const std::string& dir);

/// The line that the program prints after reading `input`.
std::string Reading(const std::string& input);

/// Bytes that tmpfs takes for a file of `size` bytes: whole pages.
constexpr std::uint64_t Pages(std::uint64_t size) { return (size + 4095) / 4096 * 4096; }

/// A copy of the native program in `dir`/bin, which kUser may run: the build
/// folder may stand where that user cannot reach (a clone in a private
/// temporary folder, say).
std::string UsersCopyOfTheProgram(const std::string& dir);

/// The words that run a command as kUser:kGroup (setpriv), with no other
/// group or with `groups` ("50", say) as its other groups; empty, with the
/// reason in `why_not`, where that cannot be done.
std::vector<std::string> AsUser(std::string* why_not, const std::string& groups = "");

/// A file system mounted at `dir` while it lives, and unmounted (lazily
/// where a program still holds it) when it goes, whatever the test's
/// outcome. Needs root.
class ScopedMount {
 public:
  /// A tmpfs of `bytes`, and of `inodes` files and directories (0: as many
  /// as tmpfs allows): a medium whose free space no other program changes.
  static ScopedMount Tmpfs(const std::string& dir, std::uint64_t bytes, int inodes = 0);
  /// A loop image `dir`.img of `megabytes`, made by `mkfs` ("mkfs.xfs", say)
  /// and mounted at `dir`.
  static ScopedMount Image(const std::string& dir, const std::string& mkfs, int megabytes);
  /// A ramfs at `dir`: a medium that keeps no extended attributes, and so no ACL.
  static ScopedMount Ramfs(const std::string& dir);
  /// The file or folder `source` bind-mounted over `target`, which exists.
  static ScopedMount Bind(const std::string& source, const std::string& target);

  ScopedMount(ScopedMount&& other) noexcept;
  ScopedMount& operator=(ScopedMount&&) = delete;
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ~ScopedMount();

  bool Mounted() const { return mounted_; }

 private:
  explicit ScopedMount(std::string dir) : dir_(std::move(dir)) {}

  std::string dir_;
  bool mounted_ = false;
};

/// Mounts a tmpfs at `dir` as `name`, or skips the test with the reason.
#define MOUNT_TMPFS_OR_SKIP(name, dir, ...)                                              \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";                     \
  const ScopedMount name = ScopedMount::Tmpfs((dir), __VA_ARGS__);                       \
  if (!(name).Mounted()) {                                                               \
    GTEST_SKIP() << "mount -t tmpfs failed here (no /bin/mount, or a container without " \
                    "CAP_SYS_ADMIN)";                                                    \
  }

/// Sets or clears the inode flag `flag` of `path` (FS_IMMUTABLE_FL for
/// chattr +i, FS_APPEND_FL for +a), which binds even root; false where the
/// file system has no such flag.
bool SetInodeFlag(const std::string& path, int flag, bool on);

/// An inode flag set on a path while it lives, and cleared when it goes,
/// so that the test's folder can be removed whatever its outcome.
class ScopedInodeFlag {
 public:
  ScopedInodeFlag(std::string path, int flag)
      : path_(std::move(path)), flag_(flag), set_(SetInodeFlag(path_, flag_, true)) {}
  ScopedInodeFlag(const ScopedInodeFlag&) = delete;
  ScopedInodeFlag& operator=(const ScopedInodeFlag&) = delete;
  ~ScopedInodeFlag() {
    if (set_) SetInodeFlag(path_, flag_, false);
  }
  bool Set() const { return set_; }

 private:
  std::string path_;
  int flag_;
  bool set_;
};

/// The full path of strace where it may trace a program here; otherwise ""
/// after failing the test in CI (a sweep that skips there hides faults that
/// only it finds) and skipping it elsewhere, with the reason.
#define STRACE_OR_SKIP(strace)                                                 \
  std::string strace;                                                          \
  {                                                                            \
    std::string why_not;                                                       \
    (strace) = UsableStrace(&why_not);                                         \
    if ((strace).empty()) {                                                    \
      const char* ci = std::getenv("CI");                                      \
      if (ci != nullptr && std::string(ci) == "true") GTEST_FAIL() << why_not; \
      GTEST_SKIP() << why_not;                                                 \
    }                                                                          \
  }

/// The lines of a trace of one run of the native program with `args` in
/// `dir`, of the calls `calls` ("fsync,rename", say), each descriptor shown
/// with the path it leads to (strace -y).
std::vector<std::string> TraceRun(const std::string& strace, const std::string& calls,
                                  const std::vector<std::string>& args, const std::string& dir);

/// Runs the program file `program` (the native converter unless named) with
/// `args` in `dir` under strace (and `wrapper`, the words that come before
/// strace), which injects each of `injections` ("fsync:error=EIO:when=2",
/// "write:signal=SIGINT:when=3"). strace's log goes to a folder of its own,
/// removed afterwards.
ProgramRun RunInjected(const std::string& strace, const std::vector<std::string>& injections,
                       const std::vector<std::string>& args, const std::string& dir,
                       const std::vector<std::string>& wrapper = {},
                       const std::string& program = TRACKLOOM_EXE);

/// Which of the calls named as `line`'s begins `line` is, from 1 as strace's
/// `when=` counts: the number of lines of `lines` up to `line` that make the
/// same call; 0 when no line holds all of `parts`.
int NthCallWith(const std::vector<std::string>& lines, const std::vector<std::string>& parts);

/// Runs the program file `program` under strace (and `wrapper`, the words
/// that come before strace), which stops it with SIGSTOP as it leaves the
/// call `stop_at` (such as "fsync:when=1"); `while_stopped` runs then with
/// the program's process id, and the program goes on after it (SIGCONT).
/// `injections` are more faults for strace to inject ("fsync:error=EIO:when=2").
/// False in `*stopped` when the program never came to that call. strace's
/// log is read through a FIFO as it is written, so that nothing waits for
/// the stop but the read.
ProgramRun RunStoppedAt(const std::string& strace, const std::string& stop_at,
                        const std::vector<std::string>& args, const std::string& dir,
                        const std::function<void(pid_t)>& while_stopped, bool* stopped,
                        const std::vector<std::string>& injections = {},
                        const std::string& program = TRACKLOOM_EXE,
                        const std::vector<std::string>& wrapper = {});

#ifdef TRACKLOOM_ASAN
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

/// Skips a test that runs the native program as the last words of a command
/// of its own (setpriv, timeout), which traces nothing, so that it runs
/// under the sanitizers too.
#define SKIP_UNLESS_NATIVE_RUNNER(reason) \
  if (RunnerIsNative()) {                 \
  } else                                  \
    GTEST_SKIP() << "needs the native program: " << (reason)

/// Skips a test that runs the native program under strace.
#define SKIP_UNLESS_NATIVE_UNTRACED(reason)                                                  \
  if (!RunnerIsNative()) GTEST_SKIP() << "needs the native program: " << (reason);           \
  if (kUnderAddressSanitizer)                                                                \
  GTEST_SKIP() << "the sanitizer's runtime makes system calls of its own, which would fail " \
                  "too"

#endif  // TRACKLOOM_TESTS_REPLACE_FIXTURE_H_
