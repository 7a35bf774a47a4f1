#include "hfe/hfe_reader.h"

#include <cstring>

#include "hfe/hfe_writer.h"
#include "image/geometry.h"
#include "track/track_reader.h"

HfeHeaderFields g_hfe_header_fields;
HfeCylinderArea g_hfe_cylinder_areas[kCylinders];

namespace {

// The header fields at their offsets in block 0.
constexpr std::size_t kSignatureSize = 8;  // signature
constexpr char kVersion1Signature[kSignatureSize + 1] = "HXCPICFE";
constexpr char kVersion3Signature[kSignatureSize + 1] = "HXCHFEV3";
constexpr std::size_t kFormatRevisionAt = 8;    // format revision
constexpr std::size_t kNumberOfTracksAt = 9;    // number of tracks
constexpr std::size_t kNumberOfSidesAt = 10;    // number of sides
constexpr std::size_t kBitRateAt = 12;          // bit rate, kbit/s
constexpr std::size_t kTrackListOffsetAt = 18;  // track list offset, blocks
/// The track list entry of a cylinder: the block of its area, its length.
constexpr std::size_t kTrackEntryBytes = 4;
static_assert(kHfeTrackListBytes == kTrackEntryBytes * kCylinders);

/// Bit rates that a drive of this disk, 250 kbit/s give or take a tenth,
/// can be given.
constexpr unsigned kLowestBitRate = 225;
constexpr unsigned kHighestBitRate = 275;

unsigned Le16(const std::uint8_t* at) { return at[0] | static_cast<unsigned>(at[1]) << 8; }

/// The bytes of a cylinder area whose sides hold `side_bytes` each, up to
/// the end of side 1's last piece in the second half of a block.
constexpr std::size_t AreaBytes(std::size_t side_bytes) {
  if (side_bytes == 0) return 0;
  const std::size_t last_block = (side_bytes - 1) / kHfeHalfBlock;
  return last_block * kHfeBlockSize + kHfeHalfBlock + side_bytes - last_block * kHfeHalfBlock;
}
static_assert(AreaBytes(0xFFFF / 2) <= kMaxCylinderAreaBytes);

/// The area of the cylinder whose track list entry is at `entry`: where it
/// begins, and where its last byte ends, the last piece of side 1 in the
/// second half of a block.
HfeCylinderArea CylinderAreaOf(const std::uint8_t* entry) {
  HfeCylinderArea area;
  area.begin = Le16(entry) * kHfeBlockSize;
  area.side_bytes = Le16(entry + 2) / 2;
  area.end = area.begin + AreaBytes(area.side_bytes);
  return area;
}

/// Copies one side's `side_bytes` from the halves of the blocks at `area`.
void GatherSideBytes(const std::uint8_t* area, std::size_t side_bytes, std::size_t side,
                     std::uint8_t* out) {
  const std::uint8_t* block = area + side * kHfeHalfBlock;
  std::size_t done = 0;
  // Whole halves by a copy of constant size, which the compiler makes a few
  // register moves instead of a call or a string instruction with its start.
  for (; done + kHfeHalfBlock <= side_bytes; done += kHfeHalfBlock) {
    std::memcpy(out + done, block, kHfeHalfBlock);
    block += kHfeBlockSize;
  }
  std::memcpy(out + done, block, side_bytes - done);
}

std::uint8_t ReverseBits(std::uint8_t b) {
  unsigned v = b;
  v = (v >> 1 & 0x55u) | (v & 0x55u) << 1;
  v = (v >> 2 & 0x33u) | (v & 0x33u) << 2;
  return static_cast<std::uint8_t>((v >> 4) | (v & 0x0Fu) << 4);
}

/// Appends the `count` earliest bit cells of `cells` (bit 0 first) to
/// `bits` at bit `at`, which is zero from there on; returns the new end.
std::size_t PutBitCells(std::uint8_t* bits, std::size_t at, unsigned cells, unsigned count) {
  const unsigned kept = cells & ((1u << count) - 1);
  const unsigned shifted = kept << (at % 8);
  bits[at / 8] = static_cast<std::uint8_t>(bits[at / 8] | (shifted & 0xFF));
  if (shifted > 0xFF) bits[at / 8 + 1] = static_cast<std::uint8_t>(shifted >> 8);
  return at + count;
}

// The opcodes of a version 3 track, as read with the earliest bit cell as
// the most significant bit; the four earliest cells of each are 1, which MFM
// data never has.
constexpr std::uint8_t kNoOperation = 0xF0;
constexpr std::uint8_t kIndex = 0xF1;
constexpr std::uint8_t kBitRateChange = 0xF2;
constexpr std::uint8_t kSkipBits = 0xF3;
constexpr std::uint8_t kRandomBits = 0xF4;

bool IsOpcode(std::uint8_t raw) { return (raw & 0x0F) == 0x0F; }

/// Turns the `size` raw bytes of a version 3 side into its bit cells in
/// `out` and returns their number. A bit-rate change and an index
/// hold no cells; random cells read as 0, which no field holds whole; an
/// unknown opcode or a skip count outside 1 to 7 is passed over, as an
/// emulator does.
std::size_t PassOverOpcodes(const std::uint8_t* raw, std::size_t size, std::uint8_t* out) {
  std::memset(out, 0, size + 2);
  std::size_t bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (!IsOpcode(raw[i])) {
      bits = PutBitCells(out, bits, raw[i], 8);
      continue;
    }
    switch (ReverseBits(raw[i])) {
      case kNoOperation:
      case kIndex:
        break;
      case kBitRateChange:
        ++i;  // the operand
        break;
      case kSkipBits: {
        if (i + 1 >= size) return bits;
        const unsigned skipped = ReverseBits(raw[i + 1]);
        if (skipped < 1 || skipped > 7) {
          ++i;  // the count, passed over with its opcode
          break;
        }
        if (i + 2 >= size) return bits;
        const std::uint8_t next = raw[i + 2];
        i += 2;
        const bool random = IsOpcode(next) && ReverseBits(next) == kRandomBits;
        bits = PutBitCells(out, bits, random ? 0u : static_cast<unsigned>(next >> skipped),
                           8 - skipped);
        break;
      }
      case kRandomBits:
        bits = PutBitCells(out, bits, 0, 8);
        break;
      default:
        break;
    }
  }
  return bits;
}

}  // namespace

std::string CheckHfeHeader(const std::uint8_t* header, std::size_t file_size) {
  const bool version1 =
      file_size >= kSignatureSize && std::memcmp(header, kVersion1Signature, kSignatureSize) == 0;
  const bool version3 =
      file_size >= kSignatureSize && std::memcmp(header, kVersion3Signature, kSignatureSize) == 0;
  if (!version1 && !version3)
    return "not an HFE file: it begins with neither HXCPICFE nor HXCHFEV3";
  if (file_size < kHfeBlockSize) {
    return "cut short: " + std::to_string(file_size) + " bytes, less than its header block";
  }
  HfeHeaderFields& fields = g_hfe_header_fields;
  fields.version3 = version3;
  fields.format_revision = header[kFormatRevisionAt];
  fields.number_of_tracks = header[kNumberOfTracksAt];
  fields.number_of_sides = header[kNumberOfSidesAt];
  fields.bit_rate = static_cast<std::uint16_t>(Le16(header + kBitRateAt));
  fields.track_list_offset = static_cast<std::uint16_t>(Le16(header + kTrackListOffsetAt));

  if (fields.format_revision > (version3 ? 0 : 1)) {
    return "HFE format revision " + std::to_string(fields.format_revision) +
           " of this signature is unknown";
  }
  if (fields.number_of_tracks < kCylinders) {
    return "the header gives " + std::to_string(fields.number_of_tracks) +
           " cylinders; this disk has " + std::to_string(kCylinders);
  }
  if (fields.number_of_sides != kSides) {
    return "the header gives " + std::to_string(fields.number_of_sides) + " sides; this disk has " +
           std::to_string(kSides);
  }
  if (fields.bit_rate < kLowestBitRate || fields.bit_rate > kHighestBitRate) {
    return "the header gives a bit rate of " + std::to_string(fields.bit_rate) +
           " kbit/s; this disk has 250";
  }
  const std::size_t list = TrackListOffset();
  if (fields.track_list_offset == 0) return "the header puts the track list in its own block";
  if (list + kHfeTrackListBytes > file_size) {
    return "cut short or damaged: the track list at byte " + std::to_string(list) +
           " lies beyond the end of the file (" + std::to_string(file_size) + " bytes)";
  }
  return "";
}

std::size_t TrackListOffset() { return g_hfe_header_fields.track_list_offset * kHfeBlockSize; }

std::string CheckTrackList(const std::uint8_t* list, std::size_t file_size) {
  for (std::size_t c = 0; c < kCylinders; ++c) {
    const HfeCylinderArea area = CylinderAreaOf(list + kTrackEntryBytes * c);
    if (area.end > file_size) {
      return "cut short or damaged: the track data of cylinder " + std::to_string(c) +
             " ends at byte " + std::to_string(area.end) + ", beyond the end of the file (" +
             std::to_string(file_size) + " bytes)";
    }
    g_hfe_cylinder_areas[c] = area;
  }
  return "";
}

std::size_t GatherTrackSide(std::size_t track, const std::uint8_t* area,
                            const HfeCylinderArea& cylinder, bool version3, TrackSideWork& work) {
  const std::size_t side_bytes = cylinder.side_bytes;
  const std::size_t side = track % kSides;
  if (!version3) {
    GatherSideBytes(area, side_bytes, side, work.side_bits);
    return side_bytes * 8;
  }
  GatherSideBytes(area, side_bytes, side, work.side_raw);
  return PassOverOpcodes(work.side_raw, side_bytes, work.side_bits);
}
