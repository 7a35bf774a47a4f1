#include "track/track_builder.h"

#include <bit>
#include <cstring>

#include "image/cell_image.h"
#include "image/sector_image.h"
#include "platform/buffer.h"

std::uint8_t g_track_buffer[kTrackStreamBytes];
std::uint32_t g_append_position = 0;

namespace {

constexpr std::uint8_t kGapValue = 0xAA;

// Address field 7 + field gap 3 + data field 3 + sector 256 + checksum and
// end 2 + sector gap 29.
static_assert(7 + kFieldGapCells + 3 + kSectorSize + 2 + kSectorGapCells == kSectorBlockCells);

}  // namespace

void AppendCells(std::uint8_t value, std::uint8_t control, std::uint32_t count) {
  // Byte stores may alias the append position, so it is read and written
  // once per call rather than once per cell.
  std::uint8_t* out = g_track_buffer + g_append_position;
  for (std::uint32_t i = 0; i < count; ++i, out += kCellBytes) {
    out[0] = value;
    out[1] = control;
  }
  g_append_position += 2 * count;
}

// Each cell is stored as one 16-bit word, the value byte in its low half on
// the little-endian machines Trackloom is built for: a widening of bytes to
// words, which the compiler does many cells at a time, where two byte
// stores a cell stay one cell at a time in WebAssembly.
static_assert(std::endian::native == std::endian::little);

void AppendDataCells(const std::uint8_t* values, std::uint32_t count) {
  std::uint8_t* out = g_track_buffer + g_append_position;
  for (std::size_t i = 0; i < count; ++i) {
    const auto cell = static_cast<std::uint16_t>(values[i] | kDataCell << 8);
    std::memcpy(out + 2 * i, &cell, sizeof(cell));
  }
  g_append_position += 2 * count;
}

// The chain of additions needs no chain. Before each addition, the sum's
// low byte plus its carry is at most 255, and each carry takes 256 from the
// total and puts 1 back, so that value is the sum of the bytes so far folded
// into 1 to 255 (0 while every byte is 0). The last byte is added to it and
// the last carry is dropped. One plain sum thus gives the checksum, where the
// chain would wait for each addition in turn.
//
// The sum is taken eight bytes at a time, in four 16-bit lanes of a 64-bit
// word (each at most 2 * 32 * 255, which fits), then the last byte taken off.
static_assert(kSectorSize % 8 == 0 && 2 * kSectorSize / 8 * 255 <= 0xFFFF);
std::uint8_t SectorChecksum(const std::uint8_t* sector) {
  constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FF;
  std::uint64_t lanes = 0;
  for (std::size_t i = 0; i < kSectorSize; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, sector + i, sizeof(word));
    lanes += (word & kEvenBytes) + (word >> 8 & kEvenBytes);
  }
  lanes += lanes >> 32;
  lanes += lanes >> 16;
  const auto sum = static_cast<std::uint32_t>((lanes & 0xFFFF) - sector[kSectorSize - 1]);
  const std::uint32_t before_last = sum == 0 ? 0 : (sum - 1) % 0xFF + 1;
  return static_cast<std::uint8_t>((before_last + sector[kSectorSize - 1]) & 0xFF);
}

void BuildCellImage() {
  ObtainBuffer(&g_cell_image, kCellImageSize);
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    const auto track = static_cast<std::uint8_t>(t);
    g_append_position = 0;
    AppendCells(kGapValue, kDataCell, kLeadingGapCells);  // leading gap
    for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
      const std::uint8_t* sector = g_sector_image + t * kSectorBytesPerTrack + s * kSectorSize;
      AppendCells(kSyncMarkValue, kMarkCell, 1);         // address mark
      AppendCells(kAddressFieldBytes[0], kDataCell, 1);  // address field
      AppendCells(kAddressFieldBytes[1], kDataCell, 1);
      AppendCells(kAddressFieldBytes[2], kDataCell, 1);
      AppendCells(track, kDataCell, 1);                         // track byte
      AppendCells(static_cast<std::uint8_t>(s), kDataCell, 1);  // sector byte
      AppendCells(kFieldEndValue, kDataCell, 1);                // end of address field
      AppendCells(kGapValue, kDataCell, kFieldGapCells);        // field gap
      AppendCells(kSyncMarkValue, kMarkCell, 1);                // data mark
      AppendCells(kDataFieldBytes[0], kDataCell, 1);            // data field
      AppendCells(kDataFieldBytes[1], kDataCell, 1);
      AppendDataCells(sector, kSectorSize);                // sector data
      AppendCells(SectorChecksum(sector), kDataCell, 1);   // checksum
      AppendCells(kFieldEndValue, kDataCell, 1);           // end of data field
      AppendCells(kGapValue, kDataCell, kSectorGapCells);  // sector gap
    }
    AppendCells(kGapValue, kDataCell, kClosingGapCells);  // closing gap
    AppendCells(kGapValue, kEndCell, 1);                  // end cell
    std::memcpy(g_cell_image + t * kTrackStreamBytes, g_track_buffer, kTrackStreamBytes);
  }
}
