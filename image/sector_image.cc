/*
 * Holds the sector image pointer and finds a DSK variant by exact file size.
 */
#include "image/sector_image.h"

std::uint8_t* g_sector_image = nullptr;

std::size_t FindDskVariant(std::uint64_t file_size) {
  std::size_t variant = 0;
  while (variant < kDskVariants && kDskFileSizes[variant] != file_size) ++variant;
  return variant;
}
