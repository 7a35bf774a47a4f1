// Writes the seed corpus of scp_reader_fuzzer with the tests' flux writer:
// small files that pass the header check, each a few short tracks of MFM
// cells in one of the layouts that the reader takes, and one whose flux is
// nothing but long gaps. Run: make_scp_seeds fuzz/corpus/scp_reader_fuzzer
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "tests/flux_writer.h"

namespace {

flux_writer::Cells ShortTrack(unsigned seed) {
  std::mt19937 random(seed);
  flux_writer::Cells cells;
  unsigned previous = 0;
  while (cells.size() < 320) {
    const unsigned data = random() & 1u;
    cells.push_back(previous == 0 && data == 0 ? 1 : 0);  // clock
    cells.push_back(static_cast<std::uint8_t>(data));
    previous = data;
  }
  return cells;
}

bool Write(const std::string& folder, const char* name, const flux_writer::Bytes& bytes) {
  std::ofstream out(folder + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_scp_seeds FOLDER\n");
    return 2;
  }
  struct Seed {
    const char* name;
    bool index_cued;
    unsigned resolution;
    std::size_t revolutions;
    bool short_table;
  };
  constexpr Seed kSeeds[] = {
      {"index_cued", true, 0, 2, false},
      {"not_index_cued", false, 0, 3, false},
      {"ticks_of_50_ns", true, 1, 2, false},
      {"short_table", true, 0, 2, true},
  };
  bool written = true;
  for (const Seed& seed : kSeeds) {
    flux_writer::Drive drive;
    drive.index_cued = seed.index_cued;
    drive.resolution = seed.resolution;
    drive.revolutions = seed.revolutions;
    std::map<std::size_t, flux_writer::Capture> tracks;
    for (const std::size_t t : {std::size_t{0}, std::size_t{1}, std::size_t{159}}) {
      drive.seed = static_cast<unsigned>(t + 1);
      drive.index_cell = 31 * t;
      tracks[t] = flux_writer::CaptureTrack(ShortTrack(static_cast<unsigned>(t)), drive);
    }
    flux_writer::ScpLayout layout;
    layout.index_cued = seed.index_cued;
    layout.resolution = seed.resolution;
    layout.short_table = seed.short_table;
    written = Write(argv[1], seed.name, flux_writer::WriteScp(tracks, layout)) && written;
  }
  // Every flux value of track 0 a long gap.
  flux_writer::Drive drive;
  drive.revolutions = 2;
  std::map<std::size_t, flux_writer::Capture> tracks;
  tracks[0] = flux_writer::CaptureTrack(ShortTrack(0), drive);
  flux_writer::Bytes gaps = flux_writer::WriteScp(tracks, flux_writer::ScpLayout{});
  for (std::size_t i = flux_writer::RevolutionEntry(gaps, 0, 0) + 24; i < gaps.size(); ++i) {
    gaps[i] = 0;
  }
  flux_writer::SetChecksum(gaps);
  written = Write(argv[1], "long_gaps_only", gaps) && written;
  return written ? 0 : 1;
}
