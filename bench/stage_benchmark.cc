// Throughput of each conversion stage on a disk of random sectors, in bytes
// of the stage's input per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "hfe/hfe_writer.h"
#include "hfe/mfm_encoder.h"
#include "image/buffer.h"
#include "image/cell_image.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "track/track_builder.h"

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

void BM_BuildCellImage(benchmark::State& state) {
  LoadRandomSectors();
  BuildCellImage();
  for (auto _ : state) {
    BuildCellImage();
    benchmark::DoNotOptimize(g_cell_image);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSectorImageSize));
}
BENCHMARK(BM_BuildCellImage)->Unit(benchmark::kMicrosecond);

// The expansion rewrites the cell image in place and is not idempotent, so
// each run starts again from the built image, outside the timed part.
void BM_ExpandMarks(benchmark::State& state) {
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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCellImageSize));
}
BENCHMARK(BM_ExpandMarks)->Unit(benchmark::kMicrosecond);

void BM_EncodeMfmImage(benchmark::State& state) {
  LoadRandomSectors();
  BuildCellImage();
  ExpandMarks();
  EncodeMfmImage();
  for (auto _ : state) {
    EncodeMfmImage();
    benchmark::DoNotOptimize(g_mfm_image);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCellImageSize));
}
BENCHMARK(BM_EncodeMfmImage)->Unit(benchmark::kMicrosecond);

// The writer's layout of header, track list, side areas and data region,
// without opening or writing the file.
void BM_LayOutHfeImage(benchmark::State& state) {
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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMfmImageSize));
}
BENCHMARK(BM_LayOutHfeImage)->Unit(benchmark::kMicrosecond);

}  // namespace
