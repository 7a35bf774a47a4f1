// Reading an input file on POSIX systems: open with O_NONBLOCK, fstat, and
// pread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/input_file.h"

namespace {

/// Why the open of `path` failed with `error`. A name that leads nowhere is
/// not found; a folder that may not be listed is still a folder.
InputFailure ClassifyOpenFailure(const std::string& path, int error) {
  if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) return InputFailure::kNotFound;
  if (error == ELOOP) return InputFailure::kLinkLoop;
  struct stat status = {};
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return InputFailure::kIsDirectory;
  }
  return InputFailure::kCannotOpen;
}

}  // namespace

// O_NONBLOCK lets the open of a FIFO return at once instead of waiting for
// a writer (and one of a device without waiting for its carrier), so that
// fstat can refuse it; a regular file reads the same with it. O_NOCTTY keeps
// a terminal from becoming the program's own.
InputFailure OpenInputFile(const std::string& path, InputFile& file) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) return ClassifyOpenFailure(path, errno);
  struct stat status = {};
  InputFailure failure = InputFailure::kNone;
  if (fstat(descriptor, &status) != 0) {
    failure = InputFailure::kCannotRead;
  } else if (S_ISDIR(status.st_mode)) {
    failure = InputFailure::kIsDirectory;
  } else if (!S_ISREG(status.st_mode)) {
    failure = InputFailure::kNotRegularFile;
  }
  if (failure != InputFailure::kNone) {
    close(descriptor);
    return failure;
  }
  file.handle = descriptor;
  file.size = static_cast<std::uint64_t>(status.st_size);
  file.identity = {static_cast<std::uint64_t>(status.st_dev),
                   static_cast<std::uint64_t>(status.st_ino)};
  return InputFailure::kNone;
}

bool ReadInputFile(const InputFile& file, std::uint64_t offset, std::size_t size,
                   std::uint8_t* out) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(static_cast<int>(file.handle), out + done, size - done,
                              static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

void CloseInputFile(InputFile& file) {
  if (file.handle < 0) return;
  close(static_cast<int>(file.handle));
  file.handle = -1;
}

bool IdentifyFile(const std::string& path, FileIdentity& identity) {
  struct stat status = {};
  if (stat(path.c_str(), &status) != 0) return false;
  identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  return true;
}
