#include "track/track_builder.h"

#include <cstring>

#include "image/buffer.h"
#include "image/cell_image.h"
#include "image/sector_image.h"

std::uint8_t g_track_buffer[kTrackStreamBytes];
std::uint32_t g_append_position = 0;

namespace {

constexpr std::uint8_t kGapValue = 0xAA;
constexpr std::uint8_t kFieldEndValue = 0x5A;
constexpr std::uint32_t kFieldGapCells = 3;
constexpr std::uint32_t kSectorGapCells = 29;

// Address field 7 + field gap 3 + data field 3 + sector 256 + checksum and
// end 2 + sector gap 29.
static_assert(7 + kFieldGapCells + 3 + kSectorSize + 2 + kSectorGapCells == kSectorBlockCells);

}  // namespace

void AppendCells(std::uint8_t value, std::uint8_t control, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    g_track_buffer[g_append_position] = value;
    g_track_buffer[g_append_position + 1] = control;
    g_append_position += kCellBytes;
  }
}

std::uint8_t SectorChecksum(const std::uint8_t* sector) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < kSectorSize; ++i) {
    if (sum > 0xFF) sum = static_cast<std::uint16_t>((sum + 1) & 0xFF);  // carry in
    sum = static_cast<std::uint16_t>(sum + sector[i]);
  }
  return static_cast<std::uint8_t>(sum & 0xFF);  // the last carry is dropped
}

void BuildCellImage() {
  ObtainBuffer(&g_cell_image, kCellImageSize);
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    const auto track = static_cast<std::uint8_t>(t);
    g_append_position = 0;
    AppendCells(kGapValue, kDataCell, kLeadingGapCells);  // leading gap
    for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
      const std::uint8_t* sector = g_sector_image + t * kSectorBytesPerTrack + s * kSectorSize;
      AppendCells(kSyncMarkValue, kMarkCell, 1);  // address mark
      AppendCells(0x95, kDataCell, 1);            // address field
      AppendCells(0x6A, kDataCell, 1);
      AppendCells(0xFE, kDataCell, 1);
      AppendCells(track, kDataCell, 1);                         // track byte
      AppendCells(static_cast<std::uint8_t>(s), kDataCell, 1);  // sector byte
      AppendCells(kFieldEndValue, kDataCell, 1);                // end of address field
      AppendCells(kGapValue, kDataCell, kFieldGapCells);        // field gap
      AppendCells(kSyncMarkValue, kMarkCell, 1);                // data mark
      AppendCells(0x6A, kDataCell, 1);                          // data field
      AppendCells(0x95, kDataCell, 1);
      for (std::size_t i = 0; i < kSectorSize; ++i) {
        AppendCells(sector[i], kDataCell, 1);  // sector data
      }
      AppendCells(SectorChecksum(sector), kDataCell, 1);   // checksum
      AppendCells(kFieldEndValue, kDataCell, 1);           // end of data field
      AppendCells(kGapValue, kDataCell, kSectorGapCells);  // sector gap
    }
    AppendCells(kGapValue, kDataCell, kClosingGapCells);  // closing gap
    AppendCells(kGapValue, kEndCell, 1);                  // end cell
    std::memcpy(g_cell_image + t * kTrackStreamBytes, g_track_buffer, kTrackStreamBytes);
  }
}
