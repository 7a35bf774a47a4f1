#include "platform/buffer.h"

#include <cstdio>
#include <cstdlib>

// std::malloc rather than new (std::nothrow): the C++ runtime of a build
// without exceptions (the web page's module) ends the program inside a
// failing new, even the one that promises not to throw.
bool TryObtainBuffer(std::uint8_t** buffer, std::size_t size) {
  if (*buffer != nullptr) return true;
  *buffer = ObtainLargePage(size);
  if (*buffer == nullptr) *buffer = static_cast<std::uint8_t*>(std::malloc(size));
  return *buffer != nullptr;
}

// Through C's standard output, which std::cout writes through while the two
// are synchronised, as they always are here: the web page's module then
// links no streams.
void ObtainBuffer(std::uint8_t** buffer, std::size_t size) {
  if (!TryObtainBuffer(buffer, size)) {
    std::fputs("Out of memory\n", stdout);
    std::fflush(stdout);
    std::exit(-1);
  }
}
