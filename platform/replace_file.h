// Replacing a file all or nothing. The platform's calls (creating, flushing
// and renaming files, and the clean-up on an interrupting signal) stay behind
// this one function: replace_file_posix.cc on POSIX systems and
// replace_file_windows.cc on Windows, picked by CMake, following the rules of
// replace_rules.h that hold on both.
//
// The new file is written under a temporary name beside the file it
// replaces, flushed to the medium and renamed over it, so that the path holds
// either the old file or the whole new one, whatever happens during the
// write; an interrupted run removes the temporary file. Where no temporary
// file can be made but the file itself can be written (a directory that may
// not be written, a medium with room for one image but not two), the file is
// written in place, as it would be opened by any program. Devices and FIFOs
// are always written directly.
#ifndef TRACKLOOM_PLATFORM_REPLACE_FILE_H_
#define TRACKLOOM_PLATFORM_REPLACE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>

/// Why a file could not be replaced, in the terms of no platform; each has
/// one message in kWriteFailureMessages.
enum class WriteFailure : std::uint8_t {
  kNone,
  /// Any other failure: another program kept changing the path, a lock, a
  /// flush that the medium refused.
  kOther,
  /// The folder that would hold the file does not exist (or a part of its
  /// path is no folder).
  kNoFolder,
  kPermissionDenied,
  kReadOnly,
  kNoRoom,
  /// A file-size limit (ulimit -f).
  kTooLarge,
  kNameTooLong,
  kIsDirectory,
  kLinkLoop,
  kInputOutput,
  /// The path leads to the input, by whatever name or link.
  kIsInput,
};

/// The message of each WriteFailure, in its order, as it follows the path.
inline constexpr const char* kWriteFailureMessages[] = {
    "",
    "cannot be written",
    "cannot be written: the folder does not exist",
    "cannot be written: permission denied",
    "cannot be written: read-only file system",
    "cannot be written: no space left on the device",
    "cannot be written: file too large",
    "cannot be written: file name too long",
    "cannot be written: is a directory",
    "cannot be written: too many levels of symbolic links",
    "cannot be written: input/output error",
    "is the input itself, not replaced",
};
static_assert(std::size(kWriteFailureMessages) ==
                  static_cast<std::size_t>(WriteFailure::kIsInput) + 1,
              "one message for each WriteFailure");

/// Writes `pieces`, one after the other, as the whole content of the file at
/// `path`, replacing any file there. WriteFailure::kNone once the whole file
/// is on the medium under its name; otherwise why it could not be, with the
/// path left as it was (but for the cases written in place). Where `path`
/// leads to the file that `input` names (by a link, a hard link or any other
/// way), nothing is written and the result is WriteFailure::kIsInput; an
/// empty `input` names no file.
WriteFailure ReplaceFile(const std::string& path,
                         std::span<const std::span<const std::uint8_t>> pieces,
                         const std::string& input);

#endif  // TRACKLOOM_PLATFORM_REPLACE_FILE_H_
