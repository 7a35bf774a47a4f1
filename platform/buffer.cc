#include "platform/buffer.h"

#include <cstdlib>
#include <iostream>
#include <new>

void ObtainBuffer(std::uint8_t** buffer, std::size_t size) {
  if (*buffer != nullptr) return;
  *buffer = ObtainLargePage(size);
  if (*buffer == nullptr) *buffer = new (std::nothrow) std::uint8_t[size];
  if (*buffer == nullptr) {
    std::cout << "Out of memory\n" << std::flush;
    std::exit(-1);
  }
}
