// WebAssembly has no large pages: a module's memory is one linear array, so
// the buffers come from the plain allocation of ObtainBuffer.
#include "platform/buffer.h"

std::uint8_t* ObtainLargePage(std::size_t) { return nullptr; }
