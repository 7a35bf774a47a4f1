#include "hfe/mfm_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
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

// Both stages against models written cell by cell from their definitions,
// on whole images: each case below on the first and the last two tracks,
// where the last track ends the buffers, and random tracks on all the
// others. The models share nothing with the stages, not even the mark test,
// so that an off-by-one at the end of a stretch of cells that a stage
// handles at once shows as a difference from a model that never does.
class StageModelTest : public StageTest {};

bool IsSyncMarkByDefinition(std::uint8_t value, std::uint8_t control) {
  return control == 1 && (value == 0x00 || value == 0xA4);
}

// The expanded stream: every sync mark as (0xA4, 1) (0xFF, 0), every other
// cell as it is, cut after 6464 cells.
Bytes ExpandedModel(const Bytes& track) {
  Bytes expanded;
  for (std::size_t in = 0; expanded.size() < kTrackStreamBytes; in += 2) {
    if (IsSyncMarkByDefinition(track[in], track[in + 1])) {
      expanded.insert(expanded.end(), {0xA4, 1, 0xFF, 0});
    } else {
      expanded.insert(expanded.end(), {track[in], track[in + 1]});
    }
  }
  expanded.resize(kTrackStreamBytes);
  return expanded;
}

// The MFM bytes: 22 09 for a sync mark; for every other cell the 8 data bits
// of its value, most significant first, each as a clock and a data bit cell,
// the clock 1 only between two data bits 0, the earliest bit cell in bit 0
// of the first byte. Each track starts after a data bit 0, and a sync mark
// leaves the previous data bit as it was.
Bytes EncodedModel(const Bytes& track) {
  Bytes mfm;
  unsigned previous = 0;
  for (std::size_t i = 0; i < kTrackStreamBytes; i += 2) {
    if (IsSyncMarkByDefinition(track[i], track[i + 1])) {
      mfm.insert(mfm.end(), {0x22, 0x09});
      continue;
    }
    unsigned bit_cells = 0;
    for (unsigned j = 0; j < 8; ++j) {
      const unsigned data = (track[i] >> (7 - j)) & 1u;
      const unsigned clock = previous == 0 && data == 0 ? 1u : 0u;
      bit_cells |= clock << (2 * j) | data << (2 * j + 1);
      previous = data;
    }
    mfm.push_back(static_cast<std::uint8_t>(bit_cells & 0xFF));
    mfm.push_back(static_cast<std::uint8_t>(bit_cells >> 8));
  }
  return mfm;
}

// "" when the two are equal, else the first byte where they differ.
std::string Mismatch(const Bytes& expected, const std::uint8_t* actual) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] != actual[i]) {
      return "byte " + std::to_string(i) + " (cell " + std::to_string(i / 2) + "): expected " +
             std::to_string(expected[i]) + ", got " + std::to_string(actual[i]);
    }
  }
  return "";
}

Bytes Repeated(const Bytes& cells, std::size_t times) {
  Bytes repeated(cells.size() * times);
  for (std::size_t i = 0; i < repeated.size(); ++i) repeated[i] = cells[i % cells.size()];
  return repeated;
}

// Random values; in one cell of `one_in` (in none for 0) a sync mark of
// either value, in a quarter as many a mark cell of another value, in as
// many an end cell, and data cells in all the others.
Bytes RandomTrack(std::mt19937& random, unsigned one_in) {
  Bytes track(kTrackStreamBytes);
  const unsigned long kinds = 4ul * one_in;
  for (std::size_t i = 0; i < kTrackStreamBytes; i += 2) {
    const auto value = static_cast<std::uint8_t>(random());
    const unsigned long kind = one_in == 0 ? 8 : random() % kinds;
    track[i] = kind < 4 ? (kind % 2 == 0 ? 0x00 : 0xA4) : value;
    track[i + 1] = kind < 4 || kind == 4 ? kMarkCell : kind == 5 ? kEndCell : kDataCell;
  }
  return track;
}

TEST_F(StageModelTest, BothStagesMatchTheirPerCellModels) {
  struct Put {
    std::size_t at;  // the first cell that `cells` replace
    Bytes cells;     // value, control pairs
  };
  Bytes every_distance;  // sync marks 1, 2, 3, ... cells apart
  for (std::size_t at = 0, gap = 1; at < kCellsPerTrack; at += gap++) {
    every_distance.resize(2 * at + 2);
    every_distance[2 * at] = gap % 2 == 0 ? 0x00 : 0xA4;
    every_distance[2 * at + 1] = kMarkCell;
  }
  const struct {
    const char* what;
    std::vector<Put> puts;  // laid over a track of random data cells
  } kCases[] = {
      {"no sync mark", {}},
      {"a sync mark in the first slot", {{0, {0x00, 1}}}},
      {"sync marks back to back from the first slot", {{0, {0xA4, 1, 0x00, 1, 0xA4, 1}}}},
      {"a sync mark read with room for both cells", {{6462, {0x00, 1}}}},
      {"a sync mark read when 6463 cells are produced", {{6463, {0xA4, 1}}}},
      {"the last slot, after an earlier sync mark", {{10, {0x00, 1}}, {6462, {0xA4, 1}}}},
      {"sync marks back to back in the last slots", {{6456, Repeated({0x00, 1, 0xA4, 1}, 4)}}},
      {"every kind of cell",
       {{100, {0x11, 0,    0x00, 1,    0x5A, 1,    0xA4, 1,    0xAA, 2,    0xA4, 0,    0x00,
               0,    0x01, 1,    0xA4, 3,    0x00, 0xFF, 0xA5, 1,    0x80, 1,    0xFF, 0}}}},
      {"sync marks only", {{0, Repeated({0x00, 1, 0xA4, 1}, kCellsPerTrack / 2)}}},
      {"a sync mark in every other cell", {{0, Repeated({0xA4, 1, 0x01, 0}, kCellsPerTrack / 2)}}},
      {"end cells and other marks only", {{0, Repeated({0xAA, 2, 0x5A, 1}, kCellsPerTrack / 2)}}},
      {"sync marks at every distance", {{0, every_distance}}},
  };
  constexpr unsigned kMarkDensities[] = {0, 2, 20, 150,
                                         1000};  // a sync mark in one cell of so many
  std::mt19937 random(6464);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> tracks;
    for (std::size_t t = 0; t < kTrackSides; ++t) {
      if (t == 0 || t >= kTrackSides - 2) {
        Bytes track = RandomTrack(random, 0);
        for (const Put& put : c.puts)
          std::copy(put.cells.begin(), put.cells.end(), &track[2 * put.at]);
        tracks.push_back(track);
      } else {
        tracks.push_back(RandomTrack(random, kMarkDensities[random() % 5]));
      }
      std::memcpy(g_cell_image + t * kTrackStreamBytes, tracks[t].data(), kTrackStreamBytes);
    }

    // The encoder alone, on sync marks that no expansion has separated.
    EncodeMfmImage();
    for (std::size_t t = 0; t < kTrackSides; ++t) {
      ASSERT_EQ("", Mismatch(EncodedModel(tracks[t]), g_mfm_image + t * kMfmTrackBytes))
          << "encoding track " << t;
    }
    ExpandMarks();
    for (std::size_t t = 0; t < kTrackSides; ++t) {
      tracks[t] = ExpandedModel(tracks[t]);
      ASSERT_EQ("", Mismatch(tracks[t], g_cell_image + t * kTrackStreamBytes))
          << "expanding track " << t;
    }
    EncodeMfmImage();
    for (std::size_t t = 0; t < kTrackSides; ++t) {
      ASSERT_EQ("", Mismatch(EncodedModel(tracks[t]), g_mfm_image + t * kMfmTrackBytes))
          << "encoding expanded track " << t;
    }
  }
}

}  // namespace
