// The rules of replacing a file that hold on every platform: the name of the
// temporary file written beside the file it replaces, the classes into which
// each platform sorts its errors, and what a failure of each class allows.
// replace_file_posix.cc and replace_file_windows.cc follow them; nothing here
// makes a system call.
#ifndef TRACKLOOM_PLATFORM_REPLACE_RULES_H_
#define TRACKLOOM_PLATFORM_REPLACE_RULES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// Longest name of a directory entry on the common file systems, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;
/// Random characters in the name of a temporary file.
inline constexpr std::size_t kRandomDigits = 8;
/// Names tried for the temporary file, and looks at an output path that
/// other programs keep changing, before the replacement gives up.
inline constexpr int kCreateAttempts = 100;

/// `kRandomDigits` characters from [0-9a-z], different on every call and in
/// every process.
std::string RandomDigits();

/// The name of the temporary file that replaces the file named `name` (a
/// name without its directory): "<name>.<digits>.tmp", offered by no
/// emulator that lists ".hfe" files. Where that would pass kMaxNameBytes,
/// `name` is shortened, at a character boundary of UTF-8. It is never
/// hidden: where it would begin with '.' (a name such as ".hfe", or one
/// shortened to nothing), it begins with "tmp" instead.
std::string TemporaryName(std::string_view name, std::string_view digits);

/// The step of a replacement that failed.
enum class ReplaceStep {
  /// Creating the temporary file, or opening the path itself to write in place.
  kCreate,
  /// Writing, flushing or closing the file.
  kWrite,
  /// Renaming the temporary file over the old file.
  kRename,
};

/// What a platform's error means to a replacement.
enum class FailureClass {
  /// The name is taken already.
  kNameTaken,
  /// The call was interrupted by a signal before it did anything.
  kInterrupted,
  /// No right to create the file there (EACCES, EPERM).
  kNoRight,
  /// No room, or no quota, for the file (ENOSPC, EDQUOT).
  kNoRoom,
  /// Anything else: an I/O error, a read-only medium, a file-size limit.
  kOther,
};

/// What a replacement does after a failed step.
enum class ReplaceDecision {
  /// Creates the temporary file again, under another name.
  kTryAnotherName,
  /// Removes the temporary file and writes the output path itself.
  kWriteInPlace,
  /// Removes what this run created and reports the failure.
  kGiveUp,
};

/// Bytes that a file system may take beyond a file's data where its room
/// cannot be reserved before the old file is emptied: the blocks that map
/// the data (ext2's and ext3's indirect blocks, one for every 256 blocks of
/// 1 KiB, an extent tree), and its own reserves, as measured on every file
/// system that the tests mount.
std::uint64_t InPlaceMargin(std::uint64_t new_size);

/// True when `free_space` bytes free on the medium hold a new file of
/// `new_size` bytes and InPlaceMargin, written in place of an old one where
/// the file system cannot reserve the room first. The old file's blocks are
/// not counted: shared with a copy, compressed or kept by a snapshot, they
/// need not come back when it is emptied.
bool FreeSpaceHoldsNewFile(std::uint64_t free_space, std::uint64_t new_size);

/// The rule for a failure of `failure` at `step` while a temporary file is
/// written. `room_in_place` tells whether a regular file stood at the output
/// path before the run and the free space of its file system holds the new
/// file. Only where no temporary file can be
/// created at all (no right to, or no room for, a new entry) is the file
/// written in place, and only over such an old file; a temporary file that
/// fails once it exists ends the replacement, so that the old file stays.
ReplaceDecision DecideAfterFailure(ReplaceStep step, FailureClass failure, bool room_in_place);

#endif  // TRACKLOOM_PLATFORM_REPLACE_RULES_H_
