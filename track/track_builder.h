// The track-stream builder: lays out every track side of a DSK input as the
// track stream that a real drive would read.
#ifndef TRACKLOOM_TRACK_TRACK_BUILDER_H_
#define TRACKLOOM_TRACK_TRACK_BUILDER_H_

#include <cstddef>
#include <cstdint>

#include "image/geometry.h"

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
