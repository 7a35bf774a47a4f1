#include "image/buffer.h"

#include <cstdlib>
#include <iostream>
#include <new>

#if defined(__linux__) && __has_include(<sys/mman.h>)
#include <sys/mman.h>
#define TRACKLOOM_LARGE_PAGES 1
#endif

namespace {

#ifdef TRACKLOOM_LARGE_PAGES
/// Every whole-disk buffer, 860160 to 2088960 bytes, fits in one large page.
constexpr std::size_t kLargePageSize = std::size_t{2} << 20;

/// Returns `size` bytes at the start of a large page of their own, or
/// nullptr when they do not fit in one or no page is left. The kernel fills
/// a large page in one fault where 4 KiB pages take over 500, and the faults,
/// not the stages, were most of a conversion's time. Each page holds a
/// little more memory than its buffer, the sector image's 1.2 MiB more.
std::uint8_t* ObtainLargePage(std::size_t size) {
  if (size > kLargePageSize) return nullptr;
  void* page = std::aligned_alloc(kLargePageSize, kLargePageSize);
  if (page == nullptr) return nullptr;
  // Only a hint: where large pages are off, the page fills 4 KiB at a time.
  madvise(page, kLargePageSize, MADV_HUGEPAGE);
  return static_cast<std::uint8_t*>(page);
}
#else
std::uint8_t* ObtainLargePage(std::size_t) { return nullptr; }
#endif

}  // namespace

void ObtainBuffer(std::uint8_t** buffer, std::size_t size) {
  if (*buffer != nullptr) return;
  *buffer = ObtainLargePage(size);
  if (*buffer == nullptr) *buffer = new (std::nothrow) std::uint8_t[size];
  if (*buffer == nullptr) {
    std::cout << "Out of memory\n" << std::flush;
    std::exit(-1);
  }
}
