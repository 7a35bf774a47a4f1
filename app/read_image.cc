#include "app/read_image.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "hfe/hfe_reader.h"
#include "hfe/hfe_writer.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "track/track_reader.h"

TrackSideWork g_side_work;

std::string RefuseHfeFileSize(std::uint64_t size) {
  if (size <= kHfeFileLimit) return "";
  return "not an HFE file of this disk: " + std::to_string(size) + " bytes, more than " +
         std::to_string(kHfeFileLimit);
}

std::string ReadHfeImage(std::size_t file_size, const ReadFileBytes& read_bytes) {
  std::string refusal = RefuseHfeFileSize(file_size);
  if (!refusal.empty()) return refusal;
  const std::uint8_t* piece = read_bytes(0, std::min(file_size, kHfeBlockSize));
  if (piece == nullptr) return "cannot be read";
  refusal = CheckHfeHeader(piece, file_size);
  if (!refusal.empty()) return refusal;
  piece = read_bytes(TrackListOffset(), kHfeTrackListBytes);
  if (piece == nullptr) return "cannot be read";
  refusal = CheckTrackList(piece, file_size);
  if (!refusal.empty()) return refusal;
  g_side_work.address_fields_found = 0;
  for (std::size_t c = 0; c < kCylinders; ++c) {
    const HfeCylinderArea& area = g_hfe_cylinder_areas[c];
    // To the end of the area's last block, where the file has it, so that
    // the reads of a file laid out one area after another follow each other
    // without a gap, as the system reads ahead.
    const std::size_t end =
        std::min((area.end + kHfeBlockSize - 1) / kHfeBlockSize * kHfeBlockSize, file_size);
    piece = read_bytes(area.begin, end - area.begin);
    if (piece == nullptr) return "cannot be read";
    for (std::size_t t = kSides * c; t < kSides * (c + 1); ++t) {
      ReadTrackSide(t, GatherTrackSide(t, piece, area, g_hfe_header_fields.version3, g_side_work),
                    g_side_work);
    }
  }
  return g_side_work.address_fields_found == 0 ? kNoSectorFound : "";
}

std::string ReadHfeImage(const std::uint8_t* file, std::size_t size) {
  return ReadHfeImage(size, [file](std::size_t offset, std::size_t) { return file + offset; });
}

std::size_t CountGoodSectors() {
  std::size_t good = 0;
  for (const SectorDamage damage : g_sector_damage) good += damage == SectorDamage::kGood ? 1 : 0;
  return good;
}

std::string ReportDamage(const std::string& input_name) {
  std::string report;
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
      const SectorDamage damage = g_sector_damage[t * kSectorsPerTrack + s];
      if (damage == SectorDamage::kGood) continue;
      report += input_name + ": cylinder " + std::to_string(t / kSides) + " side " +
                std::to_string(t % kSides) + " sector " + std::to_string(s) + ": " +
                kSectorDamageMessages[static_cast<std::size_t>(damage)] + "\n";
    }
  }
  return report;
}

std::string ReportGoodSectors(const std::string& input_name, const std::string& output_name) {
  return input_name + ": " + std::to_string(CountGoodSectors()) + " of " +
         std::to_string(kTrackSides * kSectorsPerTrack) + " sectors good, written to " +
         output_name + "\n";
}

std::string DrawSectorMap() {
  const std::string side_heading = "side 0" + std::string(kSectorsPerTrack - 6 + 2, ' ') + "side 1";
  std::string map = "cyl  " + side_heading + "\n";
  for (std::size_t c = 0; c < kCylinders; ++c) {
    const std::string number = std::to_string(c);
    map += std::string(3 - number.size(), ' ') + number + "  ";
    for (std::size_t side = 0; side < kSides; ++side) {
      if (side > 0) map += "  ";
      for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
        const SectorDamage damage = g_sector_damage[(kSides * c + side) * kSectorsPerTrack + s];
        map += kSectorDamageLetters[static_cast<std::size_t>(damage)];
      }
    }
    map += "\n";
  }
  for (std::size_t kind = 0; kind < kSectorDamageKinds; ++kind) {
    map += kind == 0 ? "" : ", ";
    map += std::string(1, kSectorDamageLetters[kind]) + " " + kSectorDamageMessages[kind];
  }
  return map + "\n";
}
