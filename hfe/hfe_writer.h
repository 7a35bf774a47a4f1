// The HFE image writer: lays the MFM image out in the HFE format and writes
// the file. An HFE file is a 512-byte header block, a 512-byte track list
// and one area of 51 blocks per cylinder, in which the two sides alternate
// in 256-byte halves of each block.
#ifndef TRACKLOOM_HFE_HFE_WRITER_H_
#define TRACKLOOM_HFE_HFE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/geometry.h"

inline constexpr std::size_t kHfeBlockSize = 512;
inline constexpr std::size_t kHfeHalfBlock = kHfeBlockSize / 2;
/// Blocks of one cylinder's area: each side's MFM bytes, rounded up to half blocks.
inline constexpr std::size_t kHfeBlocksPerCylinder =
    (kMfmTrackBytes + kHfeHalfBlock - 1) / kHfeHalfBlock;
/// One side's share of a cylinder area: its MFM bytes, then 0x22 filler.
inline constexpr std::size_t kHfeSideAreaBytes = kHfeBlocksPerCylinder * kHfeHalfBlock;
inline constexpr std::size_t kHfeCylinderBytes = kHfeBlocksPerCylinder * kHfeBlockSize;
inline constexpr std::size_t kHfeDataSize = kCylinders * kHfeCylinderBytes;
/// The first cylinder area follows the header and the track list.
inline constexpr std::size_t kHfeFirstTrackBlock = 2;
inline constexpr std::size_t kHfeFileSize = kHfeFirstTrackBlock * kHfeBlockSize + kHfeDataSize;
/// Filler after each side's MFM bytes in the last block of a cylinder area.
inline constexpr std::uint8_t kHfeFillerValue = 0x22;

static_assert(kHfeBlocksPerCylinder == 51);
static_assert(kHfeFileSize == 2089984);

/// The output path, composed by the driver: where WriteHfeImage writes.
extern std::string g_output_path;
/// The input file, set by the driver: WriteHfeImage never writes over it,
/// whatever link or other name the output path reaches it by.
extern std::string g_input_path;
/// Block 0 of the file.
extern std::uint8_t g_hfe_header[kHfeBlockSize];
/// Block 1 of the file.
extern std::uint8_t g_track_list[kHfeBlockSize];
/// The 160 side areas, track index t at t * kHfeSideAreaBytes.
extern std::uint8_t* g_side_areas;
/// The data region of the file, exactly as it is written after block 1.
extern std::uint8_t* g_hfe_data;

/// Fills g_hfe_header, g_track_list, g_side_areas and g_hfe_data from
/// g_mfm_image, obtaining the two large buffers first.
void LayOutHfeImage();

/// Expands the marks of g_cell_image, encodes it and lays out the HFE file:
/// the stages of a conversion before its file is written.
void BuildHfeImage();

/// Copies the file that LayOutHfeImage laid out, its kHfeFileSize bytes in
/// file order, to `out`.
void CopyHfeImage(std::uint8_t* out);

/// Builds the HFE image of g_cell_image (BuildHfeImage) and writes it to g_output_path, replacing
/// any file there as a whole. Returns 0 when the whole file is on the medium under its name;
/// otherwise (the output path leading to g_input_path among the reasons) prints "Write error\n",
/// leaves the output path as it was, and returns -1.
int WriteHfeImage();

#endif  // TRACKLOOM_HFE_HFE_WRITER_H_
