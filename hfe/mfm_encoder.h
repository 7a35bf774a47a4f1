// Mark expansion and MFM encoding: turn the cell image into the MFM image,
// the bit cells of every track side as they stand in the HFE file.
#ifndef TRACKLOOM_HFE_MFM_ENCODER_H_
#define TRACKLOOM_HFE_MFM_ENCODER_H_

#include <array>
#include <cstddef>
#include <cstdint>

/// Working buffer of the mark expansion, laid out like the cell image.
extern std::uint8_t* g_expansion_buffer;
/// The MFM image: 160 tracks of 12928 bytes, track index t at t * 12928.
extern std::uint8_t* g_mfm_image;

/// MFM bit cells of one data bit, indexed by previous data bit * 2 + data bit:
/// the clock cell in bit 6, the data cell in bit 7. The clock cell is 1 only
/// between two data bits 0.
///
///   previous  data   clock cell  data cell   entry
///      0       0         1          0        0x40
///      0       1         0          1        0x80
///      1       0         0          0        0x00
///      1       1         0          1        0x80
inline constexpr std::uint8_t kEncodingTable[4] = {0x40, 0x80, 0x00, 0x80};

/// Returns the two MFM bytes of the data cell `value` after the data bit
/// `previous`, by the bit-by-bit rule: the eight data bits, most significant
/// first, each shift their pair of bit cells from kEncodingTable into the
/// byte from above, four pairs to a byte, so the earliest pair ends in bits
/// 0 and 1.
constexpr std::array<std::uint8_t, 2> EncodeDataCell(unsigned previous, std::uint8_t value) {
  std::array<std::uint8_t, 2> bytes = {0, 0};
  for (int k = 7; k >= 0; --k) {
    const unsigned bit = (value >> k) & 1u;
    std::uint8_t& target = bytes[k >= 4 ? 0 : 1];
    target = static_cast<std::uint8_t>((target >> 2) | kEncodingTable[previous * 2 + bit]);
    previous = bit;
  }
  return bytes;
}

/// The encodings of all 512 data cells, indexed by previous data bit * 256 +
/// value, computed from kEncodingTable by EncodeDataCell at compile time; the
/// encoder computes the same bytes for many cells at once, and is checked
/// against this table, entry for entry, when it is compiled.
inline constexpr auto kDataCellEncodings = [] {
  std::array<std::array<std::uint8_t, 2>, 512> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    table[i] = EncodeDataCell(static_cast<unsigned>(i >> 8), static_cast<std::uint8_t>(i & 0xFF));
  }
  return table;
}();

/// The two MFM bytes of a sync mark: 0xA4 with one clock cell left out.
/// Bit cells in time order, clock then data for each data bit, earliest
/// bit cell in bit 0 of each byte:
///
///   data bits     1    0    1    0  |  0    1    0    0
///   clock, data  0 1  0 0  0 1  0 0 | 1 0  0 1  0 0  0 0
///   byte          0x22              |  0x09
///
/// MFM would set the clock cell between the last two data bits 0 (bit 6 of
/// the second byte, giving 0x49); the mark leaves it out, which no data byte
/// can do, so a reader finds the mark by this pattern.
inline constexpr std::uint8_t kMarkPattern[2] = {0x22, 0x09};

/// The value of the data cell that follows every expanded sync mark.
inline constexpr std::uint8_t kMarkGapValue = 0xFF;

/// Rewrites every track stream of g_cell_image with each sync mark replaced
/// by the cells (0xA4, mark) and (0xFF, data), cut back to 6464 cells;
/// assembles the tracks in g_expansion_buffer, obtaining it first.
void ExpandMarks();

/// Reads the expanded g_cell_image and fills the whole of g_mfm_image,
/// obtaining it first: the mark pattern for each sync mark, the MFM
/// encoding of the value byte for every other cell.
void EncodeMfmImage();

#endif  // TRACKLOOM_HFE_MFM_ENCODER_H_
