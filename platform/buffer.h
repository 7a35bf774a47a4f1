// The whole-disk buffers. ObtainBuffer, in buffer.cc, holds on every
// platform; the large pages behind it are the platform's: buffer_posix.cc
// maps them on Linux, buffer_windows.cc has none. CMake picks the one.
#ifndef TRACKLOOM_PLATFORM_BUFFER_H_
#define TRACKLOOM_PLATFORM_BUFFER_H_

#include <cstddef>
#include <cstdint>

/// Makes *buffer point to `size` bytes of uninitialised storage, allocating
/// it on the first call only; the storage is kept until the process ends.
/// Where the platform offers large pages, the storage is a 2 MiB page of its
/// own with the kernel's hint to back it by one large page; otherwise, in
/// builds without large pages (the sanitizer and fuzz builds), or when no
/// such page is left, it is allocated as exactly `size` bytes.
/// When the memory cannot be obtained, prints "Out of memory\n" and ends the
/// process with exit status -1: no stage ever runs through a missing buffer.
void ObtainBuffer(std::uint8_t** buffer, std::size_t size);

/// ObtainBuffer for a caller that reports the failure itself: false, with
/// *buffer left nullptr, when the memory cannot be obtained.
bool TryObtainBuffer(std::uint8_t** buffer, std::size_t size);

/// The platform's side of ObtainBuffer: `size` bytes at the start of a large
/// page of their own, never released; nullptr when they do not fit in one,
/// no page is left, or the platform or the build has none.
std::uint8_t* ObtainLargePage(std::size_t size);

#endif  // TRACKLOOM_PLATFORM_BUFFER_H_
