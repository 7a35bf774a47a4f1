#include "app/read_driver.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <system_error>
#include <vector>

#include "app/driver.h"
#include "hfe/hfe_reader.h"
#include "hfe/hfe_writer.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "platform/buffer.h"
#include "platform/console.h"
#include "platform/replace_file.h"
#include "track/track_reader.h"

TrackSideWork g_side_work;
std::uint8_t g_cylinder_area[kMaxCylinderAreaBytes];

namespace {

constexpr const char* kProgram = "trackloom-read";
/// The project's version, which the build gives.
constexpr const char* kVersion = TRACKLOOM_VERSION;

constexpr const char* kUsage =
    "Usage: trackloom-read [OPTIONS] FILE.hfe...\n"
    "Reads each HFE file of an 80-cylinder, double-sided disk of 21 sectors of\n"
    "256 bytes back into a DSK sector image, FILE.dsk beside it, and names every\n"
    "sector that did not survive.\n"
    "\n"
    "  -o OUT.dsk  write the sector image to OUT.dsk (one input only)\n"
    "  --map       draw the sector map of each disk\n"
    "  -q          print only the damaged sectors\n"
    "  --help      print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Exit status: 0 every sector read good; 1 every DSK written, some sectors\n"
    "damaged; 2 an input could not be read or an output not written.\n";

struct ReadOptions {
  std::vector<std::string> inputs;
  std::string output;
  bool has_output = false;
  bool map = false;
  bool quiet = false;
};

void Complain(const std::string& message) {
  std::cerr << kProgram << ": " << message << "\n" << std::flush;
}

int RefuseCommandLine(const std::string& message) {
  Complain(message);
  std::cerr << "Try 'trackloom-read --help'.\n" << std::flush;
  return kReadFailed;
}

std::size_t CountGoodSectors() {
  std::size_t good = 0;
  for (const SectorDamage damage : g_sector_damage) good += damage == SectorDamage::kGood ? 1 : 0;
  return good;
}

/// A position that no read begins at: the first read seeks.
constexpr std::size_t kUnknownPosition = ~std::size_t{0};

/// The open HFE file: its stream, its size and where the stream stands.
struct OpenHfe {
  std::ifstream stream;
  std::size_t size = 0;
  std::size_t position = kUnknownPosition;
};

/// Reads `size` bytes at byte `offset` of `file` into `out`. A read that
/// follows the one before needs no seek (each seek is a call into the
/// system).
bool ReadAt(OpenHfe& file, std::size_t offset, std::size_t size, std::uint8_t* out) {
  if (offset != file.position) file.stream.seekg(static_cast<std::streamoff>(offset));
  file.stream.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size));
  file.position = offset + size;
  return !file.stream.fail() && file.stream.gcount() == static_cast<std::streamsize>(size);
}

/// Opens the HFE file at `path` as `file` and reads and checks its header
/// and track list. Returns "" or why the file is refused.
std::string OpenHfeFile(const std::string& path, OpenHfe& file) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return "is a directory";
  file.stream.open(path, std::ios::binary);
  if (!file.stream.is_open()) {
    return std::filesystem::exists(path, error) ? "cannot be opened" : "not found";
  }
  const std::int64_t size = SizeFile(file.stream);
  if (size < 0) return "cannot be read";
  if (static_cast<std::uint64_t>(size) > kHfeFileLimit) {
    return "not an HFE file of this disk: " + std::to_string(size) + " bytes, more than " +
           std::to_string(kHfeFileLimit);
  }
  file.size = static_cast<std::size_t>(size);
  std::uint8_t header[kHfeBlockSize] = {};
  if (!ReadAt(file, 0, std::min(file.size, kHfeBlockSize), header)) return "cannot be read";
  std::string refusal = CheckHfeHeader(header, file.size);
  if (!refusal.empty()) return refusal;
  std::uint8_t list[kHfeTrackListBytes];
  if (!ReadAt(file, TrackListOffset(), kHfeTrackListBytes, list)) return "cannot be read";
  return CheckTrackList(list, file.size);
}

/// Reads every cylinder's area of the open HFE file into g_cylinder_area in
/// turn, and both its sides into the sector image with g_side_work. False
/// when the file could not be read to the end of its track data.
bool ReadCylinders(OpenHfe& file) {
  g_side_work.address_fields_found = 0;
  for (std::size_t c = 0; c < kCylinders; ++c) {
    const HfeCylinderArea& area = g_hfe_cylinder_areas[c];
    // To the end of the area's last block, where the file has it, so that
    // the areas of a file laid out one after another are read without seeks.
    const std::size_t end =
        std::min((area.end + kHfeBlockSize - 1) / kHfeBlockSize * kHfeBlockSize, file.size);
    if (!ReadAt(file, area.begin, end - area.begin, g_cylinder_area)) return false;
    for (std::size_t t = kSides * c; t < kSides * (c + 1); ++t) {
      ReadTrackSide(t, GatherTrackSide(t, g_cylinder_area, g_side_work), g_side_work);
    }
  }
  return true;
}

/// Reads one HFE file into the sector image and writes its DSK file; prints
/// the report. Returns the exit status of this input alone.
int ReadDisk(const std::string& input, const std::string& output, const ReadOptions& options) {
  OpenHfe file;
  std::string error = OpenHfeFile(input, file);
  if (error.empty()) {
    ObtainBuffer(&g_sector_image, kSectorImageSize);
    if (!ReadCylinders(file)) error = "cannot be read";
  }
  if (!error.empty()) {
    Complain(input + ": " + error);
    return kReadFailed;
  }
  if (g_side_work.address_fields_found == 0) {
    Complain(input + ": not a disk of this format: not one of its sectors was found");
    return kReadFailed;
  }

  std::string report;
  if (options.map) report += input + ":\n" + DrawSectorMap();
  report += ReportDamage(input);
  std::cout << report << std::flush;
  const std::span<const std::uint8_t> pieces[] = {{g_sector_image, kSectorImageSize}};
  if (!ReplaceFile(output, pieces, input)) {
    Complain(output + ": cannot be written, or is the input itself");
    return kReadFailed;
  }
  const std::size_t good = CountGoodSectors();
  if (!options.quiet) {
    std::cout << input << ": " << good << " of " << kTrackSides * kSectorsPerTrack
              << " sectors good, written to " << output << "\n"
              << std::flush;
  }
  return good == kTrackSides * kSectorsPerTrack ? kReadAllGood : kReadSomeDamaged;
}

}  // namespace

std::string ComposeDskPath(const std::string& input_name) {
  const bool hfe = LowerAscii(ExtensionOf(input_name)) == ".hfe";
  return (hfe ? input_name.substr(0, input_name.rfind('.')) : input_name) + ".dsk";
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

int RunTrackloomRead(int argc, const char* const* argv) {
  KeepRunningWhenOutputCloses();
  ReadOptions options;
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (only_files || word.empty() || word[0] != '-' || word == "-") {
      options.inputs.push_back(word);
    } else if (word == "--") {
      only_files = true;
    } else if (word == "--help") {
      std::cout << kUsage << std::flush;
      return kReadAllGood;
    } else if (word == "--version") {
      std::cout << kProgram << " " << kVersion << "\n" << std::flush;
      return kReadAllGood;
    } else if (word == "--map") {
      options.map = true;
    } else if (word == "-q") {
      options.quiet = true;
    } else if (word == "-o") {
      if (i + 1 == argc) return RefuseCommandLine("option -o needs a file name");
      options.output = argv[++i];
      options.has_output = true;
    } else if (word.rfind("-o", 0) == 0) {
      options.output = word.substr(2);
      options.has_output = true;
    } else {
      return RefuseCommandLine("unknown option " + word);
    }
  }
  if (options.inputs.empty()) return RefuseCommandLine("no HFE file given");
  if (options.has_output && options.inputs.size() > 1) {
    return RefuseCommandLine("-o names the output of one input, and " +
                             std::to_string(options.inputs.size()) + " are given");
  }
  int status = kReadAllGood;
  for (const std::string& input : options.inputs) {
    const std::string output = options.has_output ? options.output : ComposeDskPath(input);
    status = std::max(status, ReadDisk(input, output, options));
  }
  return status;
}
