// Reading an input file by its name. The platform's calls stay behind these
// functions: input_file_posix.cc on POSIX systems and input_file_windows.cc
// on Windows, picked by CMake.
//
// Only a regular file is read. What else a name can lead to is refused by
// the open itself, with no check of the name before it that the file could
// change under: a folder, and a FIFO, a device or a socket, which a plain
// open for reading could wait on for ever (a FIFO without a writer) or
// which are no file of bytes at all.
#ifndef TRACKLOOM_PLATFORM_INPUT_FILE_H_
#define TRACKLOOM_PLATFORM_INPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

/// Why an input could not be opened or read; each has one message in
/// kInputFailureMessages.
enum class InputFailure : std::uint8_t {
  kNone,
  kNotFound,
  /// A loop of symbolic links, or a chain longer than the system follows.
  kLinkLoop,
  kIsDirectory,
  kNotRegularFile,
  /// Permission denied, or any other refusal of the open.
  kCannotOpen,
  kCannotRead,
};

/// The message of each InputFailure, in its order.
inline constexpr const char* kInputFailureMessages[] = {
    "",
    "not found",
    "too many levels of symbolic links",
    "is a directory",
    "not a regular file",
    "cannot be opened",
    "cannot be read",
};

/// What tells one file from every other, whatever name it is reached by: its
/// device (or volume) and its number on it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

/// An input file open for reading: the platform's handle, its size in bytes
/// and its identity, as the open found them.
struct InputFile {
  std::intptr_t handle = -1;
  std::uint64_t size = 0;
  FileIdentity identity;
};

/// Opens the regular file at `path` for reading as `file`, never waiting on
/// what the name leads to. Returns InputFailure::kNone, or why it is refused
/// (`file` is then left closed).
InputFailure OpenInputFile(const std::string& path, InputFile& file);

/// Reads `size` bytes at byte `offset` of the open `file` into `out`; false
/// when they could not all be read.
bool ReadInputFile(const InputFile& file, std::uint64_t offset, std::size_t size,
                   std::uint8_t* out);

/// Closes `file`, if it is open.
void CloseInputFile(InputFile& file);

/// Sets `identity` to that of the file that `path` leads to (through any
/// links); false when there is none or it cannot be asked.
bool IdentifyFile(const std::string& path, FileIdentity& identity);

#endif  // TRACKLOOM_PLATFORM_INPUT_FILE_H_
