#include "hfe/hfe_writer.h"

#include <cstring>
#include <iostream>
#include <span>

#include "hfe/mfm_encoder.h"
#include "platform/buffer.h"
#include "platform/replace_file.h"

std::string g_output_path;
std::string g_input_path;
std::uint8_t g_hfe_header[kHfeBlockSize];
std::uint8_t g_track_list[kHfeBlockSize];
std::uint8_t* g_side_areas = nullptr;
std::uint8_t* g_hfe_data = nullptr;

namespace {

/// Bytes 0 to 25 of the header; the rest of the block is 0xFF.
// clang-format off
constexpr std::uint8_t kHeaderFields[] = {
    'H', 'X', 'C', 'P', 'I', 'C', 'F', 'E',  // signature
    0x00,                                    // format revision 0
    kCylinders,                              // number of tracks
    kSides,                                  // number of sides
    0x00,                                    // track encoding: ISO/IBM MFM
    0xFA, 0x00,                              // bit rate: 250 kbit/s
    0x00, 0x00,                              // rotation speed: unstated
    0x07,                                    // interface: generic Shugart DD
    0x00,                                    // spare
    0x01, 0x00,                              // track list at block 1
    0x00,                                    // write allowed: no
    0xFF,                                    // single step
    0xFF, 0xFF,                              // track 0 side 0: no alternate encoding
    0xFF, 0xFF,                              // track 0 side 1: no alternate encoding
};
// clang-format on
static_assert(sizeof(kHeaderFields) == 26);

/// Track length of every cylinder: the MFM bytes of both sides.
constexpr std::uint16_t kHfeTrackLength = 2 * kMfmTrackBytes;

void BuildHfeHeader() {
  std::memcpy(g_hfe_header, kHeaderFields, sizeof(kHeaderFields));
  std::memset(g_hfe_header + sizeof(kHeaderFields), 0xFF, kHfeBlockSize - sizeof(kHeaderFields));
}

void BuildTrackList() {
  std::size_t block = kHfeFirstTrackBlock;
  for (std::size_t c = 0; c < kCylinders; ++c, block += kHfeBlocksPerCylinder) {
    std::uint8_t* entry = g_track_list + 4 * c;
    entry[0] = static_cast<std::uint8_t>(block & 0xFF);
    entry[1] = static_cast<std::uint8_t>(block >> 8);
    entry[2] = static_cast<std::uint8_t>(kHfeTrackLength & 0xFF);
    entry[3] = static_cast<std::uint8_t>(kHfeTrackLength >> 8);
  }
  std::memset(g_track_list + 4 * kCylinders, 0xFF, kHfeBlockSize - 4 * kCylinders);
}

/// Each side area is written once: its MFM bytes, then the filler after them.
void BuildSideAreas() {
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    std::uint8_t* area = g_side_areas + t * kHfeSideAreaBytes;
    std::memcpy(area, g_mfm_image + t * kMfmTrackBytes, kMfmTrackBytes);
    std::memset(area + kMfmTrackBytes, kHfeFillerValue, kHfeSideAreaBytes - kMfmTrackBytes);
  }
}

/// Block j of cylinder c carries half block j of side 0, then of side 1.
void InterleaveSides() {
  std::uint8_t* out = g_hfe_data;
  for (std::size_t c = 0; c < kCylinders; ++c) {
    const std::uint8_t* side0 = g_side_areas + (2 * c) * kHfeSideAreaBytes;
    const std::uint8_t* side1 = side0 + kHfeSideAreaBytes;
    for (std::size_t j = 0; j < kHfeBlocksPerCylinder; ++j, out += kHfeBlockSize) {
      std::memcpy(out, side0 + j * kHfeHalfBlock, kHfeHalfBlock);
      std::memcpy(out + kHfeHalfBlock, side1 + j * kHfeHalfBlock, kHfeHalfBlock);
    }
  }
}

}  // namespace

void LayOutHfeImage() {
  ObtainBuffer(&g_side_areas, kTrackSides * kHfeSideAreaBytes);
  ObtainBuffer(&g_hfe_data, kHfeDataSize);
  BuildHfeHeader();
  BuildTrackList();
  BuildSideAreas();
  InterleaveSides();
}

int WriteHfeImage() {
  ExpandMarks();
  EncodeMfmImage();
  LayOutHfeImage();
  // Shown while the file is written and flushed, which on a slow medium
  // takes a while.
  std::cout << "Writting ... HFE ... " << std::flush;
  // Header, track list and data region, in file order.
  const std::span<const std::uint8_t> pieces[] = {
      {g_hfe_header, kHfeBlockSize}, {g_track_list, kHfeBlockSize}, {g_hfe_data, kHfeDataSize}};
  if (ReplaceFile(g_output_path, pieces, g_input_path) != WriteFailure::kNone) {
    std::cout << "Write error\n";
    return -1;
  }
  std::cout << "Done\n" << std::flush;
  return 0;
}
