// The SCP reader on the files that the test tree's flux writer makes: good
// ones of every layout the reader takes, read back to the flux and to the
// cells that were written, and hostile or cut ones, each refused with its
// message or read with its warning, without a byte read outside the file
// (which the sanitizer build watches: each file is read from a buffer of
// exactly its size).
#include "flux/scp_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "flux/flux_decoder.h"
#include "tests/flux_writer.h"

namespace {

using flux_writer::Bytes;
using flux_writer::Capture;
using flux_writer::Cells;
using flux_writer::Drive;
using flux_writer::ScpLayout;

/// A short track of MFM cells: a gap of 0x4E bytes and random data, as
/// cells of 2, 3 and 4 apart.
Cells MfmTrack(std::size_t cells, unsigned seed) {
  std::mt19937 random(seed);
  Cells track;
  unsigned previous = 0;
  while (track.size() < cells) {
    const unsigned data = random() & 1u;
    track.push_back(previous == 0 && data == 0 ? 1 : 0);  // clock
    track.push_back(static_cast<std::uint8_t>(data));
    previous = data;
  }
  track.resize(cells);
  return track;
}

/// The tracks of a test file: a few captured, the rest left out of the
/// table. Track 77 has a stretch without a transition of 40000 cells, 80 ms
/// at 300 rpm, which only long gaps can write at every resolution.
std::map<std::size_t, Capture> Captures(const std::vector<std::size_t>& numbers, Drive drive) {
  std::map<std::size_t, Capture> tracks;
  for (const std::size_t t : numbers) {
    drive.seed = static_cast<unsigned>(t + 1);
    drive.index_cell = 97 * t;
    Cells cells = MfmTrack(4000, static_cast<unsigned>(t));
    if (t == 77) cells.insert(cells.begin() + 2000, 40000, 0);
    tracks[t] = flux_writer::CaptureTrack(cells, drive);
  }
  return tracks;
}

/// What the reader makes of a file in memory: the header's refusal, or the
/// first track's refusal, and the checksum's warning.
struct Reading {
  std::string refusal;
  std::string warning;
  ScpHeaderFields fields;
  std::map<std::size_t, std::vector<std::uint32_t>> intervals;
  std::map<std::size_t, std::vector<std::uint64_t>> index_ticks;
};

Reading Read(const Bytes& file) {
  // A buffer of exactly the file's size, so that a read past it is seen.
  const std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[file.size()]);
  std::copy(file.begin(), file.end(), bytes.get());
  Reading reading;
  reading.refusal = CheckScpHeader(bytes.get(), file.size(), reading.fields);
  if (!reading.refusal.empty()) return reading;
  reading.warning = CheckScpChecksum(
      reading.fields,
      AddToScpChecksum(0, bytes.get() + 0x10, file.size() > 0x10 ? file.size() - 0x10 : 0));
  std::vector<std::uint32_t> intervals(kScpMaxTrackFlux);
  for (std::size_t t = 0; t < kScpTrackEntries; ++t) {
    if (reading.fields.track_offsets[t] == 0) continue;
    FluxStream stream;
    reading.refusal =
        ReadScpTrackFlux(bytes.get(), file.size(), reading.fields, t, intervals.data(), stream);
    if (!reading.refusal.empty()) return reading;
    reading.intervals[t].assign(intervals.begin(),
                                intervals.begin() + static_cast<std::ptrdiff_t>(stream.count));
    reading.index_ticks[t].assign(stream.index_ticks, stream.index_ticks + stream.index_count);
  }
  return reading;
}

/// The first cell after the lock-in at which the cells recovered from the
/// flux read of track `t` differ from those written, up to the last
/// transition; the stream's length where none does.
std::size_t FirstWrongCell(const Reading& reading, std::size_t t, const Capture& capture) {
  const std::vector<std::uint32_t>& intervals = reading.intervals.at(t);
  FluxStream stream;
  stream.intervals = intervals.data();
  stream.count = intervals.size();
  stream.tick_ns = reading.fields.tick_ns;
  std::vector<std::uint8_t> bytes(capture.stream_cells.size() / 8 + 16);
  BitCellStream out;
  if (!DecodeFluxTrack(stream, bytes.data(), bytes.size(), out).empty()) return 0;
  const Cells& written = capture.stream_cells;
  std::size_t end = written.size();
  while (written[end - 1] == 0) --end;
  for (std::size_t i = 64; i < end; ++i) {
    if (i >= out.cell_count || written[i] != ((bytes[i / 8] >> (i % 8)) & 1u)) return i;
  }
  return out.cell_count == end ? written.size() : end;
}

TEST(ScpReaderTest, ReadsBackTheFluxIndexAndCellsOfEveryLayoutTheWriterMakes) {
  struct Case {
    const char* name;
    bool index_cued;
    unsigned resolution;
    std::size_t revolutions;
    bool short_table;
    std::uint8_t end_track;
    bool checksum;
  };
  // A short table that stops before the end track that the header gives
  // stops at the first track header.
  constexpr Case kCases[] = {
      {"index-cued, 25 ns", true, 0, 3, false, 159, true},
      {"not index-cued", false, 0, 2, false, 159, true},
      {"50 ns ticks", true, 1, 5, false, 159, true},
      {"100 ns ticks, not cued", false, 3, 4, false, 165, true},
      {"short table", true, 0, 3, true, 159, true},
      {"short table, more tracks in the header", true, 0, 2, true, 167, true},
      {"no checksum", true, 0, 2, false, 159, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Drive drive;
    drive.index_cued = c.index_cued;
    drive.resolution = c.resolution;
    drive.revolutions = c.revolutions;
    const std::map<std::size_t, Capture> tracks = Captures({0, 1, 77, 159}, drive);
    ScpLayout layout;
    layout.index_cued = c.index_cued;
    layout.resolution = c.resolution;
    layout.short_table = c.short_table;
    layout.end_track = c.end_track;
    layout.checksum = c.checksum;
    const Reading reading = Read(flux_writer::WriteScp(tracks, layout));
    ASSERT_EQ("", reading.refusal);
    EXPECT_EQ("", reading.warning);
    EXPECT_EQ(25 * (c.resolution + 1), reading.fields.tick_ns);
    ASSERT_EQ(tracks.size(), reading.intervals.size());
    for (const auto& [t, capture] : tracks) {
      const std::vector<std::uint32_t> written(capture.intervals.begin(), capture.intervals.end());
      EXPECT_EQ(written, reading.intervals.at(t)) << "track " << t;
      std::vector<std::uint64_t> index;
      if (c.index_cued) index.push_back(0);
      for (const std::uint64_t duration : capture.durations) {
        index.push_back((index.empty() ? 0 : index.back()) + duration);
      }
      EXPECT_EQ(index, reading.index_ticks.at(t)) << "track " << t;
      // Across track 77's stretch the cells run on at the loop's period, which
      // no transition corrects for 80 ms: the cells after it stand a few
      // places off, and only its flux is compared.
      if (t == 77) continue;
      EXPECT_EQ(capture.stream_cells.size(), FirstWrongCell(reading, t, capture)) << "track " << t;
    }
  }
}

TEST(ScpReaderTest, TheFluxOfAFileDecodesToTheCellsWritten) {
  Drive drive;
  drive.revolutions = 3;
  const std::map<std::size_t, Capture> tracks = Captures({42}, drive);
  const Bytes file = flux_writer::WriteScp(tracks, ScpLayout{});
  ScpHeaderFields fields;
  ASSERT_EQ("", CheckScpHeader(file.data(), file.size(), fields));
  std::vector<std::uint32_t> intervals(kScpMaxTrackFlux);
  FluxStream stream;
  ASSERT_EQ("", ReadScpTrackFlux(file.data(), file.size(), fields, 42, intervals.data(), stream));
  std::vector<std::uint8_t> bytes(4000 * 3 / 8 + 16);
  BitCellStream out;
  ASSERT_EQ("", DecodeFluxTrack(stream, bytes.data(), bytes.size(), out));
  const Cells& written = tracks.at(42).stream_cells;
  std::size_t last = written.size() - 1;
  while (written[last] == 0) --last;
  ASSERT_EQ(last + 1, out.cell_count);
  for (std::size_t i = 64; i <= last; ++i) {
    ASSERT_EQ(written[i], (bytes[i / 8] >> (i % 8)) & 1u) << "cell " << i;
  }
}

TEST(ScpReaderTest, AWrongChecksumIsAWarningAndTheFileIsStillRead) {
  Bytes file = flux_writer::WriteScp(Captures({0, 1}, Drive{}), ScpLayout{});
  const std::uint32_t sum = flux_writer::GetLe32(file, 0x0C);
  flux_writer::PutLe32(file, 0x0C, sum + 1);
  const Reading reading = Read(file);
  EXPECT_EQ("", reading.refusal);
  EXPECT_EQ("the checksum of the header is " + std::to_string(sum + 1) +
                ", but the bytes of the file add up to " + std::to_string(sum) +
                ": the file may be damaged; it is read all the same",
            reading.warning);
  EXPECT_EQ(2u, reading.intervals.size());
}

/// A damage done to a good file, and the refusal it must bring.
struct Damage {
  const char* name;
  void (*damage)(Bytes& file);
  std::string refusal;
};

TEST(ScpReaderTest, RefusesHostileHeadersTablesAndTracksEachWithItsMessage) {
  Drive drive;
  drive.revolutions = 2;
  ScpLayout layout;
  const Bytes good = flux_writer::WriteScp(Captures({0, 1, 5}, drive), layout);
  const std::string size = std::to_string(good.size());
  const std::uint32_t track5 = flux_writer::TrackOffset(good, 5);
  const std::uint32_t flux5 = track5 + flux_writer::GetLe32(good, track5 + 4 + 12 + 8);
  const std::string end5 = std::to_string(flux5 + 2 * std::uint64_t{0xFFFFFF});
  const std::vector<Damage> kDamages = {
      {"another signature", [](Bytes& f) { f[2] = 'X'; },
       "not an SCP file: it does not begin with SCP"},
      {"8-bit flux values", [](Bytes& f) { f[0x09] = 8; },
       "the header gives flux values of 8 bits; this reader reads 16-bit ones"},
      {"side 0 only", [](Bytes& f) { f[0x0A] = 1; },
       "the header gives side 0 only: a single-sided capture; this disk has 2 sides"},
      {"side 1 only", [](Bytes& f) { f[0x0A] = 2; },
       "the header gives side 1 only: a single-sided capture; this disk has 2 sides"},
      {"a heads value of 3", [](Bytes& f) { f[0x0A] = 3; },
       "the header gives heads 3, which names no side"},
      {"40 cylinders", [](Bytes& f) { f[0x07] = 79; },
       "the header gives tracks up to 79, 40 cylinders; this disk has 80"},
      {"tracks backwards", [](Bytes& f) { f[0x06] = 200; },
       "the header gives tracks 200 to 159, none"},
      {"no revolution", [](Bytes& f) { f[0x05] = 0; },
       "the header gives 0 revolutions a track; this reader takes 1 to 32"},
      {"33 revolutions", [](Bytes& f) { f[0x05] = 33; },
       "the header gives 33 revolutions a track; this reader takes 1 to 32"},
      {"an empty table",
       [](Bytes& f) {
         for (std::size_t t = 0; t < 168; ++t) flux_writer::PutLe32(f, 0x10 + 4 * t, 0);
       },
       "cut short or damaged: the track table gives no track of this disk"},
      {"a table entry outside the file",
       [](Bytes& f) { flux_writer::PutLe32(f, 0x10 + 4, static_cast<std::uint32_t>(f.size())); },
       "cut short or damaged: the header of cylinder 0 side 1 at byte " + size +
           " runs beyond the end of the file (" + size + " bytes)"},
      {"a table entry inside the table", [](Bytes& f) { flux_writer::PutLe32(f, 0x10 + 8, 0x14); },
       "cut short or damaged: the track table puts the header of cylinder 1 side 0 at byte 20, "
       "inside the table"},
      {"a track header without TRK", [](Bytes& f) { f[flux_writer::TrackOffset(f, 1)] = 'X'; },
       "cut short or damaged: the header of cylinder 0 side 1 does not begin with TRK"},
      {"a track header naming another track",
       [](Bytes& f) { f[flux_writer::TrackOffset(f, 5) + 3] = 7; },
       "cut short or damaged: the header of cylinder 2 side 1 names track 7"},
      {"a zero-length revolution",
       [](Bytes& f) { flux_writer::PutLe32(f, flux_writer::RevolutionEntry(f, 1, 1) + 4, 0); },
       "cut short or damaged: revolution 2 of cylinder 0 side 1 holds no flux"},
      {"revolutions that overlap",
       [](Bytes& f) {
         const std::size_t first = flux_writer::RevolutionEntry(f, 5, 0);
         flux_writer::PutLe32(f, first + 12 + 8, flux_writer::GetLe32(f, first + 8) + 2);
       },
       "cut short or damaged: revolutions 1 and 2 of cylinder 2 side 1 overlap"},
      {"a revolution inside its track header",
       [](Bytes& f) { flux_writer::PutLe32(f, flux_writer::RevolutionEntry(f, 0, 0) + 8, 8); },
       "cut short or damaged: revolution 1 of cylinder 0 side 0 begins inside its track's header"},
      {"a revolution outside the file",
       [](Bytes& f) {
         flux_writer::PutLe32(f, flux_writer::RevolutionEntry(f, 5, 1) + 4, 0xFFFFFF);
       },
       "cut short or damaged: revolution 2 of cylinder 2 side 1 runs from byte " +
           std::to_string(flux5) + " to byte " + end5 + ", beyond the end of the file (" + size +
           " bytes)"},
  };
  ASSERT_EQ("", Read(good).refusal);
  for (const Damage& d : kDamages) {
    Bytes file = good;
    d.damage(file);
    EXPECT_EQ(d.refusal, Read(file).refusal) << d.name;
  }
}

TEST(ScpReaderTest, ATrackOfNothingButLongGapsGivesNoTransitionToDecode) {
  Drive drive;
  drive.revolutions = 2;
  Bytes file = flux_writer::WriteScp(Captures({0}, drive), ScpLayout{});
  const std::size_t flux = flux_writer::RevolutionEntry(file, 0, 0) + 24;
  for (std::size_t i = flux; i < file.size(); ++i) file[i] = 0;
  flux_writer::SetChecksum(file);
  ScpHeaderFields fields;
  ASSERT_EQ("", CheckScpHeader(file.data(), file.size(), fields));
  std::vector<std::uint32_t> intervals(kScpMaxTrackFlux);
  FluxStream stream;
  ASSERT_EQ("", ReadScpTrackFlux(file.data(), file.size(), fields, 0, intervals.data(), stream));
  EXPECT_EQ(0u, stream.count);
  std::uint8_t cells[16];
  BitCellStream out;
  EXPECT_EQ("no flux transition on the track", DecodeFluxTrack(stream, cells, sizeof cells, out));
  EXPECT_EQ(0u, out.cell_count);
}

// The revolutions of a track are one stream: a long gap at the end of one
// is part of the first interval of the next, and the index pulses stand at
// the sums of the durations.
TEST(ScpReaderTest, ALongGapAtTheEndOfARevolutionRunsOnIntoTheNext) {
  ScpHeaderFields fields;
  fields.index_cued = true;
  fields.tick_ns = 50;
  const std::uint8_t first[] = {0x00, 0x10, 0x01, 0x02, 0x00, 0x00};
  const std::uint8_t second[] = {0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
  ScpRevolution revolution;
  std::vector<std::uint32_t> intervals(8);
  FluxStream stream;
  revolution.duration_ticks = 1000;
  revolution.flux_count = 3;
  AppendScpRevolution(fields, revolution, first, intervals.data(), stream);
  revolution.duration_ticks = 200000;
  revolution.flux_count = 4;
  AppendScpRevolution(fields, revolution, second, intervals.data(), stream);
  EXPECT_EQ((std::vector<std::uint32_t>{0x10, 0x102, 65536 + 0x20, 2 * 65536 + 0xFFFF}),
            std::vector<std::uint32_t>(
                intervals.begin(), intervals.begin() + static_cast<std::ptrdiff_t>(stream.count)));
  EXPECT_EQ(
      (std::vector<std::uint64_t>{0, 1000, 201000}),
      std::vector<std::uint64_t>(stream.index_ticks, stream.index_ticks + stream.index_count));
  EXPECT_EQ(50u, stream.tick_ns);
  EXPECT_EQ(0u, stream.open_ticks);
}

// Every cut of a good file short of its end is refused, and the refusal
// names what the cut leaves out: the header, a track's header (all are
// checked with the table), or the flux of the last track.
TEST(ScpReaderTest, RefusesAFileCutShortAtAnyLength) {
  Drive drive;
  drive.revolutions = 2;
  const Bytes good = flux_writer::WriteScp(Captures({0, 159}, drive), ScpLayout{});
  const std::uint32_t first = flux_writer::TrackOffset(good, 0);
  const std::uint32_t last = flux_writer::TrackOffset(good, 159);
  const std::size_t track_header = 4 + 12 * 2;
  const auto beyond = [](std::size_t at, const char* place, std::size_t size) {
    return "cut short or damaged: the header of " + std::string(place) + " at byte " +
           std::to_string(at) + " runs beyond the end of the file (" + std::to_string(size) +
           " bytes)";
  };
  ASSERT_EQ("", Read(good).refusal);
  for (std::size_t size = 0; size < good.size(); size += size < 800 ? 1 : 97) {
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    const std::string refusal = Read(cut).refusal;
    if (size < 3) {
      EXPECT_EQ("not an SCP file: it does not begin with SCP", refusal) << size;
    } else if (size < 0x14) {
      EXPECT_EQ("cut short: " + std::to_string(size) + " bytes, less than its header", refusal);
    } else if (size < first + track_header) {
      EXPECT_EQ(beyond(first, "cylinder 0 side 0", size), refusal);
    } else if (size < last + track_header) {
      EXPECT_EQ(beyond(last, "cylinder 79 side 1", size), refusal);
    } else {
      // The revolution that the cut runs into.
      std::size_t r = 0;
      std::size_t end = 0;
      std::size_t begin = 0;
      for (; r < 2; ++r) {
        const std::size_t entry = flux_writer::RevolutionEntry(good, 159, r);
        begin = last + flux_writer::GetLe32(good, entry + 8);
        end = begin + 2 * std::size_t{flux_writer::GetLe32(good, entry + 4)};
        if (end > size) break;
      }
      EXPECT_EQ("cut short or damaged: revolution " + std::to_string(r + 1) +
                    " of cylinder 79 side 1 runs from byte " + std::to_string(begin) + " to byte " +
                    std::to_string(end) + ", beyond the end of the file (" + std::to_string(size) +
                    " bytes)",
                refusal);
    }
  }
}

}  // namespace
