// Throughput of each conversion stage on a disk of random sectors, in bytes
// of the stage's input per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/read_image.h"
#include "flux/flux_decoder.h"
#include "flux/scp_reader.h"
#include "hfe/hfe_reader.h"
#include "hfe/hfe_writer.h"
#include "hfe/mfm_encoder.h"
#include "image/cell_image.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "platform/buffer.h"
#include "platform/tasks.h"
#include "tests/flux_writer.h"
#include "track/track_builder.h"
#include "track/track_reader.h"
#include "web/page_driver.h"

// Each benchmark runs its stage once before timing it, so that the stage's
// own buffers are obtained and touched: the figures are for the stage's work
// on memory in use, not for the kernel's first filling of fresh memory, which
// the whole-process benchmark (tools/bench.sh) includes.

namespace {

/// Fills the sector image with random bytes, the same on every call.
void LoadRandomSectors() {
  ObtainBuffer(&g_sector_image, kSectorImageSize);
  std::mt19937 random(1204);
  for (std::size_t i = 0; i < kSectorImageSize; ++i) {
    g_sector_image[i] = static_cast<std::uint8_t>(random());
  }
}

void BuildCellImageBenchmark(benchmark::State& state) {
  LoadRandomSectors();
  BuildCellImage();
  for (auto _ : state) {
    BuildCellImage();
    benchmark::DoNotOptimize(g_cell_image);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSectorImageSize));
}
BENCHMARK(BuildCellImageBenchmark)->Unit(benchmark::kMicrosecond);

// The expansion rewrites the cell image in place and is not idempotent, so
// each run starts again from the built image, outside the timed part.
void ExpandMarksBenchmark(benchmark::State& state) {
  LoadRandomSectors();
  BuildCellImage();
  const std::vector<std::uint8_t> built(g_cell_image, g_cell_image + kCellImageSize);
  ExpandMarks();
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(g_cell_image, built.data(), kCellImageSize);
    state.ResumeTiming();
    ExpandMarks();
    benchmark::DoNotOptimize(g_cell_image);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kCellImageSize));
}
BENCHMARK(ExpandMarksBenchmark)->Unit(benchmark::kMicrosecond);

void EncodeMfmImageBenchmark(benchmark::State& state) {
  LoadRandomSectors();
  BuildCellImage();
  ExpandMarks();
  EncodeMfmImage();
  for (auto _ : state) {
    EncodeMfmImage();
    benchmark::DoNotOptimize(g_mfm_image);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kCellImageSize));
}
BENCHMARK(EncodeMfmImageBenchmark)->Unit(benchmark::kMicrosecond);

// The writer's layout of header, track list, side areas and data region,
// without opening or writing the file.
void LayOutHfeImageBenchmark(benchmark::State& state) {
  LoadRandomSectors();
  BuildCellImage();
  ExpandMarks();
  EncodeMfmImage();
  LayOutHfeImage();
  for (auto _ : state) {
    LayOutHfeImage();
    benchmark::DoNotOptimize(g_hfe_data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMfmImageSize));
}
BENCHMARK(LayOutHfeImageBenchmark)->Unit(benchmark::kMicrosecond);

/// The work of reading sides, for the reader's benchmarks.
TrackSideWork g_work;

/// The HFE file that the converter's stages make of the random sectors, as
/// trackloom-read holds it once it is loaded and its header checked.
std::vector<std::uint8_t> LoadConvertedHfeFile() {
  LoadRandomSectors();
  BuildCellImage();
  BuildHfeImage();
  std::vector<std::uint8_t> hfe(kHfeFileSize);
  CopyHfeImage(hfe.data());
  if (!CheckHfeHeader(hfe.data(), hfe.size()).empty() ||
      !CheckTrackList(hfe.data() + TrackListOffset(), hfe.size()).empty()) {
    std::abort();
  }
  return hfe;
}

// The reader's gathering of each side's bit cells from the blocks of its
// cylinder, alone.
void GatherTrackSideBenchmark(benchmark::State& state) {
  const std::vector<std::uint8_t> hfe = LoadConvertedHfeFile();
  for (auto _ : state) {
    for (std::size_t t = 0; t < kTrackSides; ++t) {
      const HfeCylinderArea& area = g_hfe_cylinder_areas[t / 2];
      benchmark::DoNotOptimize(
          GatherTrackSide(t, hfe.data() + area.begin, area, g_hfe_header_fields.version3, g_work));
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(hfe.size()));
}
BENCHMARK(GatherTrackSideBenchmark)->Unit(benchmark::kMicrosecond);

// The whole decoding of a disk as trackloom-read does it once the file is
// loaded: its header and track list checked, then every side gathered and
// read into the sector image.
void ReadTrackSideBenchmark(benchmark::State& state) {
  const std::vector<std::uint8_t> hfe = LoadConvertedHfeFile();
  for (auto _ : state) {
    if (!ReadHfeImage(hfe.data(), hfe.size()).empty()) std::abort();
    benchmark::DoNotOptimize(g_sector_image);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(hfe.size()));
}
BENCHMARK(ReadTrackSideBenchmark)->Unit(benchmark::kMicrosecond);

/// A capture of the whole disk of random sectors as a drive at 300 rpm
/// gives it, 3 revolutions a track with a jitter of 3 % of a cell, in an SCP
/// file held in memory with its header checked, and the flux values that it
/// holds.
struct ScpDisk {
  std::vector<std::uint8_t> file;
  ScpHeaderFields fields;
  std::int64_t flux_values = 0;
};

const ScpDisk& LoadScpDisk() {
  static ScpDisk disk;
  if (!disk.file.empty()) return disk;
  LoadRandomSectors();
  BuildCellImage();
  ExpandMarks();
  EncodeMfmImage();
  std::map<std::size_t, flux_writer::Capture> tracks;
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    flux_writer::Cells cells(kMfmTrackBytes * 8);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      cells[i] = (g_mfm_image[t * kMfmTrackBytes + i / 8] >> (i % 8)) & 1u;
    }
    flux_writer::Drive drive;
    drive.index_cell = 613 * t;
    drive.seed = static_cast<unsigned>(t + 1);
    flux_writer::Capture capture = flux_writer::CaptureTrack(cells, drive);
    capture.stream_cells = {};
    disk.flux_values += static_cast<std::int64_t>(capture.intervals.size());
    tracks[t] = std::move(capture);
  }
  disk.file = flux_writer::WriteScp(tracks, flux_writer::ScpLayout{});
  if (!CheckScpHeader(disk.file.data(), disk.file.size(), disk.fields).empty()) std::abort();
  return disk;
}

/// The tracks of the disk's SCP file, their headers checked.
const std::vector<ScpTrack>& ScpDiskTracks() {
  static std::vector<ScpTrack> tracks;
  if (!tracks.empty()) return tracks;
  const ScpDisk& disk = LoadScpDisk();
  tracks.resize(kTrackSides);
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    const std::uint8_t* header = disk.file.data() + disk.fields.track_offsets[t];
    if (!CheckScpTrack(disk.fields, t, header, disk.file.size(), tracks[t]).empty()) std::abort();
  }
  return tracks;
}

/// The floor of a flux read: every flux value of every revolution of the
/// disk walked once and added up, and nothing more.
std::uint64_t WalkScpFlux() {
  const ScpDisk& disk = LoadScpDisk();
  std::uint64_t ticks = 0;
  for (const ScpTrack& track : ScpDiskTracks()) {
    for (std::size_t r = 0; r < track.revolution_count; ++r) {
      const std::uint8_t* flux = disk.file.data() + track.revolutions[r].flux_begin;
      for (std::size_t i = 0; i < track.revolutions[r].flux_count; ++i) {
        ticks += static_cast<unsigned>(flux[2 * i]) << 8 | flux[2 * i + 1];
      }
    }
  }
  return ticks;
}

void WalkScpFluxBenchmark(benchmark::State& state) {
  const ScpDisk& disk = LoadScpDisk();
  ScpDiskTracks();
  for (auto _ : state) benchmark::DoNotOptimize(WalkScpFlux());
  state.SetItemsProcessed(state.iterations() * disk.flux_values);
}
BENCHMARK(WalkScpFluxBenchmark)->Unit(benchmark::kMillisecond);

// The flux read of the whole disk: each track's header checked and its
// revolutions' flux gathered, then its cells recovered as one stream.
void DecodeScpDiskBenchmark(benchmark::State& state) {
  const ScpDisk& disk = LoadScpDisk();
  std::vector<std::uint32_t> intervals(kScpMaxTrackFlux);
  std::vector<std::uint8_t> cells(4 * kMfmTrackBytes);
  for (auto _ : state) {
    for (std::size_t t = 0; t < kTrackSides; ++t) {
      FluxStream stream;
      BitCellStream out;
      if (!ReadScpTrackFlux(disk.file.data(), disk.file.size(), disk.fields, t, intervals.data(),
                            stream)
               .empty() ||
          !DecodeFluxTrack(stream, cells.data(), cells.size(), out).empty()) {
        std::abort();
      }
      benchmark::DoNotOptimize(out.cell_count);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * disk.flux_values);
}
BENCHMARK(DecodeScpDiskBenchmark)->Unit(benchmark::kMillisecond);
// The read of a whole SCP file of the disk as trackloom-read reads it:
// each track's flux gathered in pieces, its cells recovered as one stream
// and read, and the checksum of the file. Compare it with the floor above.
void ReadScpImageBenchmark(benchmark::State& state) {
  const ScpDisk& disk = LoadScpDisk();
  const std::vector<std::uint8_t> sectors(g_sector_image, g_sector_image + kSectorImageSize);
  std::string warning;
  if (!ReadScpImage(disk.file.data(), disk.file.size(), warning).empty() || !warning.empty() ||
      CountGoodSectors() != kTrackSides * kSectorsPerTrack ||
      std::memcmp(sectors.data(), g_sector_image, kSectorImageSize) != 0) {
    std::abort();
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(ReadScpImage(disk.file.data(), disk.file.size(), warning));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * disk.flux_values);
}
BENCHMARK(ReadScpImageBenchmark)->Unit(benchmark::kMillisecond);

// The same read with the track sides and the checksum's pieces on all the
// workers that trackloom-read uses on this machine, which it reports.
void ReadScpImageOnAllWorkersBenchmark(benchmark::State& state) {
  const ScpDisk& disk = LoadScpDisk();
  const ReadTaskRunner runner = {RunTasks, CountWorkers()};
  std::string warning;
  if (!ReadScpImage(disk.file.data(), disk.file.size(), warning, runner).empty() ||
      !warning.empty() || CountGoodSectors() != kTrackSides * kSectorsPerTrack) {
    std::abort();
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(ReadScpImage(disk.file.data(), disk.file.size(), warning, runner));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * disk.flux_values);
  state.counters["workers"] = static_cast<double>(runner.workers);
}
BENCHMARK(ReadScpImageOnAllWorkersBenchmark)->Unit(benchmark::kMillisecond)->UseRealTime();

/// More bytes than the machine's caches hold, walked between the floor and
/// the read so that neither finds the file where the other left it.
void EvictCaches() {
  static std::vector<std::uint8_t> bytes(std::size_t{128} << 20, 1);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 64) {
    bytes[i] = static_cast<std::uint8_t>(bytes[i] + 1);
    sum += bytes[i];
  }
  benchmark::DoNotOptimize(sum);
}

// The read on all workers against its floor, one after the other in every
// iteration, so that a machine that others share slows both alike: the
// time is the read's, in wall time, and `times_floor` its ratio to the
// floor's time in the same iterations.
void ReadScpImageAgainstFloorBenchmark(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const ScpDisk& disk = LoadScpDisk();
  ScpDiskTracks();
  const ReadTaskRunner runner = {RunTasks, CountWorkers()};
  std::string warning;
  if (!ReadScpImage(disk.file.data(), disk.file.size(), warning, runner).empty()) std::abort();
  double floor_s = 0;
  double read_s = 0;
  for (auto _ : state) {
    EvictCaches();
    const Clock::time_point walk = Clock::now();
    benchmark::DoNotOptimize(WalkScpFlux());
    const Clock::time_point walked = Clock::now();
    EvictCaches();
    const Clock::time_point read = Clock::now();
    benchmark::DoNotOptimize(ReadScpImage(disk.file.data(), disk.file.size(), warning, runner));
    benchmark::ClobberMemory();
    const Clock::time_point done = Clock::now();
    floor_s += std::chrono::duration<double>(walked - walk).count();
    read_s += std::chrono::duration<double>(done - read).count();
    state.SetIterationTime(std::chrono::duration<double>(done - read).count());
  }
  state.counters["floor_ms"] = 1000 * floor_s / static_cast<double>(state.iterations());
  state.counters["times_floor"] = read_s / floor_s;
  state.counters["workers"] = static_cast<double>(runner.workers);
}
BENCHMARK(ReadScpImageAgainstFloorBenchmark)->Unit(benchmark::kMillisecond)->UseManualTime();

/// The work of reading streams, for the stream reader's benchmark.
TrackStreamWork g_stream_work;

// The reading of a disk as the cells recovered from a drive's flux give it:
// each side a stream of three revolutions, its first cell at another place
// on the track from side to side, put into the work and read.
void ReadTrackStreamBenchmark(benchmark::State& state) {
  constexpr std::size_t kRevolutions = 3;
  const std::vector<std::uint8_t> hfe = LoadConvertedHfeFile();
  std::vector<std::vector<std::uint8_t>> streams(kTrackSides);
  std::vector<std::size_t> bit_counts(kTrackSides);
  std::size_t stream_bytes = 0;
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    const HfeCylinderArea& area = g_hfe_cylinder_areas[t / 2];
    const std::size_t cells =
        GatherTrackSide(t, hfe.data() + area.begin, area, g_hfe_header_fields.version3, g_work);
    std::vector<std::uint8_t>& stream = streams[t];
    stream.assign((kRevolutions * cells + 7) / 8, 0);
    const std::size_t start = t * 641 % cells;
    for (std::size_t i = 0; i < kRevolutions * cells; ++i) {
      const std::size_t from = (start + i) % cells;
      const auto cell = static_cast<unsigned>(g_work.side_bits[from / 8] >> (from % 8) & 1u);
      stream[i / 8] = static_cast<std::uint8_t>(stream[i / 8] | cell << (i % 8));
    }
    bit_counts[t] = kRevolutions * cells;
    stream_bytes += stream.size();
  }
  const auto read_streams = [&streams, &bit_counts] {
    for (std::size_t t = 0; t < kTrackSides; ++t) {
      std::memcpy(g_stream_work.side_bits, streams[t].data(), streams[t].size());
      ReadTrackStream(t, bit_counts[t], g_stream_work);
    }
  };
  read_streams();
  if (CountGoodSectors() != kTrackSides * kSectorsPerTrack) std::abort();
  for (auto _ : state) {
    read_streams();
    benchmark::DoNotOptimize(g_sector_image);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream_bytes));
}
BENCHMARK(ReadTrackStreamBenchmark)->Unit(benchmark::kMicrosecond);

/// Times `call` of the page's driver on `file`, which is copied into the
/// page's input room once: the call alone, without the copies in and out
/// that the page's worker makes around it.
template <typename Call>
void TimePageCall(benchmark::State& state, const std::vector<std::uint8_t>& file, Call call) {
  std::uint8_t* room = trackloom_input(file.size());
  if (room == nullptr) std::abort();
  std::memcpy(room, file.data(), file.size());
  call(file.size());
  for (auto _ : state) {
    call(file.size());
    benchmark::DoNotOptimize(trackloom_output());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
}

// The page's conversion of a DSK file, natively: the figure that
// bench/web_benchmark.mjs sets the module's against.
void PageConvertDskBenchmark(benchmark::State& state) {
  LoadRandomSectors();
  TimePageCall(state, {g_sector_image, g_sector_image + kSectorImageSize}, [](std::size_t size) {
    if (trackloom_convert("disk.dsk", size) != 0) std::abort();
  });
}
BENCHMARK(PageConvertDskBenchmark)->Unit(benchmark::kMicrosecond);

// The page's reading of the HFE file of that disk, natively.
void PageReadHfeBenchmark(benchmark::State& state) {
  TimePageCall(state, LoadConvertedHfeFile(), [](std::size_t size) {
    if (trackloom_read("disk.hfe", size) != 0) std::abort();
  });
}
BENCHMARK(PageReadHfeBenchmark)->Unit(benchmark::kMicrosecond);

}  // namespace
