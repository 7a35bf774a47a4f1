// ReplaceFile on POSIX systems: open(O_EXCL) with the final permission bits,
// the old file's owner, group and access ACL, write, fsync, rename, and a
// handler for SIGINT, SIGTERM and SIGHUP that removes the temporary file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/replace_file.h"
#include "platform/replace_rules.h"

namespace {

/// How the output path is being written.
enum class Mode {
  /// A temporary file beside the file it replaces, renamed over it at the end.
  kTemporary,
  /// The output path itself, emptied and written, as any program opens it.
  kInPlace,
  /// A device or FIFO at the output path: written directly, never removed.
  kDevice,
};

/// The state of one replacement, from finding the file to the rename.
struct Replacement {
  /// The output path as the caller gave it.
  std::string path;
  /// The regular file that the output path names, its links followed: the
  /// file that is replaced, and beside which the temporary file stands.
  std::string target;
  /// Where the symbolic link at the output path led when it was followed;
  /// empty when the path is no link to a regular file.
  std::string resolved_link;
  Mode mode = Mode::kTemporary;
  /// True when a regular file stood at `target` before the run; `old` then
  /// holds its status (owner, group, mode, identity, blocks) and `old_acl`
  /// its access ACL, empty where it has none.
  bool had_old_file = false;
  struct stat old = {};
  std::vector<char> old_acl;
  /// Bytes of the new file.
  std::uint64_t size = 0;
  std::string temporary;
  int fd = -1;
  /// The step that failed last, and why.
  ReplaceStep failed_step = ReplaceStep::kCreate;
  FailureClass failure = FailureClass::kOther;
};

/// What an interrupting signal undoes, recorded with the signals blocked.
enum SignalUndo : int {
  kUndoNothing,
  /// Removes the temporary file at g_signal_path.
  kRemoveTemporary,
  /// Empties the file written in place through its descriptor g_signal_fd:
  /// a name may by now lead to another run's file, a descriptor cannot.
  kEmptyInPlace,
  /// Removes the file that this run created at g_signal_path while that name
  /// still leads to it (g_signal_device, g_signal_inode); empties it
  /// otherwise.
  kRemoveCreated,
};

/// The record that the handler reads: fixed storage, which no destructor at
/// exit frees under a late signal. The kernel takes no longer path.
constexpr std::size_t kSignalPathBytes = 4096;
char g_signal_path[kSignalPathBytes];
volatile int g_signal_fd = -1;
dev_t g_signal_device = 0;
ino_t g_signal_inode = 0;
volatile std::sig_atomic_t g_signal_undo = kUndoNothing;

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

/// Undoes what the record names; only calls that a signal handler may make.
void UndoRecorded() {
  switch (g_signal_undo) {
    case kRemoveTemporary:
      unlink(g_signal_path);
      break;
    case kRemoveCreated: {
      struct stat now = {};
      if (stat(g_signal_path, &now) == 0 && now.st_dev == g_signal_device &&
          now.st_ino == g_signal_inode) {
        unlink(g_signal_path);
        break;
      }
      [[fallthrough]];
    }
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

/// Has SIGINT, SIGTERM and SIGHUP undo the recorded step (but for a signal
/// that the program was started with ignored, which stays ignored), and
/// turns a file-size limit from a fatal signal into a failing write.
void InstallSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::signal(SIGXFSZ, SIG_IGN);
  for (const int signal_number : kInterruptSignals) {
    struct sigaction action = {};
    sigaction(signal_number, nullptr, &action);
    if (action.sa_handler == SIG_IGN) continue;
    action = {};
    action.sa_handler = UndoOnSignal;
    sigemptyset(&action.sa_mask);
    for (const int other : kInterruptSignals) sigaddset(&action.sa_mask, other);
    sigaction(signal_number, &action, nullptr);
  }
}

/// Holds the interrupting signals back while a file and its record change
/// together, around calls that cannot block; returns the mask to restore.
sigset_t BlockSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kInterruptSignals) sigaddset(&set, signal_number);
  sigset_t saved;
  sigprocmask(SIG_BLOCK, &set, &saved);
  return saved;
}

/// Puts back the signal mask as BlockSignals found it: a signal that the
/// caller had blocked stays blocked.
void RestoreSignals(const sigset_t& saved) { sigprocmask(SIG_SETMASK, &saved, nullptr); }

/// Records `undo` of `path` and `fd`; nothing for a path that the kernel
/// would not take, which no file of this run can have.
void Record(SignalUndo undo, const std::string& path, int fd) {
  if (path.size() >= kSignalPathBytes) return;
  std::memcpy(g_signal_path, path.c_str(), path.size() + 1);
  g_signal_fd = fd;
  g_signal_undo = undo;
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

/// Records why a step failed; returns false, the step's result.
bool Fail(Replacement& r, ReplaceStep step, FailureClass failure) {
  r.failed_step = step;
  r.failure = failure;
  return false;
}

bool FailWithError(Replacement& r, ReplaceStep step, int error) {
  return Fail(r, step, ClassifyError(error));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// The length of the directory part of `path`, its last separator included.
std::size_t DirectoryLength(const std::string& path) {
  const std::size_t separator = path.rfind('/');
  return separator == std::string::npos ? 0 : separator + 1;
}

/// The directory that holds `path`, as a name that opens it.
std::string DirectoryOf(const std::string& path) {
  const std::size_t length = DirectoryLength(path);
  return length == 0 ? std::string(".") : path.substr(0, length);
}

/// Where `path` leads, all its links followed; empty when it leads nowhere.
std::string Resolve(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result = resolved;
  std::free(resolved);
  return result;
}

/// The access ACL of the open file `fd`, as the bytes of its extended
/// attribute; empty where it has none or the system keeps none.
std::vector<char> ReadAccessAcl([[maybe_unused]] int fd) {
#ifdef __linux__
  constexpr const char* kAclName = "system.posix_acl_access";
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = fgetxattr(fd, kAclName, nullptr, 0);
    if (size <= 0) return {};
    std::vector<char> acl(static_cast<std::size_t>(size));
    const ssize_t read = fgetxattr(fd, kAclName, acl.data(), acl.size());
    if (read >= 0) {
      acl.resize(static_cast<std::size_t>(read));
      return acl;
    }
    if (errno != ERANGE) return {};
  }
#endif
  return {};
}

/// Gives the open file `fd` the access ACL `acl`; an empty one removes any
/// ACL that the file took from its directory's default ACL, which the old
/// file did not have.
void WriteAccessAcl([[maybe_unused]] int fd, [[maybe_unused]] const std::vector<char>& acl) {
#ifdef __linux__
  constexpr const char* kAclName = "system.posix_acl_access";
  if (acl.empty()) {
    fremovexattr(fd, kAclName);
  } else {
    fsetxattr(fd, kAclName, acl.data(), acl.size(), 0);
  }
#endif
}

/// Opens `path` for writing without creating, truncating or following a
/// last link, and without waiting for a reader of a FIFO.
int OpenExisting(const std::string& path) {
  int fd = -1;
  do {
    fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

/// What the output path names at one moment, as FindTarget sorts it.
enum class Found { kDone, kFailed, kChanged };

/// One look at the output path. A symbolic link that leads to a regular file
/// is followed through its whole chain, as opening the path would; the
/// kernel is asked first (stat), so that a link it refuses to follow is
/// refused here too. An old regular file is opened for writing, without
/// truncating it: that asks the system whether it may be written, as writing
/// in place would, and its status and ACL are taken from that descriptor.
Found LookAtPath(Replacement& r) {
  r.target = r.path;
  r.resolved_link.clear();
  r.had_old_file = false;
  struct stat file = {};
  if (lstat(r.path.c_str(), &file) != 0) {
    if (errno != ENOENT) return Found::kFailed;
    r.mode = Mode::kTemporary;
    return Found::kDone;
  }
  if (S_ISLNK(file.st_mode)) {
    if (stat(r.path.c_str(), &file) != 0) {
      if (errno != ENOENT) return Found::kFailed;
      // A link that leads nowhere: opening the path creates its target.
      r.mode = Mode::kInPlace;
      return Found::kDone;
    }
    if (S_ISREG(file.st_mode)) {
      r.resolved_link = Resolve(r.path);
      if (r.resolved_link.empty()) return Found::kChanged;
      r.target = r.resolved_link;
    }
  }
  if (S_ISDIR(file.st_mode)) return Found::kFailed;
  if (!S_ISREG(file.st_mode)) {
    r.mode = Mode::kDevice;
    return Found::kDone;
  }
  const int probe = OpenExisting(r.target);
  if (probe < 0) {
    // Gone, or now a link or a FIFO: another program changed the path.
    return errno == ENOENT || errno == ELOOP || errno == ENXIO ? Found::kChanged : Found::kFailed;
  }
  const bool regular = fstat(probe, &r.old) == 0 && S_ISREG(r.old.st_mode);
  if (regular) r.old_acl = ReadAccessAcl(probe);
  close(probe);
  if (!regular) return Found::kChanged;
  r.had_old_file = true;
  r.mode = Mode::kTemporary;
  return Found::kDone;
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
        return Fail(r, ReplaceStep::kCreate, FailureClass::kOther);
      case Found::kChanged:
        break;
    }
  }
  return Fail(r, ReplaceStep::kCreate, FailureClass::kOther);
}

/// Gives the new file the old file's owner and group where the system
/// allows (as root always; as a user, a group they belong to), its access
/// ACL, and then its permission bits, which a change of owner may have
/// cut. Where the file system keeps none of these (FAT, say), the file
/// keeps what it got.
void CopyOldFileAttributes(const Replacement& r) {
  if (fchown(r.fd, r.old.st_uid, r.old.st_gid) != 0 &&
      fchown(r.fd, static_cast<uid_t>(-1), r.old.st_gid) != 0) {
    // The new file stays the user's own.
  }
  WriteAccessAcl(r.fd, r.old_acl);
  fchmod(r.fd, r.old.st_mode & 07777);
}

/// Creates `temporary` exclusively, with its final permission bits in the
/// call that creates it: the old file's, or those of any new file (0666
/// less the umask), so that a private disk never stands readable by others.
bool CreateExclusive(Replacement& r, const std::string& temporary) {
  const mode_t mode = r.had_old_file ? (r.old.st_mode & 0777) : 0666;
  const sigset_t saved = BlockSignals();
  r.fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
  const int error = errno;
  if (r.fd >= 0) {
    r.temporary = temporary;
    Record(kRemoveTemporary, temporary, r.fd);
  }
  RestoreSignals(saved);
  if (r.fd < 0) return FailWithError(r, ReplaceStep::kCreate, error);
  if (r.had_old_file) CopyOldFileAttributes(r);
  return true;
}

/// Creates a temporary file beside r.target under a name no other file has.
bool CreateTemporaryFile(Replacement& r) {
  const std::size_t directory = DirectoryLength(r.target);
  const std::string name = r.target.substr(directory);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string temporary = r.target.substr(0, directory);
    temporary += TemporaryName(name, RandomDigits());
    if (CreateExclusive(r, temporary)) return true;
    if (DecideAfterFailure(ReplaceStep::kCreate, r.failure, false) !=
        ReplaceDecision::kTryAnotherName) {
      return false;
    }
  }
  return Fail(r, ReplaceStep::kCreate, FailureClass::kOther);
}

/// True when the old file's blocks, with the free space of its file system,
/// hold the new file, so that writing it in place cannot run out of room.
bool RoomInPlace(const Replacement& r) {
  struct statvfs medium = {};
  if (!r.had_old_file || statvfs(r.target.c_str(), &medium) != 0) return false;
  const std::uint64_t allocated = static_cast<std::uint64_t>(r.old.st_blocks) * 512;
  const std::uint64_t free_space = static_cast<std::uint64_t>(medium.f_bavail) * medium.f_frsize;
  return OldFileHoldsNewFile(allocated, free_space, r.size);
}

/// Opens the output path itself to write it in place: the old file found
/// before, or the target that a link leading nowhere creates. Other runs
/// that write the same file in place wait for this one (flock). Once it is
/// open, a failure or an interrupting signal empties it through its
/// descriptor; a file that this run created is removed instead.
bool OpenInPlace(Replacement& r) {
  do {
    r.fd = open(r.path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  } while (r.fd < 0 && errno == EINTR);
  if (r.fd < 0) return FailWithError(r, ReplaceStep::kCreate, errno);
  struct stat opened = {};
  // The file found before, or where a link led nowhere a regular file; any
  // other is another program's, which is left alone.
  if (fstat(r.fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
      (r.had_old_file && !SameFile(opened, r.old))) {
    return Fail(r, ReplaceStep::kCreate, FailureClass::kOther);
  }
  while (flock(r.fd, LOCK_EX) != 0) {
    if (errno != EINTR) break;  // where no lock is kept, the file is written as it is
  }
  const sigset_t saved = BlockSignals();
  if (r.had_old_file) {
    Record(kEmptyInPlace, r.path, r.fd);
  } else {
    g_signal_device = opened.st_dev;
    g_signal_inode = opened.st_ino;
    Record(kRemoveCreated, Resolve(r.path), r.fd);
  }
  const bool emptied = ftruncate(r.fd, 0) == 0;
  const int error = errno;
  RestoreSignals(saved);
  return emptied || FailWithError(r, ReplaceStep::kWrite, error);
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

/// Flushes the open file to the medium and closes it. A device or FIFO has
/// nothing to flush as a file, nor has a file system that cannot flush:
/// fsync fails there with EINVAL, which is no error. A file written in
/// place is complete once flushed, and a signal from then on leaves it; but
/// where another program has since put a file of its own at the path, this
/// one is not there to report.
bool FlushAndClose(Replacement& r) {
  int flushed = 0;
  do {
    flushed = fsync(r.fd);
  } while (flushed != 0 && errno == EINTR);
  if (flushed != 0 && errno != EINVAL) return FailWithError(r, ReplaceStep::kWrite, errno);
  if (r.mode == Mode::kInPlace) {
    struct stat written = {};
    struct stat now = {};
    if (fstat(r.fd, &written) != 0 || stat(r.path.c_str(), &now) != 0 || !SameFile(written, now)) {
      return Fail(r, ReplaceStep::kWrite, FailureClass::kOther);
    }
    const sigset_t saved = BlockSignals();
    g_signal_undo = kUndoNothing;
    RestoreSignals(saved);
  }
  const int closed = close(r.fd);
  const int close_error = errno;
  r.fd = -1;
  // A close interrupted by a signal has still released the file.
  if (closed != 0 && close_error != EINTR) {
    return FailWithError(r, ReplaceStep::kWrite, close_error);
  }
  return true;
}

/// Best effort: a file that the program has finished with reaches the
/// medium, for whoever pulls the stick.
void SyncName(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool RenameOverTarget(Replacement& r) {
  // The link may have been pointed elsewhere since it was followed: the
  // file is replaced only while the link still leads where it led. Another
  // run's file put there meanwhile is replaced like the old one.
  if (!r.resolved_link.empty() && Resolve(r.path) != r.resolved_link) {
    return Fail(r, ReplaceStep::kRename, FailureClass::kOther);
  }
  const sigset_t saved = BlockSignals();
  int renamed = 0;
  do {
    renamed = rename(r.temporary.c_str(), r.target.c_str());
  } while (renamed != 0 && errno == EINTR);
  const int error = errno;
  if (renamed == 0) g_signal_undo = kUndoNothing;
  RestoreSignals(saved);
  if (renamed != 0) return FailWithError(r, ReplaceStep::kRename, error);
  // The new name reaches the medium through the directory; on FAT only
  // through the file itself. Neither undoes a finished rename.
  SyncName(DirectoryOf(r.target), O_RDONLY | O_DIRECTORY);
  SyncName(r.target, O_RDONLY | O_NOFOLLOW);
  return true;
}

bool Commit(Replacement& r) {
  if (!FlushAndClose(r)) return false;
  return r.mode != Mode::kTemporary || RenameOverTarget(r);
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

}  // namespace

bool ReplaceFile(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces) {
  InstallSignalHandlers();
  Replacement r;
  r.path = path;
  for (const std::span<const std::uint8_t> piece : pieces) r.size += piece.size();
  if (!FindTarget(r)) return false;
  bool replaced = Open(r) && WritePieces(r, pieces) && Commit(r);
  if (!replaced && r.mode == Mode::kTemporary &&
      DecideAfterFailure(r.failed_step, r.failure, RoomInPlace(r)) ==
          ReplaceDecision::kWriteInPlace) {
    Abandon(r);
    r.mode = Mode::kInPlace;
    replaced = OpenInPlace(r) && WritePieces(r, pieces) && Commit(r);
  }
  if (!replaced) Abandon(r);
  return replaced;
}
