// End-to-end runs of the built program whose HFE files are read back by the
// test tree's own HFE reader, the way a floppy emulator reads them: from the
// header and the track list down to the bit cells of every side. Nothing
// here comes from the converter's code; the disk format is spelled out as
// the inputs define it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/hfe_reader.h"
#include "tests/program_runner.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kCylinders = 80;
constexpr std::size_t kTrackSides = 2 * kCylinders;
constexpr std::size_t kSectors = 21;
constexpr std::size_t kSectorSize = 256;
constexpr std::size_t kDskSize = kTrackSides * kSectors * kSectorSize;
constexpr std::size_t kCellsPerTrack = 6464;
constexpr std::size_t kAimTrackBytes = 2 * kCellsPerTrack;
constexpr std::size_t kAimSize = kTrackSides * kAimTrackBytes;
/// Each value byte is 16 bit cells, two MFM bytes, on every side.
constexpr std::size_t kBitCellsPerValue = 16;
constexpr std::size_t kMfmBytesPerSide = 2 * kCellsPerTrack;
/// Side areas are whole half blocks of 256 bytes, so a cylinder's area of
/// both sides is this many 512-byte blocks.
constexpr std::size_t kBlocksPerCylinder = (kMfmBytesPerSide + 255) / 256;
constexpr std::uintmax_t kHfeFileSize = 1024 + kCylinders * kBlocksPerCylinder * 512;

/// Collects what is wrong with a decoded disk and prints the first few.
struct Problems {
  std::vector<std::string> lines;
  void Add(std::size_t t, const std::string& text) {
    lines.push_back("track index " + std::to_string(t) + ": " + text);
  }
  std::string Summary() const {
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < 12; ++i) text += lines[i] + "\n";
    if (lines.size() > 12) text += std::to_string(lines.size() - 12) + " more\n";
    return text;
  }
};

/// Returns "" when `got` equals `expected`, otherwise where they first differ.
template <typename T>
std::string FirstDifference(const std::vector<T>& expected, const std::vector<T>& got) {
  for (std::size_t i = 0; i < expected.size() && i < got.size(); ++i) {
    if (expected[i] != got[i]) {
      return "element " + std::to_string(i) + " is " + std::to_string(got[i]) + ", not " +
             std::to_string(expected[i]);
    }
  }
  if (expected.size() != got.size()) {
    return std::to_string(got.size()) + " elements, not " + std::to_string(expected.size());
  }
  return "";
}

class ReaderEndToEndTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { RemoveTree(dir_); }

  /// Writes `input` as `stem` + `extension`, converts it and reads back the
  /// HFE file that the run leaves beside it.
  bool Convert(const std::string& stem, const std::string& extension, const Bytes& input,
               hfe_reader::Disk* disk) const {
    WriteFile(dir_ + "/" + stem + extension, input);
    const ProgramRun run = RunProgram({stem + extension, "out.hfe"}, dir_);
    EXPECT_EQ(0, run.status) << run.output;
    const std::string path = dir_ + "/" + stem + ".hfe";
    std::error_code error;
    EXPECT_EQ(kHfeFileSize, std::filesystem::file_size(path, error));
    std::string problem;
    if (!hfe_reader::ReadHfeFile(path, disk, &problem)) {
      ADD_FAILURE() << problem;
      return false;
    }
    return true;
  }

  std::string dir_;
};

/// The header and the track list that lead a reader to the 160 sides.
void ExpectHeaderAndTrackList(const hfe_reader::Disk& disk) {
  const hfe_reader::Header& header = disk.header;
  EXPECT_EQ("HXCPICFE", header.signature);
  EXPECT_EQ(0, header.revision);
  EXPECT_EQ(kCylinders, header.number_of_tracks);
  EXPECT_EQ(2, header.number_of_sides);
  EXPECT_EQ(0, header.track_encoding);  // ISO/IBM MFM
  EXPECT_EQ(250, header.bit_rate);
  EXPECT_EQ(1, header.track_list_offset);
  ASSERT_EQ(kCylinders, disk.track_list.size());
  for (std::size_t c = 0; c < kCylinders; ++c) {
    SCOPED_TRACE("cylinder " + std::to_string(c));
    // The areas follow the header and the track list without gaps.
    EXPECT_EQ(2 + kBlocksPerCylinder * c, disk.track_list[c].offset);
    EXPECT_EQ(2 * kMfmBytesPerSide, disk.track_list[c].length);
  }
  ASSERT_EQ(kTrackSides, disk.sides.size());
}

// Random disks show a swapped side, a shifted block or a wrong bit order as
// wrong sector bytes; the all-zero and all-0xFF disks give the longest runs
// of one data bit, where the clock cells carry the whole pattern.
TEST_F(ReaderEndToEndTest, EverySectorOfADskInputDecodesToItsBytes) {
  struct Case {
    std::string name;
    Bytes header;
    Bytes sectors;
  };
  std::vector<Case> cases = {
      {"zeros", {}, Bytes(kDskSize, 0x00)},
      {"ones", {}, Bytes(kDskSize, 0xFF)},
      {"header", RandomBytes(256, 104), RandomBytes(kDskSize, 105)},
  };
  for (unsigned seed = 101; seed <= 103; ++seed) {
    cases.push_back({"random" + std::to_string(seed), {}, RandomBytes(kDskSize, seed)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input = c.header;
    input.insert(input.end(), c.sectors.begin(), c.sectors.end());
    hfe_reader::Disk disk;
    ASSERT_TRUE(Convert(c.name, ".dsk", input, &disk));
    ExpectHeaderAndTrackList(disk);

    Problems problems;
    for (std::size_t t = 0; t < disk.sides.size(); ++t) {
      const hfe_reader::Side& side = disk.sides[t];
      for (const std::string& error : side.field_errors) problems.Add(t, error);
      for (const std::size_t cell : side.clock_violations) {
        problems.Add(t, "clock violation at bit cell " + std::to_string(cell));
      }
      // An address mark and a data mark per sector, and no other.
      if (side.mark_cells.size() != 2 * kSectors) {
        problems.Add(t, std::to_string(side.mark_cells.size()) + " sync marks");
      }
      if (side.sectors.size() != kSectors) {
        problems.Add(t, std::to_string(side.sectors.size()) + " sectors");
        continue;
      }
      for (std::size_t s = 0; s < kSectors; ++s) {
        const hfe_reader::Sector& sector = side.sectors[s];
        const std::string where = "sector " + std::to_string(s) + ": ";
        if (sector.track != t)
          problems.Add(t, where + "track byte " + std::to_string(sector.track));
        if (sector.sector != s) {
          problems.Add(t, where + "sector byte " + std::to_string(sector.sector));
        }
        const auto first =
            c.sectors.begin() + static_cast<std::ptrdiff_t>((t * kSectors + s) * kSectorSize);
        const std::string data = FirstDifference(Bytes(first, first + kSectorSize), sector.data);
        if (!data.empty()) problems.Add(t, where + "data " + data);
        if (!sector.checksum_ok) {
          problems.Add(t, where + "checksum " + std::to_string(sector.stored_checksum) +
                              ", computed " + std::to_string(sector.computed_checksum));
        }
      }
    }
    EXPECT_EQ("", problems.Summary());
  }
}

/// The values and sync-mark cells that track `t` of an AIM image must show
/// once its marks are expanded: each sync mark becomes the mark 0xA4 and the
/// data byte 0xFF, and the track is cut back to its 6464 value bytes.
struct ExpandedTrack {
  Bytes values;
  std::vector<std::size_t> mark_cells;
};

ExpandedTrack ExpectedTrack(const Bytes& aim, std::size_t t) {
  ExpandedTrack track;
  const std::uint8_t* cell = aim.data() + t * kAimTrackBytes;
  for (; track.values.size() < kCellsPerTrack; cell += 2) {
    const bool sync_mark = cell[1] == 1 && (cell[0] == 0x00 || cell[0] == 0xA4);
    if (!sync_mark) {
      track.values.push_back(cell[0]);
      continue;
    }
    track.mark_cells.push_back(track.values.size() * kBitCellsPerValue);
    track.values.push_back(0xA4);
    if (track.values.size() < kCellsPerTrack) track.values.push_back(0xFF);
  }
  return track;
}

/// Sets cell `i` of track `t` of an AIM image.
void SetCell(Bytes* aim, std::size_t t, std::size_t i, std::uint8_t value, std::uint8_t control) {
  (*aim)[t * kAimTrackBytes + 2 * i] = value;
  (*aim)[t * kAimTrackBytes + 2 * i + 1] = control;
}

/// An AIM image of random cells in which about one cell in eight is a sync
/// mark, with every other kind of cell mixed in: mark cells of other values,
/// data cells 0x00 and 0xA4, end cells and unknown control bytes. A few tracks
/// place their marks at the edges of the track.
Bytes MakeAimImage() {
  std::mt19937 random(107);
  Bytes aim(kAimSize);
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    for (std::size_t i = 0; i < kCellsPerTrack; ++i) {
      const auto value = static_cast<std::uint8_t>(random());
      const auto other = static_cast<std::uint8_t>(random());
      switch (random() % 64) {
        case 0:
        case 1:
        case 2:
        case 3:
          SetCell(&aim, t, i, 0x00, 1);
          break;
        case 4:
        case 5:
        case 6:
        case 7:
          SetCell(&aim, t, i, 0xA4, 1);
          break;
        case 8:
          SetCell(&aim, t, i, value, 1);
          break;
        case 9:
          SetCell(&aim, t, i, value, 2);
          break;
        case 10:
          SetCell(&aim, t, i, value, other);
          break;
        case 11:
          SetCell(&aim, t, i, other % 2 == 0 ? 0x00 : 0xA4, 0);
          break;
        default:
          SetCell(&aim, t, i, value, 0);
      }
    }
  }
  const auto clear_marks = [&aim](std::size_t t) {
    for (std::size_t i = 0; i < kCellsPerTrack; ++i) aim[t * kAimTrackBytes + 2 * i + 1] = 0;
  };
  clear_marks(0);  // no sync mark: the track passes unchanged, end cells included
  SetCell(&aim, 0, 100, 0x5A, 1);
  SetCell(&aim, 0, kCellsPerTrack - 1, 0xAA, 2);
  clear_marks(1);  // one sync mark, the first cell: the last cell is cut off
  SetCell(&aim, 1, 0, 0x00, 1);
  clear_marks(158);  // the second of two sync marks fills the last slot
  SetCell(&aim, 158, 0, 0xA4, 1);
  SetCell(&aim, 158, kCellsPerTrack - 2, 0x00, 1);
  clear_marks(159);  // the last cell of the disk is a sync mark
  SetCell(&aim, 159, kCellsPerTrack - 1, 0x00, 1);
  return aim;
}

TEST_F(ReaderEndToEndTest, EveryTrackOfAnAimInputDecodesToItsExpandedStream) {
  const Bytes aim = MakeAimImage();
  hfe_reader::Disk disk;
  ASSERT_TRUE(Convert("cells", ".aim", aim, &disk));
  ExpectHeaderAndTrackList(disk);

  Problems problems;
  std::size_t marks = 0;
  for (std::size_t t = 0; t < disk.sides.size(); ++t) {
    const hfe_reader::Side& side = disk.sides[t];
    const ExpandedTrack expected = ExpectedTrack(aim, t);
    marks += expected.mark_cells.size();
    const std::string values = FirstDifference(expected.values, side.values);
    if (!values.empty()) problems.Add(t, "value " + values);
    const std::string mark_cells = FirstDifference(expected.mark_cells, side.mark_cells);
    if (!mark_cells.empty()) problems.Add(t, "mark " + mark_cells);
    for (const std::size_t cell : side.clock_violations) {
      problems.Add(t, "clock violation at bit cell " + std::to_string(cell));
    }
  }
  EXPECT_EQ("", problems.Summary());
  EXPECT_GT(marks, 100000u);  // the image holds the marks it was made with
}

}  // namespace
