/*
 * Reads, edits and builds HFE images at the level of single bit cells. The bytes of a side lie in
 * 256-byte halves spread over the file; SideOffsets works out where, and taking a side out and
 * putting it back both go through it. A rewrite turns the side's bytes into cells, changes those
 * in place and turns them back into the same number of bytes, so the track list still fits.
 * Encoding a data field and laying it over the side are separate steps, as the second also breaks
 * cells around the write.
 */
#include "tests/hfe_bits.h"

#include <algorithm>
#include <stdexcept>

namespace hfe_bits {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kHalf = 256;

std::size_t Le16(const Bytes& bytes, std::size_t at) {
  return bytes.at(at) | static_cast<std::size_t>(bytes.at(at + 1)) << 8;
}

/// The byte offsets of side `t`'s bytes in the file, in order.
std::vector<std::size_t> SideOffsets(const Bytes& hfe, std::size_t t) {
  // The two sides of a cylinder share one 4-byte list entry, block number then length, so t / 2
  // picks the entry and the length is halved.
  const std::size_t list = Le16(hfe, 18) * kBlock;
  const std::size_t area = Le16(hfe, list + 4 * (t / 2)) * kBlock;
  const std::size_t length = Le16(hfe, list + 4 * (t / 2) + 2) / 2;
  std::vector<std::size_t> offsets(length);
  for (std::size_t i = 0; i < length; ++i) {
    // Side 0 has the first half of a block, side 1 the second: byte 300 of an odd side lies at
    // area + 512 + 256 + 44.
    offsets.data()[i] = area + (i / kHalf) * kBlock + (t % 2) * kHalf + i % kHalf;
  }
  return offsets;
}

}  // namespace

Cells MarkCells() { return {0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0}; }

Cells EncodeValues(const Bytes& values, unsigned previous) {
  Cells cells(16 * values.size());
  std::uint8_t* out = cells.data();
  for (const std::uint8_t value : values) {
    for (int bit = 7; bit >= 0; --bit) {
      // A clock is 1 just between two data bits 0, so `previous` has to carry over from value to
      // value. 0xAA after a 0 begins 0 1 0 0 0 1 0 0.
      const unsigned data = (value >> bit) & 1u;
      *out++ = previous == 0 && data == 0 ? 1 : 0;  // clock
      *out++ = static_cast<std::uint8_t>(data);
      previous = data;
    }
  }
  return cells;
}

Cells DataFieldWrite(const Bytes& sector) {
  Cells cells = EncodeValues({0xAA, 0xAA});
  const Cells mark = MarkCells();
  cells.insert(cells.end(), mark.begin(), mark.end());
  Bytes field = {0xFF, 0x6A, 0x95};
  field.insert(field.end(), sector.begin(), sector.end());
  field.push_back(Checksum(sector));
  field.push_back(0x5A);
  field.push_back(0xAA);
  field.push_back(0xAA);
  // The mark ends in a data bit 0, hence the 0 here. The mark itself cannot come from
  // EncodeValues, which would put in the clock that it leaves out.
  const Cells rest = EncodeValues(field, 0);
  cells.insert(cells.end(), rest.begin(), rest.end());
  return cells;
}

void OverwriteAsFirmware(Cells& side, std::size_t at, const Cells& write) {
  // The outermost pulses, not the length of `write`, set the span, so `write` must hold at least
  // one 1.
  const auto first =
      static_cast<std::size_t>(std::find(write.begin(), write.end(), 1) - write.begin());
  const auto last =
      write.size() - 1 -
      static_cast<std::size_t>(std::find(write.rbegin(), write.rend(), 1) - write.rbegin());
  // With `at` 100 and the first pulse at cell 1 of the write, the span begins at 96 and cells 96
  // to 100 are cleared.
  const std::size_t begin = (at + first) / 8 * 8;
  const std::size_t end = (at + last + 1 + 7) / 8 * 8;
  for (std::size_t cell = begin; cell < end; ++cell) {
    const bool inside = cell >= at + first && cell <= at + last;
    // The modulo wraps past the end of the side. Byte boundaries still match after the wrap as
    // long as the side has a multiple of 8 cells, as BytesToCells gives.
    side[cell % side.size()] = inside ? write[cell - at] : 0;
  }
}

void RewriteDataField(Cells& side, std::size_t s, std::ptrdiff_t moved, const Bytes& sector) {
  // The write's mark is its cell 32.
  const auto mark = static_cast<std::ptrdiff_t>(SectorCell(s, kDataMarkAfterAddressMark)) + moved;
  // For sector 0, unmoved, the mark is cell 2480 and the write starts at 2448. The sum is signed
  // so that a negative `moved` works.
  OverwriteAsFirmware(side, static_cast<std::size_t>(mark - 32), DataFieldWrite(sector));
}

void RewriteDataFields(Bytes& hfe, std::mt19937& random) {
  for (std::size_t n = 0; n < 30; ++n) {
    // 53 and 160 share no factor, so the 30 rounds fall on 30 different sides.
    const std::size_t t = (n * 53 + 7) % kTrackSides;
    const std::size_t s = (n * 5) % kSectors;
    Bytes sector(kSectorSize);
    for (std::uint8_t& b : sector) b = static_cast<std::uint8_t>(random());
    Cells side = BytesToCells(SideBytes(hfe, t));
    // Round 17 moves the field by 16 * 17 + 1 = 273 cells, which is 17 value bytes and one cell of
    // phase.
    RewriteDataField(side, s, static_cast<std::ptrdiff_t>(16 * (n % 21) + n % 16), sector);
    PutSideBytes(hfe, t, CellsToBytes(side));
  }
}

// Both run over whole sides, many times in a test: through plain pointers,
// which the sanitizer build does not turn into a call per cell.
Cells BytesToCells(const Bytes& bytes) {
  Cells cells(8 * bytes.size());
  const std::uint8_t* in = bytes.data();
  std::uint8_t* out = cells.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (unsigned bit = 0; bit < 8; ++bit) out[8 * i + bit] = (in[i] >> bit) & 1u;
  }
  return cells;
}

Bytes CellsToBytes(const Cells& cells) {
  Bytes bytes((cells.size() + 7) / 8, 0);
  const std::uint8_t* in = cells.data();
  std::uint8_t* out = bytes.data();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (in[i] != 0) out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | 1u << (i % 8));
  }
  return bytes;
}

Bytes SideBytes(const Bytes& hfe, std::size_t t) {
  const std::vector<std::size_t> offsets = SideOffsets(hfe, t);
  // Offsets rise along a side, so checking the last one covers the unchecked copy below.
  if (!offsets.empty() && offsets.back() >= hfe.size())
    throw std::out_of_range("side past the end");
  Bytes bytes(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) bytes.data()[i] = hfe.data()[offsets.data()[i]];
  return bytes;
}

void PutSideBytes(Bytes& hfe, std::size_t t, const Bytes& bytes) {
  const std::vector<std::size_t> offsets = SideOffsets(hfe, t);
  if (offsets.size() != bytes.size()) throw std::invalid_argument("side length differs");
  for (std::size_t i = 0; i < offsets.size(); ++i) hfe.at(offsets[i]) = bytes[i];
}

Bytes AssembleHfe(const std::vector<Bytes>& sides, const std::string& signature) {
  Bytes hfe(2 * kBlock, 0xFF);
  std::copy(signature.begin(), signature.end(), hfe.begin());
  hfe[8] = 0;           // format revision
  hfe[9] = kCylinders;  // number of tracks
  hfe[10] = 2;          // number of sides
  hfe[11] = 0;          // MFM
  hfe[12] = 0xFA;       // 250 kbit/s
  hfe[13] = 0;
  hfe[14] = hfe[15] = 0;  // rpm
  hfe[16] = 7;
  hfe[17] = 0;
  hfe[18] = 1;  // track list at block 1
  hfe[19] = 0;
  for (std::size_t c = 0; c < kCylinders; ++c) {
    const std::size_t length = std::max(sides.at(2 * c).size(), sides.at(2 * c + 1).size());
    const std::size_t blocks = (length + kHalf - 1) / kHalf;
    // The image grows by whole blocks, so its size gives the number of the next free block
    // exactly.
    const std::size_t block = hfe.size() / kBlock;
    hfe[kBlock + 4 * c] = static_cast<std::uint8_t>(block & 0xFF);
    hfe[kBlock + 4 * c + 1] = static_cast<std::uint8_t>(block >> 8);
    // The entry counts both sides together in 16 bits, so a side can have at most 32767 bytes.
    hfe[kBlock + 4 * c + 2] = static_cast<std::uint8_t>((2 * length) & 0xFF);
    hfe[kBlock + 4 * c + 3] = static_cast<std::uint8_t>((2 * length) >> 8);
    Bytes area(blocks * kBlock, 0x22);
    for (std::size_t side = 0; side < 2; ++side) {
      Bytes bytes = sides[2 * c + side];
      bytes.resize(length, 0x00);
      for (std::size_t i = 0; i < length; ++i) {
        area[(i / kHalf) * kBlock + side * kHalf + i % kHalf] = bytes[i];
      }
    }
    hfe.insert(hfe.end(), area.begin(), area.end());
  }
  return hfe;
}

std::uint8_t Checksum(const Bytes& sector) {
  unsigned sum = 0;
  unsigned carry = 0;
  for (const std::uint8_t b : sector) {
    // 0xFF then 0x02 leaves 0x01 with carry 1; a following 0x10 makes 0x12.
    sum += b + carry;
    carry = sum >> 8;
    sum &= 0xFF;
  }
  return static_cast<std::uint8_t>(sum);
}

}  // namespace hfe_bits
