#include "track/track_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "hfe/mfm_encoder.h"
#include "image/sector_image.h"
#include "track/track_builder.h"

SectorDamage g_sector_damage[kTrackSides * kSectorsPerTrack];

namespace {

// The cells are read as little-endian words, the earliest cell in bit 0.
static_assert(std::endian::native == std::endian::little);

/// Bit cells of one value byte: a clock and a data cell for each data bit.
constexpr std::size_t kValueBits = 16;

/// The mark pattern as 16 bit cells, the earliest in bit 0:
///
///   cell      0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15
///   value     0 1 0 0 0 1 0 0 1 0  0  1  0  0  0  0
///   data bit    1   0   1   0   0     1     0     0     0xA4
///                                         ^ cell 14, the clock that MFM
///                                           would set, is left out
///
/// Cells 12 to 15 are four 0 cells in a row after the 1 of cell 11, which
/// MFM data never has: the search looks for them first.
constexpr std::uint16_t kMarkWord =
    static_cast<std::uint16_t>(kMarkPattern[0] | kMarkPattern[1] << 8);
static_assert(kMarkWord == 0x0922);
constexpr unsigned kMarkLastPulse = 11;

/// How far after its address mark a data mark may stand and still belong to
/// it: the builder puts it 11 cells on, a computer's write may move it two
/// dozen cells either way, and the next sector's data mark is 313 cells on.
constexpr std::size_t kMaxDataMarkDistance = 64 * kValueBits;

// The fields as their values stand after the sync mark, the mark's 0xFF
// cell first.
constexpr std::size_t kAddressValues = 7;  // 0xFF, 0x95 0x6A 0xFE, track, sector, 0x5A
constexpr std::size_t kTrackByte = 4;
constexpr std::size_t kSectorByte = 5;
constexpr std::size_t kAddressEnd = 6;
constexpr std::size_t kDataValues = 3 + kSectorSize + 2;  // 0xFF, 0x6A 0x95, sector, checksum, 0x5A
constexpr std::size_t kFirstSectorByte = 3;
constexpr std::size_t kChecksumByte = kFirstSectorByte + kSectorSize;
constexpr std::size_t kDataEnd = kChecksumByte + 1;
/// Where the builder puts a data mark after its address mark: the mark, the
/// address field's values, the field gap.
constexpr std::size_t kDataMarkDistance = (1 + kAddressValues + kFieldGapCells) * kValueBits;
static_assert(kDecodedValues == (kDataValues + 3) / 4 * 4);
/// Where the builder puts an address mark after the one before: a whole
/// sector block, both marks and the gaps included.
constexpr std::size_t kSectorPitch =
    (1 + kAddressValues + kFieldGapCells + 1 + kDataValues + kSectorGapCells) * kValueBits;
// Each of a block's two mark cells stands as two values: the mark and 0xFF.
static_assert(kSectorPitch == (kSectorBlockCells + 2) * kValueBits);

/// Where a data mark that a computer wrote early stands when its write has
/// clipped the address field's closing byte and left the byte before it
/// whole. The write reaches back 38 cells before its mark at most: its two
/// bytes of preamble but their first cell, which is 0, and the firmware's
/// zeros back to a whole byte of the file, up to seven cells. So it reaches
/// the closing byte's last pulse (its cell 13) only where its mark stands 13
/// cells early or more, and the sector byte where it stands 27 early or
/// more. A mark nearer than the builder puts it by less, such as one cell
/// (a cell slipped inside the address field), is no early write's; one
/// earlier still may have renamed the sector.
constexpr std::size_t kWriteReachBeforeMark = 2 * kValueBits - 1 + 7;
constexpr std::size_t kClosingByteLastPulse = 13;
constexpr std::size_t kEarliestClippingMark =
    (1 + kAddressEnd) * kValueBits + kWriteReachBeforeMark;
constexpr std::size_t kLatestClippingMark = kEarliestClippingMark + kClosingByteLastPulse;
static_assert(kDataMarkDistance - kEarliestClippingMark == 26);
static_assert(kDataMarkDistance - kLatestClippingMark == 13);

/// A mark whose data field is not among the kept ones.
constexpr std::uint8_t kNotKept = 0xFF;
static_assert(kKeptFields < kNotKept && kKeptStreamFields < kNotKept);

/// Whether the reader reads the cells of a `Work` round a circle, as one
/// turn of an HFE side whose last cell is followed by its first, or as a
/// stream of revolutions with a start and an end.
template <typename Work>
constexpr bool kReadsCircle = std::is_same_v<Work, TrackSideWork>;
/// The marks and the kept data fields that a `Work` has room for.
template <typename Work>
constexpr std::size_t kMarkRoom = std::extent_v<decltype(Work::mark_positions)>;
template <typename Work>
constexpr std::size_t kKeptRoom = std::extent_v<decltype(Work::kept_values)>;

/// The cells from a mark on that the reader decodes of the field it opens:
/// the mark and the field's values, or for a mark that opens none, the mark,
/// its 0xFF and the pair of bytes that tells the kind.
constexpr std::size_t FieldCells(FieldKind kind) {
  switch (kind) {
    case FieldKind::kAddress:
      return (1 + kAddressValues) * kValueBits;
    case FieldKind::kData:
      return (1 + kDataValues) * kValueBits;
    case FieldKind::kNone:
      break;
  }
  return 4 * kValueBits;
}
static_assert(FieldCells(FieldKind::kData) == kLongestFieldBits);

/// What the reader knows of one sector of the side so far.
struct SectorState {
  SectorDamage damage = SectorDamage::kNotFound;
  /// How far its best reading got: 0 nothing, 1 an address field, 2 a good
  /// address field, 3 a data field too. A better reading replaces a worse.
  int depth = 0;
  bool good = false;
  bool has_bytes = false;
  /// Whether an address field that reads wholly right names it.
  bool named_by_whole_field = false;
};

std::uint64_t Load64(const std::uint8_t* bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof(word));
  return word;
}

/// The 64 bit cells from bit `at` on, the cell at `at` in bit 0.
std::uint64_t CellsAt(const std::uint8_t* bits, std::size_t at) {
  const std::uint8_t* bytes = bits + at / 8;
  const unsigned shift = at % 8;
  if (shift == 0) return Load64(bytes);
  return Load64(bytes) >> shift | std::uint64_t{bytes[8]} << (64 - shift);
}

/// The value byte of 16 bit cells, the earliest cell in bit 0, clock then
/// data for each data bit, most significant first: the data cells stand in
/// the odd bits, bit 7 of the value in bit 1 and bit 0 in bit 15. The MFM
/// encoder's three steps backwards, each joining the groups of the step
/// before in pairs:
///
///   bit of the word   15 14 13 12 11 10  9  8  7  6  5  4  3  2  1  0
///   data bit cells     0     1     2     3     4     5     6     7
///   quarters                 1  0        3  2        5  4        7  6
///   halves                         3  2  1  0              7  6  5  4
///   value                                      7  6  5  4  3  2  1  0
///
/// The clock cells are left out. In shifts and masks of the whole word, the
/// compiler decodes eight words at once where a table is read one at a time.
constexpr std::uint8_t DecodeCellsWord(std::uint16_t cells) {
  auto data = static_cast<std::uint16_t>(cells & 0xAAAA);
  data = static_cast<std::uint16_t>((data >> 3 | data) & 0x3333);
  data = static_cast<std::uint16_t>((data >> 4 | data << 2) & 0x0F0F);
  return static_cast<std::uint8_t>(data >> 8 | data << 4);
}

/// True when DecodeCellsWord gives back every value from its data cells,
/// one by one, whatever the clock cells hold.
constexpr bool DecodesEveryValueCellByCell() {
  for (unsigned value = 0; value < 256; ++value) {
    unsigned data = 0;
    for (unsigned bit = 0; bit < 8; ++bit) data |= (value >> (7 - bit) & 1u) << (2 * bit + 1);
    for (const unsigned clocks : {0x0000u, 0x5555u, 0x1044u}) {
      if (DecodeCellsWord(static_cast<std::uint16_t>(data | clocks)) != value) return false;
    }
  }
  return true;
}
static_assert(DecodesEveryValueCellByCell());

/// The clock cells of the word of 64 bit cells at `word` that break the MFM
/// rule: a clock cell is 1 exactly where the data cells on both sides of it
/// are 0, the one before the word's first being bit 63 of the word before.
std::uint64_t WrongClockCells(const std::uint8_t* word) {
  constexpr std::uint64_t kClockCells = 0x5555555555555555;
  const std::uint64_t w = Load64(word);
  const std::uint64_t data = w & ~kClockCells;
  return (w & kClockCells) ^ (~(data << 1 | data >> 1 | Load64(word - 8) >> 63) & kClockCells);
}

/// Decodes the `count` value bytes whose bit cells start at bit `at` of
/// work.side_bits into `values`, and returns whether the cells of the first
/// `checked` of them keep the MFM rule: a clock cell is 1 exactly where the
/// data cells on both sides of it are 0; the cell before `at` is the data
/// cell of the byte before. The checksum, a sum modulo 255, takes a byte
/// 0x00 for a byte 0xFF, and a bit set in one byte for the same bit cleared
/// in another; a splice or a wrap that garbles a field almost always breaks
/// this rule too. A field in another bit phase than the file's bytes is
/// first shifted into place, a word at a time. The rule is checked a word
/// at a time, each word with the last cell of the word before, which the
/// compiler turns into vector code.
template <typename Work>
bool DecodeField(const Work& work, std::size_t at, std::size_t count, std::size_t checked,
                 std::uint8_t* values) {
  // The field's cells as words from `words` + 8 on; the word at `words`
  // holds the cell before `at` in bit 63. A field in the bytes' own phase,
  // not at the start of the side, is read where it stands.
  std::uint64_t shifted[kDecodedValues / 4 + 1];
  const bool in_place = at % 8 == 0 && at / 8 >= 8;
  const std::uint8_t* words =
      in_place ? work.side_bits + at / 8 - 8 : reinterpret_cast<const std::uint8_t*>(shifted);
  if (!in_place) {
    shifted[0] = static_cast<std::uint64_t>(work.side_bits[(at - 1) / 8] >> ((at - 1) % 8) & 1u)
                 << 63;
    for (std::size_t i = 0; i < (count + 3) / 4; ++i) {
      shifted[i + 1] = CellsAt(work.side_bits, at + 64 * i);
    }
  }
  const std::uint8_t* cells = words + 8;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t word = 0;
    std::memcpy(&word, cells + 2 * i, sizeof(word));
    values[i] = DecodeCellsWord(word);
  }
  const std::size_t whole_words = checked / 4;
  std::uint64_t broken = 0;
  for (std::size_t i = 1; i <= whole_words; ++i) broken |= WrongClockCells(words + 8 * i);
  if (checked % 4 != 0) {
    broken |= WrongClockCells(words + 8 * (whole_words + 1)) &
              ((std::uint64_t{1} << (kValueBits * (checked % 4))) - 1);
  }
  return broken == 0;
}

/// Copies the start of the track after its `bit_count` cells, as far as the
/// longest field read from a mark near the end can reach.
void CloseTrackCircle(TrackSideWork& work, std::size_t bit_count) {
  std::uint8_t* wrap = work.side_bits + bit_count / 8;
  if (bit_count == 0) {
    std::memset(work.side_bits, 0, kSideWrapBytes);
    return;
  }
  if (bit_count % 8 == 0 && bit_count >= kSideWrapBytes * 8) {
    std::memcpy(wrap, work.side_bits, kSideWrapBytes);
    return;
  }
  // Cell by cell: each copied cell stands one track length after its source,
  // so a track shorter than the copy repeats.
  const std::size_t end = (bit_count / 8 + kSideWrapBytes) * 8;
  for (std::size_t to = bit_count, from = 0; to < end; ++to, ++from) {
    const auto bit = static_cast<unsigned>(work.side_bits[from / 8] >> (from % 8) & 1u);
    const auto mask = static_cast<std::uint8_t>(1u << (to % 8));
    if (bit != 0) {
      work.side_bits[to / 8] = static_cast<std::uint8_t>(work.side_bits[to / 8] | mask);
    } else {
      work.side_bits[to / 8] = static_cast<std::uint8_t>(work.side_bits[to / 8] & ~mask);
    }
  }
}

/// Sets the cells after a stream's `bit_count` to 0, as far as the longest
/// field read from a mark near its end and the last word-wide read reach:
/// nothing follows the end of a stream.
void ClearStreamEnd(TrackStreamWork& work, std::size_t bit_count) {
  std::uint8_t* end = work.side_bits + bit_count / 8;
  *end = static_cast<std::uint8_t>(*end & ((1u << (bit_count % 8)) - 1));
  std::memset(end + 1, 0, kSideWrapBytes - 1);
}

/// Tells an address mark from a data mark by the two bytes after the mark's
/// 0xFF: 0x95 0x6A or 0x6A 0x95, which differ in all 16 bits, so whichever
/// is nearer in bits decides; a tie opens no field.
template <typename Work>
FieldKind ClassifyField(const Work& work, std::size_t mark) {
  const std::size_t at = work.mark_positions[mark] + 2 * kValueBits;
  constexpr unsigned kAddressPair = kAddressFieldBytes[0] << 8 | kAddressFieldBytes[1];
  const unsigned pair = static_cast<unsigned>(DecodeValue(work.side_bits, at) << 8 |
                                              DecodeValue(work.side_bits, at + kValueBits));
  // The bits that differ, counted in pairs, fours and eights of the word
  // (std::popcount is a call into the runtime where the build may not
  // assume the processor's instruction).
  unsigned differ = pair ^ kAddressPair;
  differ -= differ >> 1 & 0x5555;
  differ = (differ & 0x3333) + (differ >> 2 & 0x3333);
  differ = (differ + (differ >> 4)) & 0x0F0F;
  const auto from_address = static_cast<int>((differ + (differ >> 8)) & 0x1F);
  if (from_address < 8) return FieldKind::kAddress;
  if (from_address > 8) return FieldKind::kData;
  return FieldKind::kNone;
}

/// Fills work.mark_positions with every bit position of the side at which the
/// mark pattern starts, in ascending order, and work.mark_kinds with the kind
/// of field each opens. Each word of cells is tested at 48 positions at once
/// for a 1 followed by four 0s; only there is the whole pattern compared.
///
/// A data field is decoded as soon as its mark is found, and where its cells
/// keep the MFM rule the search goes on after it: four 0 cells in a row hold
/// a clock cell between two 0 data cells, which that rule forbids, so no mark
/// can have its four 0s inside the field, and the search there would find
/// nothing. This passes over most of a side's cells.
///
/// In a stream, a mark whose field runs past the end is left out: the field
/// is cut, and is not read.
template <typename Work>
void FindSyncMarks(Work& work, std::size_t bit_count) {
  work.mark_count = 0;
  std::size_t kept = 0;
  constexpr std::size_t kStep = 48;
  constexpr std::uint64_t kLastPulses = ((std::uint64_t{1} << kStep) - 1) << kMarkLastPulse;
  // The first start after a data mark whose four 0s could reach past the
  // cells that the field's check covers.
  constexpr std::size_t kAfterCheckedField = kValueBits + kDataEnd * kValueBits - 15;
  std::size_t base = 0;
  while (base < bit_count) {
    const std::uint64_t w = CellsAt(work.side_bits, base);
    std::uint64_t pulses = w & ~(w >> 1) & ~(w >> 2) & ~(w >> 3) & ~(w >> 4) & kLastPulses;
    std::size_t next_base = base + kStep;
    while (pulses != 0) {
      const std::size_t at =
          base + static_cast<std::size_t>(std::countr_zero(pulses)) - kMarkLastPulse;
      pulses &= pulses - 1;
      if (at >= bit_count || (CellsAt(work.side_bits, at) & 0xFFFF) != kMarkWord) continue;
      if (work.mark_count == kMarkRoom<Work>) return;
      const std::size_t mark = work.mark_count++;
      work.mark_positions[mark] = static_cast<std::uint32_t>(at);
      work.mark_kinds[mark] = ClassifyField(work, mark);
      if constexpr (!kReadsCircle<Work>) {
        if (at + FieldCells(work.mark_kinds[mark]) > bit_count) {
          --work.mark_count;
          continue;
        }
      }
      work.kept_field_of_mark[mark] = kNotKept;
      if (work.mark_kinds[mark] != FieldKind::kData || kept == kKeptRoom<Work>) continue;
      work.kept_field_of_mark[mark] = static_cast<std::uint8_t>(kept);
      const bool keeps_mfm_rule =
          DecodeField(work, at + kValueBits, kDataValues, kDataEnd, work.kept_values[kept]);
      work.kept_keeps_mfm_rule[kept++] = keeps_mfm_rule;
      if (keeps_mfm_rule) {
        next_base = at + kAfterCheckedField;
        break;
      }
    }
    base = next_base;
  }
}

/// Takes the damage of a reading without a data field into a sector's
/// state: of the damaged readings the deepest counts, the first of equals,
/// and a good copy wins over them all.
void NoteDamage(SectorState& state, SectorDamage damage, int depth) {
  if (state.good || depth <= state.depth) return;
  state.depth = depth;
  state.damage = damage;
}

/// Takes the reading of a data field into a sector's state. The first good
/// copy after the start of the track keeps its bytes, and a later good copy
/// that differs makes the sector damaged; a damaged field's bytes are kept
/// as read while no good copy is known.
void TakeDataField(SectorState& state, std::uint8_t* sector, SectorDamage damage,
                   const std::uint8_t* bytes) {
  constexpr int kDataFieldDepth = 3;
  if (damage == SectorDamage::kGood) {
    if (!state.good) {
      std::memcpy(sector, bytes, kSectorSize);
      state.good = true;
      state.has_bytes = true;
      state.damage = SectorDamage::kGood;
    } else if (std::memcmp(sector, bytes, kSectorSize) != 0) {
      state.damage = SectorDamage::kTwoCopies;
    }
    return;
  }
  if (state.good || kDataFieldDepth <= state.depth) return;
  NoteDamage(state, damage, kDataFieldDepth);
  std::memcpy(sector, bytes, kSectorSize);
  state.has_bytes = true;
}

/// Whether `bytes`, a sector's bytes and its checksum, match.
bool MatchesChecksum(const std::uint8_t* bytes) {
  return SectorChecksum(bytes) == bytes[kSectorSize];
}

/// The damage of a data field, by the first of its checks that fails in the
/// order in which the field passes the head; then the MFM rule over its
/// cells up to the checksum (the firmware may break the cells after the
/// last pulse of a write, in its closing byte).
SectorDamage CheckDataField(const std::uint8_t* values, bool keeps_mfm_rule) {
  if (values[1] != kDataFieldBytes[0] || values[2] != kDataFieldBytes[1]) {
    return SectorDamage::kFixedByteWrong;  // data field
  }
  if (!MatchesChecksum(values + kFirstSectorByte)) {
    return SectorDamage::kChecksumWrong;  // checksum
  }
  if (values[kDataEnd] != kFieldEndValue) {
    return SectorDamage::kFixedByteWrong;  // end of data field
  }
  if (!keeps_mfm_rule) return SectorDamage::kBrokenCells;
  return SectorDamage::kGood;
}

/// Whether the values of a field, its mark's 0xFF first, open with the fixed
/// bytes of an address field.
bool HasAddressFieldBytes(const std::uint8_t* values) {
  return values[1] == kAddressFieldBytes[0] && values[2] == kAddressFieldBytes[1] &&
         values[3] == kAddressFieldBytes[2];
}

/// The damage of an address field on track side `track`, by the first of
/// its checks that fails in field order, then the MFM rule over the cells
/// that the caller checked; the closing byte is checked where
/// `closing_byte_counts`.
SectorDamage CheckAddressField(const std::uint8_t* values, bool keeps_mfm_rule, std::size_t track,
                               bool closing_byte_counts) {
  if (!HasAddressFieldBytes(values)) return SectorDamage::kFixedByteWrong;  // address field
  if (values[kTrackByte] != track) return SectorDamage::kOtherTrack;        // track byte
  if (closing_byte_counts && values[kAddressEnd] != kFieldEndValue) {
    return SectorDamage::kFixedByteWrong;  // end of address field
  }
  if (!keeps_mfm_rule) return SectorDamage::kBrokenCells;
  return SectorDamage::kGood;
}

/// Whether the address mark `mark` opens a field whose three fixed bytes
/// read right. A splice can complete a mark out of old cells and the zeros
/// that the firmware writes before a write; the bytes after it may then read
/// nearer to an address field than to a data field, but not as one.
template <typename Work>
bool OpensAddressField(const Work& work, std::size_t mark) {
  std::uint8_t values[4] = {};
  for (std::size_t i = 1; i < 4; ++i) {
    values[i] = DecodeValue(work.side_bits, work.mark_positions[mark] + (i + 1) * kValueBits);
  }
  return HasAddressFieldBytes(values);
}

/// The bound of the steps from mark `mark` to the others after it (before
/// it, where not `after`): round a circle, the number of marks; in a
/// stream, which does not wrap, as far as its end (its start).
template <typename Work>
std::size_t StepBound(const Work& work, std::size_t mark, bool after) {
  if constexpr (kReadsCircle<Work>) {
    return work.mark_count;
  } else {
    return after ? work.mark_count - mark : mark + 1;
  }
}

/// The mark `step` marks after mark `mark`, round the circle; `step` is
/// below StepBound. (No division: each costs dozens of cycles, and this is
/// asked for every mark after every address mark.)
template <typename Work>
std::size_t NextMark(const Work& work, std::size_t mark, std::size_t step) {
  const std::size_t next = mark + step;
  return next < work.mark_count ? next : next - work.mark_count;
}

/// The cells from mark `from` on to mark `to`, round the circle (in a
/// stream, `to` is never before `from`).
template <typename Work>
std::size_t MarkDistance(const Work& work, std::size_t from, std::size_t to,
                         std::size_t bit_count) {
  const std::size_t from_at = work.mark_positions[from];
  const std::size_t to_at = work.mark_positions[to];
  return to_at >= from_at ? to_at - from_at : to_at + bit_count - from_at;
}

/// Whether the first data mark after the address mark `mark` stands where
/// an early write of it clips the address field's closing byte and leaves
/// the sector byte whole.
template <typename Work>
bool DataMarkShowsAnEarlyWrite(const Work& work, std::size_t mark, std::size_t bit_count) {
  for (std::size_t step = 1; step < StepBound(work, mark, true); ++step) {
    const std::size_t next = NextMark(work, mark, step);
    const std::size_t distance = MarkDistance(work, mark, next, bit_count);
    if (distance > kLatestClippingMark) return false;
    if (work.mark_kinds[next] == FieldKind::kData) return distance >= kEarliestClippingMark;
  }
  return false;
}

/// What an address field's reading makes of its sector: a whole field
/// names it; one of which only the closing byte is wrong, where an early
/// write of the data field clipped it, names it unless other fields say
/// otherwise; any other is damage.
enum class AddressReading : std::uint8_t { kWhole, kExcused, kDamaged };

/// Reads the address field of mark `mark` on track side `track` into
/// `values` and its damage into `damage`.
template <typename Work>
AddressReading ReadAddressField(const Work& work, std::size_t mark, std::size_t track,
                                std::size_t bit_count, std::uint8_t* values, SectorDamage& damage) {
  // The MFM rule over the closing byte too, where it counts: the sector
  // byte has no check of its own, and a cell flipped in its last data bit
  // breaks the rule only at the clock cell after it.
  const std::size_t at = work.mark_positions[mark] + kValueBits;
  const bool whole_keeps_mfm_rule = DecodeField(work, at, kAddressValues, kAddressValues, values);
  damage = CheckAddressField(values, whole_keeps_mfm_rule, track, true);
  if (damage == SectorDamage::kGood) return AddressReading::kWhole;
  // A write of the data field that came early begins inside the closing
  // byte before it: the preamble that a controller writes before the mark,
  // and the firmware's zeros back to a whole byte of the file, reach back
  // over the field gap. There the closing byte is not the address field's
  // to answer for.
  const bool keeps_mfm_rule =
      whole_keeps_mfm_rule || DecodeField(work, at, kAddressValues, kAddressEnd, values);
  if (CheckAddressField(values, keeps_mfm_rule, track, false) == SectorDamage::kGood &&
      DataMarkShowsAnEarlyWrite(work, mark, bit_count)) {
    return AddressReading::kExcused;
  }
  return AddressReading::kDamaged;
}

/// The value of work.mark_sectors for a mark that names no sector: not an
/// address mark, or one whose field reads wrong but perhaps for its closing
/// byte, or names no sector of the track.
constexpr std::uint16_t kNoSector = 0xFFFF;
/// The flags in work.mark_sectors, above the sector number: a field whose
/// closing byte is excused; a whole field that the fields on both sides of
/// it contradict; one that only a field on one side contradicts; one that
/// the whole field before or after it bears out.
constexpr std::uint16_t kExcusedField = 0x100;
constexpr std::uint16_t kOutOfOrder = 0x200;
constexpr std::uint16_t kInDoubt = 0x400;
constexpr std::uint16_t kBorneOut = 0x800;
constexpr std::uint16_t kSectorNumber = 0xFF;
constexpr std::uint16_t kFieldFlags = kExcusedField | kOutOfOrder | kInDoubt | kBorneOut;
static_assert((kNoSector & kFieldFlags) != 0);

/// Where the address field before a sector's stands: a sector block on,
/// give or take a data field's window.
constexpr std::size_t kNeighbourReach = kSectorPitch + kMaxDataMarkDistance;

/// What the nearest address fields before and after a field say of the
/// sector that it names: how many of them name the sector next to it, and
/// how many another; and on how many sides the start or the end of a stream
/// falls within reach with no field between, so that what stood there is
/// not known.
struct Neighbours {
  int agree = 0;
  int against = 0;
  int cut_off = 0;
};

/// Whether the start of a stream (its end, where `after`) falls within
/// reach of a neighbour's address field from mark `mark`; never round a
/// circle.
template <typename Work>
bool NeighbourReachCutOff(const Work& work, std::size_t mark, bool after, std::size_t bit_count) {
  if constexpr (kReadsCircle<Work>) {
    return false;
  } else {
    const std::size_t at = work.mark_positions[mark];
    return after ? at + kNeighbourReach + FieldCells(FieldKind::kAddress) > bit_count
                 : at < kNeighbourReach;
  }
}

/// The flag of a whole field that the field on one side contradicts and
/// none bears out: in doubt; but out of order where a stream's start or end
/// cut off the other side, as each of the field's copies in the stream's
/// other revolutions stands whole between its neighbours and says more.
std::uint16_t DoubtFlag(const Neighbours& neighbours) {
  return neighbours.cut_off != 0 ? kOutOfOrder : kInDoubt;
}

/// Asks the nearest address fields before and after mark `mark` that name a
/// sector, but for those with any of the flags `passed_over`, within a
/// sector block and a data field's window, whether they name the sectors
/// before and after sector `s`. A field farther off says nothing.
template <typename Work>
Neighbours AskNeighbours(const Work& work, std::size_t mark, std::size_t s, std::size_t bit_count,
                         std::uint16_t passed_over) {
  Neighbours neighbours;
  for (const bool after : {false, true}) {
    bool heard = false;
    for (std::size_t step = 1; step < StepBound(work, mark, after); ++step) {
      const std::size_t other = NextMark(work, mark, after ? step : work.mark_count - step);
      const std::size_t distance = after ? MarkDistance(work, mark, other, bit_count)
                                         : MarkDistance(work, other, mark, bit_count);
      if (distance > kNeighbourReach) break;
      if (work.mark_sectors[other] == kNoSector || (work.mark_sectors[other] & passed_over) != 0) {
        continue;
      }
      const std::size_t named = work.mark_sectors[other] & kSectorNumber;
      const std::size_t expected = after ? s + 1 : s + kSectorsPerTrack - 1;
      ++(named == expected % kSectorsPerTrack ? neighbours.agree : neighbours.against);
      heard = true;
      break;
    }
    if (!heard && NeighbourReachCutOff(work, mark, after, bit_count)) ++neighbours.cut_off;
  }
  return neighbours;
}

/// Keeps, in a stream, the reading of the data field of mark `data_mark`,
/// `distance` cells after the address mark of sector `s`, once however many
/// address fields it follows.
void KeepReading(TrackStreamWork& work, std::size_t s, std::size_t data_mark, std::size_t distance,
                 SectorDamage damage, const std::uint8_t* bytes) {
  std::uint8_t& count = work.reading_counts[s];
  for (std::size_t r = 0; r < count; ++r) {
    if (work.readings[s][r].mark == data_mark) return;
  }
  if (count == kMaxSectorReadings) return;
  SectorReading& reading = work.readings[s][count++];
  reading.mark = static_cast<std::uint32_t>(data_mark);
  reading.distance = static_cast<std::uint32_t>(distance);
  reading.damage = damage;
  std::memcpy(reading.bytes, bytes, kSectorSize + 1);
}

/// Two readings of a sector in a stream are of the same data field where
/// their marks stand as far after their address marks, give or take the
/// few cells that the cell recovery may slip between them.
constexpr std::size_t kSameFieldCells = 4;

/// The most bytes in which another reading of a field may differ from its
/// one good reading for their mixes to be tried: 254 mixes. One that
/// differs in more slipped or lost its cells, and tells little.
constexpr std::size_t kMostMixedBytes = 8;

/// Finds the bytes, the checksum among them, in which the readings `a` and
/// `b` differ, up to kMostMixedBytes of them, into `at`. Returns how many
/// there are, or kMostMixedBytes + 1 where there are more.
std::size_t FindDifferingBytes(const SectorReading& a, const SectorReading& b, std::size_t* at) {
  std::size_t count = 0;
  for (std::size_t i = 0; i <= kSectorSize; ++i) {
    if (a.bytes[i] == b.bytes[i]) continue;
    if (count == kMostMixedBytes) return count + 1;
    at[count++] = i;
  }
  return count;
}

/// Whether the good reading `good` of a field and another reading `other`
/// that differs from it in the `count` bytes at `at`, mixed byte by byte,
/// give other bytes that match their checksum too: taking from `other` some
/// of those bytes, or all where `whole` (not where `other` is a reading that
/// failed a check that the good one passed).
bool MixesPassToo(const SectorReading& good, const SectorReading& other, const std::size_t* at,
                  std::size_t count, bool whole) {
  std::uint8_t mix[kSectorSize + 1];
  const std::size_t mixes = (std::size_t{1} << count) - (whole ? 0 : 1);
  for (std::size_t taken = 1; taken < mixes; ++taken) {
    std::memcpy(mix, good.bytes, sizeof(mix));
    for (std::size_t k = 0; k < count; ++k) {
      if ((taken >> k & 1) != 0) mix[at[k]] = other.bytes[at[k]];
    }
    if (MatchesChecksum(mix)) return true;
  }
  return false;
}

/// Votes the bytes of a field byte by byte into `voted`: the value that
/// more of its readings, the good one `good` and the `count` others, hold
/// than hold the good one's, or else the good one's.
void VoteBytes(const SectorReading& good, const SectorReading* const* others, std::size_t count,
               SectorReading& voted) {
  for (std::size_t i = 0; i <= kSectorSize; ++i) {
    voted.bytes[i] = good.bytes[i];
    std::size_t most = 1;
    for (std::size_t k = 0; k < count; ++k) most += others[k]->bytes[i] == good.bytes[i] ? 1 : 0;
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint8_t value = others[k]->bytes[i];
      std::size_t holding = 0;
      for (std::size_t j = 0; j < count; ++j) holding += others[j]->bytes[i] == value ? 1 : 0;
      if (holding > most) {
        most = holding;
        voted.bytes[i] = value;
      }
    }
  }
}

/// The damage of sector `s` of a stream whose one good reading the other
/// readings of the same field leave in doubt (that of the first of them),
/// or kGood. The checksum is one byte: a field damaged in bytes whose
/// errors cancel out passes it, once in a few hundred damaged fields, as
/// under heavy jitter. Two good readings alike bear each other out. Beside
/// two or more other readings, their vote byte by byte, or a mix of it with
/// the good reading, that passes with other bytes shows the good one wrong.
/// Else, beside one other that differs in a few bytes, damaged elsewhere, a
/// mix of the two that passes shows it as likely wrong as right; a reading
/// that slipped tells little. A field damaged in one spot, a weak bit or a
/// drop-out, gives other readings that differ in a byte or two there, whose
/// mixes and votes never pass, and leaves the good reading good.
SectorDamage DoubtLoneGoodReading(const TrackStreamWork& work, std::size_t s) {
  const SectorReading* const readings = work.readings[s];
  const std::size_t count = work.reading_counts[s];
  const SectorReading* good = nullptr;
  for (std::size_t r = 0; r < count; ++r) {
    if (readings[r].damage != SectorDamage::kGood) continue;
    if (good != nullptr) return SectorDamage::kGood;
    good = &readings[r];
  }
  if (good == nullptr) return SectorDamage::kGood;
  const SectorReading* others[kMaxSectorReadings];
  std::size_t other_count = 0;
  for (std::size_t r = 0; r < count; ++r) {
    const SectorReading& other = readings[r];
    const std::size_t apart = other.distance > good->distance ? other.distance - good->distance
                                                              : good->distance - other.distance;
    if (&other != good && apart <= kSameFieldCells) others[other_count++] = &other;
  }
  std::size_t at[kMostMixedBytes];
  if (other_count >= 2) {
    SectorReading voted;
    VoteBytes(*good, others, other_count, voted);
    const std::size_t differing = FindDifferingBytes(*good, voted, at);
    if (differing <= kMostMixedBytes && MixesPassToo(*good, voted, at, differing, true)) {
      return others[0]->damage;
    }
  }
  // Else the one other reading that differs in few bytes, where only one does.
  const SectorReading* near = nullptr;
  std::size_t near_count = 0;
  for (std::size_t k = 0; k < other_count; ++k) {
    std::size_t differing_at[kMostMixedBytes];
    const std::size_t differing = FindDifferingBytes(*good, *others[k], differing_at);
    if (differing > kMostMixedBytes) continue;
    if (near != nullptr) return SectorDamage::kGood;
    near = others[k];
    std::copy(differing_at, differing_at + differing, at);
    near_count = differing;
  }
  return near != nullptr && MixesPassToo(*good, *near, at, near_count, false) ? near->damage
                                                                              : SectorDamage::kGood;
}

/// Reads the data fields that belong to the address field of mark `mark`,
/// of sector `s`: those after it, before the next address field and within
/// kMaxDataMarkDistance. True when there was one.
template <typename Work>
bool ReadDataFields(Work& work, std::size_t mark, std::size_t bit_count, std::size_t s,
                    SectorState& state, std::uint8_t* sector) {
  bool found = false;
  std::uint8_t values[kDecodedValues];
  for (std::size_t step = 1; step < StepBound(work, mark, true); ++step) {
    const std::size_t next = NextMark(work, mark, step);
    if (MarkDistance(work, mark, next, bit_count) > kMaxDataMarkDistance) break;
    if (work.mark_kinds[next] == FieldKind::kAddress && OpensAddressField(work, next)) break;
    if (work.mark_kinds[next] != FieldKind::kData) continue;
    found = true;
    const std::uint8_t kept = work.kept_field_of_mark[next];
    const std::uint8_t* field = kept == kNotKept ? values : work.kept_values[kept];
    const bool keeps_mfm_rule = kept == kNotKept
                                    ? DecodeField(work, work.mark_positions[next] + kValueBits,
                                                  kDataValues, kDataEnd, values)
                                    : work.kept_keeps_mfm_rule[kept];
    const SectorDamage damage = CheckDataField(field, keeps_mfm_rule);
    TakeDataField(state, sector, damage, field + kFirstSectorByte);
    if constexpr (!kReadsCircle<Work>) {
      KeepReading(work, s, next, MarkDistance(work, mark, next, bit_count), damage,
                  field + kFirstSectorByte);
    }
  }
  return found;
}

/// Whether every cell after the address mark `mark` at which its data field
/// may stand is there: round a circle always; in a stream, where the stream
/// ends after the last field that the window holds.
template <typename Work>
bool HasWholeDataFieldWindow(const Work& work, std::size_t mark, std::size_t bit_count) {
  if constexpr (kReadsCircle<Work>) {
    return true;
  } else {
    return work.mark_positions[mark] + kMaxDataMarkDistance + FieldCells(FieldKind::kData) <=
           bit_count;
  }
}

/// Reads the sector whose address field mark `mark` opens: its data fields,
/// or the damage of having none, unless the end of a stream may have cut
/// it off.
template <typename Work>
void ReadSector(Work& work, std::size_t mark, std::size_t bit_count, std::size_t s,
                SectorState& state, std::uint8_t* sector) {
  if (!ReadDataFields(work, mark, bit_count, s, state, sector) &&
      HasWholeDataFieldWindow(work, mark, bit_count)) {
    NoteDamage(state, SectorDamage::kNoDataField, 2);
  }
}

/// Reads the `bit_count` bit cells of work.side_bits, their end prepared for
/// the reading of a `Work`, as the track side with track index `track`.
template <typename Work>
void ReadTrackCells(std::size_t track, std::size_t bit_count, Work& work) {
  FindSyncMarks(work, bit_count);
  if constexpr (!kReadsCircle<Work>) {
    std::fill(std::begin(work.reading_counts), std::end(work.reading_counts), 0);
  }

  SectorState states[kSectorsPerTrack];
  std::uint8_t* sectors = g_sector_image + track * kSectorBytesPerTrack;
  std::uint8_t values[kDecodedValues];
  SectorDamage damage = SectorDamage::kGood;
  bool excused_seen = false;
  constexpr std::size_t kNoMark = kMarkRoom<Work>;
  std::size_t last_whole = kNoMark;
  // Every address field once, for the sector it names; then the whole ones
  // in track order, then the excused ones. The sector byte has no check of
  // its own: cells slipped or gained inside it, or a write begun there, can
  // name another sector while its cells keep the MFM rule. The sectors
  // stand in ascending order on the track, so a field between two that
  // name other sectors than the ones next to its own does not count.
  for (std::size_t m = 0; m < work.mark_count; ++m) {
    work.mark_sectors[m] = kNoSector;
    if (work.mark_kinds[m] != FieldKind::kAddress) continue;
    const AddressReading reading = ReadAddressField(work, m, track, bit_count, values, damage);
    if (damage != SectorDamage::kFixedByteWrong) ++work.address_fields_found;
    const std::size_t s = values[kSectorByte];  // sector byte
    if (s >= kSectorsPerTrack) continue;
    if (reading == AddressReading::kDamaged) {
      NoteDamage(states[s], damage, 1);
    } else if (reading == AddressReading::kExcused) {
      excused_seen = true;
      work.mark_sectors[m] = static_cast<std::uint16_t>(s | kExcusedField);
    } else {
      // Most whole fields follow one that names the sector before: those
      // two need not ask their neighbours again.
      work.mark_sectors[m] = static_cast<std::uint16_t>(s);
      if (last_whole != kNoMark &&
          MarkDistance(work, last_whole, m, bit_count) <= kNeighbourReach &&
          ((work.mark_sectors[last_whole] & kSectorNumber) + 1) % kSectorsPerTrack == s) {
        work.mark_sectors[last_whole] |= kBorneOut;
        work.mark_sectors[m] |= kBorneOut;
      }
      last_whole = m;
    }
  }
  // Only whole fields speak against a whole one, and those out of order
  // not against one in order; the fields are asked again only where one is.
  bool doubt_seen = excused_seen;
  bool out_of_order_seen = false;
  for (std::size_t m = 0; m < work.mark_count; ++m) {
    const std::uint16_t s = work.mark_sectors[m];
    if ((s & kFieldFlags) != 0) continue;
    const Neighbours neighbours = AskNeighbours(work, m, s, bit_count, kExcusedField);
    const std::uint16_t flag = neighbours.against == 2 ? kOutOfOrder
                               : neighbours.against == 1 && neighbours.agree == 0
                                   ? DoubtFlag(neighbours)
                                   : 0;
    work.mark_sectors[m] = static_cast<std::uint16_t>(s | flag);
    out_of_order_seen = out_of_order_seen || flag == kOutOfOrder;
  }
  for (std::size_t m = 0; m < work.mark_count; ++m) {
    std::uint16_t named = work.mark_sectors[m];
    if ((named & (kExcusedField | kOutOfOrder)) != 0) continue;
    const std::size_t s = named & kSectorNumber;
    if (out_of_order_seen && (named & kBorneOut) == 0) {
      const Neighbours neighbours =
          AskNeighbours(work, m, s, bit_count, kExcusedField | kOutOfOrder);
      const bool in_doubt = neighbours.against == 1 && neighbours.agree == 0;
      named = static_cast<std::uint16_t>(s | (in_doubt ? DoubtFlag(neighbours) : 0));
      work.mark_sectors[m] = named;
      if ((named & kOutOfOrder) != 0) continue;
    }
    if ((named & kInDoubt) != 0) {
      doubt_seen = true;
    } else {
      states[s].named_by_whole_field = true;
      ReadSector(work, m, bit_count, s, states[s], sectors + s * kSectorSize);
    }
  }
  // The fields left in doubt. A whole one that only a field on one side
  // contradicts, such as an old copy in the tail of the track after the
  // last sector, may show a sector's good copy wrong, but makes none good.
  // An excused one counts only where no whole field names its sector and
  // no field next to it names another sector than the one next to its own.
  for (std::size_t m = 0; doubt_seen && m < work.mark_count; ++m) {
    const std::uint16_t named = work.mark_sectors[m];
    if (named == kNoSector || (named & (kInDoubt | kExcusedField)) == 0) continue;
    const std::size_t s = named & kSectorNumber;
    const bool excused = (named & kExcusedField) != 0;
    if (excused ? !states[s].named_by_whole_field &&
                      AskNeighbours(work, m, s, bit_count, kOutOfOrder).against == 0
                : states[s].good) {
      ReadSector(work, m, bit_count, s, states[s], sectors + s * kSectorSize);
    } else if (excused) {
      ReadAddressField(work, m, track, bit_count, values, damage);
      NoteDamage(states[s], damage, 1);
    }
  }

  if constexpr (!kReadsCircle<Work>) {
    for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
      if (states[s].damage == SectorDamage::kGood) states[s].damage = DoubtLoneGoodReading(work, s);
    }
  }
  for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
    g_sector_damage[track * kSectorsPerTrack + s] = states[s].damage;
    if (states[s].has_bytes) continue;
    std::uint8_t* sector = sectors + s * kSectorSize;
    for (std::size_t i = 0; i < kSectorSize; ++i) {
      sector[i] =
          static_cast<std::uint8_t>(kMissingSectorFill[i % (sizeof(kMissingSectorFill) - 1)]);
    }
  }
}

}  // namespace

std::uint8_t DecodeValue(const std::uint8_t* bits, std::size_t at) {
  const auto cells = static_cast<unsigned>(CellsAt(bits, at) & 0xFFFF);
  return DecodeCellsWord(static_cast<std::uint16_t>(cells));
}

void ReadTrackSide(std::size_t track, std::size_t bit_count, TrackSideWork& work) {
  CloseTrackCircle(work, bit_count);
  ReadTrackCells(track, bit_count, work);
}

void ReadTrackStream(std::size_t track, std::size_t bit_count, TrackStreamWork& work) {
  bit_count = std::min(bit_count, kMaxStreamBits);
  ClearStreamEnd(work, bit_count);
  ReadTrackCells(track, bit_count, work);
}
