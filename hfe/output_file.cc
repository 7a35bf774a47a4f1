#include "hfe/output_file.h"

#include <chrono>
#include <cstdint>
#include <string>

#if defined(_WIN32)
#define TRACKLOOM_OUTPUT_WINDOWS 1
#include <windows.h>

#include <atomic>
#include <vector>
#elif defined(__unix__) || defined(__APPLE__)
#define TRACKLOOM_OUTPUT_POSIX 1
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#else
#include <cstdio>
#endif

namespace {

/// How the output path is being written.
enum OutputMode {
  kNotOpen,
  /// A temporary file beside the file it replaces, renamed over it at the end.
  kTemporary,
  /// The output path itself, truncated and written, as any program opens it.
  kInPlace,
  /// A device or FIFO at the output path: written directly, never removed.
  kDevice,
};

/// Why the last step failed.
enum OutputFailure {
  kNoFailure,
  /// The temporary file may not be created (EACCES, EPERM) or finds no room
  /// (ENOSPC, EDQUOT): writing in place may still work.
  kCannotCreate,
  /// A write or the flush of the temporary file found no room: writing in
  /// place needs none beyond the old file's.
  kNoRoom,
  /// Anything else: an I/O error, a read-only medium, a file-size limit, a
  /// file that may not be written, a link that changed.
  kOtherFailure,
};

/// What an attempt to create the temporary file came to.
enum CreateResult {
  kCreated,
  /// The name is taken, or the call was interrupted: another name is tried.
  kTryAgain,
  kNotCreated,
};

OutputMode g_mode = kNotOpen;
OutputFailure g_failure = kNoFailure;
/// The output path as the driver composed it.
std::string g_path;
/// The regular file that the output path names, its links followed: the
/// file that is replaced, and beside which the temporary file stands.
std::string g_target;
/// True when a regular file stood at g_target before the run.
bool g_had_old_file = false;
std::string g_temporary_path;

/// Records why a step failed; returns false, the step's result.
bool Fail(OutputFailure failure) {
  g_failure = failure;
  return false;
}

/// Longest name of a directory entry on the common file systems, in bytes.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kRandomDigits = 8;
constexpr int kCreateAttempts = 100;

/// `kRandomDigits` characters from [0-9a-z], different on every call and in
/// every process. They only have to avoid other runs' temporary files, and
/// exclusive creation catches a collision, so the clocks, an address of the
/// stack (randomised on most systems) and a counter are mixed.
std::string RandomDigits() {
  static std::uint64_t counter = 0;
  int local = 0;
  std::uint64_t x =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())
       << 1) ^
      reinterpret_cast<std::uintptr_t>(&local) ^ (++counter * 0x9E3779B97F4A7C15ULL);
  // The finaliser of splitmix64 spreads every input bit over the output.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  x ^= x >> 31;
  std::string digits;
  for (std::size_t i = 0; i < kRandomDigits; ++i, x /= 36) {
    digits += "0123456789abcdefghijklmnopqrstuvwxyz"[x % 36];
  }
  return digits;
}

/// The length of the directory part of `path`, its last separator included.
std::size_t DirectoryLength(const std::string& path) {
#ifdef TRACKLOOM_OUTPUT_WINDOWS
  const std::size_t separator = path.find_last_of("/\\:");
#else
  const std::size_t separator = path.rfind('/');
#endif
  return separator == std::string::npos ? 0 : separator + 1;
}

/// "<target>.<random>.tmp" in the directory of `target`: never hidden, and
/// no emulator that lists ".hfe" files offers it. Where the name would pass
/// the longest name a directory holds, the stem is shortened, at a character
/// boundary of UTF-8.
std::string TemporaryPathFor(const std::string& target) {
  const std::size_t directory = DirectoryLength(target);
  std::string name = target.substr(directory);
  // Appended piece by piece: g++ 12 warns wrongly of overlapping copies in
  // a chain of string sums (-Wrestrict).
  std::string suffix = ".";
  suffix += RandomDigits();
  suffix += ".tmp";
  if (name.size() + suffix.size() > kMaxNameBytes) {
    std::size_t keep = kMaxNameBytes - suffix.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  std::string path = target.substr(0, directory);
  path += name;
  path += suffix;
  return path;
}

#ifdef TRACKLOOM_OUTPUT_POSIX

/// The directory that holds `path`, as a name that opens it.
std::string DirectoryOf(const std::string& path) {
  const std::size_t length = DirectoryLength(path);
  return length == 0 ? std::string(".") : path.substr(0, length);
}

int g_fd = -1;
/// The file an interrupting signal removes, recorded with the signals
/// blocked: the temporary file, or a regular file being written in place.
/// Its name is kept where no destructor at exit can free it under a late
/// signal.
std::string& g_removable_path = *new std::string;
const char* volatile g_signal_removes = nullptr;
/// Identity of the file at g_target, to check that the output path still
/// names it when it was reached through a symbolic link.
dev_t g_target_device = 0;
ino_t g_target_inode = 0;
mode_t g_target_mode = 0;
bool g_through_link = false;

void RemoveOnSignal(int signal_number) {
  const char* path = g_signal_removes;
  if (path != nullptr) unlink(path);
  // Ends the process as the signal would have: the signal is blocked while
  // its handler runs, and takes effect when the handler returns.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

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
  g_removable_path = path;
  g_signal_removes = g_removable_path.c_str();
}

void ClearRemovable() { g_signal_removes = nullptr; }

OutputFailure Classify(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return kNoRoom;
    default:
      return kOtherFailure;
  }
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// Finds the file that the output path names. A symbolic link that leads to
/// a regular file is followed through its whole chain, as opening the path
/// would; the kernel is asked first (stat), so that a link it refuses to
/// follow is refused here too. Sets g_target and g_mode; false when the
/// output cannot be written at all (a directory, an unreadable path).
bool FindTarget(const std::string& path) {
  g_target = path;
  g_had_old_file = false;
  g_through_link = false;
  struct stat entry = {};
  if (lstat(path.c_str(), &entry) != 0) {
    if (errno != ENOENT) return Fail(kOtherFailure);
    g_mode = kTemporary;
    return true;
  }
  struct stat file = entry;
  if (S_ISLNK(entry.st_mode)) {
    if (stat(path.c_str(), &file) != 0) {
      if (errno != ENOENT) return Fail(kOtherFailure);
      // A link that leads nowhere: opening the path creates its target.
      g_mode = kInPlace;
      return true;
    }
    if (S_ISREG(file.st_mode)) {
      char* resolved = realpath(path.c_str(), nullptr);
      if (resolved == nullptr) return Fail(kOtherFailure);
      g_target = resolved;
      std::free(resolved);
      struct stat check = {};
      if (lstat(g_target.c_str(), &check) != 0 || !SameFile(check, file)) {
        return Fail(kOtherFailure);
      }
      g_through_link = true;
    }
  }
  if (S_ISDIR(file.st_mode)) return Fail(kOtherFailure);
  if (!S_ISREG(file.st_mode)) {
    g_mode = kDevice;
    return true;
  }
  g_target_device = file.st_dev;
  g_target_inode = file.st_ino;
  g_target_mode = file.st_mode & 0777;
  // A file that may not be written is not replaced, though the directory
  // would allow it: opening it for writing, without truncating it, asks the
  // system the same question that writing in place would.
  int probe = -1;
  do {
    probe = open(g_target.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } while (probe < 0 && errno == EINTR);
  if (probe < 0) return Fail(kOtherFailure);
  struct stat opened = {};
  const bool same = fstat(probe, &opened) == 0 && SameFile(opened, file);
  close(probe);
  if (!same) return Fail(kOtherFailure);
  g_had_old_file = true;
  g_mode = kTemporary;
  return true;
}

/// Creates `temporary` exclusively, with the mode a new file gets (0666
/// less the umask), or the old file's permission bits where there is one,
/// so that a private disk never stands readable by others.
CreateResult CreateExclusive(const std::string& temporary) {
  BlockSignals(true);
  g_fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  const int error = errno;
  if (g_fd >= 0) {
    g_temporary_path = temporary;
    RecordRemovable(temporary);
  }
  BlockSignals(false);
  if (g_fd >= 0) {
    // Where permissions cannot be set (FAT, say), the file keeps its mode.
    if (g_had_old_file) fchmod(g_fd, g_target_mode);
    return kCreated;
  }
  switch (error) {
    case EEXIST:
    case EINTR:
      return kTryAgain;
    case EACCES:
    case EPERM:
    case ENOSPC:
    case EDQUOT:
      Fail(kCannotCreate);
      return kNotCreated;
    default:
      Fail(kOtherFailure);
      return kNotCreated;
  }
}

/// Opens the output path itself for writing and truncates it, as any
/// program would; a regular file opened so is removed again on failure or
/// on an interrupting signal.
bool OpenInPlace() {
  BlockSignals(true);
  do {
    g_fd = open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
  } while (g_fd < 0 && errno == EINTR);
  struct stat opened = {};
  if (g_fd >= 0 && fstat(g_fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
    char* resolved = realpath(g_path.c_str(), nullptr);
    if (resolved != nullptr) {
      RecordRemovable(resolved);
      std::free(resolved);
    }
  }
  BlockSignals(false);
  return g_fd >= 0 || Fail(kOtherFailure);
}

/// A device or FIFO opens as any path does; not being a regular file, it is
/// never recorded for removal.
bool OpenDevice() { return OpenInPlace(); }

bool WriteBytes(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(g_fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail(Classify(errno));
    }
    if (written == 0) return Fail(kOtherFailure);
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

/// Flushes the open file to the medium and closes it. A device or FIFO has
/// nothing to flush as a file, nor has a file system that cannot flush:
/// fsync fails there with EINVAL, which is no error.
bool FlushAndClose() {
  int flushed = 0;
  do {
    flushed = fsync(g_fd);
  } while (flushed != 0 && errno == EINTR);
  const int flush_error = errno;
  const int closed = close(g_fd);
  const int close_error = errno;
  g_fd = -1;
  if (flushed != 0 && flush_error != EINVAL) {
    return Fail(Classify(flush_error));
  }
  // A close interrupted by a signal has still released the file.
  if (closed != 0 && close_error != EINTR) return Fail(Classify(close_error));
  // A file written in place is complete: a signal from now on leaves it.
  if (g_mode == kInPlace) ClearRemovable();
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

bool RenameOverTarget() {
  if (g_through_link) {
    // The link may have been pointed elsewhere since it was followed; the
    // file it named is replaced only while it still names it.
    struct stat now = {};
    if (stat(g_path.c_str(), &now) != 0 || now.st_dev != g_target_device ||
        now.st_ino != g_target_inode) {
      return Fail(kOtherFailure);
    }
  }
  BlockSignals(true);
  int renamed = 0;
  do {
    renamed = rename(g_temporary_path.c_str(), g_target.c_str());
  } while (renamed != 0 && errno == EINTR);
  if (renamed == 0) ClearRemovable();
  BlockSignals(false);
  if (renamed != 0) return Fail(kOtherFailure);
  // The new name reaches the medium through the directory; on FAT only
  // through the file itself. Neither undoes a finished rename.
  SyncName(DirectoryOf(g_target), O_RDONLY | O_DIRECTORY);
  SyncName(g_target, O_RDONLY | O_NOFOLLOW);
  return true;
}

void CloseAndRemove() {
  BlockSignals(true);
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
  const char* path = g_signal_removes;
  if (path != nullptr) unlink(path);
  ClearRemovable();
  BlockSignals(false);
}

#elif defined(TRACKLOOM_OUTPUT_WINDOWS)

HANDLE g_file = INVALID_HANDLE_VALUE;
/// Set by the console control handler, which runs on a thread of its own,
/// and served by the main thread between its steps.
std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_cleaned_up{false};
/// Whether the file at g_removable_path is this run's to remove.
std::atomic<bool> g_removable{false};
std::string g_removable_path;

/// Names are given in the code page of the process (UTF-8, by the manifest).
std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string Narrow(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, narrow.data(), length, nullptr, nullptr);
  narrow.resize(static_cast<std::size_t>(length - 1));
  return narrow;
}

OutputFailure Classify(DWORD error) {
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? kNoRoom : kOtherFailure;
}

void CloseAndRemove();

/// Ctrl-C, Ctrl-Break or a closed console while a temporary file exists:
/// asks the main thread to remove it and waits a little for it to do so.
BOOL WINAPI OnConsoleEvent(DWORD) {
  if (!g_removable.load()) return FALSE;
  g_interrupted.store(true);
  for (int i = 0; i < 100 && !g_cleaned_up.load(); ++i) Sleep(20);
  return FALSE;
}

/// Called by the main thread between its steps.
void ServeInterrupt() {
  if (!g_interrupted.load()) return;
  CloseAndRemove();
  g_cleaned_up.store(true);
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

void InstallSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

/// The file at the output path, in the spelling it has on the disk:
/// Windows does not tell names apart by case, and a replaced file keeps its
/// name. Links are not followed: a link at the output path is replaced.
bool FindTarget(const std::string& path) {
  g_target = path;
  g_had_old_file = false;
  const std::wstring wide = Wide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return Fail(kOtherFailure);
    g_mode = kTemporary;
    return true;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Fail(kOtherFailure);
  // A file that may not be written is not replaced.
  const HANDLE probe = CreateFileW(wide.c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return Fail(kOtherFailure);
  const DWORD type = GetFileType(probe);
  CloseHandle(probe);
  if (type != FILE_TYPE_DISK) {
    g_mode = kDevice;
    return true;
  }
  WIN32_FIND_DATAW found = {};
  const HANDLE search = FindFirstFileW(wide.c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
    const std::string spelled = Narrow(found.cFileName);
    if (!spelled.empty()) {
      g_target = path.substr(0, DirectoryLength(path));
      g_target += spelled;
    }
  }
  g_had_old_file = true;
  g_mode = kTemporary;
  return true;
}

CreateResult CreateExclusive(const std::string& temporary) {
  g_file = CreateFileW(Wide(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  if (g_file != INVALID_HANDLE_VALUE) {
    g_temporary_path = temporary;
    g_removable_path = temporary;
    g_removable.store(true);
    return kCreated;
  }
  switch (GetLastError()) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return kTryAgain;
    case ERROR_ACCESS_DENIED:
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      Fail(kCannotCreate);
      return kNotCreated;
    default:
      Fail(kOtherFailure);
      return kNotCreated;
  }
}

bool OpenPath(DWORD disposition) {
  g_file = CreateFileW(Wide(g_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  return g_file != INVALID_HANDLE_VALUE || Fail(kOtherFailure);
}

bool OpenInPlace() {
  if (!OpenPath(CREATE_ALWAYS)) return false;
  g_removable_path = g_path;
  g_removable.store(true);
  return true;
}

bool OpenDevice() { return OpenPath(OPEN_EXISTING); }

bool WriteBytes(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(g_file, data, chunk, &written, nullptr)) return Fail(Classify(GetLastError()));
    ServeInterrupt();
    if (written == 0) return Fail(kOtherFailure);
    data += written;
    size -= written;
  }
  return true;
}

bool FlushAndClose() {
  const bool flushed = g_mode == kDevice || FlushFileBuffers(g_file);
  const DWORD flush_error = GetLastError();
  const bool closed = CloseHandle(g_file);
  const DWORD close_error = GetLastError();
  g_file = INVALID_HANDLE_VALUE;
  ServeInterrupt();
  if (!flushed) return Fail(Classify(flush_error));
  if (!closed) return Fail(Classify(close_error));
  // A file written in place is complete: an interruption from now on leaves it.
  if (g_mode == kInPlace) g_removable.store(false);
  return true;
}

bool RenameOverTarget() {
  const std::wstring from = Wide(g_temporary_path);
  const std::wstring to = Wide(g_target);
  // An emulator's file manager or a virus scanner may hold the old file for
  // a moment; a copy is never allowed, as it would not be all or nothing.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      g_removable.store(false);
      return true;
    }
    const DWORD error = GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED &&
         error != ERROR_LOCK_VIOLATION) ||
        attempt == 20) {
      return Fail(kOtherFailure);
    }
    Sleep(50);
    ServeInterrupt();
  }
}

void CloseAndRemove() {
  if (g_file != INVALID_HANDLE_VALUE) CloseHandle(g_file);
  g_file = INVALID_HANDLE_VALUE;
  if (g_removable.exchange(false)) DeleteFileW(Wide(g_removable_path).c_str());
}

#else

// Standard C++ alone can neither flush a file to the medium nor rename over
// an existing one everywhere: the file is written in place.
std::FILE* g_stream = nullptr;

void InstallSignalHandlers() {}

bool FindTarget(const std::string& path) {
  g_target = path;
  g_had_old_file = false;
  g_mode = kInPlace;
  return true;
}

CreateResult CreateExclusive(const std::string&) {
  Fail(kOtherFailure);
  return kNotCreated;
}

bool OpenInPlace() {
  g_stream = std::fopen(g_path.c_str(), "wb");
  return g_stream != nullptr || Fail(kOtherFailure);
}

bool OpenDevice() { return OpenInPlace(); }

bool WriteBytes(const std::uint8_t* data, std::size_t size) {
  return std::fwrite(data, 1, size, g_stream) == size || Fail(kOtherFailure);
}

bool FlushAndClose() {
  const bool closed = std::fclose(g_stream) == 0;
  g_stream = nullptr;
  return closed || Fail(kOtherFailure);
}

bool RenameOverTarget() { return true; }

void CloseAndRemove() {
  if (g_stream != nullptr) std::fclose(g_stream);
  g_stream = nullptr;
  std::remove(g_path.c_str());
}

#endif

/// Creates a temporary file beside g_target under a name no other file has.
bool CreateTemporaryFile() {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    switch (CreateExclusive(TemporaryPathFor(g_target))) {
      case kCreated:
        return true;
      case kTryAgain:
        continue;
      case kNotCreated:
        return false;
    }
  }
  return Fail(kOtherFailure);
}

}  // namespace

bool BeginOutputFile(const std::string& path) {
  InstallSignalHandlers();
  g_path = path;
  g_failure = kNoFailure;
  g_mode = kNotOpen;
  if (!FindTarget(path)) return false;
  switch (g_mode) {
    case kTemporary:
      return CreateTemporaryFile();
    case kInPlace:
      return OpenInPlace();
    case kDevice:
      return OpenDevice();
    case kNotOpen:
      break;
  }
  return false;
}

bool WriteOutputFile(const std::uint8_t* data, std::size_t size) { return WriteBytes(data, size); }

bool CommitOutputFile() {
  if (!FlushAndClose()) return false;
  return g_mode != kTemporary || RenameOverTarget();
}

bool RetryOutputFileInPlace() {
  if (g_mode != kTemporary) return false;
  if (g_failure != kCannotCreate && !(g_failure == kNoRoom && g_had_old_file)) return false;
  CloseAndRemove();
  g_mode = kInPlace;
  return OpenInPlace();
}

void AbandonOutputFile() {
  CloseAndRemove();
  g_mode = kNotOpen;
}
