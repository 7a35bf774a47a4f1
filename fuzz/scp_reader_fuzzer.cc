// Feeds arbitrary files to the SCP reader and the cell recovery, as a flux
// read of a disk will: the header and track table, then for every track of
// the disk its header, its revolutions' flux and the cells recovered from
// them. Hostile offsets, counts, long gaps and flux must never make either
// read outside the file or write outside its buffers, which
// AddressSanitizer watches: the input is the file itself, in a buffer of
// exactly its size, and the cells go into a buffer of exactly the capacity
// given.
//
// Then what holds for every track: no more cells than the buffer holds and
// no more transitions among them than the flux has, the index pulses in
// order, nothing set in the last byte after the last cell, and a second
// recovery of the same flux gives the same cells. Last, the file goes
// through ReadScpImage, as trackloom-read reads it: each track's flux asked
// for in pieces, its cells recovered into the stream reader's work and
// read, every sector given a kind of damage. The seeds (written by
// make_scp_seeds with the tests' flux writer) are small files that pass the
// header: a few short tracks, the others left out of the table.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/read_image.h"
#include "flux/flux_decoder.h"
#include "flux/scp_reader.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "platform/buffer.h"
#include "track/track_reader.h"

namespace {

/// The cells of a track go into a buffer of this many bytes, as the read
/// of a disk gives each track a fixed room.
constexpr std::size_t kCellCapacity = 16384;

std::uint32_t g_intervals[kScpMaxTrackFlux];

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "scp_reader_fuzzer: %s\n", what.c_str());
  std::abort();
}

void CheckCells(const FluxStream& stream, const std::uint8_t* cells, const BitCellStream& out) {
  if (out.cell_count > kCellCapacity * 8) Fail("more cells than the buffer holds");
  std::size_t ones = 0;
  for (std::size_t i = 0; i < (out.cell_count + 7) / 8; ++i)
    ones += static_cast<std::size_t>(std::popcount(cells[i]));
  if (ones > stream.count) Fail("more transitions among the cells than in the flux");
  if (out.cell_count % 8 != 0 && (cells[out.cell_count / 8] >> (out.cell_count % 8)) != 0) {
    Fail("a cell set after the last");
  }
  if (out.index_count > stream.index_count) Fail("more index pulses than the stream has");
  for (std::size_t i = 1; i < out.index_count; ++i) {
    if (out.index_cells[i] < out.index_cells[i - 1]) Fail("index pulses out of order");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ScpHeaderFields fields;
  if (!CheckScpHeader(data, size, fields).empty()) return 0;
  if (size > 0x10) CheckScpChecksum(fields, AddToScpChecksum(0, data + 0x10, size - 0x10));
  const std::unique_ptr<std::uint8_t[]> cells(new std::uint8_t[kCellCapacity]);
  const std::unique_ptr<std::uint8_t[]> again(new std::uint8_t[kCellCapacity]);
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    FluxStream stream;
    if (!ReadScpTrackFlux(data, size, fields, t, g_intervals, stream).empty()) return 0;
    BitCellStream out;
    const std::string refusal = DecodeFluxTrack(stream, cells.get(), kCellCapacity, out);
    if (!refusal.empty()) continue;
    CheckCells(stream, cells.get(), out);
    BitCellStream second;
    if (DecodeFluxTrack(stream, again.get(), kCellCapacity, second) != refusal ||
        second.cell_count != out.cell_count ||
        std::memcmp(cells.get(), again.get(), (out.cell_count + 7) / 8) != 0) {
      Fail("a second recovery of track " + std::to_string(t) + " gives other cells");
    }
  }
  ObtainBuffer(&g_sector_image, kSectorImageSize);
  std::string warning;
  if (!ReadScpImage(data, size, warning).empty()) return 0;
  for (const SectorDamage damage : g_sector_damage) {
    if (static_cast<std::size_t>(damage) >= kSectorDamageKinds) Fail("a sector without its kind");
  }
  return 0;
}
