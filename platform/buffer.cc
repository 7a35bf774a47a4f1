#include "platform/buffer.h"

#include <cstdlib>
#include <iostream>
#include <new>

bool TryObtainBuffer(std::uint8_t** buffer, std::size_t size) {
  if (*buffer != nullptr) return true;
  *buffer = ObtainLargePage(size);
  if (*buffer == nullptr) *buffer = new (std::nothrow) std::uint8_t[size];
  return *buffer != nullptr;
}

void ObtainBuffer(std::uint8_t** buffer, std::size_t size) {
  if (!TryObtainBuffer(buffer, size)) {
    std::cout << "Out of memory\n" << std::flush;
    std::exit(-1);
  }
}
