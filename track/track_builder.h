// The track-stream builder: lays out every track side of a DSK input as the
// track stream that a real drive would read.
#ifndef TRACKLOOM_TRACK_TRACK_BUILDER_H_
#define TRACKLOOM_TRACK_TRACK_BUILDER_H_

#include <cstddef>
#include <cstdint>

#include "image/geometry.h"

/// The fixed bytes that open an address field, after its sync mark.
inline constexpr std::uint8_t kAddressFieldBytes[3] = {0x95, 0x6A, 0xFE};
/// The fixed bytes that open a data field, after its sync mark.
inline constexpr std::uint8_t kDataFieldBytes[2] = {0x6A, 0x95};
/// The byte that closes an address field and a data field.
inline constexpr std::uint8_t kFieldEndValue = 0x5A;
/// Cells of the gap between the address field and the data mark of a sector.
inline constexpr std::uint32_t kFieldGapCells = 3;
/// Cells of the gap after the data field of a sector.
inline constexpr std::uint32_t kSectorGapCells = 29;

/// One track stream being assembled.
extern std::uint8_t g_track_buffer[kTrackStreamBytes];
/// Byte offset in g_track_buffer at which the next cell goes.
extern std::uint32_t g_append_position;

/// Reads g_sector_image and fills the whole of g_cell_image, obtaining it
/// first: per track side a leading gap, 21 sector blocks and a closing gap.
void BuildCellImage();

/// Appends `count` copies of the cell (value, control) to g_track_buffer at
/// g_append_position. The caller stays within one track stream.
void AppendCells(std::uint8_t value, std::uint8_t control, std::uint32_t count);

/// Appends one data cell for each of the `count` bytes at `values`, in order,
/// as `count` calls of AppendCells(value, kDataCell, 1) would.
void AppendDataCells(const std::uint8_t* values, std::uint32_t count);

/// Returns the checksum of a 256-byte sector: a chain of additions in which
/// the carry of each addition enters the next; the last carry is dropped.
std::uint8_t SectorChecksum(const std::uint8_t* sector);

#endif  // TRACKLOOM_TRACK_TRACK_BUILDER_H_
