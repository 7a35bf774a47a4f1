// ReplaceFile on Windows: CreateFileW(CREATE_NEW), WriteFile,
// FlushFileBuffers, MoveFileExW, and a console control handler that removes
// the temporary file.
#include <windows.h>
// windows.h names its own ReplaceFile, a macro for ReplaceFileW; this file
// defines the project's.
#undef ReplaceFile

#include <atomic>
#include <string>

#include "platform/code_page_windows.h"
#include "platform/replace_file.h"
#include "platform/replace_rules.h"

namespace {

/// How the output path is being written.
enum class Mode {
  /// A temporary file beside the file it replaces, renamed over it at the end.
  kTemporary,
  /// The output path itself, truncated and written, as any program opens it.
  kInPlace,
  /// A device at the output path: written directly, never removed.
  kDevice,
};

/// The state of one replacement, from finding the file to the rename.
struct Replacement {
  /// The output path as the caller gave it.
  std::string path;
  /// The file that the output path names, in the spelling it has on the disk.
  std::string target;
  Mode mode = Mode::kTemporary;
  /// True when a file stood at `target` before the run.
  bool had_old_file = false;
  /// Bytes of the new file.
  std::uint64_t size = 0;
  std::string temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  /// The step that failed last, and why; `reason` tells the caller.
  ReplaceStep failed_step = ReplaceStep::kCreate;
  FailureClass failure = FailureClass::kOther;
  WriteFailure reason = WriteFailure::kOther;
};

/// What an interruption undoes; the console control handler, which runs on
/// a thread of its own, reads it.
enum ConsoleUndo : int {
  kUndoNothing,
  /// The handler removes the temporary file at g_console_path itself: it is
  /// open for deletion, so a slow write or flush cannot hold it up.
  kRemoveTemporary,
  /// The main thread empties the file written in place between its steps.
  kEmptyInPlace,
};
std::atomic<int> g_console_undo{kUndoNothing};
/// The longest path that Windows takes, with its terminator.
constexpr std::size_t kConsolePathChars = 32768;
wchar_t g_console_path[kConsolePathChars];
/// Set by the handler for the main thread, which serves it between steps.
std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_cleaned_up{false};

FailureClass ClassifyError(DWORD error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return FailureClass::kNameTaken;
    case ERROR_ACCESS_DENIED:
      return FailureClass::kNoRight;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return FailureClass::kNoRoom;
    default:
      return FailureClass::kOther;
  }
}

/// What `error` tells the caller of ReplaceFile.
WriteFailure ReasonOf(DWORD error) {
  switch (error) {
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
      return WriteFailure::kNoFolder;
    case ERROR_ACCESS_DENIED:
      return WriteFailure::kPermissionDenied;
    case ERROR_WRITE_PROTECT:
      return WriteFailure::kReadOnly;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return WriteFailure::kNoRoom;
    case ERROR_FILE_TOO_LARGE:
      return WriteFailure::kTooLarge;
    case ERROR_FILENAME_EXCED_RANGE:
      return WriteFailure::kNameTooLong;
    case ERROR_CANT_RESOLVE_FILENAME:
      return WriteFailure::kLinkLoop;
    case ERROR_IO_DEVICE:
    case ERROR_CRC:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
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

bool FailWithError(Replacement& r, ReplaceStep step, DWORD error) {
  return Fail(r, step, ClassifyError(error), ReasonOf(error));
}

/// The length of the directory part of `path`, its last separator or drive
/// colon included.
std::size_t DirectoryLength(const std::string& path) {
  const std::size_t separator = path.find_last_of("/\\:");
  return separator == std::string::npos ? 0 : separator + 1;
}

/// Records the temporary file for the handler to remove.
void RecordTemporary(const std::string& path) {
  const std::wstring wide = Wide(path);
  if (wide.size() >= kConsolePathChars) return;
  wide.copy(g_console_path, wide.size());
  g_console_path[wide.size()] = L'\0';
  g_console_undo.store(kRemoveTemporary);
}

/// Empties the file written in place through its own handle: its name may
/// by now lead to another run's file.
void EmptyInPlace(HANDLE file) {
  LARGE_INTEGER start = {};
  if (SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) SetEndOfFile(file);
}

/// Undoes what this run has done to the output path (the temporary file
/// removed, a file written in place emptied) and closes what is open.
void Abandon(Replacement& r) {
  const int undo = g_console_undo.exchange(kUndoNothing);
  if (undo == kEmptyInPlace && r.file != INVALID_HANDLE_VALUE) EmptyInPlace(r.file);
  if (r.file != INVALID_HANDLE_VALUE) CloseHandle(r.file);
  r.file = INVALID_HANDLE_VALUE;
  if (undo == kRemoveTemporary) DeleteFileW(g_console_path);
}

/// Ctrl-C, Ctrl-Break or a closed console: removes the temporary file, or
/// asks the main thread to empty the file written in place and waits a
/// little for it to do so; then the process ends as interrupted.
BOOL WINAPI OnConsoleEvent(DWORD) {
  switch (g_console_undo.load()) {
    case kRemoveTemporary:
      if (g_console_undo.exchange(kUndoNothing) == kRemoveTemporary) DeleteFileW(g_console_path);
      break;
    case kEmptyInPlace:
      g_interrupted.store(true);
      for (int i = 0; i < 100 && !g_cleaned_up.load(); ++i) Sleep(20);
      break;
    default:
      break;
  }
  return FALSE;
}

/// Called by the main thread between its steps.
void ServeInterrupt(Replacement& r) {
  if (!g_interrupted.load()) return;
  Abandon(r);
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
bool FindTarget(Replacement& r) {
  r.target = r.path;
  const std::wstring wide = Wide(r.path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return FailWithError(r, ReplaceStep::kCreate, error);
    r.mode = Mode::kTemporary;
    return true;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Fail(r, ReplaceStep::kCreate, FailureClass::kOther, WriteFailure::kIsDirectory);
  }
  // A file that may not be written is not replaced.
  const HANDLE probe = CreateFileW(wide.c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return FailWithError(r, ReplaceStep::kCreate, GetLastError());
  const DWORD type = GetFileType(probe);
  CloseHandle(probe);
  if (type != FILE_TYPE_DISK) {
    r.mode = Mode::kDevice;
    return true;
  }
  WIN32_FIND_DATAW found = {};
  const HANDLE search = FindFirstFileW(wide.c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
    const std::string spelled = Narrow(found.cFileName);
    if (!spelled.empty()) {
      r.target = r.path.substr(0, DirectoryLength(r.path));
      r.target += spelled;
    }
  }
  r.had_old_file = true;
  r.mode = Mode::kTemporary;
  return true;
}

/// Creates `temporary` exclusively, open for deletion so that the console
/// handler can remove it while it is written. It gets the security of any
/// new file in its directory.
bool CreateExclusive(Replacement& r, const std::string& temporary) {
  r.file = CreateFileW(Wide(temporary).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (r.file == INVALID_HANDLE_VALUE) return FailWithError(r, ReplaceStep::kCreate, GetLastError());
  r.temporary = temporary;
  RecordTemporary(temporary);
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

bool OpenPath(Replacement& r, DWORD disposition) {
  r.file = CreateFileW(Wide(r.path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  return r.file != INVALID_HANDLE_VALUE ||
         Fail(r, ReplaceStep::kCreate, FailureClass::kOther, ReasonOf(GetLastError()));
}

/// True when an old file stands at the output path and the free space of
/// its medium alone holds the new file and the margin of the file system's
/// own clusters, which no reservation proves here: the old file's clusters
/// need not come back when it is emptied (compressed, or kept by a shadow
/// copy).
bool RoomInPlace(const Replacement& r) {
  if (!r.had_old_file) return false;
  const std::size_t length = DirectoryLength(r.target);
  const std::string directory = length == 0 ? std::string(".") : r.target.substr(0, length);
  ULARGE_INTEGER available = {};
  if (!GetDiskFreeSpaceExW(Wide(directory).c_str(), &available, nullptr, nullptr)) return false;
  return FreeSpaceHoldsNewFile(available.QuadPart, r.size);
}

/// Opens the old file at the output path to write it in place and empties
/// it; from then on a failure or an interruption empties it again.
bool OpenInPlace(Replacement& r) {
  if (!OpenPath(r, OPEN_EXISTING)) return false;
  g_console_undo.store(kEmptyInPlace);
  return SetEndOfFile(r.file) || FailWithError(r, ReplaceStep::kWrite, GetLastError());
}

bool Open(Replacement& r) {
  switch (r.mode) {
    case Mode::kTemporary:
      return CreateTemporaryFile(r);
    case Mode::kInPlace:
      return OpenInPlace(r);
    case Mode::kDevice:
      return OpenPath(r, OPEN_EXISTING);
  }
  return false;
}

bool WriteBytes(Replacement& r, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(r.file, data, chunk, &written, nullptr)) {
      return FailWithError(r, ReplaceStep::kWrite, GetLastError());
    }
    ServeInterrupt(r);
    if (written == 0) return Fail(r, ReplaceStep::kWrite, FailureClass::kOther);
    data += written;
    size -= written;
  }
  return true;
}

bool WritePieces(Replacement& r, std::span<const std::span<const std::uint8_t>> pieces) {
  for (const std::span<const std::uint8_t> piece : pieces) {
    if (!WriteBytes(r, piece)) return false;
  }
  return true;
}

bool FlushAndClose(Replacement& r) {
  const bool flushed = r.mode == Mode::kDevice || FlushFileBuffers(r.file);
  const DWORD flush_error = GetLastError();
  const bool closed = CloseHandle(r.file);
  const DWORD close_error = GetLastError();
  r.file = INVALID_HANDLE_VALUE;
  ServeInterrupt(r);
  if (!flushed) return FailWithError(r, ReplaceStep::kWrite, flush_error);
  if (!closed) return FailWithError(r, ReplaceStep::kWrite, close_error);
  // A file written in place is complete: an interruption from now on leaves it.
  if (r.mode == Mode::kInPlace) g_console_undo.store(kUndoNothing);
  return true;
}

bool RenameOverTarget(Replacement& r) {
  const std::wstring from = Wide(r.temporary);
  const std::wstring to = Wide(r.target);
  // An emulator's file manager or a virus scanner may hold the old file for
  // a moment; a copy is never allowed, as it would not be all or nothing.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      g_console_undo.store(kUndoNothing);
      return true;
    }
    const DWORD error = GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED &&
         error != ERROR_LOCK_VIOLATION) ||
        attempt == 20) {
      return FailWithError(r, ReplaceStep::kRename, error);
    }
    Sleep(50);
    ServeInterrupt(r);
  }
}

bool Commit(Replacement& r) {
  if (!FlushAndClose(r)) return false;
  return r.mode != Mode::kTemporary || RenameOverTarget(r);
}

/// The volume and index of the file at `path`, which tell one file from
/// every other whatever name it is reached by; false where it cannot be
/// opened to ask.
bool IdentifyFile(const std::string& path, BY_HANDLE_FILE_INFORMATION& identity) {
  const HANDLE file =
      CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool known = GetFileInformationByHandle(file, &identity) != 0;
  CloseHandle(file);
  return known;
}

/// True when the output path leads to the file that `input` names: a hard
/// link to it, or the same name spelled otherwise.
bool LeadsToInput(const Replacement& r, const std::string& input) {
  BY_HANDLE_FILE_INFORMATION in = {};
  BY_HANDLE_FILE_INFORMATION out = {};
  return !input.empty() && r.had_old_file && IdentifyFile(input, in) &&
         IdentifyFile(r.target, out) && in.dwVolumeSerialNumber == out.dwVolumeSerialNumber &&
         in.nFileIndexHigh == out.nFileIndexHigh && in.nFileIndexLow == out.nFileIndexLow;
}

}  // namespace

WriteFailure ReplaceFile(const std::string& path,
                         std::span<const std::span<const std::uint8_t>> pieces,
                         const std::string& input) {
  InstallSignalHandlers();
  Replacement r;
  r.path = path;
  for (const std::span<const std::uint8_t> piece : pieces) r.size += piece.size();
  if (!FindTarget(r)) return r.reason;
  if (LeadsToInput(r, input)) return WriteFailure::kIsInput;
  bool replaced = Open(r) && WritePieces(r, pieces) && Commit(r);
  if (!replaced && r.mode == Mode::kTemporary &&
      DecideAfterFailure(r.failed_step, r.failure, RoomInPlace(r)) ==
          ReplaceDecision::kWriteInPlace) {
    Abandon(r);
    r.mode = Mode::kInPlace;
    replaced = OpenInPlace(r) && WritePieces(r, pieces) && Commit(r);
  }
  if (!replaced) Abandon(r);
  return replaced ? WriteFailure::kNone : r.reason;
}
