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

#include <cstdint>
#include <span>
#include <string>

/// Writes `pieces`, one after the other, as the whole content of the file at
/// `path`, replacing any file there. True once the whole file is on the
/// medium under its name; false when it could not be, with the path left as
/// it was (but for the cases written in place). Where `path` leads to the
/// file that `input` names (by a link, a hard link or any other way), nothing
/// is written and the result is false; an empty `input` names no file.
bool ReplaceFile(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces,
                 const std::string& input);

#endif  // TRACKLOOM_PLATFORM_REPLACE_FILE_H_
