// The cell recovery, driven with flux that the test tree's flux writer makes
// of the converter's own track sides as a drive would deliver it: jitter on
// every transition, a speed that differs from one revolution to the next and
// wobbles within each, the index anywhere on the track. The cells must come
// back exactly, from the first transition on, wherever the jitter is small
// enough for a drive that reads disks at all.
#include "flux/flux_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hfe/mfm_encoder.h"
#include "image/cell_image.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "platform/buffer.h"
#include "tests/flux_writer.h"
#include "tests/hfe_bits.h"
#include "track/track_builder.h"
#include "track/track_reader.h"

namespace {

using flux_writer::Capture;
using flux_writer::Cells;
using flux_writer::Drive;

/// The cells of the lock-in at the start of a stream, not compared.
constexpr std::size_t kLockInCells = 64;

/// The random sectors of the disk whose sides the tests capture.
std::vector<std::uint8_t> DiskSectors() {
  std::mt19937 random(2812);
  std::vector<std::uint8_t> sectors(kSectorImageSize);
  for (std::uint8_t& b : sectors) b = static_cast<std::uint8_t>(random());
  return sectors;
}

/// The bit cells of track side `t` as the converter's stages make them of
/// DiskSectors.
Cells ConvertedSide(std::size_t t) {
  static std::vector<Cells> sides;
  if (sides.empty()) {
    ObtainBuffer(&g_sector_image, kSectorImageSize);
    const std::vector<std::uint8_t> sectors = DiskSectors();
    std::memcpy(g_sector_image, sectors.data(), kSectorImageSize);
    BuildCellImage();
    ExpandMarks();
    EncodeMfmImage();
    for (std::size_t side = 0; side < kTrackSides; ++side) {
      const std::uint8_t* bytes = g_mfm_image + side * kMfmTrackBytes;
      sides.push_back(hfe_bits::BytesToCells(hfe_bits::Bytes(bytes, bytes + kMfmTrackBytes)));
    }
  }
  return sides.at(t);
}

/// The stream of a capture as the SCP reader gives it: the intervals, and
/// the index pulses at the start (where index-cued) and at the end of every
/// revolution.
struct Stream {
  std::vector<std::uint32_t> intervals;
  FluxStream flux;
};

void MakeStream(const Capture& capture, const Drive& drive, Stream& stream) {
  stream.intervals.assign(capture.intervals.begin(), capture.intervals.end());
  stream.flux = FluxStream{};
  stream.flux.intervals = stream.intervals.data();
  stream.flux.count = stream.intervals.size();
  stream.flux.tick_ns = 25 * (drive.resolution + 1);
  std::uint64_t at = 0;
  if (drive.index_cued) stream.flux.index_ticks[stream.flux.index_count++] = 0;
  for (const std::uint64_t duration : capture.durations) {
    at += duration;
    stream.flux.index_ticks[stream.flux.index_count++] = at;
  }
}

struct Decoded {
  std::string refusal;
  BitCellStream out;
  Cells cells;
};

Decoded Decode(const Capture& capture, const Drive& drive, const PllGains& gains = kPllGains) {
  Stream stream;
  MakeStream(capture, drive, stream);
  std::vector<std::uint8_t> bytes(capture.stream_cells.size() / 8 + 64);
  Decoded decoded;
  decoded.refusal = DecodeFluxTrack(stream.flux, bytes.data(), bytes.size(), decoded.out, gains);
  bytes.resize((decoded.out.cell_count + 7) / 8);
  decoded.cells = hfe_bits::BytesToCells(bytes);
  decoded.cells.resize(decoded.out.cell_count);
  return decoded;
}

std::vector<std::size_t> Ones(const Cells& cells) {
  std::vector<std::size_t> ones;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i] != 0) ones.push_back(i);
  }
  return ones;
}

/// The first cell after the lock-in at which the decoded cells differ from
/// the written ones up to the last transition, or the stream's length where
/// none does.
std::size_t FirstWrongCell(const Cells& decoded, const Cells& written) {
  const std::size_t end = Ones(written).back() + 1;
  for (std::size_t i = kLockInCells; i < end; ++i) {
    if (i >= decoded.size() || decoded[i] != written[i]) return i;
  }
  return decoded.size() == end ? written.size() : end;
}

/// The transitions placed wrong: those whose distance from the one before
/// differs from the written distance, and those left over on either side.
std::size_t WrongTransitions(const Cells& decoded, const Cells& written) {
  const std::vector<std::size_t> d = Ones(decoded);
  const std::vector<std::size_t> w = Ones(written);
  const std::size_t both = std::min(d.size(), w.size());
  std::size_t wrong = std::max(d.size(), w.size()) - both;
  for (std::size_t i = 1; i < both; ++i) {
    if (d[i] - d[i - 1] != w[i] - w[i - 1]) ++wrong;
  }
  return wrong;
}

struct Speed {
  const char* name;
  double cell_ns;
};
constexpr Speed kSpeeds[] = {
    {"300 rpm", flux_writer::kCellNs300Rpm},
    {"2 % slow", flux_writer::kCellNs300Rpm * 1.02},
    {"360 rpm", flux_writer::kCellNs360Rpm},
};

TEST(FluxDecoderTest, GivesBackEveryCellAtThreePercentJitterAtEachSpeedWithTheIndexAnywhere) {
  // The last two wobble by 3 % within each revolution, more than the loop's
  // phase alone can follow.
  struct Case {
    std::size_t track;
    std::size_t index_cell;
    std::size_t revolutions;
    bool index_cued;
    double wobble;
  };
  constexpr Case kCases[] = {
      {0, 0, 3, true, 0.005},      {1, 51234, 2, true, 0.005},    {57, 103423, 5, true, 0.005},
      {80, 7, 3, false, 0.005},    {159, 99999, 4, false, 0.005}, {33, 40000, 2, false, 0.005},
      {120, 20000, 3, true, 0.03}, {121, 80000, 3, false, 0.03},
  };
  unsigned seed = 1;
  for (const Speed& speed : kSpeeds) {
    for (const Case& c : kCases) {
      Drive drive;
      drive.cell_ns = speed.cell_ns;
      drive.jitter = 0.03;
      drive.index_cell = c.index_cell;
      drive.revolutions = c.revolutions;
      drive.index_cued = c.index_cued;
      drive.wobble = c.wobble;
      drive.seed = seed++;
      const Capture capture = flux_writer::CaptureTrack(ConvertedSide(c.track), drive);
      const Decoded decoded = Decode(capture, drive);
      SCOPED_TRACE(std::string(speed.name) + ", track " + std::to_string(c.track) +
                   ", index at cell " + std::to_string(c.index_cell));
      ASSERT_EQ("", decoded.refusal);
      EXPECT_EQ(capture.stream_cells.size(), FirstWrongCell(decoded.cells, capture.stream_cells));
      EXPECT_FALSE(decoded.out.cut_short);
      ASSERT_EQ(capture.index_cells.size(), decoded.out.index_count);
      for (std::size_t i = 0; i < capture.index_cells.size(); ++i) {
        EXPECT_EQ(capture.index_cells[i], decoded.out.index_cells[i]) << "index pulse " << i;
      }
    }
  }
}

TrackSideWork g_work;

// What the track reader will be given: one revolution of the recovered
// cells, from an index pulse to the next, read as the circle of an HFE side.
// Every sector of the side must read good with its own bytes.
TEST(FluxDecoderTest, ARevolutionOfRecoveredCellsReadsAsTheSideItWasCapturedFrom) {
  const std::vector<std::uint8_t> sectors = DiskSectors();
  unsigned seed = 900;
  for (const Speed& speed : kSpeeds) {
    for (const std::size_t t : {std::size_t{6}, std::size_t{101}}) {
      Drive drive;
      drive.cell_ns = speed.cell_ns;
      drive.index_cell = 7919 * t % 103424;
      drive.index_cued = t % 2 == 0;
      drive.seed = seed++;
      const Capture capture = flux_writer::CaptureTrack(ConvertedSide(t), drive);
      const Decoded decoded = Decode(capture, drive);
      ASSERT_EQ("", decoded.refusal);
      ASSERT_GE(decoded.out.index_count, 2u);
      const std::size_t begin = decoded.out.index_cells[0];
      const std::size_t end = decoded.out.index_cells[1];
      ASSERT_EQ(kMfmTrackBytes * 8, end - begin) << speed.name;
      const hfe_bits::Bytes bytes =
          hfe_bits::CellsToBytes(Cells(decoded.cells.begin() + static_cast<std::ptrdiff_t>(begin),
                                       decoded.cells.begin() + static_cast<std::ptrdiff_t>(end)));
      std::memcpy(g_work.side_bits, bytes.data(), bytes.size());
      std::memset(g_sector_image + t * kSectorBytesPerTrack, 0xE7, kSectorBytesPerTrack);
      ReadTrackSide(t, end - begin, g_work);
      for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
        EXPECT_EQ(SectorDamage::kGood, g_sector_damage[t * kSectorsPerTrack + s])
            << speed.name << ", track " << t << ", sector " << s;
      }
      EXPECT_EQ(0, std::memcmp(sectors.data() + t * kSectorBytesPerTrack,
                               g_sector_image + t * kSectorBytesPerTrack, kSectorBytesPerTrack))
          << speed.name << ", track " << t;
    }
  }
}

TEST(FluxDecoderTest, MeasuresTheCellTimeOfEachSpeed) {
  for (const Speed& speed : kSpeeds) {
    Drive drive;
    drive.cell_ns = speed.cell_ns;
    drive.drift = 0.02;
    const Capture capture = flux_writer::CaptureTrack(ConvertedSide(10), drive);
    Stream stream;
    MakeStream(capture, drive, stream);
    // The mean cell time of the capture, its last transition's time over its cells.
    double ticks = 0;
    for (const std::uint64_t interval : capture.intervals) ticks += static_cast<double>(interval);
    const double mean = ticks * 25 / static_cast<double>(Ones(capture.stream_cells).back());
    EXPECT_NEAR(mean, MeasureCellTime(stream.flux), mean * 0.002) << speed.name;
  }
}

// The histogram counts short intervals by their ticks and the others by
// their nanoseconds, in blocks of about a million: the same flux must give
// the same cell time whatever its ticks, which send its intervals down
// either way or both, whatever their order, however many there are.
TEST(FluxDecoderTest, MeasuresTheSameCellTimeInTicksOfAnyLengthInAnyOrder) {
  Drive drive;
  drive.jitter = 0.06;
  const Capture capture = flux_writer::CaptureTrack(ConvertedSide(33), drive);
  Stream stream;
  MakeStream(capture, drive, stream);
  // An odd count, so that one interval is left after any pairs.
  if (stream.intervals.size() % 2 == 0) stream.intervals.pop_back();
  stream.flux.count = stream.intervals.size();
  const double at_25_ns = MeasureCellTime(stream.flux);
  ASSERT_GT(at_25_ns, 0);
  struct Case {
    const char* name;
    std::uint32_t tick_ns;  // 25 ns a tick divided into ticks of this
    bool rotated;           // the first interval moved to the end
    std::size_t copies;     // of the stream, one after another
  };
  const Case cases[] = {
      {"25 ns, the first interval last", 25, true, 1},
      {"5 ns, short and long intervals", 5, false, 1},
      {"5 ns, the first interval last", 5, true, 1},
      {"1 ns, every interval long", 1, false, 1},
      {"1 ns, the first interval last", 1, true, 1},
      {"25 ns, 12 copies, past a block", 25, false, 12},
      {"1 ns, 12 copies, past a block", 1, false, 12},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> once = stream.intervals;
    if (c.rotated) std::rotate(once.begin(), once.begin() + 1, once.end());
    std::vector<std::uint32_t> intervals;
    for (std::size_t copy = 0; copy < c.copies; ++copy) {
      for (const std::uint32_t interval : once) intervals.push_back(interval * (25 / c.tick_ns));
    }
    FluxStream flux;
    flux.intervals = intervals.data();
    flux.count = intervals.size();
    flux.tick_ns = c.tick_ns;
    if (c.copies == 1) {
      EXPECT_EQ(at_25_ns, MeasureCellTime(flux)) << c.name;
    } else {
      // The same counts and sums times the copies: the same mean but for
      // the rounding of the division.
      EXPECT_DOUBLE_EQ(at_25_ns, MeasureCellTime(flux)) << c.name;
    }
  }
}

// The jitter rises until cells fail. What must hold is asserted: every cell
// back up to 5 % of a cell; the rates above are printed for docs/flux.md.
TEST(FluxDecoderTest, JitterSweepGivesEveryCellBackUpToFivePercent) {
  constexpr double kJitters[] = {0.0, 0.02, 0.03, 0.04, 0.05, 0.06, 0.08, 0.10, 0.12, 0.14, 0.16};
  unsigned seed = 100;
  for (const Speed& speed : kSpeeds) {
    for (const double jitter : kJitters) {
      std::size_t wrong = 0;
      std::size_t cells = 0;
      for (const std::size_t track : {std::size_t{3}, std::size_t{90}, std::size_t{150}}) {
        Drive drive;
        drive.cell_ns = speed.cell_ns;
        drive.jitter = jitter;
        drive.index_cell = 1000 * track;
        drive.seed = seed++;
        const Capture capture = flux_writer::CaptureTrack(ConvertedSide(track), drive);
        const Decoded decoded = Decode(capture, drive);
        ASSERT_EQ("", decoded.refusal);
        wrong += WrongTransitions(decoded.cells, capture.stream_cells);
        cells += capture.stream_cells.size();
        if (jitter <= 0.05) {
          EXPECT_EQ(capture.stream_cells.size(),
                    FirstWrongCell(decoded.cells, capture.stream_cells))
              << speed.name << ", jitter " << jitter;
        }
      }
      std::printf("%-9s jitter %4.1f %%: %zu transitions placed wrong in %zu cells (%.2e)\n",
                  speed.name, jitter * 100, wrong, cells,
                  static_cast<double>(wrong) / static_cast<double>(cells));
    }
  }
}

TEST(FluxDecoderTest, NeverWritesPastTheCallersBufferAndGivesTheCellsThatFit) {
  Drive drive;
  const Capture capture = flux_writer::CaptureTrack(ConvertedSide(4), drive);
  const Decoded whole = Decode(capture, drive);
  ASSERT_EQ("", whole.refusal);
  Stream stream;
  MakeStream(capture, drive, stream);
  for (const std::size_t capacity :
       {std::size_t{0}, std::size_t{1}, std::size_t{1000}, whole.out.cell_count / 8}) {
    std::vector<std::uint8_t> bytes(capacity + 16, 0xE7);
    BitCellStream out;
    EXPECT_EQ("", DecodeFluxTrack(stream.flux, bytes.data(), capacity, out));
    EXPECT_TRUE(out.cut_short) << capacity;
    EXPECT_LE(out.cell_count, capacity * 8);
    for (std::size_t i = capacity; i < bytes.size(); ++i) ASSERT_EQ(0xE7, bytes[i]) << capacity;
    const Cells cells = hfe_bits::BytesToCells(
        hfe_bits::Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(capacity)));
    for (std::size_t i = 0; i < out.cell_count; ++i) {
      ASSERT_EQ(whole.cells[i], cells[i]) << "cell " << i << " of " << capacity << " bytes";
    }
  }
}

// The buffer full at a transition, and the next transition within half a
// cell of it, which the loop counts as one cell later: the cell that does
// not fit is left out too.
TEST(FluxDecoderTest, StopsAtAFullBufferWhenATransitionFollowsAtOnce) {
  // At 25 ns, 80 ticks a cell: 4 cells before the first transition, then 15
  // of 4 cells, 64 cells in all, then one a tick later.
  std::vector<std::uint32_t> intervals = {240};
  intervals.insert(intervals.end(), 15, 320);
  intervals.push_back(1);
  FluxStream stream;
  stream.intervals = intervals.data();
  stream.count = intervals.size();
  std::uint8_t bytes[8 + 8];
  std::memset(bytes, 0xE7, sizeof bytes);
  BitCellStream out;
  EXPECT_EQ("", DecodeFluxTrack(stream, bytes, 8, out));
  EXPECT_TRUE(out.cut_short);
  EXPECT_EQ(64u, out.cell_count);
  EXPECT_EQ(0x88, bytes[0]);
  EXPECT_EQ(0x88, bytes[7]);
  for (std::size_t i = 8; i < sizeof bytes; ++i) EXPECT_EQ(0xE7, bytes[i]) << i;
}

TEST(FluxDecoderTest, RefusesFluxWithoutTransitionsOrWithoutACellTime) {
  std::vector<std::uint32_t> intervals;
  intervals.reserve(5000);
  std::mt19937 random(7);
  // Intervals spread evenly from 1 to 20 µs, which no cell time fits.
  for (int i = 0; i < 5000; ++i)
    intervals.push_back(static_cast<std::uint32_t>(40 + random() % 760));
  FluxStream stream;
  stream.intervals = intervals.data();
  std::uint8_t cells[64];
  BitCellStream out;
  EXPECT_EQ("no flux transition on the track", DecodeFluxTrack(stream, cells, sizeof cells, out));
  stream.count = intervals.size();
  EXPECT_EQ(
      "no cell time: the flux is not MFM, fewer than half of its 5000 transitions stand 2, 3 or 4 "
      "cells apart",
      DecodeFluxTrack(stream, cells, sizeof cells, out));
  EXPECT_EQ(0u, out.cell_count);
}

}  // namespace
