#include "app/read_image.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "hfe/hfe_reader.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "track/track_reader.h"

TrackSideWork g_side_work;

std::string RefuseHfeFileSize(std::uint64_t size) {
  if (size <= kHfeFileLimit) return "";
  return "not an HFE file of this disk: " + std::to_string(size) + " bytes, more than " +
         std::to_string(kHfeFileLimit);
}

std::string ReadHfeImage(const std::uint8_t* file, std::size_t size) {
  std::string refusal = RefuseHfeFileSize(size);
  if (refusal.empty()) refusal = CheckHfeHeader(file, size);
  if (refusal.empty()) refusal = CheckTrackList(file + TrackListOffset(), size);
  if (!refusal.empty()) return refusal;
  g_side_work.address_fields_found = 0;
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    const HfeCylinderArea& area = g_hfe_cylinder_areas[t / kSides];
    ReadTrackSide(
        t, GatherTrackSide(t, file + area.begin, area, g_hfe_header_fields.version3, g_side_work),
        g_side_work);
  }
  return g_side_work.address_fields_found == 0 ? kNoSectorFound : "";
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
