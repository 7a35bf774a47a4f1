// Disk geometry and the sizes of the whole-disk buffers.
//
// Trackloom handles one disk format only: 80 cylinders, 2 sides, 21 sectors
// of 256 bytes on every track side. Track sides are numbered by their track
// index t = 2 * cylinder + side, and every whole-disk buffer holds them in
// ascending track index.
#ifndef TRACKLOOM_IMAGE_GEOMETRY_H_
#define TRACKLOOM_IMAGE_GEOMETRY_H_

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kCylinders = 80;
inline constexpr std::size_t kSides = 2;
inline constexpr std::size_t kTrackSides = kCylinders * kSides;
inline constexpr std::size_t kSectorsPerTrack = 21;
inline constexpr std::size_t kSectorSize = 256;
inline constexpr std::size_t kSectorBytesPerTrack = kSectorsPerTrack * kSectorSize;
inline constexpr std::size_t kSectorImageSize = kTrackSides * kSectorBytesPerTrack;

// A track stream is a leading gap, one sector block per sector, a closing
// gap and the end cell.
inline constexpr std::uint32_t kLeadingGapCells = 144;
inline constexpr std::uint32_t kSectorBlockCells = 300;
inline constexpr std::uint32_t kClosingGapCells = 19;
inline constexpr std::uint32_t kCellsPerTrack =
    kLeadingGapCells + kSectorsPerTrack * kSectorBlockCells + kClosingGapCells + 1;

/// A cell is a value byte followed by a control byte.
inline constexpr std::size_t kCellBytes = 2;
inline constexpr std::size_t kTrackStreamBytes = kCellsPerTrack * kCellBytes;
inline constexpr std::size_t kCellImageSize = kTrackSides * kTrackStreamBytes;

/// Each cell becomes two bytes of MFM bit cells, so an MFM track has the size
/// of its track stream.
inline constexpr std::size_t kMfmTrackBytes = kTrackStreamBytes;
inline constexpr std::size_t kMfmImageSize = kTrackSides * kMfmTrackBytes;

static_assert(kSectorImageSize == 860160);
static_assert(kCellsPerTrack == 6464);
static_assert(kCellImageSize == 2068480);

#endif  // TRACKLOOM_IMAGE_GEOMETRY_H_
