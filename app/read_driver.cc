#include "app/read_driver.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <new>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/driver.h"
#include "hfe/hfe_reader.h"
#include "hfe/hfe_writer.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "platform/buffer.h"
#include "platform/console.h"
#include "platform/input_file.h"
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
    "sector that did not survive. A FILE.dsk that exists already is kept, and\n"
    "that input fails, unless -f is given.\n"
    "\n"
    "  -o, --output OUT.dsk  write the sector image to OUT.dsk (one input only)\n"
    "  -f, --force           replace an existing FILE.dsk\n"
    "  --map                 draw the sector map of each disk\n"
    "  -q, --quiet           print only the damaged sectors\n"
    "  -h, --help            print this help and exit\n"
    "  --version             print the version and exit\n"
    "  --                    take every word after it as a file name\n"
    "\n"
    "Exit status: 0 every sector read good; 1 every DSK written, some sectors\n"
    "damaged; 2 an input could not be read, an output not written, or the\n"
    "report not printed.\n";

struct ReadOptions {
  std::vector<std::string> inputs;
  std::string output;
  bool has_output = false;
  /// Replace an existing file at an input's default output name.
  bool force = false;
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

/// Opens the HFE file at `path` as `file` and reads and checks its header
/// and track list. Returns "" or why the file is refused.
std::string OpenHfeFile(const std::string& path, InputFile& file) {
  const InputFailure failure = OpenInputFile(path, file);
  if (failure != InputFailure::kNone) {
    return kInputFailureMessages[static_cast<std::size_t>(failure)];
  }
  if (file.size > kHfeFileLimit) {
    return "not an HFE file of this disk: " + std::to_string(file.size) + " bytes, more than " +
           std::to_string(kHfeFileLimit);
  }
  const auto size = static_cast<std::size_t>(file.size);
  std::uint8_t header[kHfeBlockSize] = {};
  if (!ReadInputFile(file, 0, std::min(size, kHfeBlockSize), header)) return "cannot be read";
  std::string refusal = CheckHfeHeader(header, size);
  if (!refusal.empty()) return refusal;
  std::uint8_t list[kHfeTrackListBytes];
  if (!ReadInputFile(file, TrackListOffset(), kHfeTrackListBytes, list)) return "cannot be read";
  return CheckTrackList(list, size);
}

/// Reads every cylinder's area of the open HFE file into g_cylinder_area in
/// turn, and both its sides into the sector image with g_side_work. False
/// when the file could not be read to the end of its track data.
bool ReadCylinders(const InputFile& file) {
  g_side_work.address_fields_found = 0;
  const auto size = static_cast<std::size_t>(file.size);
  for (std::size_t c = 0; c < kCylinders; ++c) {
    const HfeCylinderArea& area = g_hfe_cylinder_areas[c];
    // To the end of the area's last block, where the file has it, so that
    // the reads of a file laid out one area after another follow each other
    // without a gap, as the system reads ahead.
    const std::size_t end =
        std::min((area.end + kHfeBlockSize - 1) / kHfeBlockSize * kHfeBlockSize, size);
    if (!ReadInputFile(file, area.begin, end - area.begin, g_cylinder_area)) return false;
    for (std::size_t t = kSides * c; t < kSides * (c + 1); ++t) {
      ReadTrackSide(t, GatherTrackSide(t, g_cylinder_area, g_side_work), g_side_work);
    }
  }
  return true;
}

/// The files of a run that no output of it may replace: every input that
/// exists, by its place on the command line, and every DSK file written.
struct RunFiles {
  std::vector<std::pair<std::size_t, FileIdentity>> inputs;
  std::vector<FileIdentity> written;
};

RunFiles IdentifyInputs(const std::vector<std::string>& inputs) {
  RunFiles files;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    FileIdentity identity;
    if (IdentifyFile(inputs[i], identity)) files.inputs.emplace_back(i, identity);
  }
  return files;
}

/// Returns "" when the DSK of input `index` may be written to `output`, or
/// why not. Outputs are told apart by their identity, not their names, so
/// that a second name of a file (a hard link, a name in another case on a
/// file system that ignores case) is caught. The input's own file is left
/// to ReplaceFile, which never writes over it either.
std::string RefuseOutput(const std::string& output, std::size_t index, const ReadOptions& options,
                         const RunFiles& files) {
  const std::string& input = options.inputs[index];
  const std::string own_run = ": read " + input + " on its own with -o and another name";
  FileIdentity identity;
  if (IdentifyFile(output, identity)) {
    if (std::find(files.written.begin(), files.written.end(), identity) != files.written.end()) {
      return "written already by this run, not replaced" + own_run;
    }
    const auto is_output = [&](const auto& in) { return in.second == identity; };
    const bool is_own_input =
        std::any_of(files.inputs.begin(), files.inputs.end(),
                    [&](const auto& in) { return in.first == index && is_output(in); });
    if (!is_own_input && std::any_of(files.inputs.begin(), files.inputs.end(), is_output)) {
      return "an input of this run, not replaced" + own_run;
    }
  }
  if (options.has_output || options.force) return "";
  // Whatever stands at the name, a dangling link too, is the user's.
  std::error_code error;
  const std::filesystem::file_type type = std::filesystem::symlink_status(output, error).type();
  if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none) {
    return "";
  }
  return "exists already, not replaced: name another output with -o, or replace it with -f";
}

/// Reads input `index` of the run into the sector image and writes its DSK
/// file to `output`; prints the report. Returns the exit status of this
/// input alone; throws std::bad_alloc when the sector image cannot be had.
int ReadDisk(std::size_t index, const std::string& output, const ReadOptions& options,
             RunFiles& files) {
  const std::string& input = options.inputs[index];
  std::string error = RefuseOutput(output, index, options, files);
  if (!error.empty()) {
    Complain(output + ": " + error);
    return kReadFailed;
  }
  if (!TryObtainBuffer(&g_sector_image, kSectorImageSize)) throw std::bad_alloc();
  InputFile file;
  error = OpenHfeFile(input, file);
  if (error.empty() && !ReadCylinders(file)) error = "cannot be read";
  CloseInputFile(file);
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
  // A file that took the output's name while the disk was read is refused
  // as one that stood there before.
  error = RefuseOutput(output, index, options, files);
  if (!error.empty()) {
    Complain(output + ": " + error);
    return kReadFailed;
  }
  const std::span<const std::uint8_t> pieces[] = {{g_sector_image, kSectorImageSize}};
  const WriteFailure failure = ReplaceFile(output, pieces, input);
  if (failure != WriteFailure::kNone) {
    Complain(output + ": " + kWriteFailureMessages[static_cast<std::size_t>(failure)]);
    return kReadFailed;
  }
  FileIdentity written;
  if (IdentifyFile(output, written)) files.written.push_back(written);
  const std::size_t good = CountGoodSectors();
  if (!options.quiet) {
    std::cout << input << ": " << good << " of " << kTrackSides * kSectorsPerTrack
              << " sectors good, written to " << output << "\n"
              << std::flush;
  }
  return good == kTrackSides * kSectorsPerTrack ? kReadAllGood : kReadSomeDamaged;
}

/// Runs trackloom-read for the command line, out of memory or not.
int ReadDisks(int argc, const char* const* argv) {
  ReadOptions options;
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (only_files || word.empty() || word[0] != '-' || word == "-") {
      options.inputs.push_back(word);
    } else if (word == "--") {
      only_files = true;
    } else if (word == "-h" || word == "--help") {
      std::cout << kUsage << std::flush;
      return kReadAllGood;
    } else if (word == "--version") {
      std::cout << kProgram << " " << kVersion << "\n" << std::flush;
      return kReadAllGood;
    } else if (word == "--map") {
      options.map = true;
    } else if (word == "-q" || word == "--quiet") {
      options.quiet = true;
    } else if (word == "-f" || word == "--force") {
      options.force = true;
    } else if (word == "-o" || word == "--output") {
      if (i + 1 == argc) return RefuseCommandLine("option " + word + " needs a file name");
      options.output = argv[++i];
      options.has_output = true;
    } else if (word.rfind("--output=", 0) == 0) {
      options.output = word.substr(std::string_view("--output=").size());
      if (options.output.empty()) return RefuseCommandLine("option --output needs a file name");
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
  RunFiles files = IdentifyInputs(options.inputs);
  int status = kReadAllGood;
  for (std::size_t i = 0; i < options.inputs.size(); ++i) {
    const std::string output =
        options.has_output ? options.output : ComposeDskPath(options.inputs[i]);
    status = std::max(status, ReadDisk(i, output, options, files));
  }
  // Every report is flushed as it is printed, and a stream that failed
  // once stays failed, so its state now tells whether any of it was lost:
  // standard output full or closed. The DSK files are written all the same.
  if (!std::cout) {
    Complain("the report could not be written to standard output");
    return kReadFailed;
  }
  return status;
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

// Out of memory ends the run with the reader's own message and status,
// whatever input it came at: the next would need as much. The message is
// written without building a string, which could need memory too.
int RunTrackloomRead(int argc, const char* const* argv) {
  KeepRunningWhenOutputCloses();
  try {
    return ReadDisks(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << kProgram << ": out of memory\n" << std::flush;
    return kReadFailed;
  }
}
