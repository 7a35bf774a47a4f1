#include "tests/hfe_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hfe/hfe_reader.h"
#include "tests/hfe_bits.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A cell of a track before encoding: a value byte, or a sync mark.
struct Cell {
  std::uint8_t value;
  bool mark;
};

Cell Data(std::uint8_t value) { return {value, false}; }
Cell Mark() { return {0xA4, true}; }

// Plain MFM, bit cells in time order: each data bit is preceded by a clock
// that is 1 only between two data bits 0. A mark is 0xA4 without the clock
// between its last two data bits.
Bytes EncodeBits(const std::vector<Cell>& cells) {
  Bytes bits;
  unsigned previous = 0;
  for (const Cell& cell : cells) {
    std::size_t first = bits.size();
    for (int bit = 7; bit >= 0; --bit) {
      unsigned data = (cell.value >> bit) & 1u;
      bits.push_back(previous == 0 && data == 0 ? 1 : 0);
      bits.push_back(static_cast<std::uint8_t>(data));
      previous = data;
    }
    if (cell.mark) bits[first + 14] = 0;
  }
  return bits;
}

// Packs bit cells into bytes, the earliest cell in bit 0.
Bytes PackBits(const Bytes& bits) {
  Bytes bytes(bits.size() / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i)
    bytes[i / 8] = static_cast<std::uint8_t>(bytes[i / 8] | (bits[i] << (i % 8)));
  return bytes;
}

Bytes EncodeMfm(const std::vector<Cell>& cells) { return PackBits(EncodeBits(cells)); }

// The checksum as the track builder defines it, with a 16-bit accumulator,
// so that the fixtures do not lean on the reader's own add-with-carry chain.
std::uint8_t FixtureChecksum(const Bytes& data) {
  unsigned s = 0;
  for (std::uint8_t b : data) {
    if (s > 255) s = (s + 1) & 0xFF;
    s += b;
  }
  return static_cast<std::uint8_t>(s & 0xFF);
}

Bytes SectorData(unsigned track, unsigned sector) {
  Bytes data(256);
  for (unsigned i = 0; i < 256; ++i)
    data[i] = static_cast<std::uint8_t>(i * 7 + track * 13 + sector * 101);
  return data;
}

void AppendGap(std::size_t count, std::vector<Cell>* cells) {
  cells->insert(cells->end(), count, Data(0xAA));
}

void AppendAddressField(std::uint8_t track, std::uint8_t sector, std::vector<Cell>* cells) {
  cells->insert(cells->end(), {Mark(), Data(0xFF), Data(0x95), Data(0x6A), Data(0xFE), Data(track),
                               Data(sector), Data(0x5A)});
}

void AppendDataField(const Bytes& data, std::uint8_t checksum, std::vector<Cell>* cells) {
  cells->insert(cells->end(), {Mark(), Data(0xFF), Data(0x6A), Data(0x95)});
  for (std::uint8_t b : data) cells->push_back(Data(b));
  cells->insert(cells->end(), {Data(checksum), Data(0x5A)});
}

constexpr unsigned kFixtureSectors = 2;

// A short track side: gap, then per sector an address field, a field gap and
// a data field, then a closing gap.
std::vector<Cell> FixtureTrack(unsigned track) {
  std::vector<Cell> cells;
  AppendGap(4, &cells);
  for (unsigned s = 0; s < kFixtureSectors; ++s) {
    Bytes data = SectorData(track, s);
    AppendAddressField(static_cast<std::uint8_t>(track), static_cast<std::uint8_t>(s), &cells);
    AppendGap(3, &cells);
    AppendDataField(data, FixtureChecksum(data), &cells);
    AppendGap(2, &cells);
  }
  AppendGap(3, &cells);
  return cells;
}

std::vector<std::size_t> MarkCells(const std::vector<Cell>& cells) {
  std::vector<std::size_t> marks;
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (cells[i].mark) marks.push_back(16 * i);
  return marks;
}

Bytes ValueBytes(const std::vector<Cell>& cells) {
  Bytes values;
  for (const Cell& cell : cells) values.push_back(cell.value);
  return values;
}

enum class Layout { kInterleaved, kSwappedHalves, kSidesOneAfterTheOther };

// An HFE file of revision 0 holding the given sides, two per cylinder, with an
// unused block of zeros between cylinder areas so that only the track list
// leads to them.
Bytes MakeHfe(const std::vector<std::array<Bytes, 2>>& cylinders,
              Layout layout = Layout::kInterleaved) {
  Bytes file(1024, 0xFF);
  const Bytes head = {0x48, 0x58, 0x43, 0x50, 0x49,
                      0x43, 0x46, 0x45, 0x00, static_cast<std::uint8_t>(cylinders.size()),
                      0x02, 0x00, 0xFA, 0x00, 0x00,
                      0x00, 0x07, 0x00, 0x01, 0x00,
                      0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                      0xFF};
  std::copy(head.begin(), head.end(), file.begin());
  for (std::size_t c = 0; c < cylinders.size(); ++c) {
    const Bytes& side0 = cylinders[c][0];
    const Bytes& side1 = cylinders[c][1];
    const std::size_t blocks = (side0.size() + 255) / 256;
    const std::size_t block = file.size() / 512;
    const std::size_t length = 2 * side0.size();
    file[512 + 4 * c] = static_cast<std::uint8_t>(block & 0xFF);
    file[512 + 4 * c + 1] = static_cast<std::uint8_t>(block >> 8);
    file[512 + 4 * c + 2] = static_cast<std::uint8_t>(length & 0xFF);
    file[512 + 4 * c + 3] = static_cast<std::uint8_t>(length >> 8);
    Bytes area(blocks * 512, 0x22);
    for (std::size_t i = 0; i < side0.size(); ++i) {
      std::size_t half = (i / 256) * 512 + i % 256;
      switch (layout) {
        case Layout::kInterleaved:
          area[half] = side0[i];
          area[half + 256] = side1[i];
          break;
        case Layout::kSwappedHalves:
          area[half] = side1[i];
          area[half + 256] = side0[i];
          break;
        case Layout::kSidesOneAfterTheOther:
          area[i] = side0[i];
          area[side0.size() + i] = side1[i];
          break;
      }
    }
    file.insert(file.end(), area.begin(), area.end());
    file.insert(file.end(), 512, 0x00);
  }
  return file;
}

std::vector<std::array<Bytes, 2>> FixtureCylinders(unsigned count) {
  std::vector<std::array<Bytes, 2>> cylinders;
  for (unsigned c = 0; c < count; ++c)
    cylinders.push_back({EncodeMfm(FixtureTrack(2 * c)), EncodeMfm(FixtureTrack(2 * c + 1))});
  return cylinders;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// Byte sequences whose encoding the converter documents, read back cell by
// cell; each row also pins the fixture encoder to the same bit order.
TEST(HfeReaderTest, DecodesDocumentedMfmBytes) {
  struct Row {
    Bytes mfm;
    std::vector<Cell> cells;
  };
  const Row rows[] = {
      {{0x22, 0x22, 0x22, 0x09, 0xAA, 0xAA, 0x92, 0x88, 0x28, 0x22, 0xAA, 0x2A},
       {Data(0xAA), Mark(), Data(0xFF), Data(0x95), Data(0x6A), Data(0xFE)}},
      {{0x22, 0x22, 0x22, 0x09, 0xAA, 0xAA, 0x28, 0x22, 0x92, 0x88},
       {Data(0xAA), Mark(), Data(0xFF), Data(0x6A), Data(0x95)}},
      {{0x55, 0x55, 0x89, 0x22}, {Data(0x00), Data(0x5A)}},
      {{0x22, 0x49}, {Data(0xA4)}},  // 0xA4 with all its clocks is no mark
      {{0x22, 0x09}, {Mark()}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.mfm));
    EXPECT_EQ(row.mfm, EncodeMfm(row.cells));
    hfe_reader::Side side;
    hfe_reader::DecodeSide(row.mfm, &side);
    EXPECT_EQ(EncodeBits(row.cells), side.cells);
    EXPECT_EQ(ValueBytes(row.cells), side.values);
    EXPECT_EQ(MarkCells(row.cells), side.mark_cells);
    EXPECT_TRUE(side.clock_violations.empty());
  }
}

TEST(HfeReaderTest, ReportsEachClockViolationAtItsCell) {
  struct Row {
    const char* what;
    Bytes mfm;
    std::vector<std::size_t> violations;
  };
  const Row rows[] = {
      // 0x00 encoded as if a data bit 1 came before the track.
      {"first clock of the track", {0x54, 0x55}, {0}},
      // 0x01, mark, 0x00 with the clock taken from before the mark: on the
      // medium the mark's last data bit 0 precedes it, so its clock is missing.
      {"clock after a mark not followed by 0xFF", {0x55, 0x95, 0x22, 0x09, 0x54, 0x55}, {32}},
      {"clock set between data bits 1 and 0", {0x22, 0x22, 0x32, 0x22}, {20}},
      {"clock cleared between two data bits 0", {0x55, 0x55, 0x54, 0x55}, {16}},
      {"clock cell at the end of the track", {0x22, 0x22, 0x22, 0x62}, {30}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    hfe_reader::Side side;
    hfe_reader::DecodeSide(row.mfm, &side);
    EXPECT_EQ(row.violations, side.clock_violations);
  }
}

TEST(HfeReaderTest, ReadsHeaderTrackListAndSectorsOfEverySide) {
  const auto cylinders = FixtureCylinders(2);
  hfe_reader::Disk disk;
  std::string error;
  ASSERT_TRUE(hfe_reader::ParseHfeFile(MakeHfe(cylinders), &disk, &error)) << error;

  EXPECT_EQ("HXCPICFE", disk.header.signature);
  EXPECT_EQ(0, disk.header.revision);
  EXPECT_EQ(2, disk.header.number_of_tracks);
  EXPECT_EQ(2, disk.header.number_of_sides);
  EXPECT_EQ(0, disk.header.track_encoding);
  EXPECT_EQ(250, disk.header.bit_rate);
  EXPECT_EQ(0, disk.header.rotation_speed);
  EXPECT_EQ(7, disk.header.interface_mode);
  EXPECT_EQ(1, disk.header.track_list_offset);
  EXPECT_EQ(0, disk.header.write_allowed);
  EXPECT_EQ(0xFF, disk.header.single_step);
  EXPECT_EQ(0xFF, disk.header.track0_side1_alt_encoding);

  // 557 cells, 1114 MFM bytes per side, fill 4 blocks and 90 bytes of a
  // fifth, whose other bytes are filler; an unused block follows each area.
  const std::size_t per_side = cylinders[0][0].size();
  ASSERT_EQ(1114u, per_side);
  ASSERT_EQ(2u, disk.track_list.size());
  EXPECT_EQ(2, disk.track_list[0].offset);
  EXPECT_EQ(8, disk.track_list[1].offset);
  EXPECT_EQ(2 * per_side, disk.track_list[1].length);

  ASSERT_EQ(4u, disk.sides.size());
  for (unsigned t = 0; t < 4; ++t) {
    SCOPED_TRACE("track index " + std::to_string(t));
    const hfe_reader::Side& side = disk.sides[t];
    const std::vector<Cell> expected = FixtureTrack(t);
    EXPECT_EQ(cylinders[t / 2][t % 2], side.mfm);
    EXPECT_EQ(ValueBytes(expected), side.values);
    EXPECT_EQ(MarkCells(expected), side.mark_cells);
    EXPECT_TRUE(side.clock_violations.empty());
    EXPECT_EQ("", Joined(side.field_errors));
    ASSERT_EQ(kFixtureSectors, side.sectors.size());
    for (unsigned s = 0; s < kFixtureSectors; ++s) {
      const hfe_reader::Sector& sector = side.sectors[s];
      const Bytes data = SectorData(t, s);
      EXPECT_EQ(t, sector.track);
      EXPECT_EQ(s, sector.sector);
      EXPECT_TRUE(sector.has_data);
      EXPECT_EQ(sector.address_mark_cell + std::size_t{11} * 16, sector.data_mark_cell);
      EXPECT_EQ(data, sector.data);
      EXPECT_EQ(FixtureChecksum(data), sector.stored_checksum);
      EXPECT_TRUE(sector.checksum_ok);
    }
  }
}

TEST(HfeReaderTest, MisplacedSideHalvesDoNotReadAsTheirSides) {
  const auto cylinders = FixtureCylinders(1);
  hfe_reader::Disk disk;
  std::string error;

  ASSERT_TRUE(hfe_reader::ParseHfeFile(MakeHfe(cylinders, Layout::kSwappedHalves), &disk, &error));
  ASSERT_EQ(kFixtureSectors, disk.sides[0].sectors.size());
  EXPECT_EQ(1, disk.sides[0].sectors[0].track);
  EXPECT_EQ(0, disk.sides[1].sectors[0].track);

  ASSERT_TRUE(
      hfe_reader::ParseHfeFile(MakeHfe(cylinders, Layout::kSidesOneAfterTheOther), &disk, &error));
  const hfe_reader::Side& side0 = disk.sides[0];
  EXPECT_NE(ValueBytes(FixtureTrack(0)), side0.values);
  EXPECT_FALSE(side0.field_errors.empty() && side0.clock_violations.empty() &&
               side0.sectors.size() == kFixtureSectors && side0.sectors[1].checksum_ok);
}

TEST(HfeReaderTest, FlagsAStoredChecksumThatDoesNotMatch) {
  Bytes data = SectorData(0, 0);
  std::vector<Cell> cells;
  AppendGap(2, &cells);
  AppendAddressField(0, 0, &cells);
  AppendGap(3, &cells);
  AppendDataField(data, static_cast<std::uint8_t>(FixtureChecksum(data) ^ 0x01), &cells);
  AppendGap(2, &cells);
  hfe_reader::Side side;
  hfe_reader::DecodeSide(EncodeMfm(cells), &side);
  ASSERT_EQ(1u, side.sectors.size());
  EXPECT_EQ(data, side.sectors[0].data);
  EXPECT_EQ(FixtureChecksum(data) ^ 0x01, side.sectors[0].stored_checksum);
  EXPECT_EQ(FixtureChecksum(data), side.sectors[0].computed_checksum);
  EXPECT_FALSE(side.sectors[0].checksum_ok);
}

TEST(HfeReaderTest, ReportsMalformedAndUnpairedFields) {
  const Bytes data(256, 0x11);
  std::vector<Cell> no_ff = {Data(0xAA), Mark(), Data(0x00)};
  AppendGap(2, &no_ff);
  std::vector<Cell> unknown_id = {Data(0xAA), Mark(), Data(0xFF), Data(0x12)};
  AppendGap(2, &unknown_id);
  std::vector<Cell> open_address;
  AppendAddressField(3, 4, &open_address);
  open_address.back() = Data(0x00);
  AppendGap(3, &open_address);
  AppendDataField(data, FixtureChecksum(data), &open_address);
  std::vector<Cell> data_first;
  AppendDataField(data, FixtureChecksum(data), &data_first);
  std::vector<Cell> no_data;
  AppendAddressField(3, 4, &no_data);
  AppendGap(2, &no_data);
  std::vector<Cell> cut_data;
  AppendAddressField(3, 4, &cut_data);
  AppendDataField(data, FixtureChecksum(data), &cut_data);
  cut_data.pop_back();

  struct Row {
    const char* what;
    std::vector<Cell> cells;
    std::size_t sectors;
    std::string error;
  };
  const Row rows[] = {
      {"mark without 0xFF", no_ff, 0, "cell 16: mark not followed by 0xFF"},
      {"unknown field", unknown_id, 0, "neither an address field nor a data field"},
      {"address field not closed", open_address, 1, "address field not closed by 0x5A"},
      {"data field first", data_first, 0, "data field without an address field"},
      {"address field alone", no_data, 1, "address field without a data field"},
      {"data field cut off", cut_data, 1, "data field cut off"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    hfe_reader::Side side;
    hfe_reader::DecodeSide(EncodeMfm(row.cells), &side);
    EXPECT_EQ(row.sectors, side.sectors.size());
    EXPECT_NE(std::string::npos, Joined(side.field_errors).find(row.error))
        << Joined(side.field_errors);
  }
}

// Marks are found by their cells, not by the 16-cell grid of the track start.
TEST(HfeReaderTest, FindsMarksOffTheGrid) {
  const std::vector<Cell> cells = FixtureTrack(5);
  const Bytes zeros_4 = {1, 0, 1, 0, 1, 0, 1, 0};  // four data bits 0
  Bytes bits = zeros_4;
  const Bytes track_bits = EncodeBits(cells);
  bits.insert(bits.end(), track_bits.begin(), track_bits.end());
  bits.insert(bits.end(), zeros_4.begin(), zeros_4.end());

  hfe_reader::Side side;
  hfe_reader::DecodeSide(PackBits(bits), &side);
  std::vector<std::size_t> shifted = MarkCells(cells);
  for (std::size_t& cell : shifted) cell += 8;
  EXPECT_EQ(shifted, side.mark_cells);
  EXPECT_TRUE(side.clock_violations.empty());
  EXPECT_EQ("", Joined(side.field_errors));
  ASSERT_EQ(kFixtureSectors, side.sectors.size());
  EXPECT_EQ(5, side.sectors[1].track);
  EXPECT_EQ(SectorData(5, 1), side.sectors[1].data);
  EXPECT_TRUE(side.sectors[1].checksum_ok);
}

TEST(HfeReaderTest, RejectsFilesThatAreNotTwoSidedHfe) {
  const Bytes good = MakeHfe(FixtureCylinders(1));
  struct Row {
    const char* what;
    Bytes file;
    std::string error;
  };
  Bytes bad_signature = good;
  bad_signature[7] = 'X';
  Bytes one_side = good;
  one_side[10] = 1;
  Bytes list_outside = good;
  list_outside[18] = 0x40;
  Bytes odd_length = good;
  odd_length[512 + 2] = static_cast<std::uint8_t>(odd_length[512 + 2] | 1);
  Bytes cut = good;
  cut.resize(1024 + 512 + 300);
  const Row rows[] = {
      {"shorter than a block", Bytes(good.begin(), good.begin() + 511), "shorter"},
      {"signature", bad_signature, "signature"},
      {"one side", one_side, "number of sides is 1"},
      {"track list outside", list_outside, "track list"},
      {"odd track length", odd_length, "does not split"},
      {"track data outside", cut, "beyond the end"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    hfe_reader::Disk disk;
    std::string error;
    EXPECT_FALSE(hfe_reader::ParseHfeFile(row.file, &disk, &error));
    EXPECT_NE(std::string::npos, error.find(row.error)) << error;
  }
}

// The product's reader (hfe/hfe_reader.h) against the format notes: its
// header and track list checks at the edges of what they accept, and the
// opcodes of a version 3 side byte by byte.

/// The raw byte of a version 3 opcode or operand whose value is `value`
/// when read with the earliest bit cell as the most significant bit.
std::uint8_t Op(unsigned value) {
  std::uint8_t raw = 0;
  for (unsigned bit = 0; bit < 8; ++bit) {
    if ((value & 0x80u >> bit) != 0) raw = static_cast<std::uint8_t>(raw | 1u << bit);
  }
  return raw;
}

/// The cells of the raw byte `raw` from its cell `first` on.
hfe_bits::Cells CellsOf(std::uint8_t raw, unsigned first = 0) {
  const hfe_bits::Cells all = hfe_bits::BytesToCells({raw});
  return hfe_bits::Cells(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
}

hfe_bits::Cells Joined(const std::vector<hfe_bits::Cells>& parts) {
  hfe_bits::Cells cells;
  for (const hfe_bits::Cells& part : parts) cells.insert(cells.end(), part.begin(), part.end());
  return cells;
}

/// The work of gathering a side, too large for a test's stack.
TrackSideWork g_gather_work;

/// The bit cells that the reader gathers from side 0 of a version 3
/// cylinder whose sides hold the raw bytes `raw` (at most a half block).
hfe_bits::Cells GatherVersion3Side(const Bytes& raw) {
  const HfeCylinderArea cylinder = {0, 512, raw.size()};
  Bytes area(512, 0x22);
  std::copy(raw.begin(), raw.end(), area.begin());
  std::copy(raw.begin(), raw.end(), area.begin() + 256);
  const std::size_t count = GatherTrackSide(0, area.data(), cylinder, true, g_gather_work);
  const Bytes bits(g_gather_work.side_bits, g_gather_work.side_bits + (count + 7) / 8);
  hfe_bits::Cells cells = hfe_bits::BytesToCells(bits);
  cells.resize(count);
  return cells;
}

// Two data bytes whose cells tell every shift apart, and 72 (a 2 us cell,
// 250 kbit/s), whose raw byte is a data byte too.
constexpr std::uint8_t kFirst = 0xB6;
constexpr std::uint8_t kSecond = 0x12;
static_assert((kFirst & 0x0F) != 0x0F && (kSecond & 0x0F) != 0x0F);

TEST(HfeImageReaderTest, Version3OpcodesGiveTheCellsThatTheFormatNotesSay) {
  struct Row {
    std::string what;
    Bytes raw;
    hfe_bits::Cells cells;
  };
  std::vector<Row> rows = {
      {"data bytes", {kFirst, kSecond}, Joined({CellsOf(kFirst), CellsOf(kSecond)})},
      {"no operation and index hold no cells",
       {Op(0xF0), kFirst, Op(0xF1), kSecond, Op(0xF0)},
       Joined({CellsOf(kFirst), CellsOf(kSecond)})},
      {"a bit rate's operand holds no cells",
       {kFirst, Op(0xF2), Op(72), kSecond},
       Joined({CellsOf(kFirst), CellsOf(kSecond)})},
      {"a bit rate's operand that looks like an opcode",
       {Op(0xF2), Op(0xF4), kFirst},
       CellsOf(kFirst)},
      {"a bit rate without its operand at the end", {kFirst, Op(0xF2)}, CellsOf(kFirst)},
      {"random cells", {Op(0xF4), kFirst}, Joined({hfe_bits::Cells(8, 0), CellsOf(kFirst)})},
      {"a skip count 0 is passed over with its opcode",
       {Op(0xF3), Op(0), Op(0xF0), kFirst},
       CellsOf(kFirst)},
      {"a skip at the end", {kFirst, Op(0xF3), Op(3)}, CellsOf(kFirst)},
      {"a skip without its count at the end", {kFirst, Op(0xF3)}, CellsOf(kFirst)},
  };
  for (unsigned n = 1; n <= 7; ++n) {
    rows.push_back(
        {"a skip of " + std::to_string(n) + " keeps the last " + std::to_string(8 - n) + " cells",
         {Op(0xF3), Op(n), kFirst, kSecond},
         Joined({CellsOf(kFirst, n), CellsOf(kSecond)})});
    rows.push_back({"a skip of " + std::to_string(n) + " before random cells",
                    {Op(0xF3), Op(n), Op(0xF4), kSecond},
                    Joined({hfe_bits::Cells(8 - n, 0), CellsOf(kSecond)})});
  }
  // Only 1 to 7 are skip counts; no bits of another count are taken for one.
  for (const unsigned count : {8u, 9u, 15u, 0x81u, 0xFFu}) {
    rows.push_back({"a skip count " + std::to_string(count) + " is passed over with its opcode",
                    {Op(0xF3), Op(count), kFirst, kSecond},
                    Joined({CellsOf(kFirst), CellsOf(kSecond)})});
  }
  for (unsigned opcode = 0xF5; opcode <= 0xFF; ++opcode) {
    rows.push_back({"unknown opcode " + std::to_string(opcode) + " holds no cells",
                    {kFirst, Op(opcode), kSecond},
                    Joined({CellsOf(kFirst), CellsOf(kSecond)})});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.cells, GatherVersion3Side(row.raw));
  }
}

/// A whole file in `signature` whose 160 sides hold 300 bytes each: each
/// cylinder's area takes two blocks, the last, cylinder 79's, from byte
/// 81920; its side 1 ends in the second block at byte 81920 + 512 + 256 +
/// 44.
Bytes FileOfShortTracks(const std::string& signature) {
  return hfe_bits::AssembleHfe(std::vector<Bytes>(160, Bytes(300, 0x22)), signature);
}

// A file shorter than its header, its track list or its track data is
// refused with what is cut, to the byte; one that ends right after any of
// them is read.
TEST(HfeImageReaderTest, AFileCutShortIsRefusedByWhatItCutsToTheByte) {
  for (const std::string signature : {"HXCPICFE", "HXCHFEV3"}) {
    SCOPED_TRACE(signature);
    const Bytes hfe = FileOfShortTracks(signature);
    const struct {
      std::size_t size;
      std::string header_error;
    } kCases[] = {
        {0, "not an HFE file: it begins with neither HXCPICFE nor HXCHFEV3"},
        {7, "not an HFE file: it begins with neither HXCPICFE nor HXCHFEV3"},
        {8, "cut short: 8 bytes, less than its header block"},
        {511, "cut short: 511 bytes, less than its header block"},
        {512,
         "cut short or damaged: the track list at byte 512 lies beyond the end of the file (512 "
         "bytes)"},
        {831,
         "cut short or damaged: the track list at byte 512 lies beyond the end of the file (831 "
         "bytes)"},
        {832, ""},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.size);
      EXPECT_EQ(c.header_error, CheckHfeHeader(hfe.data(), c.size));
    }
    ASSERT_EQ("", CheckHfeHeader(hfe.data(), hfe.size()));
    const std::size_t end = 81920 + 512 + 256 + 44;
    EXPECT_EQ("", CheckTrackList(hfe.data() + 512, end));
    EXPECT_EQ(end, g_hfe_cylinder_areas[79].end);
    EXPECT_EQ(
        "cut short or damaged: the track data of cylinder 79 ends at byte 82732, beyond the end "
        "of the file (82731 bytes)",
        CheckTrackList(hfe.data() + 512, end - 1));
  }
}

// A drive of this disk can be given 250 kbit/s give or take a tenth: 225 to
// 275 are read, in both versions, and a rate beyond them is refused.
TEST(HfeImageReaderTest, BitRatesWithinATenthOf250AreRead) {
  for (const std::string signature : {"HXCPICFE", "HXCHFEV3"}) {
    Bytes hfe = FileOfShortTracks(signature);
    for (const unsigned rate :
         {0u, 1u, 200u, 224u, 225u, 226u, 250u, 274u, 275u, 276u, 300u, 500u, 0xFFFFu}) {
      SCOPED_TRACE(signature + " at " + std::to_string(rate) + " kbit/s");
      hfe[12] = static_cast<std::uint8_t>(rate & 0xFF);
      hfe[13] = static_cast<std::uint8_t>(rate >> 8);
      const bool read = rate >= 225 && rate <= 275;
      EXPECT_EQ(read ? ""
                     : "the header gives a bit rate of " + std::to_string(rate) +
                           " kbit/s; this disk has 250",
                CheckHfeHeader(hfe.data(), hfe.size()));
    }
  }
}

}  // namespace
