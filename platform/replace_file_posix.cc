// ReplaceFile on POSIX systems: open(O_EXCL), write, fsync, rename, and a
// handler for SIGINT, SIGTERM and SIGHUP that removes the temporary file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/replace_file.h"
#include "platform/replace_rules.h"

namespace {

/// How the output path is being written.
enum class Mode {
  /// A temporary file beside the file it replaces, renamed over it at the end.
  kTemporary,
  /// The output path itself, truncated and written, as any program opens it.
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
  Mode mode = Mode::kTemporary;
  /// True when a regular file stood at `target` before the run.
  bool had_old_file = false;
  /// True when `target` was reached through a symbolic link; its identity
  /// is then checked again before the rename.
  bool through_link = false;
  dev_t target_device = 0;
  ino_t target_inode = 0;
  mode_t target_mode = 0;
  std::string temporary;
  int fd = -1;
  /// The step that failed last, and why.
  ReplaceStep failed_step = ReplaceStep::kCreate;
  FailureClass failure = FailureClass::kOther;
};

/// The file an interrupting signal removes, recorded with the signals
/// blocked: the temporary file, or a regular file being written in place.
/// A fixed buffer, which the handler may read, and which no destructor at
/// exit frees under a late signal. The kernel takes no longer path.
constexpr std::size_t kSignalPathBytes = 4096;
char g_signal_path[kSignalPathBytes];
volatile std::sig_atomic_t g_signal_removes = 0;

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

void RemoveOnSignal(int signal_number) {
  if (g_signal_removes != 0) unlink(g_signal_path);
  // Ends the process as the signal would have: the signal is blocked while
  // its handler runs, and takes effect when the handler returns.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

/// Removes the recorded file on SIGINT, SIGTERM and SIGHUP (unless the
/// program was started with one ignored), and turns a file-size limit from
/// a fatal signal into a failing write.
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
    action.sa_handler = RemoveOnSignal;
    sigemptyset(&action.sa_mask);
    for (const int other : kInterruptSignals) sigaddset(&action.sa_mask, other);
    sigaction(signal_number, &action, nullptr);
  }
}

/// Holds the interrupting signals back while a file and its record change
/// together.
void BlockSignals(bool block) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kInterruptSignals) sigaddset(&set, signal_number);
  sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void RecordRemovable(const std::string& path) {
  if (path.size() >= kSignalPathBytes) return;
  std::memcpy(g_signal_path, path.c_str(), path.size() + 1);
  g_signal_removes = 1;
}

void ClearRemovable() { g_signal_removes = 0; }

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

/// Finds the file that the output path names. A symbolic link that leads to
/// a regular file is followed through its whole chain, as opening the path
/// would; the kernel is asked first (stat), so that a link it refuses to
/// follow is refused here too. Sets r.target and r.mode; false when the
/// output cannot be written at all (a directory, an unreadable path).
bool FindTarget(Replacement& r) {
  r.target = r.path;
  struct stat entry = {};
  if (lstat(r.path.c_str(), &entry) != 0) {
    if (errno != ENOENT) return Fail(r, ReplaceStep::kCreate, FailureClass::kOther);
    r.mode = Mode::kTemporary;
    return true;
  }
  struct stat file = entry;
  if (S_ISLNK(entry.st_mode)) {
    if (stat(r.path.c_str(), &file) != 0) {
      if (errno != ENOENT) return Fail(r, ReplaceStep::kCreate, FailureClass::kOther);
      // A link that leads nowhere: opening the path creates its target.
      r.mode = Mode::kInPlace;
      return true;
    }
    if (S_ISREG(file.st_mode)) {
      char* resolved = realpath(r.path.c_str(), nullptr);
      if (resolved == nullptr) return Fail(r, ReplaceStep::kCreate, FailureClass::kOther);
      r.target = resolved;
      std::free(resolved);
      struct stat check = {};
      if (lstat(r.target.c_str(), &check) != 0 || !SameFile(check, file)) {
        return Fail(r, ReplaceStep::kCreate, FailureClass::kOther);
      }
      r.through_link = true;
    }
  }
  if (S_ISDIR(file.st_mode)) return Fail(r, ReplaceStep::kCreate, FailureClass::kOther);
  if (!S_ISREG(file.st_mode)) {
    r.mode = Mode::kDevice;
    return true;
  }
  r.target_device = file.st_dev;
  r.target_inode = file.st_ino;
  r.target_mode = file.st_mode & 0777;
  // A file that may not be written is not replaced, though the directory
  // would allow it: opening it for writing, without truncating it, asks the
  // system the same question that writing in place would.
  int probe = -1;
  do {
    probe = open(r.target.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } while (probe < 0 && errno == EINTR);
  if (probe < 0) return Fail(r, ReplaceStep::kCreate, FailureClass::kOther);
  struct stat opened = {};
  const bool same = fstat(probe, &opened) == 0 && SameFile(opened, file);
  close(probe);
  if (!same) return Fail(r, ReplaceStep::kCreate, FailureClass::kOther);
  r.had_old_file = true;
  r.mode = Mode::kTemporary;
  return true;
}

/// Creates `temporary` exclusively, with the mode a new file gets (0666
/// less the umask), or the old file's permission bits where there is one,
/// so that a private disk never stands readable by others.
bool CreateExclusive(Replacement& r, const std::string& temporary) {
  BlockSignals(true);
  r.fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  const int error = errno;
  if (r.fd >= 0) {
    r.temporary = temporary;
    RecordRemovable(temporary);
  }
  BlockSignals(false);
  if (r.fd < 0) return FailWithError(r, ReplaceStep::kCreate, error);
  // Where permissions cannot be set (FAT, say), the file keeps its mode.
  if (r.had_old_file) fchmod(r.fd, r.target_mode);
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
    if (DecideAfterFailure(ReplaceStep::kCreate, r.failure, r.had_old_file) !=
        ReplaceDecision::kTryAnotherName) {
      return false;
    }
  }
  return Fail(r, ReplaceStep::kCreate, FailureClass::kOther);
}

/// Opens the output path itself for writing and truncates it, as any
/// program would; a regular file opened so is removed again on failure or
/// on an interrupting signal. A device or FIFO opens the same way and, not
/// being a regular file, is never recorded for removal.
bool OpenInPlace(Replacement& r) {
  BlockSignals(true);
  do {
    r.fd = open(r.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
  } while (r.fd < 0 && errno == EINTR);
  struct stat opened = {};
  if (r.fd >= 0 && fstat(r.fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
    char* resolved = realpath(r.path.c_str(), nullptr);
    if (resolved != nullptr) {
      RecordRemovable(resolved);
      std::free(resolved);
    }
  }
  BlockSignals(false);
  return r.fd >= 0 || Fail(r, ReplaceStep::kCreate, FailureClass::kOther);
}

bool Open(Replacement& r) {
  return r.mode == Mode::kTemporary ? CreateTemporaryFile(r) : OpenInPlace(r);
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
/// fsync fails there with EINVAL, which is no error.
bool FlushAndClose(Replacement& r) {
  int flushed = 0;
  do {
    flushed = fsync(r.fd);
  } while (flushed != 0 && errno == EINTR);
  const int flush_error = errno;
  const int closed = close(r.fd);
  const int close_error = errno;
  r.fd = -1;
  if (flushed != 0 && flush_error != EINVAL) {
    return FailWithError(r, ReplaceStep::kWrite, flush_error);
  }
  // A close interrupted by a signal has still released the file.
  if (closed != 0 && close_error != EINTR) {
    return FailWithError(r, ReplaceStep::kWrite, close_error);
  }
  // A file written in place is complete: a signal from now on leaves it.
  if (r.mode == Mode::kInPlace) ClearRemovable();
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
  if (r.through_link) {
    // The link may have been pointed elsewhere since it was followed; the
    // file it named is replaced only while it still names it.
    struct stat now = {};
    if (stat(r.path.c_str(), &now) != 0 || now.st_dev != r.target_device ||
        now.st_ino != r.target_inode) {
      return Fail(r, ReplaceStep::kRename, FailureClass::kOther);
    }
  }
  BlockSignals(true);
  int renamed = 0;
  do {
    renamed = rename(r.temporary.c_str(), r.target.c_str());
  } while (renamed != 0 && errno == EINTR);
  const int error = errno;
  if (renamed == 0) ClearRemovable();
  BlockSignals(false);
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

/// Closes what is open and removes what this run created: the temporary
/// file, or a regular file written in place.
void CloseAndRemove(Replacement& r) {
  BlockSignals(true);
  if (r.fd >= 0) close(r.fd);
  r.fd = -1;
  if (g_signal_removes != 0) unlink(g_signal_path);
  ClearRemovable();
  BlockSignals(false);
}

}  // namespace

bool ReplaceFile(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces) {
  InstallSignalHandlers();
  Replacement r;
  r.path = path;
  if (!FindTarget(r)) return false;
  bool replaced = Open(r) && WritePieces(r, pieces) && Commit(r);
  if (!replaced && r.mode == Mode::kTemporary &&
      DecideAfterFailure(r.failed_step, r.failure, r.had_old_file) ==
          ReplaceDecision::kWriteInPlace) {
    CloseAndRemove(r);
    r.mode = Mode::kInPlace;
    replaced = OpenInPlace(r) && WritePieces(r, pieces) && Commit(r);
  }
  if (!replaced) CloseAndRemove(r);
  return replaced;
}
