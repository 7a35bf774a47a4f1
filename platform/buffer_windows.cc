// Windows grants large pages only to processes holding the lock-pages
// privilege, so the buffers come from the plain allocation of ObtainBuffer.
#include "platform/buffer.h"

std::uint8_t* ObtainLargePage(std::size_t) { return nullptr; }
