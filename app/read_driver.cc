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

#include "app/names.h"
#include "app/read_image.h"
#include "hfe/hfe_reader.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "platform/arguments.h"
#include "platform/buffer.h"
#include "platform/console.h"
#include "platform/input_file.h"
#include "platform/replace_file.h"
#include "platform/tasks.h"
#include "track/track_reader.h"

namespace {

constexpr const char* kProgram = "trackloom-read";
/// The project's version, which the build gives.
constexpr const char* kVersion = TRACKLOOM_VERSION;
/// The options whose value is the next word.
constexpr std::string_view kOptionsWithValue[] = {"-o", "--output"};

constexpr const char* kUsage =
    "Usage: trackloom-read [OPTIONS] FILE.hfe...\n"
    "       trackloom-read [OPTIONS] FILE.scp...\n"
    "Reads each HFE file, or SCP flux capture of a real floppy, of an\n"
    "80-cylinder, double-sided disk of 21 sectors of 256 bytes back into a DSK\n"
    "sector image, FILE.dsk beside it, and names every sector that did not\n"
    "survive. A file's kind is told by its first bytes, not its name. A\n"
    "FILE.dsk that exists already is kept, and that input fails, unless -f is\n"
    "given.\n"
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

/// The piece of the file being read that ReadDiskImage asked for last, on
/// each worker its own: an HFE file is read one cylinder at a time, an SCP
/// file a track's header or a piece of its flux or its checksum at a time,
/// on several workers at once.
thread_local std::uint8_t g_file_piece[kMaxCylinderAreaBytes];

/// Opens the HFE or SCP file at `path` and reads it into the sector image.
/// Returns "" or why the file is refused; sets `warning` to "" or what is
/// to be said of a file read all the same.
std::string ReadDiskFile(const std::string& path, std::string& warning) {
  warning.clear();
  InputFile file;
  const InputFailure failure = OpenInputFile(path, file);
  if (failure != InputFailure::kNone) {
    return kInputFailureMessages[static_cast<std::size_t>(failure)];
  }
  std::string error =
      ReadDiskImage(file.size,
                    [&file](std::size_t offset, std::size_t size) -> const std::uint8_t* {
                      const bool read = size <= sizeof(g_file_piece) &&
                                        ReadInputFile(file, offset, size, g_file_piece);
                      return read ? g_file_piece : nullptr;
                    },
                    warning, {RunTasks, CountWorkers()});
  CloseInputFile(file);
  return error;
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
  std::string warning;
  error = ReadDiskFile(input, warning);
  if (!warning.empty()) Complain(input + ": warning: " + warning);
  if (!error.empty()) {
    Complain(input + ": " + error);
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
  if (!options.quiet) std::cout << ReportGoodSectors(input, output) << std::flush;
  return CountGoodSectors() == kTrackSides * kSectorsPerTrack ? kReadAllGood : kReadSomeDamaged;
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

// Out of memory ends the run with the reader's own message and status,
// whatever input it came at: the next would need as much. The message is
// written without building a string, which could need memory too.
int RunTrackloomRead(int argc, const char* const* argv) {
  KeepRunningWhenOutputCloses();
  try {
    // On Windows, the patterns among the file names are the program's to
    // expand (platform/arguments.h).
    const std::vector<std::string> words = ExpandCommandLine(argc, argv, kOptionsWithValue);
    std::vector<const char*> expanded;
    expanded.reserve(words.size());
    for (const std::string& word : words) expanded.push_back(word.c_str());
    return ReadDisks(static_cast<int>(expanded.size()), expanded.data());
  } catch (const std::bad_alloc&) {
    std::cerr << kProgram << ": out of memory\n" << std::flush;
    return kReadFailed;
  }
}
