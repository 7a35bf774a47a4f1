/*
 * Checks the converter's sector checksum and the stage that turns the sector image into track
 * streams of cells. The checksum is first held to known results and to a second implementation,
 * since the layout test then uses it to work out the checksum cell it expects. The stage tests
 * fill g_sector_image, run BuildCellImage and read g_cell_image back. One goes through whole
 * tracks cell by cell, the other looks at fixed byte offsets.
 */
#include "track/track_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "image/cell_image.h"
#include "image/sector_image.h"
#include "tests/hfe_reader.h"
#include "tests/stage_fixture.h"

namespace {

std::vector<std::uint8_t> Sector(std::vector<std::uint8_t> head, std::uint8_t rest) {
  head.resize(kSectorSize, rest);
  return head;
}

// Known sectors, for the converter's one-sum checksum and for the add-with-
// carry chain of the test tree's HFE reader, which the end-to-end tests use
// to check every sector and which the next test compares with the converter.
TEST(SectorChecksumTest, CarryEntersNextAdditionAndLastCarryIsDropped) {
  // The bytes 0 to 255 add up to 32640, which is 128 * 255; the chain ends at 0xFE with a carry
  // left over.
  std::vector<std::uint8_t> ascending(kSectorSize);
  for (std::size_t i = 0; i < kSectorSize; ++i) ascending[i] = static_cast<std::uint8_t>(i);
  const struct {
    const char* what;
    std::vector<std::uint8_t> sector;
    std::uint8_t checksum;
  } kCases[] = {
      {"zeros", Sector({}, 0x00), 0x00},
      {"0xFF: adding the last carry back would give 0xFF", Sector({}, 0xFF), 0xFE},
      {"0 to 255: the plain sum would be 0x80", ascending, 0xFE},
      {"0x80", Sector({}, 0x80), 0x7F},
      {"0x01: the 256th addition carries out", Sector({}, 0x01), 0x00},
      {"the second addition's carry enters the third", Sector({0xFF, 0x01}, 0x00), 0x01},
  };
  // With 256 bytes of 0xFF the chain goes 0xFF, then 0xFE with a carry, and each further step
  // gives 0xFE + 0xFF + 1 = 0x1FE, so it stays at 0xFE.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.checksum, SectorChecksum(c.sector.data()));
    EXPECT_EQ(c.checksum, hfe_reader::SectorChecksum(c.sector));
  }
}

TEST(SectorChecksumTest, AgreesWithTheAddWithCarryChain) {
  // The fixed seed gives the same sectors on every run, so a failure can be repeated.
  std::mt19937 random(5376);
  std::vector<std::vector<std::uint8_t>> sectors;
  for (int n = 0; n < 2000; ++n) {
    std::vector<std::uint8_t> sector(kSectorSize);
    // Mostly small, mostly large or any bytes, so that sums near the
    // multiples of 255 and runs of carries all occur.
    const unsigned limit = n % 3 == 0 ? 4 : 256;
    for (std::uint8_t& b : sector) {
      const auto r = static_cast<std::uint8_t>(random() % limit);
      b = n % 3 == 1 ? static_cast<std::uint8_t>(0xFF - r) : r;
    }
    sectors.push_back(sector);
  }
  // These take the last addition through each value around the point where it carries. After 255
  // bytes of 0xFF the chain holds 0xFE and a carry, so a last byte of 0 gives 0xFF and a last byte
  // of 1 gives 0x00 with the carry dropped.
  for (unsigned last = 0; last < 256; ++last) {
    sectors.push_back(Sector({}, 0x00));
    sectors.back().back() = static_cast<std::uint8_t>(last);  // only the last byte set
    sectors.push_back(Sector({0x01}, 0x00));
    sectors.back().back() = static_cast<std::uint8_t>(last);
    sectors.push_back(Sector({}, 0xFF));
    sectors.back().back() = static_cast<std::uint8_t>(last);
  }
  for (const auto& sector : sectors) {
    ASSERT_EQ(hfe_reader::SectorChecksum(sector), SectorChecksum(sector.data()))
        << testing::PrintToString(sector);
  }
}

class BuildCellImageTest : public StageTest {};

// Cells of one track stream counted by (value, control), checked against the layout.
TEST_F(BuildCellImageTest, EveryTrackFollowsTheTrackLayout) {
  // Since 7 * 256 is a multiple of 256, i * 7 alone would make all sectors alike; i / 256 adds one
  // per sector, so a sector copied from its neighbour's place shows.
  for (std::size_t i = 0; i < kSectorImageSize; ++i) {
    g_sector_image[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  }
  BuildCellImage();
  for (std::size_t t : {std::size_t{0}, std::size_t{7}, std::size_t{159}}) {
    SCOPED_TRACE(t);
    for (std::size_t i = 0; i < 144; ++i)
      EXPECT_EQ((std::vector<std::uint8_t>{0xAA, 0}), CellsAt(t, i, 1));
    // Counting over the whole track also finds a mark or end cell in a wrong place: 21 sectors
    // with two marks each make 42.
    std::size_t marks = 0, ends = 0;
    for (std::size_t i = 0; i < kCellsPerTrack; ++i) {
      const std::vector<std::uint8_t> cell = CellsAt(t, i, 1);
      if (cell[1] == kMarkCell) {
        ++marks;
        EXPECT_EQ(0x00, cell[0]);
      }
      if (cell[1] == kEndCell) ++ends;
    }
    EXPECT_EQ(42u, marks);
    EXPECT_EQ(1u, ends);
    for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
      SCOPED_TRACE(s);
      // A block is 300 cells: 13 of address, 256 of data, the checksum, 0x5A and 29 of gap. The 21
      // blocks end at cell 144 + 300 * 21 = 6444.
      const std::size_t block = 144 + 300 * s;
      const auto ts = static_cast<std::uint8_t>(t), ss = static_cast<std::uint8_t>(s);
      const std::vector<std::uint8_t> address = {0x00, 1,  0x95, 0,    0x6A, 0,    0xFE, 0,    ts,
                                                 0,    ss, 0,    0x5A, 0,    0xAA, 0,    0xAA, 0,
                                                 0xAA, 0,  0x00, 1,    0x6A, 0,    0x95, 0};
      EXPECT_EQ(address, CellsAt(t, block, 13));
      const std::uint8_t* sector = g_sector_image + t * kSectorBytesPerTrack + s * kSectorSize;
      std::vector<std::uint8_t> data;
      for (std::size_t i = 0; i < kSectorSize; ++i) data.insert(data.end(), {sector[i], 0});
      EXPECT_EQ(data, CellsAt(t, block + 13, kSectorSize));
      EXPECT_EQ((std::vector<std::uint8_t>{SectorChecksum(sector), 0, 0x5A, 0}),
                CellsAt(t, block + 269, 2));
      for (std::size_t i = 271; i < 300; ++i) {
        EXPECT_EQ((std::vector<std::uint8_t>{0xAA, 0}), CellsAt(t, block + i, 1));
      }
    }
    for (std::size_t i = 6444; i < 6463; ++i)
      EXPECT_EQ((std::vector<std::uint8_t>{0xAA, 0}), CellsAt(t, i, 1));
    EXPECT_EQ((std::vector<std::uint8_t>{0xAA, 2}), CellsAt(t, 6463, 1));
  }
}

TEST_F(BuildCellImageTest, SectorBytesLandAtTheirCellImageOffsets) {
  std::memset(g_sector_image, 0, kSectorImageSize);
  // Cylinder 3 side 1 (track index 7), sector 5.
  std::uint8_t* sector = g_sector_image + 38912;
  for (std::size_t i = 0; i < kSectorSize; ++i) sector[i] = static_cast<std::uint8_t>(255 - i);
  sector[0] = 0xFF;
  BuildCellImage();
  // Track 7 starts at byte 7 * 12928 = 90496, and the sector's data at cell 144 + 300 * 5 + 13 =
  // 1657, which is byte 3314 of the track: 93810 in all.
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{255}}) {
    EXPECT_EQ(sector[i], g_cell_image[93810 + 2 * i]) << i;
    EXPECT_EQ(kDataCell, g_cell_image[93811 + 2 * i]) << i;
  }
  // Track streams of an all-zero disk differ only in their track bytes.
  for (std::size_t i = 0; i < kTrackStreamBytes; ++i) {
    // The first block starts at cell 144, byte 288; blocks are 600 bytes apart, and the track
    // number is a block's fifth cell, at byte 8.
    const bool track_byte = i >= 288 && (i - 288) % 600 == 8;
    if (!track_byte) {
      // Tracks 2 and 159 both hold only zero sectors; track 7 has the one that was filled.
      ASSERT_EQ(g_cell_image[2 * kTrackStreamBytes + i], g_cell_image[kTrackStreamBytes * 159 + i])
          << i;
    }
  }
  EXPECT_EQ(2, g_cell_image[2 * kTrackStreamBytes + 288 + 8]);
  EXPECT_EQ(159, g_cell_image[159 * kTrackStreamBytes + 288 + 8]);
}

}  // namespace
