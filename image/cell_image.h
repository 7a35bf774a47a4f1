// The cell image: the 160 track streams of the disk, track index t at
// t * 12928. Each cell is a value byte (the byte of the track before MFM
// encoding) and a control byte that says how it is written. It is also the
// whole content of an AIM file.
#ifndef TRACKLOOM_IMAGE_CELL_IMAGE_H_
#define TRACKLOOM_IMAGE_CELL_IMAGE_H_

#include <cstddef>
#include <cstdint>

/// The cell image, kCellImageSize bytes once built or loaded.
extern std::uint8_t* g_cell_image;

/// Control byte of a cell written as an ordinary MFM byte.
inline constexpr std::uint8_t kDataCell = 0;
/// Control byte of a mark cell; only the values below make it a sync mark.
inline constexpr std::uint8_t kMarkCell = 1;
/// Control byte of the last cell of a built track stream; it ends nothing.
inline constexpr std::uint8_t kEndCell = 2;

/// The two value bytes that make a mark cell a sync mark; they mean the same.
inline constexpr std::uint8_t kSyncMarkValue = 0x00;
inline constexpr std::uint8_t kSyncMarkAltValue = 0xA4;

/// True for a sync mark: a mark cell whose value byte is 0x00 or 0xA4. Every
/// other cell, whatever its control byte, is encoded as data.
constexpr bool IsSyncMark(std::uint8_t value, std::uint8_t control) {
  return control == kMarkCell && (value == kSyncMarkValue || value == kSyncMarkAltValue);
}

#endif  // TRACKLOOM_IMAGE_CELL_IMAGE_H_
