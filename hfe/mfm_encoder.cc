#include "hfe/mfm_encoder.h"

#include <cstring>

#include "image/cell_image.h"
#include "image/geometry.h"
#include "platform/buffer.h"

std::uint8_t* g_expansion_buffer = nullptr;
std::uint8_t* g_mfm_image = nullptr;

namespace {

/// The data cell that follows every expanded sync mark.
constexpr std::uint8_t kMarkGapValue = 0xFF;

}  // namespace

void ExpandMarks() {
  ObtainBuffer(&g_expansion_buffer, kCellImageSize);
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    const std::uint8_t* in = g_cell_image + t * kTrackStreamBytes;
    std::uint8_t* out = g_expansion_buffer + t * kTrackStreamBytes;
    std::size_t produced = 0;
    // Each sync mark grows the track by one cell, so the input position
    // never passes the output count and reads stay within the track.
    while (produced < kCellsPerTrack) {
      const std::uint8_t value = in[0];
      const std::uint8_t control = in[1];
      in += kCellBytes;
      if (IsSyncMark(value, control)) {
        out[0] = kSyncMarkAltValue;
        out[1] = kMarkCell;
        ++produced;
        if (produced == kCellsPerTrack) break;  // last slot: drop the 0xFF cell
        out[2] = kMarkGapValue;
        out[3] = kDataCell;
        ++produced;
        out += 2 * kCellBytes;
      } else {
        out[0] = value;
        out[1] = control;
        ++produced;
        out += kCellBytes;
      }
    }
  }
  std::memcpy(g_cell_image, g_expansion_buffer, kCellImageSize);
}

void EncodeMfmImage() {
  ObtainBuffer(&g_mfm_image, kMfmImageSize);
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    const std::uint8_t* cell = g_cell_image + t * kTrackStreamBytes;
    std::uint8_t* mfm = g_mfm_image + t * kMfmTrackBytes;
    unsigned previous = 0;  // every track starts afresh
    for (std::size_t i = 0; i < kCellsPerTrack; ++i, cell += kCellBytes, mfm += 2) {
      const std::uint8_t value = cell[0];
      if (IsSyncMark(value, cell[1])) {
        std::memcpy(mfm, kMarkPattern, 2);
        continue;  // the previous data bit passes across the mark
      }
      std::memcpy(mfm, kDataCellEncodings[previous * 256 + value].data(), 2);
      previous = value & 1u;
    }
  }
}
