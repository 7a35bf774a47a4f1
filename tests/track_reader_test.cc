// The reading of HFE files back into sectors, stage by stage: files made by
// the converter's own stages from random sectors, then damaged on purpose
// with the test tree's bit-level writer (tests/hfe_bits.h), as a computer's
// writes and an emulator's firmware damage them. Every sector must come back
// with its bytes or be named with the kind of its damage; no damaged sector
// may be read good.
#include "track/track_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/read_image.h"
#include "hfe/hfe_reader.h"
#include "hfe/hfe_writer.h"
#include "hfe/mfm_encoder.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "platform/buffer.h"
#include "tests/hfe_bits.h"
#include "track/track_builder.h"

namespace {

using hfe_bits::Bytes;
using hfe_bits::Cells;
using hfe_bits::SectorCell;

Bytes RandomSectors(unsigned seed) {
  std::mt19937 random(seed);
  Bytes sectors(kSectorImageSize);
  for (std::uint8_t& b : sectors) b = static_cast<std::uint8_t>(random());
  return sectors;
}

Bytes RandomSector(unsigned seed) {
  std::mt19937 random(seed);
  Bytes sector(kSectorSize);
  for (std::uint8_t& b : sector) b = static_cast<std::uint8_t>(random());
  return sector;
}

/// The HFE file that the converter's stages make of `sectors`.
Bytes ConvertSectors(const Bytes& sectors) {
  ObtainBuffer(&g_sector_image, kSectorImageSize);
  std::memcpy(g_sector_image, sectors.data(), kSectorImageSize);
  BuildCellImage();
  BuildHfeImage();
  Bytes hfe(kHfeFileSize);
  CopyHfeImage(hfe.data());
  return hfe;
}

/// The work of reading sides, the one that ReadHfeImage reads with.
TrackSideWork& g_work = g_side_work;

struct ReadBack {
  std::string error;
  std::vector<SectorDamage> damage;
  Bytes sectors;
  std::size_t address_fields = 0;
};

/// Reads `hfe` as trackloom-read does: header check, then every track side.
ReadBack ReadHfe(const Bytes& hfe) {
  ReadBack read;
  ObtainBuffer(&g_sector_image, kSectorImageSize);
  read.error = ReadHfeImage(hfe.data(), hfe.size());
  // A file of which no sector is found is still read through.
  if (read.error == kNoSectorFound) read.error = "";
  if (!read.error.empty()) return read;
  read.damage.assign(std::begin(g_sector_damage), std::end(g_sector_damage));
  read.sectors.assign(g_sector_image, g_sector_image + kSectorImageSize);
  read.address_fields = g_work.address_fields_found;
  return read;
}

struct Expected {
  std::size_t t;
  std::size_t s;
  SectorDamage damage;
  /// Any kind of damage will do, where which check fails first depends on
  /// the bytes.
  bool any_damage = false;
};

/// Checks that exactly the `expected` sectors are damaged, each as the kind
/// given, and that every other sector is good with its bytes of `sectors`,
/// on the track sides from `first_track` to before `end_track`.
void ExpectDamage(const ReadBack& read, const Bytes& sectors, const std::vector<Expected>& expected,
                  std::size_t first_track = 0, std::size_t end_track = kTrackSides) {
  ASSERT_EQ("", read.error);
  ASSERT_EQ(kTrackSides * kSectorsPerTrack, read.damage.size());
  std::size_t wrong = 0;
  for (std::size_t t = first_track; t < end_track; ++t) {
    for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
      const auto found = std::find_if(expected.begin(), expected.end(),
                                      [&](const Expected& e) { return e.t == t && e.s == s; });
      const SectorDamage want = found == expected.end() ? SectorDamage::kGood : found->damage;
      const SectorDamage got = read.damage[t * kSectorsPerTrack + s];
      const std::size_t at = t * kSectorBytesPerTrack + s * kSectorSize;
      const bool bytes_right =
          std::equal(sectors.begin() + static_cast<std::ptrdiff_t>(at),
                     sectors.begin() + static_cast<std::ptrdiff_t>(at + kSectorSize),
                     read.sectors.begin() + static_cast<std::ptrdiff_t>(at));
      const bool kind_right =
          found != expected.end() && found->any_damage ? got != SectorDamage::kGood : got == want;
      if (!kind_right || (want == SectorDamage::kGood && !bytes_right)) {
        if (++wrong <= 8) {
          ADD_FAILURE() << "track index " << t << " sector " << s << ": read as "
                        << kSectorDamageMessages[static_cast<int>(got)] << ", expected "
                        << kSectorDamageMessages[static_cast<int>(want)]
                        << (bytes_right ? "" : ", bytes differ");
        }
      }
    }
  }
  EXPECT_EQ(0u, wrong);
}

Cells SideCells(const Bytes& hfe, std::size_t t) {
  return hfe_bits::BytesToCells(hfe_bits::SideBytes(hfe, t));
}

/// Reads the bit cells `side`, no longer than kMaxSideBits, as track side
/// `t` alone, as ReadHfe reads each side, into the sector image and the
/// damage of every sector as they stand.
void ReadSideInPlace(std::size_t t, const Cells& side) {
  const Bytes bytes = hfe_bits::CellsToBytes(side);
  std::copy(bytes.begin(), bytes.end(), g_work.side_bits);
  ObtainBuffer(&g_sector_image, kSectorImageSize);
  g_work.address_fields_found = 0;
  ReadTrackSide(t, side.size(), g_work);
}

/// ReadSideInPlace, with a read-back that holds the whole image and every
/// sector's damage, of which only side `t` is new.
ReadBack ReadSide(std::size_t t, const Cells& side) {
  ReadBack read;
  if (side.size() > kMaxSideBits) {
    read.error = "side too long";
    return read;
  }
  ReadSideInPlace(t, side);
  read.damage.assign(std::begin(g_sector_damage), std::end(g_sector_damage));
  read.sectors.assign(g_sector_image, g_sector_image + kSectorImageSize);
  read.address_fields = g_work.address_fields_found;
  return read;
}

/// Checks the damage of side `t` alone, as ExpectDamage does.
void ExpectSideDamage(const ReadBack& read, const Bytes& sectors, std::size_t t,
                      const std::vector<Expected>& expected) {
  ExpectDamage(read, sectors, expected, t, t + 1);
}

void PutSideCells(Bytes& hfe, std::size_t t, const Cells& cells) {
  hfe_bits::PutSideBytes(hfe, t, hfe_bits::CellsToBytes(cells));
}

void FlipCell(Bytes& hfe, std::size_t t, std::size_t cell) {
  Cells side = SideCells(hfe, t);
  side.at(cell) ^= 1;
  PutSideCells(hfe, t, side);
}

/// Sets the sector `s` of track index `t` of `sectors` to `bytes`.
void SetSector(Bytes& sectors, std::size_t t, std::size_t s, const Bytes& bytes) {
  std::copy(
      bytes.begin(), bytes.end(),
      sectors.begin() + static_cast<std::ptrdiff_t>(t * kSectorBytesPerTrack + s * kSectorSize));
}

class TrackReaderTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_sectors = RandomSectors(2026);
    g_clean = ConvertSectors(g_sectors);
  }
  static Bytes g_sectors;
  static Bytes g_clean;
};
Bytes TrackReaderTest::g_sectors;
Bytes TrackReaderTest::g_clean;

TEST_F(TrackReaderTest, TheConvertersFilesComeBackWithEverySectorGood) {
  ExpectDamage(ReadHfe(g_clean), g_sectors, {});
  // Sectors of one byte throughout, whose fields hold long runs of one MFM
  // word: 0x00 and 0xFF and the gap's 0xAA and the mark's 0xA4.
  for (const unsigned fill : {0x00u, 0xFFu, 0xAAu, 0xA4u, 0x5Au}) {
    SCOPED_TRACE(static_cast<int>(fill));
    const Bytes sectors(kSectorImageSize, static_cast<std::uint8_t>(fill));
    ExpectDamage(ReadHfe(ConvertSectors(sectors)), sectors, {});
  }
}

// One bit cell changed in each part of a sector: each change names the
// kind of damage of the first check that it breaks in field order.
TEST_F(TrackReaderTest, AFlippedBitCellIsReportedAsTheDamageItDoes) {
  constexpr std::size_t kT = 7;
  constexpr std::size_t kS = 5;
  const struct {
    const char* what;
    std::size_t cell;
    SectorDamage damage;
  } kCases[] = {
      {"a data cell of a sector byte", SectorCell(kS, 15 + 100) + 7, SectorDamage::kChecksumWrong},
      {"a data cell of the checksum", SectorCell(kS, 271) + 1, SectorDamage::kChecksumWrong},
      {"a data cell of the data field's 6A", SectorCell(kS, 13) + 3, SectorDamage::kFixedByteWrong},
      // 95 read as 97, its cells still keeping the MFM rule.
      {"a data cell of the data field's 95", SectorCell(kS, 14) + 13,
       SectorDamage::kFixedByteWrong},
      {"a data cell of the data field's 5A", SectorCell(kS, 272) + 5,
       SectorDamage::kFixedByteWrong},
      {"a data cell of the address field's FE", SectorCell(kS, 4) + 1,
       SectorDamage::kFixedByteWrong},
      {"a data cell of the address field's 5A", SectorCell(kS, 7) + 3,
       SectorDamage::kFixedByteWrong},
      {"a data cell of the track byte", SectorCell(kS, 5) + 15, SectorDamage::kOtherTrack},
      {"the missing clock of the address mark", SectorCell(kS, 0) + 14, SectorDamage::kNotFound},
      {"a data cell of the address mark", SectorCell(kS, 0) + 5, SectorDamage::kNotFound},
      {"the missing clock of the data mark", SectorCell(kS, 11) + 14, SectorDamage::kNoDataField},
      {"a clock cell of a sector byte", SectorCell(kS, 15 + 200) + 4, SectorDamage::kBrokenCells},
      {"a clock cell of the checksum", SectorCell(kS, 271) + 2, SectorDamage::kBrokenCells},
      {"a clock cell of the sector byte of the address field", SectorCell(kS, 6) + 8,
       SectorDamage::kBrokenCells},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes hfe = g_clean;
    FlipCell(hfe, kT, c.cell);
    ExpectDamage(ReadHfe(hfe), g_sectors, {{kT, kS, c.damage}});
  }
}

TEST_F(TrackReaderTest, ASectorWithAWrongChecksumKeepsItsBytesAsRead) {
  Bytes hfe = g_clean;
  // Data bit 4 of sector byte 100 (bit 7 is the earliest): cell 2 * 3 + 1.
  FlipCell(hfe, 12, SectorCell(3, 15 + 100) + 7);
  const ReadBack read = ReadHfe(hfe);
  ExpectDamage(read, g_sectors, {{12, 3, SectorDamage::kChecksumWrong}});
  Bytes expected = g_sectors;
  expected[12 * kSectorBytesPerTrack + 3 * kSectorSize + 100] ^= 0x10;
  EXPECT_EQ(expected, read.sectors);
}

TEST_F(TrackReaderTest, ASectorWithoutDataIsFilledWithThePattern) {
  Bytes hfe = g_clean;
  FlipCell(hfe, 0, SectorCell(0, 0) + 14);   // no address field
  FlipCell(hfe, 0, SectorCell(1, 11) + 14);  // no data field
  const ReadBack read = ReadHfe(hfe);
  ExpectDamage(read, g_sectors,
               {{0, 0, SectorDamage::kNotFound}, {0, 1, SectorDamage::kNoDataField}});
  const std::string fill(read.sectors.begin(), read.sectors.begin() + 2 * kSectorSize);
  std::string expected;
  while (expected.size() < 2 * kSectorSize) expected += "NO DATA ";
  EXPECT_EQ(expected, fill);
}

// A splice: the old stream resumes in the middle of a data field five cells
// off, so every field after it stands in another bit phase.
TEST_F(TrackReaderTest, AFieldCutInTwoBySpliceIsDamagedAndTheFieldsAfterItAreRead) {
  for (const std::size_t shift : {1u, 5u, 8u, 16u, 21u}) {
    SCOPED_TRACE(shift);
    Bytes hfe = g_clean;
    Cells side = SideCells(hfe, 9);
    const auto cut = static_cast<std::ptrdiff_t>(SectorCell(4, 15 + 128));
    side.erase(side.begin() + cut, side.begin() + cut + static_cast<std::ptrdiff_t>(shift));
    side.resize(side.size() + shift, 0);
    PutSideCells(hfe, 9, side);
    ExpectDamage(ReadHfe(hfe), g_sectors, {{9, 4, SectorDamage::kChecksumWrong}});
  }
}

// A computer's write of one data field through an emulator: at each of the
// 16 bit phases, up to 26 cells before where the old field stood (the write
// then begins inside the address field's closing byte), where it stood, or
// later; and for the last sector of a track past the end of the track,
// round to its start.
TEST_F(TrackReaderTest, ARewrittenDataFieldIsReadAtEveryBitPhase) {
  for (const std::size_t s : {std::size_t{6}, std::size_t{20}}) {
    for (const int shift : {-26, -16, 0, 7 * 16, 20 * 16}) {
      for (int phase = 0; phase < 16; ++phase) {
        const int moved = shift + phase;
        SCOPED_TRACE("sector " + std::to_string(s) + ", " + std::to_string(moved) + " cells later");
        Bytes hfe = g_clean;
        Bytes sectors = g_sectors;
        const Bytes sector =
            RandomSector(static_cast<unsigned>(100 * s) + static_cast<unsigned>(16 * 26 + moved));
        SetSector(sectors, 33, s, sector);
        Cells side = SideCells(hfe, 33);
        hfe_bits::RewriteDataField(side, s, moved, sector);
        PutSideCells(hfe, 33, side);
        ExpectDamage(ReadHfe(hfe), sectors, {});
      }
    }
  }
}

// Where a write begins after the old data mark, the firmware's zeros can
// complete a mark out of old cells just before the write: 1 0 1 0 0 1 as
// data bits of the old sector, then four 0 cells. The bytes after such a
// mark come from the write's gap and mark, and may read nearer to an address
// field than to a data field; the rewritten field after it still belongs to
// the sector's address field.
TEST_F(TrackReaderTest, AMarkThatTheFirmwaresZerosCompleteDoesNotHideTheFieldAfterIt) {
  constexpr std::size_t kT = 56;
  constexpr std::size_t kS = 2;
  for (const std::size_t later : {7u, 13u, 20u}) {
    for (const std::size_t phase : {5u, 13u}) {
      SCOPED_TRACE(std::to_string(later) + " bytes later, phase " + std::to_string(phase));
      const std::size_t moved = 16 * later + phase;
      // The write begins 32 cells before its mark, and the false mark 17
      // cells before the write, so that its four 0s are the firmware's zeros.
      const std::size_t false_mark = SectorCell(kS, 11) + moved - 32 - 17;
      // The old sector holds the mark's data bits where its cells stand.
      Bytes sectors = g_sectors;
      const std::size_t at = kT * kSectorBytesPerTrack + kS * kSectorSize;
      const std::size_t first_bit = (false_mark - SectorCell(kS, 15)) / 2;
      for (std::size_t i = 0; i < 6; ++i) {
        const std::size_t bit = first_bit + i;
        const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
        std::uint8_t& b = sectors[at + bit / 8];
        b = static_cast<std::uint8_t>((0x29u >> (5 - i) & 1u) != 0 ? b | mask : b & ~mask);
      }
      Bytes hfe = ConvertSectors(sectors);
      const Bytes sector = RandomSector(static_cast<unsigned>(later * 16 + phase));
      SetSector(sectors, kT, kS, sector);
      Cells side = SideCells(hfe, kT);
      hfe_bits::RewriteDataField(side, kS, static_cast<std::ptrdiff_t>(moved), sector);
      const Cells mark_cells = hfe_bits::MarkCells();
      ASSERT_TRUE(std::equal(mark_cells.begin(), mark_cells.end(),
                             side.begin() + static_cast<std::ptrdiff_t>(false_mark)));
      PutSideCells(hfe, kT, side);
      ExpectDamage(ReadHfe(hfe), sectors, {});
    }
  }
}

// Many writes over whole disks of random sectors, each of a new random
// sector, from 26 cells before the old field to 20 bytes after it at any
// bit phase: the splices between old and new cells form every pattern that
// the fields' bytes can give, and every sector must come back good.
TEST_F(TrackReaderTest, ManyRewrittenDataFieldsOfRandomBytesAllComeBackGood) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Bytes sectors = RandomSectors(seed + 1000);
    Bytes hfe = ConvertSectors(sectors);
    std::vector<Cells> sides;
    for (std::size_t t = 0; t < kTrackSides; ++t) sides.push_back(SideCells(hfe, t));
    for (std::size_t n = 0; n < 40; ++n) {
      const std::size_t t = random() % kTrackSides;
      const std::size_t s = random() % kSectorsPerTrack;
      const auto moved = static_cast<std::ptrdiff_t>(random() % (26 + 20 * 16 + 1)) - 26;
      Bytes sector(kSectorSize);
      for (std::uint8_t& b : sector) b = static_cast<std::uint8_t>(random());
      SetSector(sectors, t, s, sector);
      hfe_bits::RewriteDataField(sides[t], s, moved, sector);
    }
    for (std::size_t t = 0; t < kTrackSides; ++t) PutSideCells(hfe, t, sides[t]);
    ExpectDamage(ReadHfe(hfe), sectors, {});
  }
}

TEST_F(TrackReaderTest, AFieldThatRunsOverTheEndOfTheTrackContinuesAtItsStart) {
  for (const std::size_t by :
       {SectorCell(3, 100), SectorCell(3, 100) + 5, SectorCell(8, 3) + 9, SectorCell(0, 0) + 3}) {
    SCOPED_TRACE(by);
    Bytes hfe = g_clean;
    Cells side = SideCells(hfe, 100);
    std::rotate(side.begin(), side.begin() + static_cast<std::ptrdiff_t>(by), side.end());
    PutSideCells(hfe, 100, side);
    ExpectDamage(ReadHfe(hfe), g_sectors, {});
  }
}

TEST_F(TrackReaderTest, ATrackListEntryOfAnotherCylinderNamesAnotherTrack) {
  Bytes hfe = g_clean;
  std::copy_n(hfe.begin() + 512 + 44, 4, hfe.begin() + 512 + 40);  // entry 11 over entry 10
  std::vector<Expected> expected;
  for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
    expected.push_back({20, s, SectorDamage::kOtherTrack});
    expected.push_back({21, s, SectorDamage::kOtherTrack});
  }
  ExpectDamage(ReadHfe(hfe), g_sectors, expected);
}

/// The raw byte of a version 3 opcode or operand, whose earliest bit cell is
/// the most significant bit of `value`.
std::uint8_t Raw(unsigned value) {
  unsigned raw = 0;
  for (int bit = 0; bit < 8; ++bit) raw |= ((value >> bit) & 1u) << (7 - bit);
  return static_cast<std::uint8_t>(raw);
}

TEST_F(TrackReaderTest, AVersion3TrackIsReadPastItsOpcodes) {
  std::vector<Bytes> sides;
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    const Bytes bytes = hfe_bits::SideBytes(g_clean, t);
    Bytes raw = {Raw(0xF2), Raw(72), Raw(0xF1)};  // bit rate: 2 us cells; index
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i == 40) {
        // In the leading gap: one garbage byte of which only the last cell
        // counts, so that every field after it moves one cell.
        raw.insert(raw.end(), {Raw(0xF3), Raw(7), 0x5C});
      }
      if (i % 997 == 0) raw.push_back(Raw(0xF0));  // no-ops, in fields too
      if (t == 4 && i == SectorCell(9, 15 + 60) / 8) {
        raw.push_back(Raw(0xF4));  // weak cells inside a data field
      }
      raw.push_back(bytes[i]);
    }
    sides.push_back(raw);
  }
  const Bytes hfe = hfe_bits::AssembleHfe(sides, "HXCHFEV3");
  ExpectDamage(ReadHfe(hfe), g_sectors, {{4, 9, SectorDamage::kChecksumWrong}});
}

// A version 3 side can hold any number of cells: a skip opcode keeps only
// the last cells of the byte after it. A field that runs over the end of
// such a side continues at its start, cell for cell.
TEST_F(TrackReaderTest, AFieldOverTheEndOfAVersion3SideOfAnyLengthContinuesAtItsStart) {
  constexpr std::size_t kT = 77;
  std::vector<Bytes> sides;
  for (std::size_t t = 0; t < kTrackSides; ++t) sides.push_back(hfe_bits::SideBytes(g_clean, t));
  const Bytes clean = sides[kT];
  for (unsigned skipped = 1; skipped < 8; ++skipped) {
    SCOPED_TRACE(std::to_string(8 - skipped) + " cells of the byte after the skip kept");
    // Sector 3's data field from its byte 85 on stands at the start.
    Bytes bytes = clean;
    std::rotate(bytes.begin(), bytes.begin() + SectorCell(3, 100) / 8, bytes.end());
    // In sector 3's gap, after the end of its data field.
    const auto gap = bytes.begin() + (SectorCell(3, 280) - SectorCell(3, 100)) / 8;
    bytes.insert(gap, {Raw(0xF3), Raw(skipped), 0x22});
    sides[kT] = bytes;
    ExpectDamage(ReadHfe(hfe_bits::AssembleHfe(sides, "HXCHFEV3")), g_sectors, {});
  }
}

TEST_F(TrackReaderTest, TracksOfOtherLengthsAreReadAsTheTrackListGivesThem) {
  std::vector<Bytes> longer;
  std::vector<Bytes> shorter;
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    Bytes bytes = hfe_bits::SideBytes(g_clean, t);
    Bytes padded = bytes;
    padded.resize(bytes.size() + 777, 0x22);  // gap 0xAA
    longer.push_back(padded);
    bytes.resize(12500);  // 100000 cells: the last data field cut short
    shorter.push_back(bytes);
  }
  ExpectDamage(ReadHfe(hfe_bits::AssembleHfe(longer)), g_sectors, {});
  std::vector<Expected> cut;
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    cut.push_back({t, 20, SectorDamage::kChecksumWrong, true});
  }
  ExpectDamage(ReadHfe(hfe_bits::AssembleHfe(shorter)), g_sectors, cut);
}

/// The cells of a whole sector block as a format writes it: gap, address
/// field, field gap, data field, gap.
Cells SectorBlock(std::size_t t, std::size_t s, const Bytes& sector) {
  Cells cells = hfe_bits::EncodeValues({0xAA, 0xAA, 0xAA, 0xAA});
  const Cells mark = hfe_bits::MarkCells();
  cells.insert(cells.end(), mark.begin(), mark.end());
  const Cells address = hfe_bits::EncodeValues(
      {0xFF, 0x95, 0x6A, 0xFE, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(s), 0x5A});
  cells.insert(cells.end(), address.begin(), address.end());
  Cells data = hfe_bits::DataFieldWrite(sector);
  data.insert(data.begin(), 16, 0);  // a third gap byte, broken
  cells.insert(cells.end(), data.begin(), data.end());
  return cells;
}

// A format that was tighter than the track leaves an old copy of a sector
// in its tail: where it differs from the new one the sector is damaged, and
// the DSK gets the copy nearer the start of the track.
TEST_F(TrackReaderTest, TwoGoodCopiesThatDifferAreDamagedAndTheFirstIsKept) {
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "same bytes" : "other bytes");
    std::vector<Bytes> sides;
    for (std::size_t t = 0; t < kTrackSides; ++t) sides.push_back(hfe_bits::SideBytes(g_clean, t));
    Cells side = hfe_bits::BytesToCells(sides[3]);
    const std::size_t at = 3 * kSectorBytesPerTrack + 5 * kSectorSize;
    const Bytes sector =
        same ? Bytes(g_sectors.begin() + static_cast<std::ptrdiff_t>(at),
                     g_sectors.begin() + static_cast<std::ptrdiff_t>(at + kSectorSize))
             : RandomSector(55);
    const Cells old_copy = SectorBlock(3, 5, sector);
    side.insert(side.end(), old_copy.begin(), old_copy.end());
    side.resize((side.size() + 7) / 8 * 8, 0);
    sides[3] = hfe_bits::CellsToBytes(side);
    const ReadBack read = ReadHfe(hfe_bits::AssembleHfe(sides));
    if (same) {
      ExpectDamage(read, g_sectors, {});
    } else {
      ExpectDamage(read, g_sectors, {{3, 5, SectorDamage::kTwoCopies}});
      EXPECT_TRUE(std::equal(g_sectors.begin() + static_cast<std::ptrdiff_t>(at),
                             g_sectors.begin() + static_cast<std::ptrdiff_t>(at + kSectorSize),
                             read.sectors.begin() + static_cast<std::ptrdiff_t>(at)));
    }
  }
}

/// Takes `count` cells out of `side` at cell `at`, as a read that slipped
/// loses them, and puts as many 0 cells at its end, in the closing gap, so
/// that the side keeps its length.
void LoseCells(Cells& side, std::size_t at, std::size_t count) {
  const auto from = side.begin() + static_cast<std::ptrdiff_t>(at);
  side.erase(from, from + static_cast<std::ptrdiff_t>(count));
  side.resize(side.size() + count, 0);
}

// A cell or a few lost inside the sector byte of an address field (a read
// that slipped) rename the sector while its cells keep the MFM rule; the
// closing byte then reads wrong, and the data mark stands that many cells
// nearer: too few for a write that came early and clipped the closing byte.
// Such a field counts for no sector: the sector it was is not found; the
// one it names is read from its own fields, or is damaged without them, and
// never gets the other's bytes as good.
TEST_F(TrackReaderTest, AnAddressFieldThatASlipRenamedCountsForNoSector) {
  constexpr std::size_t kT = 44;
  const struct {
    std::size_t s;
    std::size_t cell;  // of the sector byte, the first lost
    std::size_t lost;
    std::size_t named;
  } kCases[] = {
      {17, 5, 1, 12}, {0, 14, 1, 1}, {20, 8, 1, 19}, {3, 4, 2, 6},
      {10, 2, 2, 20}, {4, 10, 3, 6}, {14, 4, 5, 4},  {19, 12, 12, 18},
  };
  for (const auto& c : kCases) {
    for (const bool named_has_its_field : {true, false}) {
      SCOPED_TRACE("sector " + std::to_string(c.s) + ", " + std::to_string(c.lost) +
                   " cells lost from cell " + std::to_string(c.cell) +
                   (named_has_its_field ? "" : ", the address mark of the sector named lost"));
      Cells side = SideCells(g_clean, kT);
      if (!named_has_its_field) side.at(SectorCell(c.named, 0) + 14) ^= 1;
      LoseCells(side, SectorCell(c.s, 6) + c.cell, c.lost);
      ASSERT_EQ(c.named, DecodeValue(hfe_bits::CellsToBytes(side).data(), SectorCell(c.s, 6)));
      const SectorDamage named =
          named_has_its_field ? SectorDamage::kGood : SectorDamage::kFixedByteWrong;
      ExpectSideDamage(ReadSide(kT, side), g_sectors, kT,
                       {{kT, c.s, SectorDamage::kNotFound}, {kT, c.named, named}});
    }
  }
}

// A cell flipped in the sector byte can rename the sector and leave the
// whole address field right: 0 1 0 1 as data bits 1 1 1, or the last data
// bit, whose clock cell after it, in the closing byte, then breaks the MFM
// rule. The sectors stand in ascending order, so a whole field between
// fields that name other sectors than the ones next to its own counts for
// none, and one that only a field on one side contradicts, with none on
// the other, makes no sector good by itself.
TEST_F(TrackReaderTest, AWholeAddressFieldThatAFlipRenamedMakesNoSectorGood) {
  constexpr std::size_t kT = 52;
  const struct {
    std::size_t s;
    std::size_t cell;  // of the sector byte
    std::size_t named;
    std::vector<std::size_t> marks_lost;
    std::vector<Expected> expected;
  } kCases[] = {
      {5, 13, 7, {}, {{kT, 5, SectorDamage::kNotFound}}},
      {5, 13, 7, {7}, {{kT, 5, SectorDamage::kNotFound}, {kT, 7, SectorDamage::kNotFound}}},
      {5,
       13,
       7,
       {6, 7},
       {{kT, 5, SectorDamage::kNotFound},
        {kT, 6, SectorDamage::kNotFound},
        {kT, 7, SectorDamage::kNotFound}}},
      {3, 15, 2, {2}, {{kT, 3, SectorDamage::kNotFound}, {kT, 2, SectorDamage::kBrokenCells}}},
      {2, 15, 3, {3}, {{kT, 2, SectorDamage::kNotFound}, {kT, 3, SectorDamage::kBrokenCells}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("sector " + std::to_string(c.s) + " as " + std::to_string(c.named) + ", " +
                 std::to_string(c.marks_lost.size()) + " marks lost");
    Cells side = SideCells(g_clean, kT);
    for (const std::size_t s : c.marks_lost) side.at(SectorCell(s, 0) + 14) ^= 1;
    side.at(SectorCell(c.s, 6) + c.cell) ^= 1;
    ASSERT_EQ(c.named, DecodeValue(hfe_bits::CellsToBytes(side).data(), SectorCell(c.s, 6)));
    ExpectSideDamage(ReadSide(kT, side), g_sectors, kT, c.expected);
  }
}

// An address field of which only the closing byte reads wrong, where the
// data field came early, names its sector only where no other field says
// otherwise. A write begun inside its sector byte renames the sector, and
// so does a cell flipped there that keeps the MFM rule (0 1 0 1 as data
// bits 1 1 1): the sector named then has a whole address field of its own,
// or the fields before and after name other sectors than the ones next to
// it. Either way the sector named keeps its own bytes and damage, and the
// rewritten one is not found.
TEST_F(TrackReaderTest, AnAddressFieldRenamedBesideAnEarlyWriteCountsForNoSector) {
  constexpr std::size_t kT = 44;
  const struct {
    const char* what;
    std::size_t s;
    int early;              // cells before where the builder puts the data mark
    std::size_t later;      // cells that every field stands after the file's bytes
    std::size_t flip_cell;  // of the sector byte, or 16 for none
    std::size_t named;
    std::vector<std::size_t> marks_lost;
  } kCases[] = {
      {"a write begun at the sector byte's last cell", 3, 27, 1, 16, 2, {}},
      {"a write begun inside the sector byte", 3, 33, 2, 16, 2, {}},
      {"a write begun farther inside the sector byte", 3, 36, 4, 16, 2, {}},
      {"a write begun inside the sector byte, naming another", 3, 40, 0, 16, 10, {}},
      {"a write begun inside the sector byte, which still reads right", 3, 30, 0, 16, 3, {}},
      {"a flipped cell and a write that clips the closing byte", 5, 20, 0, 13, 7, {}},
      {"the same, and the sector named has no field", 5, 20, 0, 13, 7, {7}},
      {"the same between fields lost", 5, 20, 0, 13, 7, {4, 6}},
      {"a flipped cell and a write 26 cells early", 13, 26, 3, 13, 15, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Cells side = SideCells(g_clean, kT);
    std::rotate(side.begin(), side.end() - static_cast<std::ptrdiff_t>(c.later), side.end());
    // A sector byte that the write reached is not to be trusted even where
    // it reads right.
    std::vector<Expected> expected = {
        {kT, c.s, c.named == c.s ? SectorDamage::kFixedByteWrong : SectorDamage::kNotFound}};
    for (const std::size_t s : c.marks_lost) {
      side.at(SectorCell(s, 0) + c.later + 14) ^= 1;
      expected.push_back(
          {kT, s, s == c.named ? SectorDamage::kFixedByteWrong : SectorDamage::kNotFound});
    }
    if (c.flip_cell < 16) side.at(SectorCell(c.s, 6) + c.later + c.flip_cell) ^= 1;
    hfe_bits::RewriteDataField(side, c.s, static_cast<std::ptrdiff_t>(c.later) - c.early,
                               RandomSector(77));
    ASSERT_EQ(c.named,
              DecodeValue(hfe_bits::CellsToBytes(side).data(), SectorCell(c.s, 6) + c.later));
    ExpectSideDamage(ReadSide(kT, side), g_sectors, kT, expected);
  }
}

// The closing byte that an early write clipped is still excused where the
// fields around name the sectors next to it, or say nothing: a whole track
// written early, the sectors at both ends of the track among them, and a
// sector whose neighbours' address fields are lost.
TEST_F(TrackReaderTest, AnEarlyWriteBesideFieldsThatAgreeOrAreLostReadsGood) {
  constexpr std::size_t kT = 61;
  const struct {
    const char* what;
    std::vector<std::size_t> rewritten;
    std::vector<std::size_t> marks_lost;
  } kCases[] = {
      {"every sector",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
       {}},
      {"the first and the last sector", {0, 20}, {}},
      {"a sector whose neighbours' marks are lost", {9}, {8, 10}},
  };
  for (const auto& c : kCases) {
    for (const int early : {13, 20, 26}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(early) + " cells early");
      Cells side = SideCells(g_clean, kT);
      Bytes sectors = g_sectors;
      std::vector<Expected> expected;
      for (const std::size_t s : c.marks_lost) {
        side.at(SectorCell(s, 0) + 14) ^= 1;
        expected.push_back({kT, s, SectorDamage::kNotFound});
      }
      for (const std::size_t s : c.rewritten) {
        const Bytes sector =
            RandomSector(static_cast<unsigned>(1000 + 21 * early) + static_cast<unsigned>(s));
        SetSector(sectors, kT, s, sector);
        hfe_bits::RewriteDataField(side, s, -early, sector);
      }
      ExpectSideDamage(ReadSide(kT, side), sectors, kT, expected);
    }
  }
}

/// Sectors for the damage run: random bytes, or, as many real disks hold,
/// runs of 0x00 and of 0xFF between random bytes.
Bytes DamageRunSector(std::mt19937& random) {
  Bytes sector(kSectorSize);
  std::uint8_t* out = sector.data();
  for (std::size_t i = 0; i < kSectorSize; i += 4) {
    const auto bits = static_cast<std::uint32_t>(random());
    std::memcpy(out + i, &bits, sizeof(bits));
  }
  if (random() % 2 == 0) return sector;
  for (std::size_t i = 0; i < kSectorSize;) {
    const std::size_t run = 1 + random() % 64;
    const std::size_t kind = random() % 3;
    for (std::size_t j = 0; j < run && i < kSectorSize; ++j, ++i) {
      if (kind < 2) out[i] = kind == 0 ? 0x00 : 0xFF;
    }
  }
  return sector;
}

/// Every version of each sector of a side that was written to it, the
/// converter's first: a sector read good must have the bytes of one.
using SectorVersions = std::vector<Bytes>[kSectorsPerTrack];

/// Rewrites the data field of sector `s` of `side` with new bytes, `moved`
/// cells from where the converter put it, its write cut after `kept` of
/// its cells (all of them where `kept` is larger).
void RewriteForDamageRun(Cells& side, std::size_t s, std::ptrdiff_t moved, std::size_t kept,
                         SectorVersions& versions, std::mt19937& random) {
  const Bytes sector = DamageRunSector(random);
  versions[s].push_back(sector);
  Cells write = hfe_bits::DataFieldWrite(sector);
  write.resize(std::min(write.size(), kept));
  const auto mark =
      static_cast<std::ptrdiff_t>(SectorCell(s, hfe_bits::kDataMarkAfterAddressMark)) + moved;
  hfe_bits::OverwriteAsFirmware(side, static_cast<std::size_t>(mark - 32), write);
}

/// Does one damage of the run's kinds to `side`, somewhere in the block of
/// a random sector: a flipped cell; a dropout, cells read as 0; a splice,
/// cells lost or gained at any bit offset; a slip of a few cells inside an
/// address field; a rewrite of a data field from 26 cells early to 335
/// late, whole, cut short, or twice.
void DamageSide(Cells& side, SectorVersions& versions, std::mt19937& random) {
  const std::size_t s = random() % kSectorsPerTrack;
  // The last block is cut short by the end of the side.
  const std::size_t at =
      std::min(SectorCell(s, 0) + random() % (hfe_bits::kSectorPitch * 16), side.size() - 64);
  const auto moved = [&random] {
    return static_cast<std::ptrdiff_t>(random() % (26 + 335 + 1)) - 26;
  };
  const std::size_t kind = random() % 7;
  switch (kind) {
    case 0:  // flip
      side.at(at) ^= 1;
      break;
    case 1:  // dropout
      std::fill_n(side.begin() + static_cast<std::ptrdiff_t>(at), 1 + random() % 48, 0);
      break;
    case 2:    // splice
    case 3: {  // slip inside an address field
      const bool splice = kind == 2;
      // Half the slips in the sector byte, the rest anywhere in the field.
      const std::size_t value = random() % 2 == 0 ? 6 : 1 + random() % 7;
      const std::size_t from = splice ? at : SectorCell(s, value) + random() % 16;
      const std::size_t count = 1 + random() % (splice ? 40 : 3);
      if (random() % 2 == 0) {
        LoseCells(side, from, count);
      } else {
        Cells gained(count);
        for (std::uint8_t& cell : gained) cell = static_cast<std::uint8_t>(random() % 2);
        side.insert(side.begin() + static_cast<std::ptrdiff_t>(from), gained.begin(), gained.end());
        side.resize(side.size() - count);
      }
      break;
    }
    case 4:  // shifted rewrite
      RewriteForDamageRun(side, s, moved(), SIZE_MAX, versions, random);
      break;
    case 5:  // cut rewrite
      RewriteForDamageRun(side, s, moved(), 32 + random() % (16 * 266 - 32), versions, random);
      break;
    default:  // double rewrite
      RewriteForDamageRun(side, s, moved(), SIZE_MAX, versions, random);
      RewriteForDamageRun(side, s, moved(), SIZE_MAX, versions, random);
      break;
  }
}

/// Whether `read` differs from `own` only in bytes of which one is 0x00 and
/// the other 0xFF, which a sum modulo 255 cannot tell apart.
bool DiffersOnlyBy0x00And0xFF(const std::uint8_t* read, const Bytes& own) {
  for (std::size_t i = 0; i < kSectorSize; ++i) {
    if (read[i] != own[i] && (read[i] ^ own[i]) != 0xFF) return false;
    if (read[i] != own[i] && read[i] != 0x00 && read[i] != 0xFF) return false;
  }
  return true;
}

/// Whether `read` differs from `own` in two bytes at the most, by changes
/// that a sum cannot see: a bit set in one byte and the same bit cleared in
/// another (two cells flipped, 0 1 0 1 as data bits 1 1 1 and back, which
/// keep the MFM rule too).
bool DiffersInTwoBytesWithTheSameSum(const std::uint8_t* read, const Bytes& own) {
  const auto differ = static_cast<std::size_t>(std::count_if(
      own.begin(), own.end(), [&](const std::uint8_t& b) { return b != read[&b - own.data()]; }));
  return differ <= 2 && SectorChecksum(read) == SectorChecksum(own.data());
}

// A seeded run over many converted disks, each with damage of every kind
// that a drive, a computer's writes and an emulator's firmware do, several
// to a side: no sector may read good with bytes that were never its own,
// but where the checksum cannot tell (a sum modulo 255, to which a byte
// 0x00 and a byte 0xFF are alike).
TEST_F(TrackReaderTest, ASeededDamageRunReadsNoSectorGoodWithBytesNotItsOwn) {
  constexpr unsigned kConversions = 25;
  constexpr std::size_t kDisksPerConversion = 4;
  constexpr std::size_t kSidesPerDisk = 6;
  constexpr std::size_t kDamagesPerSide = 8;
  std::size_t wrong = 0;
  std::size_t blind = 0;
  std::size_t same_sum = 0;
  std::size_t damaged = 0;
  std::size_t rewritten_good = 0;
  for (unsigned conversion = 0; conversion < kConversions; ++conversion) {
    std::mt19937 random(conversion + 1);
    Bytes sectors(kSectorImageSize);
    for (std::size_t at = 0; at < kSectorImageSize; at += kSectorSize) {
      const Bytes sector = DamageRunSector(random);
      std::copy(sector.begin(), sector.end(), sectors.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const Bytes hfe = ConvertSectors(sectors);
    for (std::size_t n = 0; n < kDisksPerConversion * kSidesPerDisk; ++n) {
      const std::size_t t = random() % kTrackSides;
      SectorVersions versions;
      for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
        const auto at = static_cast<std::ptrdiff_t>(t * kSectorBytesPerTrack + s * kSectorSize);
        versions[s].emplace_back(sectors.begin() + at, sectors.begin() + at + kSectorSize);
      }
      Cells side = SideCells(hfe, t);
      for (std::size_t d = 0; d < kDamagesPerSide; ++d) DamageSide(side, versions, random);
      ReadSideInPlace(t, side);
      for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
        if (g_sector_damage[t * kSectorsPerTrack + s] != SectorDamage::kGood) {
          ++damaged;
          continue;
        }
        const std::uint8_t* read = g_sector_image + t * kSectorBytesPerTrack + s * kSectorSize;
        const auto same = [read](const Bytes& own) {
          return std::equal(own.begin(), own.end(), read);
        };
        if (std::any_of(versions[s].begin(), versions[s].end(), same)) {
          if (!same(versions[s].front())) ++rewritten_good;
        } else if (std::any_of(versions[s].begin(), versions[s].end(), [read](const Bytes& own) {
                     return DiffersOnlyBy0x00And0xFF(read, own);
                   })) {
          ++blind;
        } else if (std::any_of(versions[s].begin(), versions[s].end(), [read](const Bytes& own) {
                     return DiffersInTwoBytesWithTheSameSum(read, own);
                   })) {
          ++same_sum;
        } else if (++wrong <= 8) {
          ADD_FAILURE() << "conversion " << conversion << ", track index " << t << " sector " << s
                        << ": good with bytes that were never its own";
        }
      }
    }
  }
  EXPECT_EQ(0u, wrong);
  // The run damages and rewrites sectors enough to find what it looks for.
  EXPECT_LT(1000u, damaged);
  EXPECT_LT(500u, rewritten_good);
  RecordProperty("checksum_blind_spot", static_cast<int>(blind));
  RecordProperty("same_sum", static_cast<int>(same_sum));
}

/// Writes the MFM cells of `values` over `side` from cell `at` on, the
/// first after the data bit `previous`.
void PutValues(Cells& side, std::size_t at, const Bytes& values, unsigned previous) {
  const Cells cells = hfe_bits::EncodeValues(values, previous);
  std::copy(cells.begin(), cells.end(), side.begin() + static_cast<std::ptrdiff_t>(at));
}

// The two bytes after a mark's 0xFF tell an address field (95 6A) from a
// data field (6A 95); a pair as far from both, 95 95, opens neither: the
// address field that opens with it is not found, the data field is none.
TEST_F(TrackReaderTest, AMarkFollowedByAPairAsNearToBothFieldsOpensNone) {
  constexpr std::size_t kT = 70;
  const struct {
    const char* what;
    std::size_t offset;  // of the field's first fixed byte after the address mark
    SectorDamage damage;
  } kCases[] = {
      {"the address field", 2, SectorDamage::kNotFound},
      {"the data field", 13, SectorDamage::kNoDataField},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Cells side = SideCells(g_clean, kT);
    PutValues(side, SectorCell(9, c.offset), {0x95, 0x95}, 1);
    ExpectSideDamage(ReadSide(kT, side), g_sectors, kT, {{kT, 9, c.damage}});
  }
}

// The search for marks tests each word of cells for marks that begin at 48
// positions, from where it goes on after a data field on; a mark that
// begins in a side's last cells, and runs over its end, is found wherever
// it stands from there.
TEST_F(TrackReaderTest, AMarkThatBeginsInASidesLastCellsIsFound) {
  constexpr std::size_t kT = 71;
  for (std::size_t gap = 0; gap < 48; ++gap) {
    for (const std::size_t from_end : {1u, 6u, 11u}) {
      SCOPED_TRACE(std::to_string(gap) + " cells more gap, the mark " + std::to_string(from_end) +
                   " cells before the end");
      Cells side = SideCells(g_clean, kT);
      side.insert(side.begin() + static_cast<std::ptrdiff_t>(SectorCell(2, 290)), gap, 0);
      const std::size_t by = SectorCell(3, 0) + gap + from_end;
      std::rotate(side.begin(), side.begin() + static_cast<std::ptrdiff_t>(by), side.end());
      ExpectSideDamage(ReadSide(kT, side), g_sectors, kT, {});
    }
  }
}

// Of two damaged readings of a sector, the first names its damage, the
// first of its address fields where neither has a data field, and the DSK
// gets the bytes of its first damaged data field.
TEST_F(TrackReaderTest, OfTwoDamagedReadingsTheFirstNamesTheDamageAndGivesTheBytes) {
  constexpr std::size_t kT = 72;
  constexpr std::size_t kS = 5;
  const std::size_t at = kT * kSectorBytesPerTrack + kS * kSectorSize;
  const Bytes own(g_sectors.begin() + static_cast<std::ptrdiff_t>(at),
                  g_sectors.begin() + static_cast<std::ptrdiff_t>(at + kSectorSize));
  // Address fields: the sector's own, and an old copy in the tail.
  for (const bool other_track_first : {true, false}) {
    SCOPED_TRACE(other_track_first ? "another track, then a closing byte wrong"
                                   : "a closing byte wrong, then another track");
    Cells side = SideCells(g_clean, kT);
    Cells old_copy = SectorBlock(other_track_first ? kT : kT + 1, kS, own);
    if (other_track_first) {
      side.at(SectorCell(kS, 5) + 15) ^= 1;  // track byte
      old_copy.at(64 + 7 * 16 + 3) ^= 1;     // closing byte
    } else {
      side.at(SectorCell(kS, 7) + 3) ^= 1;
    }
    side.insert(side.end(), old_copy.begin(), old_copy.end());
    const SectorDamage first =
        other_track_first ? SectorDamage::kOtherTrack : SectorDamage::kFixedByteWrong;
    ExpectSideDamage(ReadSide(kT, side), g_sectors, kT, {{kT, kS, first}});
  }
  // Data fields: the old one, cut by a write that came late, then the new
  // one, with a flipped cell.
  Cells side = SideCells(g_clean, kT);
  hfe_bits::RewriteDataField(side, kS, 300, RandomSector(31));
  side.at(SectorCell(kS, 11) + 300 + hfe_bits::kValueCells * (4 + 60) + 7) ^= 1;
  const Bytes bits = hfe_bits::CellsToBytes(side);
  Bytes first_field(kSectorSize);
  for (std::size_t i = 0; i < kSectorSize; ++i) {
    first_field[i] = DecodeValue(bits.data(), SectorCell(kS, 15 + i));
  }
  const ReadBack read = ReadSide(kT, side);
  ExpectSideDamage(read, g_sectors, kT, {{kT, kS, SectorDamage::kChecksumWrong, true}});
  EXPECT_TRUE(std::equal(first_field.begin(), first_field.end(),
                         read.sectors.begin() + static_cast<std::ptrdiff_t>(at)));
}

// An address field that names no sector of the track (21, or 255) changes
// nothing: not the damage or the bytes of a sector of this track, nor a
// byte of the sector image outside it; and it says nothing of the order of
// the sectors around it (here after sector 20, whose field before is lost).
TEST_F(TrackReaderTest, AnAddressFieldNamingNoSectorOfTheTrackChangesNothing) {
  constexpr std::size_t kT = 10;
  for (const std::size_t named : {21u, 22u, 255u}) {
    SCOPED_TRACE(named);
    Cells side = SideCells(g_clean, kT);
    side.at(SectorCell(19, 0) + 14) ^= 1;
    const Cells block = SectorBlock(kT, named, RandomSector(21));
    side.insert(side.end(), block.begin(), block.end());
    ObtainBuffer(&g_sector_image, kSectorImageSize);
    std::memset(g_sector_image, 0xE7, kSectorImageSize);
    const ReadBack read = ReadSide(kT, side);
    ExpectSideDamage(read, g_sectors, kT, {{kT, 19, SectorDamage::kNotFound}});
    const auto track_begin = static_cast<std::ptrdiff_t>(kT * kSectorBytesPerTrack);
    const auto is_stale = [](std::uint8_t b) { return b == 0xE7; };
    EXPECT_TRUE(std::all_of(read.sectors.begin(), read.sectors.begin() + track_begin, is_stale));
    EXPECT_TRUE(std::all_of(
        read.sectors.begin() + track_begin + static_cast<std::ptrdiff_t>(kSectorBytesPerTrack),
        read.sectors.end(), is_stale));
  }
}

// Only address fields with the fixed bytes of this format count as found:
// a disk whose fields open with another identifier byte (0xFD for 0xFE)
// has none, and is not a disk of this format.
TEST_F(TrackReaderTest, AddressFieldsOfAnotherFormatAreNotCountedAsFound) {
  constexpr std::size_t kT = 73;
  Cells side = SideCells(g_clean, kT);
  EXPECT_EQ(kSectorsPerTrack, ReadSide(kT, side).address_fields);
  for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
    PutValues(side, SectorCell(s, 2),
              {0x95, 0x6A, 0xFD, static_cast<std::uint8_t>(kT), static_cast<std::uint8_t>(s), 0x5A},
              1);
  }
  EXPECT_EQ(0u, ReadSide(kT, side).address_fields);
}

// A data field written late is its address field's as far as the window
// after it reaches, 64 bytes from the address mark; beyond, it is not.
TEST_F(TrackReaderTest, ADataFieldWrittenLateIsReadAsFarAsItsWindowReaches) {
  constexpr std::size_t kT = 74;
  constexpr std::ptrdiff_t kByte = 16;  // cells
  const struct {
    std::size_t s;
    std::ptrdiff_t moved;
    bool read;
  } kCases[] = {
      {6, 24 * kByte + 5, true}, {20, 24 * kByte + 15, true}, {20, 40 * kByte + 3, true},
      {20, 53 * kByte, true},    {20, 53 * kByte + 1, false}, {20, 56 * kByte, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("sector " + std::to_string(c.s) + ", " + std::to_string(c.moved) + " cells later");
    Cells side = SideCells(g_clean, kT);
    Bytes sectors = g_sectors;
    const Bytes sector = RandomSector(static_cast<unsigned>(c.moved));
    hfe_bits::RewriteDataField(side, c.s, c.moved, sector);
    if (c.read) SetSector(sectors, kT, c.s, sector);
    std::vector<Expected> expected;
    if (!c.read) expected.push_back({kT, c.s, SectorDamage::kChecksumWrong, true});
    ExpectSideDamage(ReadSide(kT, side), sectors, kT, expected);
  }
}

// The mark search keeps the first 64 data fields of a side as it decodes
// them; on a side with more data marks (stray ones in the gaps), the later
// sectors' fields are decoded again, whatever the work held before.
TEST_F(TrackReaderTest, ASideWithMoreDataMarksThanAreKeptIsReadWhole) {
  constexpr std::size_t kT = 75;
  Cells side = SideCells(g_clean, kT);
  const Cells mark = hfe_bits::MarkCells();
  const Cells stray = hfe_bits::EncodeValues({0xFF, 0x6A, 0x95, 0xAA, 0xAA});
  for (std::size_t s = 0; s + 1 < kSectorsPerTrack; ++s) {
    for (std::size_t i = 0; i < 3; ++i) {
      const auto at = side.begin() + static_cast<std::ptrdiff_t>(SectorCell(s, 274 + 6 * i));
      std::copy(mark.begin(), mark.end(), at);
      std::copy(stray.begin(), stray.end(), at + 16);
    }
  }
  std::fill(std::begin(g_work.kept_field_of_mark), std::end(g_work.kept_field_of_mark), 0);
  ExpectSideDamage(ReadSide(kT, side), g_sectors, kT, {});
  EXPECT_LT(kKeptFields, 3 * (kSectorsPerTrack - 1) + kSectorsPerTrack);
}

TEST_F(TrackReaderTest, AFileWithoutAnySectorOfThisFormatHasNoAddressField) {
  const std::vector<Bytes> sides(kTrackSides, Bytes(12500, 0x22));
  const ReadBack read = ReadHfe(hfe_bits::AssembleHfe(sides));
  ASSERT_EQ("", read.error);
  EXPECT_EQ(0u, read.address_fields);
  EXPECT_EQ(0, std::count_if(read.damage.begin(), read.damage.end(),
                             [](SectorDamage d) { return d != SectorDamage::kNotFound; }));
  EXPECT_EQ(kTrackSides * kSectorsPerTrack, ReadHfe(g_clean).address_fields);
}

TEST_F(TrackReaderTest, EmptyAndTinyTracksAreReadWithoutASector) {
  for (const std::size_t length : {0u, 1u, 2u, 3u, 300u}) {
    SCOPED_TRACE(length);
    std::vector<Bytes> sides(kTrackSides, Bytes(length, 0x09));
    const ReadBack read = ReadHfe(hfe_bits::AssembleHfe(sides));
    ASSERT_EQ("", read.error);
    EXPECT_EQ(0u, read.address_fields);
  }
}

// A header or track list that lies is refused with what it claims; nothing
// is read outside the file.
TEST_F(TrackReaderTest, AHeaderOrTrackListThatLiesIsRefused) {
  const auto with = [](std::size_t at, std::uint8_t value) {
    return [at, value](Bytes& hfe) { hfe.at(at) = value; };
  };
  const struct {
    const char* what;
    std::function<void(Bytes&)> change;
    std::string error;
  } kCases[] = {
      {"another signature", with(0, 'X'),
       "not an HFE file: it begins with neither HXCPICFE nor HXCHFEV3"},
      {"revision 2", with(8, 2), "HFE format revision 2 of this signature is unknown"},
      {"40 cylinders", with(9, 40), "the header gives 40 cylinders; this disk has 80"},
      {"no cylinder", with(9, 0), "the header gives 0 cylinders; this disk has 80"},
      {"one side", with(10, 1), "the header gives 1 sides; this disk has 2"},
      {"three sides", with(10, 3), "the header gives 3 sides; this disk has 2"},
      {"500 kbit/s", [](Bytes& h) { h[12] = 0xF4, h[13] = 0x01; },
       "the header gives a bit rate of 500 kbit/s; this disk has 250"},
      {"0 kbit/s", [](Bytes& h) { h[12] = 0, h[13] = 0; },
       "the header gives a bit rate of 0 kbit/s; this disk has 250"},
      {"the track list in the header", with(18, 0),
       "the header puts the track list in its own block"},
      {"the track list past the end", with(19, 0x10),
       "cut short or damaged: the track list at byte 2097664 lies beyond the end of the file "
       "(2089984 bytes)"},
      {"a cylinder past the end", with(512 + 4 * 79 + 1, 0x10),
       "cut short or damaged: the track data of cylinder 79 ends at byte 2220928, beyond the end "
       "of the file (2089984 bytes)"},
      {"a cylinder longer than the file", with(512 + 4 * 79 + 3, 0xFF),
       "cut short or damaged: the track data of cylinder 79 ends at byte 2129280, beyond the end "
       "of the file (2089984 bytes)"},
      {"cut short in the last side", [](Bytes& h) { h.resize(2089855); },
       "cut short or damaged: the track data of cylinder 79 ends at byte 2089856, beyond the end "
       "of the file (2089855 bytes)"},
      {"cut short in the middle", [](Bytes& h) { h.resize(1000000); },
       "cut short or damaged: the track data of cylinder 38 ends at byte 1019264, beyond the end "
       "of the file (1000000 bytes)"},
      {"cut short in the header", [](Bytes& h) { h.resize(100); },
       "cut short: 100 bytes, less than its header block"},
      {"empty", [](Bytes& h) { h.clear(); },
       "not an HFE file: it begins with neither HXCPICFE nor HXCHFEV3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes hfe = g_clean;
    c.change(hfe);
    EXPECT_EQ(c.error, ReadHfe(hfe).error);
  }
  Bytes v3 = g_clean;
  std::copy_n("HXCHFEV3", 8, v3.begin());
  v3[8] = 1;
  EXPECT_EQ("HFE format revision 1 of this signature is unknown", ReadHfe(v3).error);
  v3[8] = 0;
  EXPECT_EQ("", ReadHfe(v3).error);
  Bytes revision1 = g_clean;
  revision1[8] = 1;
  revision1[9] = 84;  // a writer may give more cylinders than the disk has
  ExpectDamage(ReadHfe(revision1), g_sectors, {});
}

// Streams of several revolutions of a side, as the cells recovered from the
// flux of a real drive give them: the converter's sides joined end to end,
// the stream's first cell anywhere on the track.

/// The work of reading streams, too large for a stack.
TrackStreamWork g_stream_work;

/// The cells of `revolutions` turns of `side` from its cell `start` on.
Cells JoinRevolutions(const Cells& side, std::size_t revolutions, std::size_t start) {
  Cells stream;
  stream.reserve(revolutions * side.size());
  for (std::size_t r = 0; r < revolutions; ++r) {
    stream.insert(stream.end(), side.begin() + static_cast<std::ptrdiff_t>(start), side.end());
    stream.insert(stream.end(), side.begin(), side.begin() + static_cast<std::ptrdiff_t>(start));
  }
  return stream;
}

/// The cells of `side` from cell `from` on to before cell `to` of the turns
/// after it, round and round.
Cells CutStream(const Cells& side, std::size_t from, std::size_t to) {
  Cells stream(to - from);
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = side[(from + i) % side.size()];
  return stream;
}

/// Where copy `copy` of the cell `cell` cells after sector `s`'s address
/// mark stands in a stream of a side of `length` cells that begins at its
/// cell `start`: copy 0 is the first whose address mark the stream holds.
std::size_t CopyCell(std::size_t length, std::size_t start, std::size_t copy, std::size_t s,
                     std::size_t cell) {
  return copy * length + (SectorCell(s, 0) + length - start) % length + cell;
}

/// Puts the cells `stream`, no more than kMaxStreamBits, into the stream
/// work and reads `bit_count` cells of the work as track side `t`.
ReadBack ReadStream(std::size_t t, const Cells& stream, std::size_t bit_count) {
  const Bytes bytes = hfe_bits::CellsToBytes(stream);
  std::copy(bytes.begin(), bytes.end(), g_stream_work.side_bits);
  ObtainBuffer(&g_sector_image, kSectorImageSize);
  g_stream_work.address_fields_found = 0;
  ReadTrackStream(t, bit_count, g_stream_work);
  ReadBack read;
  read.damage.assign(std::begin(g_sector_damage), std::end(g_sector_damage));
  read.sectors.assign(g_sector_image, g_sector_image + kSectorImageSize);
  read.address_fields = g_stream_work.address_fields_found;
  return read;
}

ReadBack ReadStream(std::size_t t, const Cells& stream) {
  return ReadStream(t, stream, stream.size());
}

/// The damage that every sector but those from `first` to `last` (round
/// the track) gets, on track side `t`.
std::vector<Expected> NotFoundOutside(std::size_t t, std::size_t first, std::size_t last) {
  std::vector<Expected> expected;
  for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
    const std::size_t from_first = (s + kSectorsPerTrack - first) % kSectorsPerTrack;
    if (from_first > (last + kSectorsPerTrack - first) % kSectorsPerTrack) {
      expected.push_back({t, s, SectorDamage::kNotFound});
    }
  }
  return expected;
}

using TrackStreamTest = TrackReaderTest;

// The stream begins where its capture does, anywhere on the track: at a
// mark, inside an address field, inside a data field, in a gap, at each bit
// phase. The sector that the start cuts in two is whole where one
// revolution runs on into the next.
TEST_F(TrackStreamTest, EverySectorOfEveryRevolutionCountIsReadWhereverTheStreamBegins) {
  std::vector<std::size_t> starts = {
      0,
      1,
      SectorCell(0, 0),
      SectorCell(0, 0) + 7,
      SectorCell(4, 3) + 5,    // inside an address field
      SectorCell(4, 5) + 9,    // inside the track byte
      SectorCell(9, 11) + 3,   // inside a data mark
      SectorCell(9, 100) + 1,  // inside a data field
      SectorCell(13, 271),     // at a checksum
      SectorCell(13, 290),     // in a sector gap
      SectorCell(20, 150) + 15,
      SectorCell(20, 278),  // in the closing gap
  };
  std::mt19937 random(28);
  const std::size_t length = SideCells(g_clean, 0).size();
  for (int i = 0; i < 8; ++i) starts.push_back(random() % length);
  for (const std::size_t t : {0u, 57u, 159u}) {
    const Cells side = SideCells(g_clean, t);
    for (std::size_t revolutions = 2; revolutions <= 5; ++revolutions) {
      for (const std::size_t start : starts) {
        SCOPED_TRACE("track index " + std::to_string(t) + ", " + std::to_string(revolutions) +
                     " revolutions from cell " + std::to_string(start));
        const ReadBack read = ReadStream(t, JoinRevolutions(side, revolutions, start));
        ExpectSideDamage(read, g_sectors, t, {});
        EXPECT_LE((revolutions - 1) * kSectorsPerTrack, read.address_fields);
      }
    }
  }
}

// A stream that begins or ends inside a field holds it cut, and the field is
// not read: not as a damaged reading, nor round to the other end as a
// circle. An address field whose data field the end cut off is no reading
// either. The fields between stand whole and are read.
TEST_F(TrackStreamTest, AFieldCutByTheStartOrTheEndOfAStreamIsNotRead) {
  constexpr std::size_t kT = 21;
  const Cells side = SideCells(g_clean, kT);
  const struct {
    const char* what;
    std::size_t from;
    std::size_t to;
    std::size_t first_good;
    std::size_t last_good;
    /// Whole address fields, the last cut sector's among them where the
    /// end cut only its data field.
    std::size_t address_fields;
  } kCases[] = {
      {"from inside an address field to inside a data field", SectorCell(3, 3), SectorCell(15, 100),
       4, 14, 12},
      {"from inside a data field to inside an address field", SectorCell(3, 100) + 3,
       SectorCell(15, 4) + 9, 4, 14, 11},
      {"from an address mark to the end of a data field", SectorCell(3, 0), SectorCell(15, 273), 3,
       15, 13},
      {"from a cell after an address mark to before the last byte of a data field",
       SectorCell(3, 0) + 1, SectorCell(15, 272), 4, 14, 12},
      {"from inside a data mark to inside a checksum", SectorCell(3, 11) + 2,
       SectorCell(15, 271) + 8, 4, 14, 12},
      {"over the index, from inside a data field to inside an address field",
       SectorCell(18, 50) + 11, side.size() + SectorCell(2, 3), 19, 1, 4},
      {"over the index, from inside an address field to inside a data field", SectorCell(18, 6),
       side.size() + SectorCell(2, 200), 19, 1, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const ReadBack read = ReadStream(kT, CutStream(side, c.from, c.to));
    ExpectSideDamage(read, g_sectors, kT, NotFoundOutside(kT, c.first_good, c.last_good));
    EXPECT_EQ(c.address_fields, read.address_fields);
  }
  // A sector's data field, then its address field and the field gap: round
  // a circle they would stand in the builder's order, in a stream the data
  // field has no address field before it and the address field no data
  // field after it.
  Cells stream = CutStream(side, SectorCell(6, 11), SectorCell(6, 273));
  const Cells address = CutStream(side, SectorCell(6, 0), SectorCell(6, 11));
  stream.insert(stream.end(), address.begin(), address.end());
  const ReadBack read = ReadStream(kT, stream);
  for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
    EXPECT_EQ(SectorDamage::kNotFound, read.damage[kT * kSectorsPerTrack + s]) << s;
  }
  EXPECT_EQ(1u, read.address_fields);
}

// Each revolution gives a reading of every sector: one good reading makes
// it good with its bytes; where none is good, the reading that got
// farthest names its damage (the data field before the address field's
// damage), the first of those that got as far, and the DSK gets the bytes
// of its first damaged data field.
TEST_F(TrackStreamTest, ASectorIsGoodFromAnyGoodRevolutionAndOtherwiseDamagedAsItsBestReading) {
  constexpr std::size_t kT = 88;
  constexpr std::size_t kRevolutions = 3;
  const Cells side = SideCells(g_clean, kT);
  // The stream begins inside sector 12's data field, which is whole in two
  // of the three revolutions, where one runs on into the next.
  const std::size_t start = SectorCell(12, 50) + 3;
  struct Flip {
    std::size_t copy;
    std::size_t cell;  // after the address mark
  };
  constexpr std::size_t kChecksumCell = 16 * (15 + 100) + 7;  // a data cell of byte 100
  constexpr std::size_t kOtherCell = 16 * (15 + 20) + 3;      // a data cell of byte 20
  constexpr std::size_t kTrackCell = 16 * 5 + 15;
  constexpr std::size_t kFeCell = 16 * 4 + 1;
  constexpr std::size_t kDataMarkCell = 16 * 11 + 14;
  constexpr std::size_t kAddressMarkCell = 14;
  constexpr std::size_t kClockCell = 16 * (15 + 200) + 4;
  const struct {
    const char* what;
    std::size_t s;
    std::vector<Flip> flips;
    SectorDamage damage;
    /// The copy whose bytes the DSK gets, with its first flip.
    std::size_t bytes_of_copy;
  } kCases[] = {
      {"a sector byte in the first revolution", 5, {{0, kChecksumCell}}, SectorDamage::kGood, 0},
      {"a sector byte in the last revolution", 5, {{2, kChecksumCell}}, SectorDamage::kGood, 0},
      {"a sector byte where a revolution runs into the next",
       12,
       {{0, kChecksumCell}},
       SectorDamage::kGood,
       0},
      {"the address mark in two revolutions",
       20,
       {{0, kAddressMarkCell}, {1, kAddressMarkCell}},
       SectorDamage::kGood,
       0},
      {"the same sector byte in every revolution",
       5,
       {{0, kChecksumCell}, {1, kChecksumCell}, {2, kChecksumCell}},
       SectorDamage::kChecksumWrong,
       0},
      {"two sector bytes where a revolution runs into the next",
       12,
       {{0, kChecksumCell}, {1, kOtherCell}},
       SectorDamage::kChecksumWrong,
       0},
      {"the track byte, then a sector byte, then the address mark",
       5,
       {{0, kTrackCell}, {1, kChecksumCell}, {2, kAddressMarkCell}},
       SectorDamage::kChecksumWrong,
       1},
      {"the address mark, then the track byte, then the data mark",
       5,
       {{0, kAddressMarkCell}, {1, kTrackCell}, {2, kDataMarkCell}},
       SectorDamage::kNoDataField,
       kRevolutions},
      {"the FE, then the data mark, then the FE",
       5,
       {{0, kFeCell}, {1, kDataMarkCell}, {2, kFeCell}},
       SectorDamage::kNoDataField,
       kRevolutions},
      {"the track byte in every revolution",
       5,
       {{0, kTrackCell}, {1, kTrackCell}, {2, kTrackCell}},
       SectorDamage::kOtherTrack,
       kRevolutions},
      {"a clock cell, then two sector bytes",
       5,
       {{0, kClockCell}, {1, kChecksumCell}, {2, kOtherCell}},
       SectorDamage::kBrokenCells,
       0},
      {"two sector bytes, then a clock cell",
       5,
       {{0, kOtherCell}, {1, kClockCell}, {2, kChecksumCell}},
       SectorDamage::kChecksumWrong,
       0},
  };
  const std::size_t at = kT * kSectorBytesPerTrack;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Cells stream = JoinRevolutions(side, kRevolutions, start);
    for (const Flip& flip : c.flips) {
      stream.at(CopyCell(side.size(), start, flip.copy, c.s, flip.cell)) ^= 1;
    }
    const ReadBack read = ReadStream(kT, stream);
    ExpectSideDamage(read, g_sectors, kT,
                     c.damage == SectorDamage::kGood ? std::vector<Expected>{}
                                                     : std::vector<Expected>{{kT, c.s, c.damage}});
    if (c.damage == SectorDamage::kGood || c.bytes_of_copy == kRevolutions) continue;
    const Bytes bits = hfe_bits::CellsToBytes(stream);
    Bytes copy(kSectorSize);
    for (std::size_t i = 0; i < kSectorSize; ++i) {
      copy[i] = DecodeValue(bits.data(),
                            CopyCell(side.size(), start, c.bytes_of_copy, c.s, 16 * (15 + i)));
    }
    EXPECT_TRUE(
        std::equal(copy.begin(), copy.end(),
                   read.sectors.begin() + static_cast<std::ptrdiff_t>(at + c.s * kSectorSize)));
  }
}

// A weak or overwritten area reads as other bytes with a right checksum in
// another revolution: two good copies that differ make the sector damaged,
// and the DSK gets the first. Copies alike, moved on the track, are one.
TEST_F(TrackStreamTest, GoodReadingsOfASectorThatDifferAreTwoGoodCopiesThatDiffer) {
  constexpr std::size_t kT = 140;
  constexpr std::size_t kS = 7;
  const Cells side = SideCells(g_clean, kT);
  const std::size_t at = kT * kSectorBytesPerTrack + kS * kSectorSize;
  const Bytes own(g_sectors.begin() + static_cast<std::ptrdiff_t>(at),
                  g_sectors.begin() + static_cast<std::ptrdiff_t>(at + kSectorSize));
  const Bytes other = RandomSector(140);
  const struct {
    const char* what;
    std::vector<bool> other_bytes;  // per revolution
    bool same_bytes_moved;
  } kCases[] = {
      {"own, then other", {false, true}, false},
      {"other, then own", {true, false}, false},
      {"own, own, then other", {false, false, true}, false},
      {"other, own, own, own, own", {true, false, false, false, false}, false},
      {"own, then own moved", {false, true}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Cells rewritten = side;
    hfe_bits::RewriteDataField(rewritten, kS, 21, c.same_bytes_moved ? own : other);
    const std::size_t start = SectorCell(2, 77) + 9;
    Cells stream;
    for (const bool other_bytes : c.other_bytes) {
      const Cells turn = JoinRevolutions(other_bytes ? rewritten : side, 1, start);
      stream.insert(stream.end(), turn.begin(), turn.end());
    }
    const ReadBack read = ReadStream(kT, stream);
    if (c.same_bytes_moved) {
      ExpectSideDamage(read, g_sectors, kT, {});
      continue;
    }
    ExpectSideDamage(read, g_sectors, kT, {{kT, kS, SectorDamage::kTwoCopies}});
    const Bytes& first = c.other_bytes.front() ? other : own;
    EXPECT_TRUE(std::equal(first.begin(), first.end(),
                           read.sectors.begin() + static_cast<std::ptrdiff_t>(at)));
  }
}

// A field damaged in two bytes whose errors cancel out in the checksum, as
// heavy jitter leaves one in a few hundred, reads good. Where it is the
// sector's one good reading, another reading of the same field, damaged
// elsewhere, shows it in doubt: with that reading's values in the two bytes
// it would pass the checksum too; so do two or more other readings whose
// vote byte by byte passes with other bytes. The sector is then damaged as
// the first other reading is, and the DSK gets the good reading's bytes.
// Other readings damaged in one spot, or slipped in many bytes, or two good
// readings alike, leave the sector good.
TEST_F(TrackStreamTest, ALoneGoodReadingThatAnotherReadingMixedWithItContradictsIsNotGood) {
  constexpr std::size_t kT = 57;
  constexpr std::size_t kS = 9;
  const Cells side = SideCells(g_clean, kT);
  const std::size_t at = kT * kSectorBytesPerTrack + kS * kSectorSize;
  const Bytes own(g_sectors.begin() + static_cast<std::ptrdiff_t>(at),
                  g_sectors.begin() + static_cast<std::ptrdiff_t>(at + kSectorSize));
  // Bit `bit` moved from byte 170 to byte 40 leaves the sum of the bytes,
  // and so the checksum, as it was.
  Bytes cancelled = own;
  unsigned bit = 0;
  while (bit < 8 && ((own[40] >> bit & 1) != 0 || (own[170] >> bit & 1) == 0)) ++bit;
  ASSERT_LT(bit, 8U) << "no bit to move between the two bytes";
  cancelled[40] = static_cast<std::uint8_t>(own[40] | 1u << bit);
  cancelled[170] = static_cast<std::uint8_t>(own[170] & ~(1u << bit));
  Bytes scrambled = own;
  for (std::size_t i = 100; i < 120; ++i) scrambled[i] = static_cast<std::uint8_t>(~own[i]);

  enum Turn { kOwn, kCancelled, kScrambled, kByteFlipped, kTwoBytesFlipped, kNoDataMark };
  const struct {
    const char* what;
    std::vector<Turn> turns;
    SectorDamage damage;
    const Bytes* bytes;
  } kCases[] = {
      {"cancelled, then a byte flipped",
       {kCancelled, kByteFlipped},
       SectorDamage::kChecksumWrong,
       &cancelled},
      {"a byte flipped, then cancelled, then no data mark",
       {kByteFlipped, kCancelled, kNoDataMark},
       SectorDamage::kChecksumWrong,
       &cancelled},
      // With nothing to weigh it against, nothing shows it wrong.
      {"cancelled, then no data mark", {kCancelled, kNoDataMark}, SectorDamage::kGood, &cancelled},
      {"cancelled, then in many bytes", {kCancelled, kScrambled}, SectorDamage::kGood, &cancelled},
      {"cancelled, then in many bytes, then a byte flipped",
       {kCancelled, kScrambled, kByteFlipped},
       SectorDamage::kChecksumWrong,
       &cancelled},
      {"cancelled, then a byte flipped, then two bytes flipped",
       {kCancelled, kByteFlipped, kTwoBytesFlipped},
       SectorDamage::kChecksumWrong,
       &cancelled},
      {"cancelled, then the same byte flipped twice",
       {kCancelled, kByteFlipped, kByteFlipped},
       SectorDamage::kChecksumWrong,
       &cancelled},
      {"own, then the same byte flipped twice",
       {kOwn, kByteFlipped, kByteFlipped},
       SectorDamage::kGood,
       &own},
      {"own, then two bytes flipped", {kOwn, kTwoBytesFlipped}, SectorDamage::kGood, &own},
      {"in many bytes, then own", {kScrambled, kOwn}, SectorDamage::kGood, &own},
      {"own, then a byte flipped, then two bytes flipped",
       {kOwn, kByteFlipped, kTwoBytesFlipped},
       SectorDamage::kGood,
       &own},
      {"own twice, then cancelled", {kOwn, kOwn, kCancelled}, SectorDamage::kTwoCopies, &own},
  };
  constexpr std::size_t kByteCell = 16 * (15 + 210) + 5;  // a data cell of byte 210
  constexpr std::size_t kOtherCell = 16 * (15 + 20) + 3;  // a data cell of byte 20
  constexpr std::size_t kDataMarkCell = 16 * 11 + 14;
  const std::size_t start = SectorCell(3, 40) + 5;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Cells stream;
    for (const Turn kind : c.turns) {
      Cells turn = side;
      if (kind == kCancelled || kind == kScrambled) {
        hfe_bits::RewriteDataField(turn, kS, 0, kind == kCancelled ? cancelled : scrambled);
      }
      if (kind == kScrambled) turn.at(SectorCell(kS, 0) + kByteCell) ^= 1;
      if (kind == kByteFlipped || kind == kTwoBytesFlipped)
        turn.at(SectorCell(kS, 0) + kByteCell) ^= 1;
      if (kind == kTwoBytesFlipped) turn.at(SectorCell(kS, 0) + kOtherCell) ^= 1;
      if (kind == kNoDataMark) turn.at(SectorCell(kS, 0) + kDataMarkCell) ^= 1;
      const Cells joined = JoinRevolutions(turn, 1, start);
      stream.insert(stream.end(), joined.begin(), joined.end());
    }
    const ReadBack read = ReadStream(kT, stream);
    Bytes sectors = g_sectors;
    SetSector(sectors, kT, kS, *c.bytes);
    ExpectSideDamage(read, sectors, kT, {{kT, kS, c.damage}});
    EXPECT_TRUE(std::equal(c.bytes->begin(), c.bytes->end(),
                           read.sectors.begin() + static_cast<std::ptrdiff_t>(at)));
  }
}

// Cells that hold no sector: nothing, and noise, of any length up to the
// longest stream. No sector is found, and nothing is read outside the
// stream's cells.
TEST_F(TrackStreamTest, AStreamOfNothingOrOfNoiseHasNoSector) {
  constexpr std::size_t kT = 3;
  std::mt19937 random(2803);
  const std::size_t length = SideCells(g_clean, kT).size();
  for (const bool noise : {false, true}) {
    for (const std::size_t cells : {std::size_t{0}, std::size_t{1}, std::size_t{15},
                                    std::size_t{100}, 3 * length + 5, kMaxStreamBits}) {
      SCOPED_TRACE(std::string(noise ? "noise" : "zeros") + ", " + std::to_string(cells) +
                   " cells");
      Cells stream(cells, 0);
      if (noise) {
        for (std::uint8_t& cell : stream) cell = static_cast<std::uint8_t>(random() & 1u);
      }
      const ReadBack read = ReadStream(kT, stream);
      EXPECT_EQ(0u, read.address_fields);
      for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
        EXPECT_EQ(SectorDamage::kNotFound, read.damage[kT * kSectorsPerTrack + s]) << s;
      }
    }
  }
}

// The rules by which a side's fields speak for or against each other hold
// in a stream: renamed address fields, early writes, old copies and late
// writes read as they do round the side's circle, wherever the stream
// begins and ends, at the damaged field or beside it, where only one of
// its copies has fields on both sides.
TEST_F(TrackStreamTest, AStreamOfADamagedSideReadsAsTheSideDoes) {
  constexpr std::size_t kT = 52;
  const Bytes rewrite = RandomSector(5252);
  const struct {
    const char* what;
    std::size_t s;  // the damaged sector
    std::function<void(Cells&)> damage;
  } kCases[] = {
      {"a flip that renames sector 5 as 7", 5,
       [](Cells& side) { side.at(SectorCell(5, 6) + 13) ^= 1; }},
      {"a flip that renames sector 3 as 2, whose mark is lost", 3,
       [](Cells& side) {
         side.at(SectorCell(2, 0) + 14) ^= 1;
         side.at(SectorCell(3, 6) + 15) ^= 1;
       }},
      {"a slip that renames sector 17 as 12", 17,
       [](Cells& side) { LoseCells(side, SectorCell(17, 6) + 5, 1); }},
      {"a flip that renames sector 5 as 7 and a write that clips its closing byte", 5,
       [&rewrite](Cells& side) {
         side.at(SectorCell(5, 6) + 13) ^= 1;
         hfe_bits::RewriteDataField(side, 5, -20, rewrite);
       }},
      {"every sector written 20 cells early", 0,
       [&rewrite](Cells& side) {
         for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
           hfe_bits::RewriteDataField(side, s, -20, rewrite);
         }
       }},
      {"sector 9 written early, its neighbours' marks lost", 9,
       [&rewrite](Cells& side) {
         side.at(SectorCell(8, 0) + 14) ^= 1;
         side.at(SectorCell(10, 0) + 14) ^= 1;
         hfe_bits::RewriteDataField(side, 9, -26, rewrite);
       }},
      {"sector 20 written late, over the end of the side", 20,
       [&rewrite](Cells& side) {
         hfe_bits::RewriteDataField(side, 20, std::ptrdiff_t{20} * 16, rewrite);
       }},
      {"an old copy of sector 5 with other bytes in the tail", 5,
       [](Cells& side) {
         const Cells old_copy = SectorBlock(kT, 5, RandomSector(55));
         side.insert(side.end(), old_copy.begin(), old_copy.end());
       }},
  };
  for (const auto& c : kCases) {
    Cells side = SideCells(g_clean, kT);
    c.damage(side);
    const ReadBack round = ReadSide(kT, side);
    const std::size_t before = (c.s + kSectorsPerTrack - 1) % kSectorsPerTrack;
    const std::size_t after = (c.s + 1) % kSectorsPerTrack;
    for (const std::size_t start :
         {std::size_t{0}, SectorCell(c.s, 0), SectorCell(c.s, 0) - std::size_t{8} * 16,
          SectorCell(c.s, 6), SectorCell(c.s, 280), SectorCell(before, 0), SectorCell(before, 100),
          SectorCell(after, 0), SectorCell(after, 7)}) {
      for (const std::size_t revolutions : {2u, 3u}) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(revolutions) +
                     " revolutions from cell " + std::to_string(start));
        const ReadBack read = ReadStream(kT, JoinRevolutions(side, revolutions, start));
        for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
          const std::size_t i = kT * kSectorsPerTrack + s;
          EXPECT_EQ(std::string(kSectorDamageMessages[static_cast<int>(round.damage[i])]),
                    kSectorDamageMessages[static_cast<int>(read.damage[i])])
              << "sector " << s;
          const auto at = static_cast<std::ptrdiff_t>(i * kSectorSize);
          if (round.damage[i] == SectorDamage::kGood) {
            EXPECT_TRUE(std::equal(round.sectors.begin() + at,
                                   round.sectors.begin() + at + kSectorSize,
                                   read.sectors.begin() + at))
                << "sector " << s;
          }
        }
      }
    }
  }
}

// The seeded damage run's sides, each read round its circle and as a stream
// of two or three revolutions from a random cell: every sector reads the
// same, good with the same bytes or damaged of the same kind.
TEST_F(TrackStreamTest, TheDamageRunsSidesReadAsStreamsAsTheyDoRoundTheCircle) {
  constexpr unsigned kConversions = 8;
  constexpr std::size_t kSidesPerConversion = 40;
  constexpr std::size_t kDamagesPerSide = 8;
  std::size_t wrong = 0;
  std::size_t damaged = 0;
  for (unsigned conversion = 0; conversion < kConversions; ++conversion) {
    std::mt19937 random(conversion + 2800);
    Bytes sectors(kSectorImageSize);
    for (std::size_t at = 0; at < kSectorImageSize; at += kSectorSize) {
      const Bytes sector = DamageRunSector(random);
      std::copy(sector.begin(), sector.end(), sectors.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const Bytes hfe = ConvertSectors(sectors);
    for (std::size_t n = 0; n < kSidesPerConversion; ++n) {
      const std::size_t t = random() % kTrackSides;
      SectorVersions versions;
      Cells side = SideCells(hfe, t);
      for (std::size_t d = 0; d < kDamagesPerSide; ++d) DamageSide(side, versions, random);
      const ReadBack round = ReadSide(t, side);
      const std::size_t start = random() % side.size();
      const std::size_t revolutions = 2 + random() % 2;
      const ReadBack read = ReadStream(t, JoinRevolutions(side, revolutions, start));
      for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
        const std::size_t i = t * kSectorsPerTrack + s;
        const auto at = static_cast<std::ptrdiff_t>(i * kSectorSize);
        const bool good = round.damage[i] == SectorDamage::kGood;
        damaged += good ? 0 : 1;
        if (round.damage[i] == read.damage[i] &&
            (!good ||
             std::equal(round.sectors.begin() + at, round.sectors.begin() + at + kSectorSize,
                        read.sectors.begin() + at))) {
          continue;
        }
        if (++wrong <= 8) {
          ADD_FAILURE() << "conversion " << conversion << ", track index " << t << " sector " << s
                        << ", " << revolutions << " revolutions from cell " << start
                        << ": round the circle "
                        << kSectorDamageMessages[static_cast<int>(round.damage[i])]
                        << ", as a stream "
                        << kSectorDamageMessages[static_cast<int>(read.damage[i])];
        }
      }
    }
  }
  EXPECT_EQ(0u, wrong);
  // The run damages enough sectors to compare the kinds of damage.
  EXPECT_LT(300u, damaged);
}

// The stream work holds kMaxStreamBits cells, more than six revolutions:
// a stream that long is read whole, and one said to be longer is read as
// its first kMaxStreamBits cells: nothing after them (here a copy of the
// next sector with other bytes, in the room after the cells), and nothing
// written past the work.
TEST_F(TrackStreamTest, AStreamAtTheLimitIsReadWholeAndALongerOneCutThere) {
  constexpr std::size_t kT = 66;
  constexpr std::size_t kS = 9;
  const Cells side = SideCells(g_clean, kT);
  // The stream ends in the gap before sector 9's block, 64 cells before its
  // address mark.
  const std::size_t start =
      (SectorCell(kS, 0) - 64 + side.size() - kMaxStreamBits % side.size()) % side.size();
  Cells stream = JoinRevolutions(side, kMaxStreamBits / side.size() + 1, start);
  stream.resize(kMaxStreamBits);
  ASSERT_EQ(SectorCell(kS, 0) - 64, (start + kMaxStreamBits) % side.size());
  // Its address mark 32 cells after the end, its data field whole in the
  // room after the cells.
  Cells next = SectorBlock(kT, kS, RandomSector(66));
  next.erase(next.begin(), next.begin() + 32);
  next.resize(8 * kSideWrapBytes);
  const Bytes next_bytes = hfe_bits::CellsToBytes(next);
  ReadBack whole;
  for (const std::size_t bit_count :
       {kMaxStreamBits, kMaxStreamBits + 8 * kSideWrapBytes, 64 * kMaxStreamBits}) {
    SCOPED_TRACE(std::to_string(bit_count) + " cells");
    std::copy(next_bytes.begin(), next_bytes.end(), g_stream_work.side_bits + kMaxStreamBits / 8);
    const ReadBack read = ReadStream(kT, stream, bit_count);
    ExpectSideDamage(read, g_sectors, kT, {});
    if (bit_count == kMaxStreamBits) {
      whole = read;
      EXPECT_LE(6 * kSectorsPerTrack, read.address_fields);
    }
    EXPECT_EQ(whole.address_fields, read.address_fields);
  }
}

}  // namespace
