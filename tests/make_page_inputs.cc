// Writes the inputs of the web page's browser test into DIR: disk.dsk, a
// bare DSK of sectors from SEED; disk.aim, the cell image that the
// track-stream builder makes of them; clean.hfe, the HFE file that the
// converter makes of them; damaged.hfe, the same with bit cells flipped in
// a few sectors' fields; rewritten.hfe, the same with 30 data fields
// rewritten as a computer writes them through an emulator's firmware; and
// other.hfe, an HFE file whose tracks hold no sector of this format.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "hfe/hfe_writer.h"
#include "image/cell_image.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "platform/buffer.h"
#include "tests/hfe_bits.h"
#include "track/track_builder.h"

namespace {

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

void FlipCell(std::vector<std::uint8_t>& hfe, std::size_t t, std::size_t cell) {
  hfe_bits::Cells side = hfe_bits::BytesToCells(hfe_bits::SideBytes(hfe, t));
  side.at(cell) ^= 1;
  hfe_bits::PutSideBytes(hfe, t, hfe_bits::CellsToBytes(side));
}

/// Flipped cells in the fields of sectors all over the disk: `t` the track
/// side, then the sector and the byte after its address mark.
struct Flip {
  std::size_t t, sector, offset, cell;
};
constexpr Flip kFlips[] = {
    {25, 4, hfe_bits::kFirstDataByteAfterAddressMark + 9, 3},  // a data byte
    {25, 5, 0, 14},                                            // the address mark
    {158, 20, hfe_bits::kDataMarkAfterAddressMark, 14},        // the data mark
    {0, 0, hfe_bits::kTrackByteAfterMark, 7},                  // the track byte
    {77, 10, 7, 9},                                            // the address field's 5A
    {101, 13, hfe_bits::kChecksumAfterAddressMark, 5},         // the checksum
    {140, 2, hfe_bits::kFirstDataByteAfterAddressMark + 100, 6},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::puts("usage: make_page_inputs DIR SEED");
    return 2;
  }
  const std::string dir = argv[1];
  std::mt19937 random(static_cast<std::mt19937::result_type>(std::strtoul(argv[2], nullptr, 10)));
  ObtainBuffer(&g_sector_image, kSectorImageSize);
  for (std::size_t i = 0; i < kSectorImageSize; ++i) {
    g_sector_image[i] = static_cast<std::uint8_t>(random());
  }
  BuildCellImage();
  bool written =
      WriteFile(dir + "/disk.dsk", {g_sector_image, g_sector_image + kSectorImageSize}) &&
      WriteFile(dir + "/disk.aim", {g_cell_image, g_cell_image + kCellImageSize});
  BuildHfeImage();
  std::vector<std::uint8_t> hfe(kHfeFileSize);
  CopyHfeImage(hfe.data());
  written = written && WriteFile(dir + "/clean.hfe", hfe);
  std::vector<std::uint8_t> damaged = hfe;
  for (const Flip& f : kFlips)
    FlipCell(damaged, f.t, hfe_bits::SectorCell(f.sector, f.offset) + f.cell);
  written = written && WriteFile(dir + "/damaged.hfe", damaged);
  hfe_bits::RewriteDataFields(hfe, random);
  written = written && WriteFile(dir + "/rewritten.hfe", hfe) &&
            WriteFile(dir + "/other.hfe", hfe_bits::AssembleHfe(std::vector<hfe_bits::Bytes>(
                                              kTrackSides, hfe_bits::Bytes(12500, 0x22))));
  if (!written) {
    std::printf("cannot write the inputs in %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
