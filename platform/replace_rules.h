// The rules of replacing a file that hold on every platform: the name of the
// temporary file written beside the file it replaces, the classes into which
// each platform sorts its errors, and what a failure of each class allows.
// replace_file_posix.cc and replace_file_windows.cc follow them; nothing here
// makes a system call.
#ifndef TRACKLOOM_PLATFORM_REPLACE_RULES_H_
#define TRACKLOOM_PLATFORM_REPLACE_RULES_H_

#include <cstddef>
#include <string>
#include <string_view>

/// Longest name of a directory entry on the common file systems, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;
/// Random characters in the name of a temporary file.
inline constexpr std::size_t kRandomDigits = 8;
/// Names tried for the temporary file before the replacement gives up.
inline constexpr int kCreateAttempts = 100;

/// `kRandomDigits` characters from [0-9a-z], different on every call and in
/// every process.
std::string RandomDigits();

/// The name of the temporary file that replaces the file named `name` (a
/// name without its directory): "<name>.<digits>.tmp", never hidden, and
/// offered by no emulator that lists ".hfe" files. Where that would pass
/// kMaxNameBytes, `name` is shortened, at a character boundary of UTF-8.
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

/// The rule for a failure of `failure` at `step` while writing a temporary
/// file; `had_old_file` tells whether a regular file stood at the output path
/// before the run. Where no temporary file may be created, or a second copy
/// finds no room beside the old file, the file is written in place; anything
/// else that fails ends the replacement.
ReplaceDecision DecideAfterFailure(ReplaceStep step, FailureClass failure, bool had_old_file);

#endif  // TRACKLOOM_PLATFORM_REPLACE_RULES_H_
