// Replacing the output file all or nothing. The new file is written under a
// temporary name beside the file it replaces, flushed to the medium and
// renamed over it, so that the output path holds either the old file or the
// whole new one, whatever happens during the write; an interrupted run
// removes the temporary file. Where no temporary file can be made but the
// file itself can be written (a directory that may not be written, a medium
// with room for one image but not two), the file is written in place, as it
// would be opened by any program. Devices and FIFOs are always written
// directly.
//
// The calls of each platform stay behind these functions: the writer calls
// BeginOutputFile, WriteOutputFile for each piece, then CommitOutputFile.
#ifndef TRACKLOOM_HFE_OUTPUT_FILE_H_
#define TRACKLOOM_HFE_OUTPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

/// Opens the file that will become `path`: a new temporary file beside the
/// file that `path` names, or the file itself where it must be written in
/// place. False when neither can be opened.
bool BeginOutputFile(const std::string& path);

/// Appends `size` bytes to the file that BeginOutputFile opened; false when
/// they could not all be written.
bool WriteOutputFile(const std::uint8_t* data, std::size_t size);

/// Flushes the written file to the medium, closes it and, for a temporary
/// file, renames it over the output path. False when any step failed.
bool CommitOutputFile();

/// After a failed step: true when the failure is one that writing in place
/// avoids (no right to create the temporary file, or no room for a second
/// copy beside an old file). The temporary file is then removed and the
/// output path opened in place, to be written again from the first byte.
bool RetryOutputFileInPlace();

/// After a failed step: removes what this run created (the temporary file,
/// or a regular file written in place) and closes what is open.
void AbandonOutputFile();

#endif  // TRACKLOOM_HFE_OUTPUT_FILE_H_
