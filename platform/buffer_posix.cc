// The large pages of the whole-disk buffers on POSIX systems: an mmap of
// 2 MiB on a 2 MiB boundary with Linux's hint to back it by one large page.
#include "platform/buffer.h"

// Builds without large pages (TRACKLOOM_EXACT_BUFFERS, the sanitizer and
// fuzz builds) allocate every buffer with exactly its size, so that a write
// one byte past a buffer leaves memory that the program owns.
#if !defined(TRACKLOOM_EXACT_BUFFERS) && defined(__linux__) && __has_include(<sys/mman.h>)
#include <sys/mman.h>
#define TRACKLOOM_LINUX_LARGE_PAGES 1
#endif

#ifdef TRACKLOOM_LINUX_LARGE_PAGES
namespace {

/// Every whole-disk buffer, 860160 to 2088960 bytes, fits in one large page.
constexpr std::size_t kLargePageSize = std::size_t{2} << 20;

/// Maps `size` bytes of fresh memory, or returns nullptr.
std::uint8_t* MapMemory(std::size_t size) {
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(memory);
}

/// How far `at` lies past the last 2 MiB boundary.
std::size_t PastBoundary(const std::uint8_t* at) {
  return reinterpret_cast<std::uintptr_t>(at) % kLargePageSize;
}

/// Maps the 2 MiB of one large page at a 2 MiB boundary and nothing more:
/// the process keeps exactly the pages it uses of its address space. Recent
/// kernels place a mapping of this size on the boundary by themselves; where
/// one does not, twice the size is mapped for a moment and all but the
/// aligned 2 MiB inside it unmapped again.
std::uint8_t* MapAlignedLargePage() {
  std::uint8_t* page = MapMemory(kLargePageSize);
  if (page == nullptr || PastBoundary(page) == 0) return page;
  munmap(page, kLargePageSize);
  std::uint8_t* span = MapMemory(2 * kLargePageSize);
  if (span == nullptr) return nullptr;
  const std::size_t past = PastBoundary(span);
  const std::size_t lead = past == 0 ? 0 : kLargePageSize - past;
  if (lead != 0) munmap(span, lead);
  munmap(span + lead + kLargePageSize, kLargePageSize - lead);
  return span + lead;
}

}  // namespace

// The kernel fills a large page in one fault where 4 KiB pages take over
// 500, and the faults, not the stages, were most of a conversion's time. Each
// page holds a little more memory than its buffer, the sector image's
// 1.2 MiB more.
std::uint8_t* ObtainLargePage(std::size_t size) {
  if (size > kLargePageSize) return nullptr;
  std::uint8_t* page = MapAlignedLargePage();
  if (page == nullptr) return nullptr;
  // Only a hint: where large pages are off, the page fills 4 KiB at a time.
  madvise(page, kLargePageSize, MADV_HUGEPAGE);
  return page;
}
#else
// Other POSIX systems, and the builds with exact buffers, use the plain
// allocation of ObtainBuffer.
std::uint8_t* ObtainLargePage(std::size_t) { return nullptr; }
#endif
