/*
 * Puts the global whole-disk buffers into a known stale state before a stage runs, and gives tests
 * access to single tracks and cells in them. The helpers work on those same globals, so SetUp must
 * have run before one is called. The two that read return copies, which stay as they were when a
 * later stage rewrites the buffer.
 */
#include "tests/stage_fixture.h"

#include <cstring>

#include "hfe/hfe_writer.h"
#include "hfe/mfm_encoder.h"
#include "image/cell_image.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "platform/buffer.h"

namespace {
constexpr std::uint8_t kStale = 0xE7;
}  // namespace

void StageTest::SetUp() {
  ObtainBuffer(&g_sector_image, kSectorImageSize);
  ObtainBuffer(&g_cell_image, kCellImageSize);
  ObtainBuffer(&g_expansion_buffer, kCellImageSize);
  ObtainBuffer(&g_mfm_image, kMfmImageSize);
  ObtainBuffer(&g_side_areas, kTrackSides * kHfeSideAreaBytes);
  ObtainBuffer(&g_hfe_data, kHfeDataSize);
  std::memset(g_sector_image, kStale, kSectorImageSize);
  std::memset(g_cell_image, kStale, kCellImageSize);
  std::memset(g_expansion_buffer, kStale, kCellImageSize);
  std::memset(g_mfm_image, kStale, kMfmImageSize);
  std::memset(g_side_areas, kStale, kTrackSides * kHfeSideAreaBytes);
  std::memset(g_hfe_data, kStale, kHfeDataSize);
  // The header and the track list are filled but not obtained here, so their storage must already
  // exist.
  std::memset(g_hfe_header, kStale, kHfeBlockSize);
  std::memset(g_track_list, kStale, kHfeBlockSize);
}

void SetCell(std::size_t t, std::size_t i, std::uint8_t value, std::uint8_t control) {
  // Neither index is checked: t must be below kTrackSides and i below kCellsPerTrack.
  std::uint8_t* cell = g_cell_image + t * kTrackStreamBytes + i * kCellBytes;
  cell[0] = value;
  cell[1] = control;
}

void FillCells(std::uint8_t value, std::uint8_t control) {
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    for (std::size_t i = 0; i < kCellsPerTrack; ++i) SetCell(t, i, value, control);
  }
}

std::vector<std::uint8_t> CellsAt(std::size_t t, std::size_t i, std::size_t count) {
  const std::uint8_t* first = g_cell_image + t * kTrackStreamBytes + i * kCellBytes;
  // The count is in cells, so the result holds count * kCellBytes bytes.
  return {first, first + count * kCellBytes};
}

std::vector<std::uint8_t> MfmAt(std::size_t t, std::size_t offset, std::size_t count) {
  const std::uint8_t* first = g_mfm_image + t * kMfmTrackBytes + offset;
  return {first, first + count};
}
