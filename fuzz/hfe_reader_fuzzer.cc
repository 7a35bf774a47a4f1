// Feeds arbitrary files to the HFE reader and the track reader through
// ReadHfeImage, as trackloom-read reads them: the header check, then, for a
// file that passes it, every track side gathered from its cylinder's blocks
// (opcodes and all in a version 3 file) and read into the sector image. Hostile headers, track
// lists, track lengths and opcodes must never make either read outside the
// file or its own buffers, which AddressSanitizer watches: the input is the
// file itself, in a buffer of exactly its size.
//
// Then what holds for every file: each sector has one of the kinds of
// damage, a sector of which no data field was read holds the fill pattern,
// and a second reading of the same file gives the same sectors and damage.
// The seeds are small files whose 80 cylinders all point at the same few
// blocks, so that the search starts from files that pass the header check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "app/read_image.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "platform/buffer.h"
#include "track/track_reader.h"

namespace {

std::vector<std::uint8_t> g_first_sectors;
std::vector<SectorDamage> g_first_damage;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "hfe_reader_fuzzer: %s\n", what.c_str());
  std::abort();
}

/// Reads the whole file as trackloom-read does; false when it is refused
/// before its sides are read.
bool ReadFile(const std::uint8_t* data, std::size_t size) {
  const std::string refusal = ReadHfeImage(data, size);
  return refusal.empty() || refusal == kNoSectorFound;
}

void CheckSectors() {
  for (std::size_t i = 0; i < kTrackSides * kSectorsPerTrack; ++i) {
    const auto kind = static_cast<std::size_t>(g_sector_damage[i]);
    if (kind >= kSectorDamageKinds) Fail("sector " + std::to_string(i) + " has no kind of damage");
    if (g_sector_damage[i] != SectorDamage::kNotFound &&
        g_sector_damage[i] != SectorDamage::kNoDataField) {
      continue;
    }
    const std::uint8_t* sector = g_sector_image + i * kSectorSize;
    for (std::size_t j = 0; j < kSectorSize; ++j) {
      if (sector[j] != static_cast<std::uint8_t>(kMissingSectorFill[j % 8])) {
        Fail("sector " + std::to_string(i) + " without data is not filled");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  ObtainBuffer(&g_sector_image, kSectorImageSize);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!ReadFile(data, size)) return 0;
  CheckSectors();
  g_first_sectors.assign(g_sector_image, g_sector_image + kSectorImageSize);
  g_first_damage.assign(std::begin(g_sector_damage), std::end(g_sector_damage));
  std::memset(g_sector_image, 0xE7, kSectorImageSize);
  if (!ReadFile(data, size)) Fail("a second reading refuses the file");
  if (std::memcmp(g_first_sectors.data(), g_sector_image, kSectorImageSize) != 0 ||
      !std::equal(g_first_damage.begin(), g_first_damage.end(), std::begin(g_sector_damage))) {
    Fail("a second reading gives other sectors");
  }
  return 0;
}
