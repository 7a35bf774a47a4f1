// Reading an input file on Windows: CreateFileA, GetFileType, and ReadFile
// at an offset. The names are given in the code page of the process (UTF-8,
// by the manifest), which the A calls take as they are.
#include <windows.h>

#include <bit>

#include "platform/input_file.h"

namespace {

/// The handle that OpenInputFile kept as an integer, as the bits it was.
HANDLE HandleOf(const InputFile& file) { return std::bit_cast<HANDLE>(file.handle); }

/// Why the open of `path` failed with `error`. A folder cannot be opened as
/// a file at all, so it is known by its attributes.
InputFailure ClassifyOpenFailure(const std::string& path, DWORD error) {
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
      error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH) {
    return InputFailure::kNotFound;
  }
  if (error == ERROR_CANT_RESOLVE_FILENAME) return InputFailure::kLinkLoop;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return InputFailure::kIsDirectory;
  }
  return InputFailure::kCannotOpen;
}

}  // namespace

// Other programs may go on writing, renaming or removing the file while it
// is read, as they could while std::ifstream read it. Only a file on a disk
// (FILE_TYPE_DISK) is read: a pipe, a console or a device such as NUL is
// refused.
InputFailure OpenInputFile(const std::string& path, InputFile& file) {
  const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return ClassifyOpenFailure(path, GetLastError());
  BY_HANDLE_FILE_INFORMATION information = {};
  InputFailure failure = InputFailure::kNone;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    failure = InputFailure::kNotRegularFile;
  } else if (GetFileInformationByHandle(handle, &information) == 0) {
    failure = InputFailure::kCannotRead;
  } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    failure = InputFailure::kIsDirectory;
  }
  if (failure != InputFailure::kNone) {
    CloseHandle(handle);
    return failure;
  }
  file.handle = reinterpret_cast<std::intptr_t>(handle);
  file.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  file.identity = {information.dwVolumeSerialNumber,
                   (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
  return InputFailure::kNone;
}

bool ReadInputFile(const InputFile& file, std::uint64_t offset, std::size_t size,
                   std::uint8_t* out) {
  std::size_t done = 0;
  while (done < size) {
    const std::uint64_t at = offset + done;
    OVERLAPPED position = {};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    const std::size_t left = size - done;
    const DWORD wanted = left > MAXDWORD ? MAXDWORD : static_cast<DWORD>(left);
    DWORD got = 0;
    if (ReadFile(HandleOf(file), out + done, wanted, &got, &position) == 0 || got == 0) {
      return false;
    }
    done += got;
  }
  return true;
}

void CloseInputFile(InputFile& file) {
  if (file.handle == -1) return;
  CloseHandle(HandleOf(file));
  file.handle = -1;
}

bool IdentifyFile(const std::string& path, FileIdentity& identity) {
  const HANDLE handle =
      CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information = {};
  const bool known = GetFileInformationByHandle(handle, &information) != 0;
  CloseHandle(handle);
  if (!known) return false;
  identity = {information.dwVolumeSerialNumber,
              (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
  return true;
}
