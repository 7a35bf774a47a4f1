// ReplaceFile on POSIX systems. The directory that holds the file is opened
// once, and every later step is made relative to that descriptor: openat
// with O_EXCL and the owner's bits alone, the old file's owner, group, access
// ACL and mode, write, fsync, renameat, fsync of the directory. A folder
// renamed meanwhile, or a name put in the way, cannot send a step elsewhere.
// A handler for every signal that ends the process removes the temporary
// file through the same descriptor.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "platform/replace_file.h"
#include "platform/replace_rules.h"

namespace {

/// How the output path is being written.
enum class Mode {
  /// A temporary file beside the file it replaces, renamed over it at the end.
  kTemporary,
  /// The old file itself, emptied and written, as any program opens it.
  kInPlace,
  /// A device or FIFO at the output path: written directly, never removed.
  kDevice,
};

/// The state of one replacement, from finding the file to the rename.
struct Replacement {
  /// The output path as the caller gave it.
  std::string path;
  /// Where the output path leads, its links followed: the file that is
  /// replaced, or the name that a link leading nowhere makes.
  std::string target;
  /// True when `target` was reached through a symbolic link.
  bool followed_link = false;
  /// The directory that holds `target`, open for reading, and the name of
  /// `target` in it.
  int directory = -1;
  std::string name;
  Mode mode = Mode::kTemporary;
  /// True when a regular file stood at `target` before the run; `old` then
  /// holds its status (owner, group, mode, identity) and `old_acl` its
  /// access ACL, empty where it has none.
  bool had_old_file = false;
  struct stat old = {};
  std::vector<char> old_acl;
  /// Bytes of the new file.
  std::uint64_t size = 0;
  /// The name of the temporary file in `directory`.
  std::string temporary;
  int fd = -1;
  /// The step that failed last, and why; `reason` tells the caller.
  ReplaceStep failed_step = ReplaceStep::kCreate;
  FailureClass failure = FailureClass::kOther;
  WriteFailure reason = WriteFailure::kOther;
};

/// What an interrupting signal undoes, recorded with the signals blocked.
enum SignalUndo : int {
  kUndoNothing,
  /// Removes the temporary file g_signal_name from g_signal_directory.
  kRemoveTemporary,
  /// Empties the file written in place through its descriptor g_signal_fd:
  /// a name may by now lead to another run's file, a descriptor cannot.
  kEmptyInPlace,
};

/// The record that the handler reads: fixed storage, which no destructor at
/// exit frees under a late signal.
char g_signal_name[kMaxNameBytes + 1];
volatile int g_signal_directory = -1;
volatile int g_signal_fd = -1;
volatile std::sig_atomic_t g_signal_undo = kUndoNothing;

/// The signals of fixed numbers whose default action ends the process, but
/// for SIGKILL and SIGSTOP, which cannot be caught, and SIGPIPE and SIGXFSZ,
/// which are ignored, so that a closed pipe and a file-size limit come as
/// failing writes.
constexpr int kFixedEndingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGIO
    SIGIO,
#elif defined(SIGPOLL)
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
};

/// Calls `visit` with every signal whose default action ends the process
/// and that a handler can catch: the fixed ones and the real-time ones,
/// whose numbers the C library settles as the program runs.
template <typename Visit>
void ForEachEndingSignal(Visit visit) {
  for (const int signal_number : kFixedEndingSignals) visit(signal_number);
#ifdef SIGRTMIN
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    visit(signal_number);
  }
#endif
}

/// The ending signals as a set, filled as the handlers are installed.
sigset_t g_ending_signals;

/// Undoes what the record names; only calls that a signal handler may make.
void UndoRecorded() {
  switch (g_signal_undo) {
    case kRemoveTemporary:
      unlinkat(g_signal_directory, g_signal_name, 0);
      break;
    case kEmptyInPlace:
      if (ftruncate(g_signal_fd, 0) != 0) {
        // Nothing more can be done for it.
      }
      break;
    default:
      break;
  }
  g_signal_undo = kUndoNothing;
}

void UndoOnSignal(int signal_number) {
  UndoRecorded();
  // Ends the process as the signal would have: the signal is blocked while
  // its handler runs, and takes effect when the handler returns.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

/// Has every ending signal undo the recorded step, and turns a file-size
/// limit and a closed pipe from fatal signals into failing writes. A signal
/// that the program was started with ignored stays ignored, and one that
/// already has a handler (a test harness's timer, say) keeps it: neither
/// ends the process.
void InstallSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  sigemptyset(&g_ending_signals);
  ForEachEndingSignal([](int signal_number) { sigaddset(&g_ending_signals, signal_number); });
  ForEachEndingSignal([](int signal_number) {
    struct sigaction action = {};
    sigaction(signal_number, nullptr, &action);
    if ((action.sa_flags & SA_SIGINFO) != 0 || action.sa_handler != SIG_DFL) return;
    action = {};
    action.sa_handler = UndoOnSignal;
    action.sa_mask = g_ending_signals;
    sigaction(signal_number, &action, nullptr);
  });
}

/// Holds the ending signals back while a file and its record change
/// together, around calls that cannot block; returns the mask to restore.
sigset_t BlockSignals() {
  sigset_t saved;
  sigprocmask(SIG_BLOCK, &g_ending_signals, &saved);
  return saved;
}

/// Puts back the signal mask as BlockSignals found it: a signal that the
/// caller had blocked stays blocked.
void RestoreSignals(const sigset_t& saved) { sigprocmask(SIG_SETMASK, &saved, nullptr); }

/// Records that a signal must remove `name` from `directory`.
void RecordTemporary(int directory, const std::string& name) {
  std::memcpy(g_signal_name, name.c_str(), name.size() + 1);
  g_signal_directory = directory;
  g_signal_undo = kRemoveTemporary;
}

/// Records that a signal must empty the file open as `fd`.
void RecordInPlace(int fd) {
  g_signal_fd = fd;
  g_signal_undo = kEmptyInPlace;
}

FailureClass ClassifyError(int error) {
  switch (error) {
    case EEXIST:
      return FailureClass::kNameTaken;
    case EINTR:
      return FailureClass::kInterrupted;
    case EACCES:
    case EPERM:
      return FailureClass::kNoRight;
    case ENOSPC:
    case EDQUOT:
      return FailureClass::kNoRoom;
    default:
      return FailureClass::kOther;
  }
}

/// What `error` tells the caller of ReplaceFile.
WriteFailure ReasonOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return WriteFailure::kNoFolder;
    case EACCES:
    case EPERM:
      return WriteFailure::kPermissionDenied;
    case EROFS:
      return WriteFailure::kReadOnly;
    case ENOSPC:
    case EDQUOT:
      return WriteFailure::kNoRoom;
    case EFBIG:
      return WriteFailure::kTooLarge;
    case ENAMETOOLONG:
      return WriteFailure::kNameTooLong;
    case EISDIR:
      return WriteFailure::kIsDirectory;
    case ELOOP:
      return WriteFailure::kLinkLoop;
    case EIO:
      return WriteFailure::kInputOutput;
    default:
      return WriteFailure::kOther;
  }
}

/// Records why a step failed, with the reason for the caller; returns
/// false, the step's result.
bool Fail(Replacement& r, ReplaceStep step, FailureClass failure,
          WriteFailure reason = WriteFailure::kOther) {
  r.failed_step = step;
  r.failure = failure;
  r.reason = reason;
  return false;
}

bool FailWithError(Replacement& r, ReplaceStep step, int error) {
  return Fail(r, step, ClassifyError(error), ReasonOf(error));
}

/// Returns `result`, a step's failure, and keeps `reason` for the caller.
template <typename Result>
Result Refused(Replacement& r, Result result, WriteFailure reason) {
  r.reason = reason;
  return result;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// True when `a` and `b` are device nodes of one device: nodes of their own,
/// made anywhere, that lead to the same blocks or the same character device.
bool SameDevice(const struct stat& a, const struct stat& b) {
  const bool blocks = S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode);
  const bool characters = S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode);
  return (blocks || characters) && a.st_rdev == b.st_rdev;
}

/// Makes `call` again while a signal interrupts it; returns its result.
template <typename Call>
auto Again(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

/// The length of the directory part of `path`, its last separator included.
std::size_t DirectoryLength(const std::string& path) {
  const std::size_t separator = path.rfind('/');
  return separator == std::string::npos ? 0 : separator + 1;
}

/// Where `path` leads once each symbolic link in its last component is
/// followed, link after link, as opening it would: the first name that is no
/// link, whether or not a file stands there. Empty for a loop, an unreadable
/// link, or a path that the kernel would not take.
std::string FollowLinks(const std::string& path) {
  constexpr int kMostLinks = 40;
  constexpr std::size_t kPathBytes = 4096;
  std::string current = path;
  // As many links as the kernel follows, and the name that the last leads to.
  for (int hop = 0; hop <= kMostLinks; ++hop) {
    struct stat link = {};
    if (lstat(current.c_str(), &link) != 0) return errno == ENOENT ? current : std::string();
    if (!S_ISLNK(link.st_mode)) return current;
    char text[kPathBytes];
    const ssize_t length = readlink(current.c_str(), text, sizeof(text));
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(text)) return {};
    const std::string leads_to(text, static_cast<std::size_t>(length));
    current =
        leads_to.front() == '/' ? leads_to : current.substr(0, DirectoryLength(current)) + leads_to;
  }
  return {};
}

#ifdef __linux__
constexpr const char* kAclName = "system.posix_acl_access";
#endif

/// Reads into `acl` the access ACL of the open file `fd`, or of the file at
/// `path` where `fd` is -1, as the bytes of its extended attribute; empty
/// where it has none or the system keeps none. False where it could not be
/// read: without it, the new file could grant what the old one did not.
bool ReadAccessAcl([[maybe_unused]] int fd, [[maybe_unused]] const std::string& path,
                   std::vector<char>& acl) {
  acl.clear();
#ifdef __linux__
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = Again([&] {
      return fd >= 0 ? fgetxattr(fd, kAclName, nullptr, 0)
                     : getxattr(path.c_str(), kAclName, nullptr, 0);
    });
    if (size < 0) return errno == ENODATA || errno == ENOTSUP;
    acl.resize(static_cast<std::size_t>(size));
    const ssize_t read = Again([&] {
      return fd >= 0 ? fgetxattr(fd, kAclName, acl.data(), acl.size())
                     : getxattr(path.c_str(), kAclName, acl.data(), acl.size());
    });
    if (read >= 0) {
      acl.resize(static_cast<std::size_t>(read));
      return true;
    }
    // An ACL that grew since its size was asked is asked again.
    if (errno != ERANGE) return errno == ENODATA || errno == ENOTSUP;
  }
  return false;
#else
  return true;
#endif
}

/// Gives the open file `fd` the access ACL `acl`; an empty one removes any
/// ACL that the file took from its directory's default ACL, which the old
/// file did not have. 0 when done, or when there is nothing to remove (no
/// ACL, or a file system that keeps none); otherwise the error.
int WriteAccessAcl([[maybe_unused]] int fd, [[maybe_unused]] const std::vector<char>& acl) {
#ifdef __linux__
  if (!acl.empty()) {
    return Again([&] { return fsetxattr(fd, kAclName, acl.data(), acl.size(), 0); }) == 0 ? 0
                                                                                          : errno;
  }
  if (Again([&] { return fremovexattr(fd, kAclName); }) == 0) return 0;
  return errno == ENODATA || errno == ENOTSUP ? 0 : errno;
#else
  return acl.empty() ? 0 : ENOTSUP;
#endif
}

/// True for an error that says that the file system keeps no such attribute
/// (FAT's owners and modes, ACLs on ramfs) or that this user may not set it
/// (another owner, a group they are not in): the file then keeps what it has.
bool NotKeptHere(int error) {
  return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == EINVAL;
}

/// True where the directory open as `directory` is append-only (chattr +a):
/// a name in it may be added, never renamed over or removed.
bool AppendOnly([[maybe_unused]] int directory) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
  int flags = 0;
  return ioctl(directory, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
#else
  return false;
#endif
}

void CloseDirectory(Replacement& r) {
  if (r.directory >= 0) close(r.directory);
  r.directory = -1;
}

/// What the output path names at one moment, as FindTarget sorts it.
enum class Found { kDone, kFailed, kChanged };

/// Opens the directory of r.target and looks at r.target in it. An old
/// regular file is asked whether it may be written (faccessat with the
/// effective rights, which also sees an immutable file and a read-only
/// medium) rather than opened for writing, which would wake a lease holder
/// and fail for a running program. Its status and ACL come from a
/// descriptor opened for reading, or from its name where not even that is
/// allowed.
Found LookInDirectory(Replacement& r) {
  const std::size_t length = DirectoryLength(r.target);
  r.name = r.target.substr(length);
  const std::string directory = length == 0 ? std::string(".") : r.target.substr(0, length);
  do {
    r.directory = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (r.directory < 0 && errno == EINTR);
  // Without a descriptor that can be flushed, a new name cannot be known to
  // be on the medium.
  if (r.directory < 0) return Refused(r, Found::kFailed, ReasonOf(errno));
  if (r.name.empty()) return Refused(r, Found::kFailed, WriteFailure::kOther);
  struct stat file = {};
  if (fstatat(r.directory, r.name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Found::kDone : Refused(r, Found::kFailed, ReasonOf(errno));
  }
  if (S_ISDIR(file.st_mode)) return Refused(r, Found::kFailed, WriteFailure::kIsDirectory);
  if (!S_ISREG(file.st_mode)) return Found::kChanged;
  if (faccessat(r.directory, r.name.c_str(), W_OK, AT_EACCESS) != 0) {
    return errno == ENOENT ? Found::kChanged : Refused(r, Found::kFailed, ReasonOf(errno));
  }
  const int reader = openat(r.directory, r.name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (reader >= 0) {
    const bool read = fstat(reader, &r.old) == 0 && ReadAccessAcl(reader, r.target, r.old_acl);
    const int error = errno;
    close(reader);
    if (!read) return Refused(r, Found::kFailed, ReasonOf(error));
  } else {
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return Found::kChanged;
    if (fstatat(r.directory, r.name.c_str(), &r.old, AT_SYMLINK_NOFOLLOW) != 0) {
      return Found::kChanged;
    }
    if (!ReadAccessAcl(-1, r.target, r.old_acl)) {
      return Refused(r, Found::kFailed, ReasonOf(errno));
    }
  }
  if (!S_ISREG(r.old.st_mode) || !SameFile(r.old, file)) return Found::kChanged;
  r.had_old_file = true;
  return Found::kDone;
}

/// One look at the output path. A symbolic link is followed through its
/// whole chain, as opening the path would; the kernel is asked first
/// (stat), so that a link it refuses to follow is refused here too.
Found LookAtPath(Replacement& r) {
  CloseDirectory(r);
  r.target = r.path;
  r.followed_link = false;
  r.had_old_file = false;
  r.old_acl.clear();
  r.mode = Mode::kTemporary;
  struct stat file = {};
  if (lstat(r.path.c_str(), &file) != 0) {
    return errno == ENOENT ? LookInDirectory(r) : Refused(r, Found::kFailed, ReasonOf(errno));
  }
  if (S_ISLNK(file.st_mode)) {
    const bool leads_somewhere = stat(r.path.c_str(), &file) == 0;
    if (!leads_somewhere && errno != ENOENT) return Refused(r, Found::kFailed, ReasonOf(errno));
    // A link to a regular file, or one that leads nowhere, which the new
    // file then fills.
    if (!leads_somewhere || S_ISREG(file.st_mode)) {
      r.target = FollowLinks(r.path);
      if (r.target.empty()) return Found::kChanged;
      r.followed_link = true;
      return LookInDirectory(r);
    }
  }
  if (S_ISDIR(file.st_mode)) return Refused(r, Found::kFailed, WriteFailure::kIsDirectory);
  if (!S_ISREG(file.st_mode)) {
    r.mode = Mode::kDevice;
    return Found::kDone;
  }
  return LookInDirectory(r);
}

/// Finds the file that the output path names; looks again when another
/// program changes the path meanwhile. False when the output cannot be
/// written at all (a directory, a file that may not be written).
bool FindTarget(Replacement& r) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    switch (LookAtPath(r)) {
      case Found::kDone:
        return true;
      case Found::kFailed:
        return Fail(r, ReplaceStep::kCreate, FailureClass::kOther, r.reason);
      case Found::kChanged:
        break;
    }
  }
  return Fail(r, ReplaceStep::kCreate, FailureClass::kOther);
}

/// True when the output path leads to the file that `input` names.
bool LeadsToInput(const Replacement& r, const std::string& input) {
  struct stat in = {};
  if (input.empty() || stat(input.c_str(), &in) != 0) return false;
  if (r.had_old_file) return SameFile(r.old, in);
  struct stat out = {};
  return r.mode == Mode::kDevice && stat(r.path.c_str(), &out) == 0 &&
         (SameFile(out, in) || SameDevice(out, in));
}

/// Gives the new file, created with its owner's bits alone, the old file's
/// owner and group where the system allows (as root always; as a user, a
/// group they belong to), its access ACL, and then its permission bits,
/// which a change of owner may have cut. It never grants more than the old
/// file: without the old group it gets no group bits, and without the old
/// ACL neither group nor other bits. Where the file system keeps none of
/// these (FAT, say) or the user may not set them, the file keeps what it
/// got; any other failure is a failed write, and the old file stays.
bool CopyOldFileAttributes(Replacement& r) {
  mode_t mode = r.old.st_mode & 07777;
  if (Again([&] { return fchown(r.fd, r.old.st_uid, r.old.st_gid); }) != 0) {
    if (!NotKeptHere(errno)) return FailWithError(r, ReplaceStep::kWrite, errno);
    // The new file stays the user's own, in the old group where they are in it.
    if (Again([&] { return fchown(r.fd, static_cast<uid_t>(-1), r.old.st_gid); }) != 0 &&
        !NotKeptHere(errno)) {
      return FailWithError(r, ReplaceStep::kWrite, errno);
    }
  }
  struct stat now = {};
  if (Again([&] { return fstat(r.fd, &now); }) != 0) {
    return FailWithError(r, ReplaceStep::kWrite, errno);
  }
  if (now.st_gid != r.old.st_gid) mode &= ~static_cast<mode_t>(070);
  const int acl = WriteAccessAcl(r.fd, r.old_acl);
  if (acl != 0) {
    if (!NotKeptHere(acl)) return FailWithError(r, ReplaceStep::kWrite, acl);
    mode &= ~static_cast<mode_t>(077);
  }
  if (Again([&] { return fchmod(r.fd, mode); }) == 0) return true;
  if (!NotKeptHere(errno)) return FailWithError(r, ReplaceStep::kWrite, errno);
  // The mode that the file kept may not grant more than the one it was to get.
  if (fstat(r.fd, &now) != 0 || (now.st_mode & 0777 & ~mode) != 0) {
    return Fail(r, ReplaceStep::kWrite, FailureClass::kOther);
  }
  return true;
}

/// Creates `temporary` exclusively in the directory. Over an old file, it
/// is created with the owner's bits alone, and gets its owner, group, ACL
/// and mode only then: until its group and ACL are the old file's, the bits
/// of the group that it takes from its folder (setgid) or from its creator,
/// or an ACL from the folder's default ACL, would let others read it. A new
/// file gets those of any new file (0666, less the umask or as the
/// directory's default ACL says) in the call that creates it.
bool CreateExclusive(Replacement& r, const std::string& temporary) {
  const mode_t mode = r.had_old_file ? (r.old.st_mode & 0700) : 0666;
  const sigset_t saved = BlockSignals();
  r.fd = openat(r.directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                mode);
  const int error = errno;
  if (r.fd >= 0) {
    r.temporary = temporary;
    RecordTemporary(r.directory, temporary);
  }
  RestoreSignals(saved);
  if (r.fd < 0) return FailWithError(r, ReplaceStep::kCreate, error);
  return !r.had_old_file || CopyOldFileAttributes(r);
}

/// Creates a temporary file beside the target under a name no other file has.
bool CreateTemporaryFile(Replacement& r) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    if (CreateExclusive(r, TemporaryName(r.name, RandomDigits()))) return true;
    // A temporary file that was created but not given the old file's
    // attributes ends the replacement.
    if (DecideAfterFailure(r.failed_step, r.failure, false) != ReplaceDecision::kTryAnotherName) {
      return false;
    }
  }
  return Fail(r, ReplaceStep::kCreate, FailureClass::kOther);
}

/// True when the file system of the old file open as r.fd, its own and not
/// its folder's (a file bind-mounted from another medium), has room for the
/// new file before anything of the old one is emptied. The room is reserved
/// beyond the old file's end (fallocate, the size kept), which takes the
/// file system's own blocks for the new file too, and comes back as the
/// file is emptied; the old file's blocks are not counted, as shared with a
/// copy, compressed or kept by a snapshot they need not come back. Where no
/// room can be reserved (ext2, ext3), its free space must hold the new file
/// and a margin.
bool RoomForNewFile(Replacement& r, const struct stat& opened) {
#ifdef __linux__
  constexpr off_t kAlignment = off_t{1} << 20;
  const off_t start = (opened.st_size / kAlignment + 1) * kAlignment;
  const off_t length = static_cast<off_t>(r.size);
  if (length == 0) return true;
  if (Again([&] { return fallocate(r.fd, FALLOC_FL_KEEP_SIZE, start, length); }) == 0) {
    return true;
  }
  const int error = errno;
  if (error != EOPNOTSUPP && error != ENOSYS) {
    // What was reserved before the room ran out is given back.
    fallocate(r.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start, length);
    return FailWithError(r, ReplaceStep::kCreate, error);
  }
#else
  static_cast<void>(opened);
#endif
  struct statvfs medium = {};
  if (fstatvfs(r.fd, &medium) != 0) return FailWithError(r, ReplaceStep::kCreate, errno);
  const std::uint64_t free_space = static_cast<std::uint64_t>(medium.f_bavail) * medium.f_frsize;
  return FreeSpaceHoldsNewFile(free_space, r.size) ||
         Fail(r, ReplaceStep::kCreate, FailureClass::kNoRoom, WriteFailure::kNoRoom);
}

/// Takes the new file's room in the emptied file, where the file system
/// can, so that its writes find the blocks that RoomForNewFile found (XFS
/// would otherwise count more for its own blocks as they are written). Not
/// on btrfs: it writes data anew beside reserved blocks, and still counts
/// the room for each write, which the reservation would then have taken.
void ReserveEmptiedFile(const Replacement& r) {
#ifdef __linux__
  struct statfs medium = {};
  if (r.size == 0 || fstatfs(r.fd, &medium) != 0 || medium.f_type == BTRFS_SUPER_MAGIC) return;
  fallocate(r.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(r.size));
#endif
}

/// Opens the old file to write it in place: the one found before, and no
/// other. Another program that holds a lock on it is not waited for, nor is
/// a medium without room for the new file written: the run gives up and
/// leaves the file as it is. Once it is emptied, a failure or an ending
/// signal empties it again through its descriptor.
bool OpenInPlace(Replacement& r) {
  do {
    r.fd = openat(r.directory, r.name.c_str(),
                  O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (r.fd < 0 && errno == EINTR);
  if (r.fd < 0) return FailWithError(r, ReplaceStep::kCreate, errno);
  struct stat opened = {};
  if (fstat(r.fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !SameFile(opened, r.old)) {
    return Fail(r, ReplaceStep::kCreate, FailureClass::kOther);
  }
  int locked = 0;
  do {
    locked = flock(r.fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  // Where no locks are kept, the file is written as it is.
  if (locked != 0 && errno == EWOULDBLOCK) {
    return Fail(r, ReplaceStep::kCreate, FailureClass::kOther);
  }
  if (!RoomForNewFile(r, opened)) return false;
  const sigset_t saved = BlockSignals();
  RecordInPlace(r.fd);
  const bool emptied = ftruncate(r.fd, 0) == 0;
  const int error = errno;
  RestoreSignals(saved);
  if (!emptied) return FailWithError(r, ReplaceStep::kWrite, error);
  ReserveEmptiedFile(r);
  return true;
}

/// Opens the device or FIFO at the output path as any program would; the
/// signals stay free meanwhile, as the open of a FIFO waits for a reader.
/// Nothing of it is ever removed.
bool OpenDevice(Replacement& r) {
  do {
    r.fd = open(r.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  } while (r.fd < 0 && errno == EINTR);
  if (r.fd < 0) return FailWithError(r, ReplaceStep::kCreate, errno);
  struct stat opened = {};
  // A regular file put there meanwhile would be written over unemptied.
  if (fstat(r.fd, &opened) != 0 || S_ISREG(opened.st_mode)) {
    return Fail(r, ReplaceStep::kCreate, FailureClass::kOther);
  }
  return true;
}

bool Open(Replacement& r) {
  switch (r.mode) {
    case Mode::kTemporary:
      return CreateTemporaryFile(r);
    case Mode::kInPlace:
      return OpenInPlace(r);
    case Mode::kDevice:
      return OpenDevice(r);
  }
  return false;
}

bool WriteBytes(Replacement& r, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t written = write(r.fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return FailWithError(r, ReplaceStep::kWrite, errno);
    }
    if (written == 0) return Fail(r, ReplaceStep::kWrite, FailureClass::kOther);
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool WritePieces(Replacement& r, std::span<const std::span<const std::uint8_t>> pieces) {
  for (const std::span<const std::uint8_t> piece : pieces) {
    if (!WriteBytes(r, piece)) return false;
  }
  return true;
}

/// Flushes `fd` to the medium. A device or FIFO has nothing to flush as a
/// file, nor has a file system that cannot flush: fsync fails there with
/// EINVAL, which is no error.
bool Flush(Replacement& r, int fd, ReplaceStep step) {
  int flushed = 0;
  do {
    flushed = fsync(fd);
  } while (flushed != 0 && errno == EINTR);
  return flushed == 0 || errno == EINVAL || FailWithError(r, step, errno);
}

bool CloseFile(Replacement& r) {
  const int closed = close(r.fd);
  const int error = errno;
  r.fd = -1;
  // A close interrupted by a signal has still released the file.
  return closed == 0 || error == EINTR || FailWithError(r, ReplaceStep::kWrite, error);
}

/// The file written in place is complete once flushed, and a signal from
/// then on leaves it; but where another program has since put a file of its
/// own at the name, this one is not there to report.
bool FinishInPlace(Replacement& r) {
  if (!Flush(r, r.fd, ReplaceStep::kWrite)) return false;
  struct stat written = {};
  struct stat now = {};
  if (fstat(r.fd, &written) != 0 ||
      fstatat(r.directory, r.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(written, now)) {
    return Fail(r, ReplaceStep::kWrite, FailureClass::kOther);
  }
  const sigset_t saved = BlockSignals();
  g_signal_undo = kUndoNothing;
  RestoreSignals(saved);
  return CloseFile(r);
}

/// True while the output path still leads to the target. A link pointed
/// elsewhere during the run is seen before the rename (the old file stays)
/// and after it (the new file stands where the link led at the start); the
/// two looks cannot be made one with the rename.
bool StillLeadsToTarget(const Replacement& r) {
  return !r.followed_link || FollowLinks(r.path) == r.target;
}

/// Flushes the temporary file, renames it over the target and flushes the
/// directory, which puts the new name on the medium; on FAT the name goes
/// with the file itself, which is flushed once more. Nothing is opened by
/// name after the rename. A failure after it leaves the new file at the
/// path, and is reported all the same: the file is not known to be safe.
bool FinishTemporary(Replacement& r) {
  if (!Flush(r, r.fd, ReplaceStep::kWrite)) return false;
  if (!StillLeadsToTarget(r)) return Fail(r, ReplaceStep::kRename, FailureClass::kOther);
  const sigset_t saved = BlockSignals();
  int renamed = 0;
  do {
    renamed = renameat(r.directory, r.temporary.c_str(), r.directory, r.name.c_str());
  } while (renamed != 0 && errno == EINTR);
  const int error = errno;
  if (renamed == 0) g_signal_undo = kUndoNothing;
  RestoreSignals(saved);
  if (renamed != 0) return FailWithError(r, ReplaceStep::kRename, error);
  return Flush(r, r.fd, ReplaceStep::kRename) && Flush(r, r.directory, ReplaceStep::kRename) &&
         CloseFile(r) &&
         (StillLeadsToTarget(r) || Fail(r, ReplaceStep::kRename, FailureClass::kOther));
}

bool Commit(Replacement& r) {
  switch (r.mode) {
    case Mode::kTemporary:
      return FinishTemporary(r);
    case Mode::kInPlace:
      return FinishInPlace(r);
    case Mode::kDevice:
      return Flush(r, r.fd, ReplaceStep::kWrite) && CloseFile(r);
  }
  return false;
}

/// Undoes what this run has done to the output path (the temporary file
/// removed, a file written in place emptied) and closes what is open.
void Abandon(Replacement& r) {
  const sigset_t saved = BlockSignals();
  UndoRecorded();
  if (r.fd >= 0) close(r.fd);
  r.fd = -1;
  RestoreSignals(saved);
}

bool Replace(Replacement& r, std::span<const std::span<const std::uint8_t>> pieces,
             const std::string& input) {
  if (!FindTarget(r)) return false;
  if (LeadsToInput(r, input)) return Refused(r, false, WriteFailure::kIsInput);
  if (r.mode == Mode::kTemporary && AppendOnly(r.directory)) {
    // No temporary file could be renamed or removed there: the old file is
    // written in place, where there is room for the new one, and a new one
    // is not begun.
    if (!r.had_old_file) return Refused(r, false, WriteFailure::kPermissionDenied);
    r.mode = Mode::kInPlace;
  }
  bool replaced = Open(r) && WritePieces(r, pieces) && Commit(r);
  // Whether the old file's medium holds the new one is found as it is opened.
  if (!replaced && r.mode == Mode::kTemporary &&
      DecideAfterFailure(r.failed_step, r.failure, r.had_old_file) ==
          ReplaceDecision::kWriteInPlace) {
    Abandon(r);
    r.mode = Mode::kInPlace;
    replaced = OpenInPlace(r) && WritePieces(r, pieces) && Commit(r);
  }
  if (!replaced) Abandon(r);
  return replaced;
}

}  // namespace

WriteFailure ReplaceFile(const std::string& path,
                         std::span<const std::span<const std::uint8_t>> pieces,
                         const std::string& input) {
  InstallSignalHandlers();
  Replacement r;
  r.path = path;
  for (const std::span<const std::uint8_t> piece : pieces) r.size += piece.size();
  const bool replaced = Replace(r, pieces, input);
  CloseDirectory(r);
  return replaced ? WriteFailure::kNone : r.reason;
}
