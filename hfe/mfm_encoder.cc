#include "hfe/mfm_encoder.h"

#include <array>
#include <bit>
#include <cstring>

#include "image/buffer.h"
#include "image/cell_image.h"
#include "image/geometry.h"

std::uint8_t* g_expansion_buffer = nullptr;
std::uint8_t* g_mfm_image = nullptr;

namespace {

/// The data cell that follows every expanded sync mark.
constexpr std::uint8_t kMarkGapValue = 0xFF;

/// Cells looked at together in the search for a sync mark. A track holds a
/// sync mark in about one cell of 150, so most blocks hold data cells only
/// and are passed over whole.
constexpr std::size_t kBlockCells = 32;

/// The control bytes of four cells read as one 64-bit word.
constexpr std::uint64_t kFourControlBytes =
    std::bit_cast<std::uint64_t>(std::array<std::uint8_t, 8>{0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF});

/// True when one of the kBlockCells cells from `cells` on has a control byte
/// other than 0: only then can one of them be a sync mark. The control bytes
/// are ORed together four cells to a word, with no test until the end.
bool HoldsOtherThanDataCells(const std::uint8_t* cells) {
  std::uint64_t words = 0;
  for (std::size_t i = 0; i < kBlockCells; i += 4) {
    std::uint64_t word = 0;
    std::memcpy(&word, cells + i * kCellBytes, sizeof(word));
    words |= word;
  }
  return (words & kFourControlBytes) != 0;
}

/// Returns the first of the cells `first` to `end` - 1 from `cells` on that
/// is a sync mark, or `end`.
std::size_t FindSyncMark(const std::uint8_t* cells, std::size_t first, std::size_t end) {
  while (first < end && !IsSyncMark(cells[first * kCellBytes], cells[first * kCellBytes + 1])) {
    ++first;
  }
  return first;
}

/// Returns how many of the `count` cells from `cells` on come before the
/// first sync mark among them: `count` when there is none. Reads no cell
/// past them.
std::size_t CellsBeforeSyncMark(const std::uint8_t* cells, std::size_t count) {
  std::size_t block = 0;
  for (; block + kBlockCells <= count; block += kBlockCells) {
    if (!HoldsOtherThanDataCells(cells + block * kCellBytes)) continue;
    const std::size_t mark = FindSyncMark(cells, block, block + kBlockCells);
    if (mark < block + kBlockCells) return mark;
  }
  return FindSyncMark(cells, block, count);
}

}  // namespace

void ExpandMarks() {
  ObtainBuffer(&g_expansion_buffer, kCellImageSize);
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    const std::uint8_t* in = g_cell_image + t * kTrackStreamBytes;
    std::uint8_t* out = g_expansion_buffer + t * kTrackStreamBytes;
    // Each sync mark grows the track by one cell, so the input position
    // never passes the output count, and the cells still to be read before
    // the track is full all lie within it.
    std::size_t produced = 0;
    while (true) {
      const std::size_t run = CellsBeforeSyncMark(in, kCellsPerTrack - produced);
      std::memcpy(out, in, run * kCellBytes);  // the cells up to the mark, unchanged
      in += run * kCellBytes;
      out += run * kCellBytes;
      produced += run;
      if (produced == kCellsPerTrack) break;
      in += kCellBytes;  // the sync mark
      out[0] = kSyncMarkAltValue;
      out[1] = kMarkCell;
      if (++produced == kCellsPerTrack) break;  // last slot: drop the 0xFF cell
      out[2] = kMarkGapValue;
      out[3] = kDataCell;
      ++produced;
      out += 2 * kCellBytes;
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
