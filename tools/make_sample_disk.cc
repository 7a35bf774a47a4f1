// Writes a sample DSK file: every sector holds a line of text naming its
// cylinder, side and sector, padded with its own sector number, so that the
// sectors of a converted disk can be told apart at a glance.
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::puts("usage: make_sample_disk OUTPUT.dsk");
    return 2;
  }
  constexpr int kTrackSides = 160;
  constexpr int kSectors = 21;
  constexpr std::size_t kSectorSize = 256;
  std::vector<unsigned char> disk;
  disk.reserve(std::size_t{kTrackSides} * kSectors * kSectorSize);
  for (int t = 0; t < kTrackSides; ++t) {
    for (int s = 0; s < kSectors; ++s) {
      const std::string text = "Trackloom sample disk: cylinder " + std::to_string(t / 2) +
                               ", side " + std::to_string(t % 2) + ", sector " + std::to_string(s) +
                               "\n";
      std::vector<unsigned char> sector(kSectorSize, static_cast<unsigned char>(s));
      std::copy(text.begin(), text.end(), sector.begin());
      disk.insert(disk.end(), sector.begin(), sector.end());
    }
  }
  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) {
    std::printf("cannot create %s\n", argv[1]);
    return 1;
  }
  const bool written = std::fwrite(disk.data(), 1, disk.size(), file) == disk.size();
  if (std::fclose(file) != 0 || !written) {
    std::printf("cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
