// The DSK sector image: the 256-byte sectors of all 160 track sides, one
// after another, sector s of track index t at t * 5376 + s * 256.
#ifndef TRACKLOOM_IMAGE_SECTOR_IMAGE_H_
#define TRACKLOOM_IMAGE_SECTOR_IMAGE_H_

#include <cstddef>
#include <cstdint>

/// The sector data of a DSK input, kSectorImageSize bytes once loaded.
extern std::uint8_t* g_sector_image;

/// The number of DSK variants: the sector data bare, after a 256-byte header,
/// or before a 128-byte or a 4-byte epilogue.
inline constexpr std::size_t kDskVariants = 4;
/// File size of each DSK variant; the size alone tells the variant.
inline constexpr std::uint64_t kDskFileSizes[kDskVariants] = {860160, 860416, 860288, 860164};
/// File byte at which the sector data of each variant starts.
inline constexpr std::uint64_t kDskDataStarts[kDskVariants] = {0, 256, 0, 0};
/// Console label of each variant, printed once the file is accepted.
inline constexpr const char* kDskSizeLabels[kDskVariants] = {
    "840K\n", "840K with 256 byte header\n", "840K with 128 byte epilogue\n",
    "840K with 4 byte epilogue\n"};

/// Returns the DSK variant of a file of `file_size` bytes, or kDskVariants
/// when no variant has that size.
std::size_t FindDskVariant(std::uint64_t file_size);

#endif  // TRACKLOOM_IMAGE_SECTOR_IMAGE_H_
