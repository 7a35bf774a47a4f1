#include "hfe/mfm_encoder.h"

#include <bit>
#include <cstring>

#include "image/cell_image.h"
#include "image/geometry.h"
#include "platform/buffer.h"

std::uint8_t* g_expansion_buffer = nullptr;
std::uint8_t* g_mfm_image = nullptr;

namespace {

/// Cells looked at together in the search for a sync mark. A track holds a
/// sync mark in about one cell of 150, so most blocks hold data cells only
/// and are passed over whole.
constexpr std::size_t kBlockCells = 32;

// The encoder reads each cell as one 16-bit word, the value byte in its low
// half, and writes the two MFM bytes of a cell as one word, the first byte
// in its low half: the byte order of the machines Trackloom is built for.
static_assert(std::endian::native == std::endian::little);

/// The control bytes of four cells read as one 64-bit word: bytes 1, 3, 5
/// and 7, the high half of each cell's 16-bit word.
constexpr std::uint64_t kFourControlBytes = 0xFF00'FF00'FF00'FF00;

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

/// The two MFM bytes of the data cell `value` after the data bit `previous`,
/// as one word, the first byte in its low half, the earliest bit cell in bit
/// 0. The same bytes as kDataCellEncodings, entry for entry (checked below),
/// but computed with shifts and masks of the whole word, which the compiler
/// applies to eight cells at once where a table can only be read one cell
/// at a time.
constexpr std::uint16_t EncodeDataWord(std::uint16_t previous, std::uint16_t value) {
  // The data bit cells take the odd bits: bit 7 of the value, the earliest,
  // bit 1 of the word, and bit 0 of the value bit 15. Three steps move them
  // there, each splitting the groups of the step before in two:
  //
  //   bit of the word   15 14 13 12 11 10  9  8  7  6  5  4  3  2  1  0
  //   value                                      7  6  5  4  3  2  1  0
  //   halves                         3  2  1  0              7  6  5  4
  //   quarters                 1  0        3  2        5  4        7  6
  //   data bit cells     0     1     2     3     4     5     6     7
  auto data = static_cast<std::uint16_t>((value << 8 | value >> 4) & 0x0F0F);
  data = static_cast<std::uint16_t>((data << 4 | data >> 2) & 0x3333);
  data = static_cast<std::uint16_t>((data << 3 | data) & 0xAAAA);
  // A clock bit cell, in an even bit, is 1 only where neither data bit cell
  // beside it is: the one after it (the bit above) and the one before it
  // (the bit below, or `previous` for bit 0).
  const auto clock = static_cast<std::uint16_t>(~(data >> 1 | data << 1 | previous) & 0x5555);
  return static_cast<std::uint16_t>(data | clock);
}

/// True when EncodeDataWord gives every entry of kDataCellEncodings.
constexpr bool EncodesEveryDataCellLikeTheTable() {
  for (std::size_t i = 0; i < kDataCellEncodings.size(); ++i) {
    const std::uint16_t word =
        EncodeDataWord(static_cast<std::uint16_t>(i >> 8), static_cast<std::uint16_t>(i & 0xFF));
    if ((word & 0xFF) != kDataCellEncodings[i][0] || word >> 8 != kDataCellEncodings[i][1]) {
      return false;
    }
  }
  return true;
}
static_assert(EncodesEveryDataCellLikeTheTable());

/// Writes the MFM bytes of the `count` cells from `cells` on, none of them a
/// sync mark, to `mfm`, each encoded as data from its value byte: the first
/// after the data bit `previous`, each other after the cell before it. With
/// no sync mark among them, nothing but the cells themselves decides a
/// cell's bytes, so the loop has no test in it.
void EncodeDataCells(const std::uint8_t* cells, std::uint8_t* mfm, std::size_t count,
                     unsigned previous) {
  const std::uint16_t first = EncodeDataWord(static_cast<std::uint16_t>(previous), cells[0]);
  std::memcpy(mfm, &first, 2);
  for (std::size_t i = 1; i < count; ++i) {
    std::uint16_t before = 0;
    std::uint16_t cell = 0;
    std::memcpy(&before, cells + (i - 1) * kCellBytes, 2);
    std::memcpy(&cell, cells + i * kCellBytes, 2);
    const std::uint16_t word = EncodeDataWord(before & 1u, cell & 0xFFu);
    std::memcpy(mfm + 2 * i, &word, 2);
  }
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
    const std::uint8_t* cells = g_cell_image + t * kTrackStreamBytes;
    std::uint8_t* mfm = g_mfm_image + t * kMfmTrackBytes;
    unsigned previous = 0;  // every track starts afresh
    // Each round encodes the data cells up to the next sync mark, then the
    // mark, which the ++i passes.
    for (std::size_t i = 0; i < kCellsPerTrack; ++i) {
      const std::size_t run = CellsBeforeSyncMark(cells + i * kCellBytes, kCellsPerTrack - i);
      if (run > 0) {
        EncodeDataCells(cells + i * kCellBytes, mfm + 2 * i, run, previous);
        previous = cells[(i + run - 1) * kCellBytes] & 1u;
      }
      i += run;
      if (i == kCellsPerTrack) break;
      // The previous data bit passes across the mark unchanged.
      std::memcpy(mfm + 2 * i, kMarkPattern, 2);
    }
  }
}
