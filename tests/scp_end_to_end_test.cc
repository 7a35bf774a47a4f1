// End-to-end runs of trackloom-read on SCP flux files: its whole standard
// output and standard error, its exit status and the DSK files it leaves.
// The disks are made by the real trackloom from random sectors; the test
// tree's flux writer captures every side of them as a drive would, with
// jitter, a speed of its own and the index anywhere on the track.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/read_image.h"
#include "image/sector_image.h"
#include "platform/buffer.h"
#include "platform/tasks.h"
#include "tests/end_to_end_fixture.h"
#include "tests/flux_writer.h"
#include "tests/hfe_bits.h"
#include "tests/program_runner.h"

namespace {

constexpr std::size_t kDskSize = 860160;
constexpr std::size_t kSectorBytes = 256;
constexpr std::size_t kTrackBytes = 21 * kSectorBytes;

using flux_writer::Capture;
using flux_writer::Drive;
using flux_writer::ScpLayout;

/// The cell of data byte 9 of sector `s`, where a capture is damaged.
constexpr std::size_t DamagedCell(std::size_t s) { return hfe_bits::SectorCell(s, 15 + 9); }

/// Removes from revolution `r` of `capture` the first transition of a data
/// bit (an odd cell) within the 16 cells of track `track_cells` from `cell`
/// on, joining the intervals on either side of it, as a drop-out of the
/// medium does.
void DropTransition(Capture& capture, std::size_t track_cells, std::size_t cell, std::size_t r) {
  std::size_t first = 0;
  for (std::size_t q = 0; q < r; ++q) first += capture.revolution_flux[q];
  std::size_t k = 0;  // the interval that the stream cell i ends
  for (std::size_t i = 0; i < capture.stream_cells.size(); ++i) {
    if (capture.stream_cells[i] == 0) continue;
    const std::size_t at = (capture.start_cell + i) % track_cells;
    if (k >= first && k + 1 < first + capture.revolution_flux[r] && at >= cell && at < cell + 16 &&
        (at - cell) % 2 == 1) {
      capture.intervals[k] += capture.intervals[k + 1];
      capture.intervals.erase(capture.intervals.begin() + static_cast<std::ptrdiff_t>(k) + 1);
      --capture.revolution_flux[r];
      return;
    }
    ++k;
  }
  FAIL() << "no transition at cell " << cell << " of revolution " << r;
}

/// A place on the disk and the revolutions of its capture that are damaged.
struct Damage {
  std::size_t track;
  std::size_t sector;
  std::vector<std::size_t> revolutions;
};

const std::string kAllGood = "disk.scp: 3360 of 3360 sectors good, written to disk.dsk\n";

class ScpEndToEndTest : public EndToEndTest {
 protected:
  ProgramRun Read(const std::vector<std::string>& args) const { return RunReadProgram(args, dir_); }

  /// The SCP file of every side of `hfe` as `drive` reads it, each side's
  /// index at another cell and with a seed of its own, the captures
  /// damaged as `damage` says.
  static Bytes Capture(const Bytes& hfe, const Drive& drive, const ScpLayout& layout,
                       const std::vector<Damage>& damage = {}) {
    std::map<std::size_t, flux_writer::Capture> tracks;
    for (std::size_t t = 0; t <= layout.end_track && t < hfe_bits::kTrackSides; ++t) {
      const hfe_bits::Cells cells = hfe_bits::BytesToCells(hfe_bits::SideBytes(hfe, t));
      Drive side = drive;
      side.index_cell = (drive.index_cell + 613 * t) % cells.size();
      side.index_cued = layout.index_cued;
      side.seed = drive.seed * 1000 + static_cast<unsigned>(t);
      tracks[t] = flux_writer::CaptureTrack(cells, side);
      for (const Damage& d : damage) {
        if (d.track != t) continue;
        for (const std::size_t r : d.revolutions) {
          DropTransition(tracks[t], cells.size(), DamagedCell(d.sector), r);
        }
      }
    }
    return flux_writer::WriteScp(tracks, layout);
  }

  /// The disk of random sectors that most cases read, converted once, and
  /// its capture at 300 rpm with σ = 3 % of a cell and 3 revolutions.
  const Bytes& Sectors() const {
    static const Bytes kSectors = RandomBytes(kDskSize, 41);
    return kSectors;
  }
  const Bytes& ConvertedHfe() const {
    static const Bytes kHfe = Convert("disk.dsk", Sectors());
    return kHfe;
  }
  /// Reads the capture `scp` of Sectors() and checks that every sector
  /// comes back good and byte for byte, with status 0.
  void ExpectAllGood(const Bytes& scp) const {
    fs::remove(Path("disk.dsk"));
    Put("disk.scp", scp);
    const ProgramRun run = Read({"disk.scp"});
    EXPECT_EQ(kAllGood, run.output);
    EXPECT_EQ("", run.error);
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(Sectors() == ReadFile(Path("disk.dsk")));
  }
  const Bytes& GoodScp() const {
    static const Bytes kScp = Capture(ConvertedHfe(), Drive{}, ScpLayout{});
    return kScp;
  }
};

// The disk of each DSK variant, captured at 300 rpm with 3 revolutions and
// the index anywhere on each track: every sector good and byte for byte the
// original's, none lost where the index cuts the track.
TEST_F(ScpEndToEndTest, EveryDskVariantComesBackSectorForSector) {
  Bytes header = RandomBytes(256, 43);
  header.insert(header.end(), Sectors().begin(), Sectors().end());
  Bytes epilogue = Sectors();
  epilogue.resize(kDskSize + 128, 0x77);
  const struct {
    const char* name;
    Bytes image;
  } kCases[] = {{"header.dsk", header}, {"epilogue128.dsk", epilogue}};
  unsigned seed = 10;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Drive drive;
    drive.index_cell = std::size_t{100} * seed;
    drive.seed = seed++;
    ExpectAllGood(Capture(Convert(c.name, c.image), drive, ScpLayout{}));
  }
  SCOPED_TRACE("bare.dsk");
  ExpectAllGood(GoodScp());
}

// Drives of each speed, at 2, 3 and 5 revolutions, cued at the index or
// not. (A capture not cued at the index begins anywhere in its first
// revolution, so that 2 of them may hold little more than one turn, and
// lose the sector where it begins and ends.)
TEST_F(ScpEndToEndTest, EverySpeedOfDriveGivesEverySector) {
  const struct {
    const char* name;
    double cell_ns;
    std::size_t revolutions;
    bool index_cued;
  } kDrives[] = {
      {"300 rpm", flux_writer::kCellNs300Rpm, 2, true},
      {"2 % slow", flux_writer::kCellNs300Rpm * 1.02, 3, false},
      {"360 rpm", flux_writer::kCellNs360Rpm, 5, true},
  };
  unsigned seed = 1;
  for (const auto& d : kDrives) {
    SCOPED_TRACE(d.name);
    Drive drive;
    drive.cell_ns = d.cell_ns;
    drive.revolutions = d.revolutions;
    drive.index_cell = std::size_t{100} * seed;
    drive.seed = seed++;
    ScpLayout layout;
    layout.index_cued = d.index_cued;
    ExpectAllGood(Capture(ConvertedHfe(), drive, layout));
  }
}

// A sector damaged in one revolution is read good from another; one damaged
// in every revolution is named, its bytes kept as read, and the run ends
// with status 1.
TEST_F(ScpEndToEndTest, ASectorDamagedInOneRevolutionIsReadFromAnother) {
  const std::vector<Damage> damage = {
      {25, 4, {1}}, {90, 11, {0}}, {120, 15, {2}}, {158, 20, {0, 1, 2}}};
  Put("disk.scp", Capture(ConvertedHfe(), Drive{}, ScpLayout{}, damage));
  const ProgramRun run = Read({"--map", "disk.scp"});
  std::string map = "disk.scp:\ncyl  side 0                 side 1\n";
  for (int c = 0; c < 80; ++c) {
    const std::string number = std::to_string(c);
    map += std::string(3 - number.size(), ' ') + number + "  " +
           (c == 79 ? "....................C" : std::string(21, '.')) + "  " +
           std::string(21, '.') + "\n";
  }
  map +=
      ". good, N not found, D no data field, C checksum wrong, F fixed byte wrong, "
      "T address field names another track, X two good copies differ, M bit cells break the "
      "MFM rule\n";
  EXPECT_EQ(map +
                "disk.scp: cylinder 79 side 0 sector 20: checksum wrong\n"
                "disk.scp: 3359 of 3360 sectors good, written to disk.dsk\n",
            run.output);
  EXPECT_EQ("", run.error);
  EXPECT_EQ(1, run.status);
  const Bytes dsk = ReadFile(Path("disk.dsk"));
  ASSERT_EQ(kDskSize, dsk.size());
  const std::size_t damaged = 158 * kTrackBytes + 20 * kSectorBytes;
  EXPECT_TRUE(std::equal(dsk.begin(), dsk.begin() + damaged, Sectors().begin()));
  EXPECT_FALSE(std::equal(dsk.begin() + damaged, dsk.begin() + damaged + kSectorBytes,
                          Sectors().begin() + damaged));
  EXPECT_TRUE(std::equal(dsk.begin() + damaged + kSectorBytes, dsk.end(),
                         Sectors().begin() + damaged + kSectorBytes));
}

// Jitter from where the cell recovery is exact to where whole sectors are
// lost in every revolution: at each level every sector is either reported
// good and byte for byte the original's, or named as damaged, never good
// with other bytes; the count of good ones and the status follow from the
// damaged ones named. The last level is one where some sectors are lost.
TEST_F(ScpEndToEndTest, JitterUpToWhereSectorsFailNeverGivesAGoodSectorWithOtherBytes) {
  const struct {
    double jitter;
    unsigned seed;
  } kLevels[] = {{0.08, 81}, {0.10, 89}, {0.11, 80}, {0.12, 82}, {0.13, 83}};
  std::size_t damaged_at_last = 0;
  for (const auto& level : kLevels) {
    SCOPED_TRACE("jitter " + std::to_string(level.jitter));
    Drive drive;
    drive.jitter = level.jitter;
    drive.index_cell = std::size_t{97} * level.seed;
    drive.seed = level.seed;
    fs::remove(Path("disk.dsk"));
    Put("disk.scp", Capture(ConvertedHfe(), drive, ScpLayout{}));
    const ProgramRun run = Read({"disk.scp"});
    EXPECT_EQ("", run.error);

    // The sectors named as damaged, by their place in the DSK file.
    std::set<std::size_t> damaged;
    std::istringstream lines(run.output);
    std::string line;
    std::string summary;
    while (std::getline(lines, line)) {
      int cylinder = -1;
      int side = -1;
      int sector = -1;
      int end = 0;
      if (std::sscanf(line.c_str(), "disk.scp: cylinder %d side %d sector %d: %n", &cylinder, &side,
                      &sector, &end) == 3 &&
          end > 0) {
        ASSERT_TRUE(cylinder >= 0 && cylinder < 80 && side >= 0 && side < 2 && sector >= 0 &&
                    sector < 21)
            << line;
        EXPECT_NE('\0', line[static_cast<std::size_t>(end)]) << "no message: " << line;
        EXPECT_TRUE(
            damaged.insert(static_cast<std::size_t>((2 * cylinder + side) * 21 + sector)).second)
            << "named twice: " << line;
      } else {
        EXPECT_EQ("", summary) << "a line neither a sector's nor the last: " << line;
        summary = line;
      }
    }
    EXPECT_EQ("disk.scp: " + std::to_string(3360 - damaged.size()) +
                  " of 3360 sectors good, written to disk.dsk",
              summary);
    EXPECT_EQ(damaged.empty() ? 0 : 1, run.status);
    const Bytes dsk = ReadFile(Path("disk.dsk"));
    ASSERT_EQ(kDskSize, dsk.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < 3360; ++i) {
      if (damaged.count(i) != 0) continue;
      const auto at = static_cast<std::ptrdiff_t>(i * kSectorBytes);
      if (!std::equal(dsk.begin() + at, dsk.begin() + at + kSectorBytes, Sectors().begin() + at)) {
        ++wrong;
        ADD_FAILURE() << "cylinder " << i / 42 << " side " << i / 21 % 2 << " sector " << i % 21
                      << " reported good with other bytes";
      }
    }
    EXPECT_EQ(0U, wrong);
    std::printf("jitter %.0f %% (seed %u): %zu of 3360 sectors damaged\n", 100 * level.jitter,
                level.seed, damaged.size());
    damaged_at_last = damaged.size();
  }
  EXPECT_GT(damaged_at_last, 0U) << "the sweep never reached a level where sectors fail";
}

// A disk after a computer's writes through an emulator: data fields
// rewritten with new sectors at other bit phases and up to 21 bytes after
// the old ones, some sides with several, the index anywhere, captured at
// σ = 3 % with 3 revolutions. Every sector is read good, the rewritten ones
// with their new bytes.
TEST_F(ScpEndToEndTest, SectorsRewrittenAtShiftedPositionsAreReadWithTheirNewBytes) {
  const struct {
    std::size_t track;
    std::size_t sector;
    std::ptrdiff_t moved;  ///< cells after where the data mark was
  } kWrites[] = {{0, 0, 0},     {0, 1, 5},
                 {7, 20, 68},   {31, 9, 16 * 9 + 9},
                 {60, 4, 335},  {60, 5, 1},
                 {60, 6, 200},  {99, 10, 16 * 13 + 15},
                 {118, 15, 37}, {140, 2, 16 * 20 + 3},
                 {159, 19, 7},  {159, 20, 16 * 17 + 11},
                 {81, 12, -3}};
  Bytes hfe = ConvertedHfe();
  Bytes expected = Sectors();
  unsigned seed = 60;
  for (const auto& w : kWrites) {
    const Bytes sector = RandomBytes(kSectorBytes, seed++);
    hfe_bits::Cells side = hfe_bits::BytesToCells(hfe_bits::SideBytes(hfe, w.track));
    hfe_bits::RewriteDataField(side, w.sector, w.moved, sector);
    hfe_bits::PutSideBytes(hfe, w.track, hfe_bits::CellsToBytes(side));
    std::copy(sector.begin(), sector.end(),
              expected.begin() +
                  static_cast<std::ptrdiff_t>(w.track * kTrackBytes + w.sector * kSectorBytes));
  }
  ASSERT_FALSE(expected == Sectors());
  Drive drive;
  drive.index_cell = 4321;
  drive.seed = 61;
  Put("disk.scp", Capture(hfe, drive, ScpLayout{}));
  const ProgramRun run = Read({"disk.scp"});
  EXPECT_EQ(kAllGood, run.output);
  EXPECT_EQ("", run.error);
  EXPECT_EQ(0, run.status);
  const Bytes dsk = ReadFile(Path("disk.dsk"));
  ASSERT_EQ(kDskSize, dsk.size());
  for (std::size_t i = 0; i < 3360; ++i) {
    const auto at = static_cast<std::ptrdiff_t>(i * kSectorBytes);
    EXPECT_TRUE(
        std::equal(dsk.begin() + at, dsk.begin() + at + kSectorBytes, expected.begin() + at))
        << "cylinder " << i / 42 << " side " << i / 21 % 2 << " sector " << i % 21;
  }
}

// HFE and SCP files in one run, each told by its first bytes: an SCP file
// named .hfe is read as the flux file that it is, and an HFE file named
// .scp as an HFE file.
TEST_F(ScpEndToEndTest, HfeAndScpFilesAreToldApartByTheirFirstBytes) {
  Put("a.hfe", ConvertedHfe());
  Put("b.scp", GoodScp());
  Put("c.hfe", GoodScp());
  Put("d.scp", ConvertedHfe());
  const ProgramRun run = Read({"a.hfe", "b.scp", "c.hfe", "d.scp"});
  EXPECT_EQ(
      "a.hfe: 3360 of 3360 sectors good, written to a.dsk\n"
      "b.scp: 3360 of 3360 sectors good, written to b.dsk\n"
      "c.hfe: 3360 of 3360 sectors good, written to c.dsk\n"
      "d.scp: 3360 of 3360 sectors good, written to d.dsk\n",
      run.output);
  EXPECT_EQ("", run.error);
  EXPECT_EQ(0, run.status);
  for (const char* name : {"a.dsk", "b.dsk", "c.dsk", "d.dsk"}) {
    EXPECT_TRUE(Sectors() == ReadFile(Path(name))) << name;
  }
}

// A capture that is not of this disk's whole geometry, a file cut short and
// one too large are refused, each with its message, status 2 and no DSK
// written; a file whose checksum is wrong is warned of and read.
TEST_F(ScpEndToEndTest, CapturesNotOfThisDiskAreRefusedAndAWrongChecksumIsWarnedOf) {
  ScpLayout forty_tracks;
  forty_tracks.end_track = 79;
  ScpLayout one_side;
  one_side.heads = 1;
  const Bytes& good = GoodScp();
  const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  // The first track whose header the cut leaves out of the file.
  std::size_t lost = 0;
  while (flux_writer::TrackOffset(good, lost) + 4 + 12 * 3 <= cut.size()) ++lost;
  const struct {
    const char* name;
    Bytes file;
    std::string error;
  } kCases[] = {
      {"forty.scp", Capture(ConvertedHfe(), Drive{}, forty_tracks),
       "the header gives tracks up to 79, 40 cylinders; this disk has 80"},
      {"one_side.scp", Capture(ConvertedHfe(), Drive{}, one_side),
       "the header gives side 0 only: a single-sided capture; this disk has 2 sides"},
      {"cut.scp", cut,
       "cut short or damaged: the header of cylinder " + std::to_string(lost / 2) + " side " +
           std::to_string(lost % 2) + " at byte " +
           std::to_string(flux_writer::TrackOffset(good, lost)) +
           " runs beyond the end of the file (" + std::to_string(cut.size()) + " bytes)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Put(c.name, c.file);
    const ProgramRun run = Read({c.name});
    EXPECT_EQ("", run.output);
    EXPECT_EQ("trackloom-read: " + std::string(c.name) + ": " + c.error + "\n", run.error);
    EXPECT_EQ(2, run.status);
    EXPECT_FALSE(fs::exists(Path(fs::path(c.name).stem().string() + ".dsk")));
  }

  // Larger than any capture of this disk: refused before it is read.
  Put("large.scp", {'S', 'C', 'P'});
  fs::resize_file(Path("large.scp"), (std::uintmax_t{128} << 20) + 1);
  const ProgramRun large = Read({"large.scp"});
  EXPECT_EQ("trackloom-read: large.scp: not an SCP file of this disk: 134217729 bytes, more than " +
                std::to_string(std::uintmax_t{128} << 20) + "\n",
            large.error);
  EXPECT_EQ(2, large.status);

  Bytes wrong_sum = good;
  const std::uint32_t sum = flux_writer::GetLe32(good, 0x0C);
  flux_writer::PutLe32(wrong_sum, 0x0C, sum + 1);
  Put("disk.scp", wrong_sum);
  const ProgramRun warned = Read({"disk.scp"});
  EXPECT_EQ(kAllGood, warned.output);
  EXPECT_EQ("trackloom-read: disk.scp: warning: the checksum of the header is " +
                std::to_string(sum + 1) + ", but the bytes of the file add up to " +
                std::to_string(sum) + ": the file may be damaged; it is read all the same\n",
            warned.error);
  EXPECT_EQ(0, warned.status);
  EXPECT_TRUE(Sectors() == ReadFile(Path("disk.dsk")));
}

/// What one reading of an SCP file in memory leaves: its refusal, its
/// warning, the sector image and every sector's damage.
struct Reading {
  std::string refusal;
  std::string warning;
  Bytes sectors;
  std::vector<SectorDamage> damage;
};

/// Reads `scp` through `read_bytes` with `runner`, into a sector image and
/// damage filled first with bytes that no reading writes.
Reading ReadInMemory(const Bytes& scp, const ReadFileBytes& read_bytes,
                     const ReadTaskRunner& runner) {
  Reading reading;
  if (!TryObtainBuffer(&g_sector_image, kSectorImageSize)) ADD_FAILURE() << "no sector image";
  std::fill(g_sector_image, g_sector_image + kSectorImageSize, 0xA5);
  std::fill(std::begin(g_sector_damage), std::end(g_sector_damage), static_cast<SectorDamage>(99));
  reading.refusal = ReadScpImage(scp.size(), read_bytes, reading.warning, runner);
  reading.sectors.assign(g_sector_image, g_sector_image + kSectorImageSize);
  reading.damage.assign(std::begin(g_sector_damage), std::end(g_sector_damage));
  return reading;
}

/// Runs the tasks from the last to the first, on `workers` workers in turn:
/// an order that no other runner here takes.
ReadTaskRunner RunBackwards(std::size_t workers) {
  return {[](std::size_t count, std::size_t runner_workers, const ReadTask& task) {
            for (std::size_t t = count; t-- > 0;) task(t, t % runner_workers);
          },
          workers};
}

// Whatever the workers and the order of the tasks, an SCP file is read
// alike: the same refusal, warning, sectors and damage as the reading of
// the tasks one after another on one worker, for a clean capture, a noisy
// one with drop-outs, one with tracks left out of its table, a wrong
// checksum, a piece that cannot be read, flux of no address field,
// and a file refused at several tracks, of which the first one's reason is
// given.
TEST_F(ScpEndToEndTest, EveryCountOfWorkersReadsAFileAlike) {
  const Bytes& good = GoodScp();
  Drive noisy;
  noisy.jitter = 0.12;
  noisy.seed = 82;
  noisy.index_cell = std::size_t{97} * 82;
  const std::vector<Damage> drop_outs = {{3, 2, {0}}, {77, 8, {0, 1, 2}}, {150, 19, {1}}};
  const Bytes noisy_scp = Capture(ConvertedHfe(), noisy, ScpLayout{}, drop_outs);
  Bytes left_out = good;
  for (const std::size_t t : {0U, 41U, 42U, 159U}) flux_writer::PutLe32(left_out, 0x10 + 4 * t, 0);
  flux_writer::SetChecksum(left_out);
  Bytes wrong_sum = good;
  flux_writer::PutLe32(wrong_sum, 0x0C, flux_writer::GetLe32(good, 0x0C) + 1);
  // Refused at tracks 7, 40, 90 and 150, each for a reason of its own, and
  // the first flux value of track 120 cannot be read: whichever of them a
  // runner reads first, the first track's reason is given.
  Bytes refused = good;
  refused[flux_writer::TrackOffset(refused, 7) + 3] = 9;
  refused[flux_writer::TrackOffset(refused, 40)] = 'X';
  refused[flux_writer::TrackOffset(refused, 90)] = 'X';
  flux_writer::PutLe32(
      refused, flux_writer::RevolutionEntry(refused, 150, 1) + 8,
      flux_writer::GetLe32(refused, flux_writer::RevolutionEntry(refused, 150, 0) + 8));
  const std::size_t lost_flux = flux_writer::TrackOffset(good, 120) + 4 + 12 * 3;
  // Flux in which no address field stands: a revolution of cells of
  // 1010... on every side.
  std::map<std::size_t, flux_writer::Capture> blank_tracks;
  for (std::size_t t = 0; t < hfe_bits::kTrackSides; ++t) {
    flux_writer::Cells cells(10000);
    for (std::size_t i = 0; i < cells.size(); i += 2) cells[i] = 1;
    Drive drive;
    drive.revolutions = 1;
    drive.seed = static_cast<unsigned>(t + 1);
    blank_tracks[t] = flux_writer::CaptureTrack(cells, drive);
  }
  const Bytes blank = flux_writer::WriteScp(blank_tracks, ScpLayout{});

  // The file's pieces, but for those holding byte `lost`, or with
  // `only_from` those beginning at it: a piece that only the checksum asks
  // for.
  const auto reading_of = [](const Bytes& scp, std::size_t lost = 0, bool only_from = false) {
    return ReadFileBytes(
        [&scp, lost, only_from](std::size_t offset, std::size_t size) -> const std::uint8_t* {
          const bool holds = only_from ? offset == lost : offset <= lost && lost < offset + size;
          return lost != 0 && holds ? nullptr : scp.data() + offset;
        });
  };
  const std::size_t lost_piece = 0x10 + 5 * std::size_t{65536};
  const struct {
    const char* name;
    const Bytes& file;
    ReadFileBytes read_bytes;
    std::string refusal;  ///< that the reading in order gives
    bool warned;
  } kFiles[] = {
      {"clean", good, reading_of(good), "", false},
      {"jitter 12 % and drop-outs", noisy_scp, reading_of(noisy_scp), "", false},
      {"tracks left out", left_out, reading_of(left_out), "", false},
      {"wrong checksum", wrong_sum, reading_of(wrong_sum), "", true},
      {"wrong checksum, a piece lost", wrong_sum, reading_of(wrong_sum, lost_piece, true), "",
       false},
      {"refused at several tracks", refused, reading_of(refused, lost_flux),
       "cut short or damaged: the header of cylinder 3 side 1 names track 9", false},
      {"a piece lost", good, reading_of(good, lost_flux), "cannot be read", false},
      {"no address field", blank, reading_of(blank), kNoSectorFound, false},
  };
  const struct {
    const char* name;
    ReadTaskRunner runner;
  } kRunners[] = {
      {"2 workers", {RunTasks, 2}},
      {"more workers than a reading takes", {RunTasks, 1000}},
      {"backwards on 3 workers", RunBackwards(3)},
  };
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    const Reading in_order = ReadInMemory(f.file, f.read_bytes, RunInOrder());
    EXPECT_EQ(f.refusal, in_order.refusal);
    EXPECT_EQ(f.warned, !in_order.warning.empty()) << in_order.warning;
    for (const auto& r : kRunners) {
      SCOPED_TRACE(r.name);
      const Reading reading = ReadInMemory(f.file, f.read_bytes, r.runner);
      EXPECT_EQ(in_order.refusal, reading.refusal);
      EXPECT_EQ(in_order.warning, reading.warning);
      EXPECT_TRUE(in_order.sectors == reading.sectors);
      EXPECT_TRUE(in_order.damage == reading.damage);
    }
  }
}

// A DSK file at an SCP file's DSK name is kept, as for an HFE file, and -o
// names another output.
TEST_F(ScpEndToEndTest, AnExistingDskIsKeptAndOutputNamesAnother) {
  const Bytes original = RandomBytes(1000, 44);
  Put("disk.scp", GoodScp());
  Put("disk.dsk", original);
  const ProgramRun kept = Read({"disk.scp"});
  EXPECT_EQ("", kept.output);
  EXPECT_EQ(
      "trackloom-read: disk.dsk: exists already, not replaced: name another output with -o, or "
      "replace it with -f\n",
      kept.error);
  EXPECT_EQ(2, kept.status);
  EXPECT_TRUE(original == ReadFile(Path("disk.dsk")));
  const ProgramRun named = Read({"-o", "other.dsk", "disk.scp"});
  EXPECT_EQ("disk.scp: 3360 of 3360 sectors good, written to other.dsk\n", named.output);
  EXPECT_EQ(0, named.status);
  EXPECT_TRUE(Sectors() == ReadFile(Path("other.dsk")));
  EXPECT_TRUE(original == ReadFile(Path("disk.dsk")));
}

}  // namespace
