#include "hfe/mfm_encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/cell_image.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "tests/stage_fixture.h"
#include "track/track_builder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

/// The documented encodings of data cells after previous data bit 0 and 1.
const struct {
  std::uint8_t value;
  Bytes after0, after1;
} kDocumentedEncodings[] = {
    {0x00, {0x55, 0x55}, {0x54, 0x55}}, {0xFF, {0xAA, 0xAA}, {0xAA, 0xAA}},
    {0xAA, {0x22, 0x22}, {0x22, 0x22}}, {0x95, {0x92, 0x88}, {0x92, 0x88}},
    {0x6A, {0x29, 0x22}, {0x28, 0x22}}, {0xFE, {0xAA, 0x2A}, {0xAA, 0x2A}},
    {0xA4, {0x22, 0x49}, {0x22, 0x49}}, {0x5A, {0x89, 0x22}, {0x88, 0x22}},
};

class MfmEncoderTest : public StageTest {};

// Encodes one data cell after a cell that leaves the given previous data bit
// (0x00 leaves 0, 0x01 leaves 1) and returns its two MFM bytes.
Bytes EncodeAfter(unsigned previous, std::uint8_t value) {
  FillCells(0xAA, kDataCell);
  SetCell(0, 0, previous == 0 ? 0x00 : 0x01, kDataCell);
  SetCell(0, 1, value, kDataCell);
  EncodeMfmImage();
  return MfmAt(0, 2, 2);
}

TEST_F(MfmEncoderTest, DataCellsEncodeAfterEitherPreviousDataBit) {
  for (const auto& c : kDocumentedEncodings) {
    EXPECT_EQ(c.after0, EncodeAfter(0, c.value)) << int{c.value};
    EXPECT_EQ(c.after1, EncodeAfter(1, c.value)) << int{c.value};
  }
}

// The encoder's table of all 512 data cells, against the documented
// encodings and against the MFM rule spelt out bit cell by bit cell: data
// bit j of the value (j = 0 the most significant, the earliest) has its
// clock cell in bit 2 (j % 4) and its data cell in bit 2 (j % 4) + 1 of byte
// j / 4, and the clock cell is 1 only between two data bits 0.
TEST(DataCellEncodingsTest, TableHoldsTheMfmEncodingOfEveryValueAfterEitherBit) {
  auto entry = [](unsigned previous, std::uint8_t value) {
    const auto& bytes = kDataCellEncodings[previous * 256 + value];
    return Bytes(bytes.begin(), bytes.end());
  };
  for (const auto& row : kDocumentedEncodings) {
    EXPECT_EQ(row.after0, entry(0, row.value)) << int{row.value};
    EXPECT_EQ(row.after1, entry(1, row.value)) << int{row.value};
  }
  for (unsigned previous = 0; previous < 2; ++previous) {
    for (unsigned value = 0; value < 256; ++value) {
      Bytes expected = {0, 0};
      unsigned last = previous;
      for (unsigned j = 0; j < 8; ++j) {
        const unsigned data = (value >> (7 - j)) & 1u;
        const unsigned clock = last == 0 && data == 0 ? 1u : 0u;
        expected[j / 4] = static_cast<std::uint8_t>(expected[j / 4] | clock << (2 * (j % 4)) |
                                                    data << (2 * (j % 4) + 1));
        last = data;
      }
      ASSERT_EQ(expected, entry(previous, static_cast<std::uint8_t>(value)))
          << previous << " " << value;
    }
  }
}

// The mark test, in the expansion and in the encoder alike: which cells are
// sync marks, and what the rest encode as (each after previous data bit 0).
TEST_F(MfmEncoderTest, OnlyMarkCellsOfValue00OrA4AreSyncMarks) {
  const struct {
    std::uint8_t value, control;
    bool mark;
    Bytes mfm;
  } kCases[] = {
      {0x00, 1, true, {0x22, 0x09}},  {0xA4, 1, true, {0x22, 0x09}},
      {0x5A, 1, false, {0x89, 0x22}}, {0xA4, 0, false, {0x22, 0x49}},
      {0x00, 0, false, {0x55, 0x55}}, {0xAA, 2, false, {0x22, 0x22}},
      {0xA4, 3, false, {0x22, 0x49}}, {0x00, 0xFF, false, {0x55, 0x55}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << int{c.value} << "," << int{c.control});
    FillCells(0x11, kDataCell);
    SetCell(0, 0, c.value, c.control);
    ExpandMarks();
    const Bytes expanded =
        c.mark ? Bytes{0xA4, 1, 0xFF, 0, 0x11, 0} : Bytes{c.value, c.control, 0x11, 0, 0x11, 0};
    EXPECT_EQ(expanded, CellsAt(0, 0, 3));
    FillCells(0x00, kDataCell);
    SetCell(0, 0, c.value, c.control);
    EncodeMfmImage();
    EXPECT_EQ(c.mfm, MfmAt(0, 0, 2));
  }
}

TEST_F(MfmEncoderTest, CellSequencesEncodeToTheirKnownBytes) {
  const struct {
    Bytes cells;  // value, control pairs from cell 0 of a track
    Bytes mfm;
  } kCases[] = {
      // The previous data bit passes across a sync mark.
      {{0x01, 0, 0x00, 1, 0x00, 0}, {0x55, 0x95, 0x22, 0x09, 0x54, 0x55}},
      {{0xAA, 0, 0xA4, 1, 0xFF, 0, 0x95, 0, 0x6A, 0, 0xFE, 0},
       {0x22, 0x22, 0x22, 0x09, 0xAA, 0xAA, 0x92, 0x88, 0x28, 0x22, 0xAA, 0x2A}},
      {{0xAA, 0, 0xA4, 1, 0xFF, 0, 0x6A, 0, 0x95, 0},
       {0x22, 0x22, 0x22, 0x09, 0xAA, 0xAA, 0x28, 0x22, 0x92, 0x88}},
  };
  for (const auto& c : kCases) {
    FillCells(0x00, kDataCell);
    for (std::size_t i = 0; i < c.cells.size() / 2; ++i)
      SetCell(5, i, c.cells[2 * i], c.cells[2 * i + 1]);
    EncodeMfmImage();
    EXPECT_EQ(c.mfm, MfmAt(5, 0, c.mfm.size()));
  }
}

TEST_F(MfmEncoderTest, EveryTrackStartsWithPreviousDataBitZero) {
  FillCells(0xFF, kDataCell);  // every track ends with data bit 1
  for (std::size_t t = 0; t < kTrackSides; ++t) SetCell(t, 0, 0x00, kDataCell);
  EncodeMfmImage();
  for (std::size_t t = 0; t < kTrackSides; ++t) ASSERT_EQ((Bytes{0x55, 0x55}), MfmAt(t, 0, 2)) << t;
  for (std::size_t t : {std::size_t{0}, std::size_t{159}}) {
    EXPECT_EQ((Bytes{0xAA, 0xAA}), MfmAt(t, kMfmTrackBytes - 2, 2));
  }
}

class ExpandMarksTest : public StageTest {};

TEST_F(ExpandMarksTest, WithoutSyncMarksTheCellImageIsUnchanged) {
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    for (std::size_t i = 0; i < kCellsPerTrack; ++i) {
      SetCell(t, i, static_cast<std::uint8_t>(t + i), i % 97 == 0 ? kEndCell : kDataCell);
    }
  }
  const Bytes before(g_cell_image, g_cell_image + kCellImageSize);
  ExpandMarks();
  EXPECT_TRUE(before == Bytes(g_cell_image, g_cell_image + kCellImageSize));
}

// Numbers the cells of a track by value, so that dropped and moved cells show.
void NumberTrack(std::size_t t) {
  for (std::size_t i = 0; i < kCellsPerTrack; ++i)
    SetCell(t, i, static_cast<std::uint8_t>(1 + i % 200), kDataCell);
}

TEST_F(ExpandMarksTest, AMarkInTheFirstCellDropsTheLastCell) {
  NumberTrack(3);
  SetCell(3, 0, 0x00, kMarkCell);
  const Bytes before = CellsAt(3, 0, kCellsPerTrack);
  ExpandMarks();
  Bytes expected = {0xA4, 1, 0xFF, 0};
  expected.insert(expected.end(), before.begin() + 2, before.end() - 2);
  EXPECT_EQ(expected, CellsAt(3, 0, kCellsPerTrack));
}

// Sync marks that the end of a track cuts, on the last two tracks, the
// second of which ends the buffers: a mark read for the second-to-last slot
// still has room for its 0xFF, one read for the last slot keeps only its
// mark cell, and nothing is written past the track.
TEST_F(ExpandMarksTest, AMarkAtTheEndOfATrackStaysWithinIt) {
  const auto numbered = [](std::size_t i) { return static_cast<std::uint8_t>(1 + i % 200); };
  const struct {
    const char* what;
    std::vector<std::size_t> marks;  // the cells of the track stream that are sync marks
    Bytes last_cells;                // the last three cells after the expansion
    Bytes last_mfm;                  // the MFM bytes of the last cell
  } kCases[] = {
      {"second-to-last slot", {6462}, {numbered(6461), 0, 0xA4, 1, 0xFF, 0}, {0xAA, 0xAA}},
      {"last slot, after an earlier mark",
       {10, 6462},
       {numbered(6460), 0, numbered(6461), 0, 0xA4, 1},
       {0x22, 0x09}},
      {"last slot, the last cell",
       {6463},
       {numbered(6461), 0, numbered(6462), 0, 0xA4, 1},
       {0x22, 0x09}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    for (std::size_t t : {std::size_t{158}, std::size_t{159}}) {
      NumberTrack(t);
      for (std::size_t i : c.marks) {
        SetCell(t, i, i % 2 == 0 ? 0x00 : 0xA4, kMarkCell);  // either value of a sync mark
      }
    }
    ExpandMarks();
    for (std::size_t t : {std::size_t{158}, std::size_t{159}}) {
      SCOPED_TRACE(t);
      EXPECT_EQ(c.last_cells, CellsAt(t, kCellsPerTrack - 3, 3));
    }
    EncodeMfmImage();
    EXPECT_EQ(c.last_mfm, MfmAt(159, kMfmTrackBytes - 2, 2));
  }
}

TEST_F(ExpandMarksTest, ABuiltTrackLosesItsLast42Cells) {
  for (std::size_t i = 0; i < kSectorImageSize; ++i)
    g_sector_image[i] = static_cast<std::uint8_t>(i % 251);
  BuildCellImage();
  const Bytes built = CellsAt(9, 0, kCellsPerTrack);
  ExpandMarks();
  const Bytes expanded = CellsAt(9, 0, kCellsPerTrack);
  // Every built mark became (0xA4, 1) (0xFF, 0); the rest kept their order.
  std::size_t in = 0, marks = 0;
  for (std::size_t out = 0; out < kCellsPerTrack; ++out, ++in) {
    if (built[2 * in + 1] == kMarkCell) {
      ++marks;
      ASSERT_EQ((Bytes{0xA4, 1, 0xFF, 0}), Bytes(&expanded[2 * out], &expanded[2 * out + 4]))
          << out;
      ++out;
    } else {
      ASSERT_EQ(built[2 * in], expanded[2 * out]) << out;
      ASSERT_EQ(built[2 * in + 1], expanded[2 * out + 1]) << out;
    }
  }
  EXPECT_EQ(42u, marks);
  EXPECT_EQ(kCellsPerTrack - 42, in);
  // It ends with the last checksum, (0x5A, 0) and 7 gap cells.
  const std::uint8_t checksum = built[std::size_t{2} * 6413];
  Bytes tail = {checksum, 0, 0x5A, 0};
  for (int i = 0; i < 7; ++i) tail.insert(tail.end(), {0xAA, 0});
  EXPECT_EQ(tail, Bytes(expanded.end() - 18, expanded.end()));

  EncodeMfmImage();
  EXPECT_EQ(Bytes(288, 0x22), MfmAt(9, 0, 288));
  EXPECT_EQ((Bytes{0x22, 0x09, 0xAA, 0xAA}), MfmAt(9, 288, 4));
  std::size_t patterns = 0;
  for (std::size_t b = 0; b + 1 < kMfmTrackBytes; b += 2) {
    if (MfmAt(9, b, 2) == Bytes{0x22, 0x09}) {
      ++patterns;
      EXPECT_EQ((Bytes{0xAA, 0xAA}), MfmAt(9, b + 2, 2)) << b;
    }
  }
  EXPECT_EQ(42u, patterns);
}

}  // namespace
