#include "hfe/mfm_encoder.h"

#include <cstring>

#include "image/buffer.h"
#include "image/cell_image.h"
#include "image/geometry.h"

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
      if (IsSyncMark(cell[0], cell[1])) {
        mfm[0] = kMarkPattern[0];
        mfm[1] = kMarkPattern[1];
        continue;  // the previous data bit passes across the mark
      }
      std::uint8_t* target = mfm;
      for (int k = 7; k >= 0; --k) {
        const unsigned bit = (cell[0] >> k) & 1u;
        if (k == 7 || k == 3) {
          if (k == 3) target = mfm + 1;
          *target = 0;
        } else {
          *target = static_cast<std::uint8_t>(*target >> 2);
        }
        *target = static_cast<std::uint8_t>(*target | kEncodingTable[previous * 2 + bit]);
        previous = bit;
      }
    }
  }
}
