// Writes DIR/disk.dsk, a bare DSK of random sectors, and DIR/disk.aim, the
// cell image that the track-stream builder makes of the same sectors; and
// for trackloom-read, DIR/disk.hfe, the HFE file that trackloom makes of
// them, and DIR/rewritten.hfe, the same file with 30 data fields rewritten
// as a computer writes them through an emulator: new sectors, each a few
// cells from where the old field stood and at its own bit phase; and
// DIR/disk.scp, a capture of the same disk as the tests' flux writer makes
// it: 3 revolutions a side at 300 rpm, a jitter of 3 % of a cell, each
// side's index at another place on its track.
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hfe/hfe_writer.h"
#include "hfe/mfm_encoder.h"
#include "image/cell_image.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "platform/buffer.h"
#include "tests/flux_writer.h"
#include "tests/hfe_bits.h"
#include "track/track_builder.h"

namespace {

bool WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

/// The SCP file of every side of `hfe` as a drive at 300 rpm reads it.
std::vector<std::uint8_t> CaptureDisk(const std::vector<std::uint8_t>& hfe) {
  std::map<std::size_t, flux_writer::Capture> tracks;
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    const hfe_bits::Cells cells = hfe_bits::BytesToCells(hfe_bits::SideBytes(hfe, t));
    flux_writer::Drive drive;
    drive.index_cell = 613 * t % cells.size();
    drive.seed = static_cast<unsigned>(t + 1);
    tracks[t] = flux_writer::CaptureTrack(cells, drive);
  }
  return flux_writer::WriteScp(tracks, flux_writer::ScpLayout{});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::puts("usage: make_bench_inputs DIR");
    return 2;
  }
  const std::string dir = argv[1];
  ObtainBuffer(&g_sector_image, kSectorImageSize);
  std::mt19937 random(std::random_device{}());
  for (std::size_t i = 0; i < kSectorImageSize; ++i) {
    g_sector_image[i] = static_cast<std::uint8_t>(random());
  }
  BuildCellImage();
  if (!WriteFile(dir + "/disk.dsk", g_sector_image, kSectorImageSize) ||
      !WriteFile(dir + "/disk.aim", g_cell_image, kCellImageSize)) {
    std::printf("cannot write the inputs in %s\n", dir.c_str());
    return 1;
  }
  BuildHfeImage();
  std::vector<std::uint8_t> hfe(kHfeFileSize);
  CopyHfeImage(hfe.data());
  const std::vector<std::uint8_t> scp = CaptureDisk(hfe);
  const bool clean_written = WriteFile(dir + "/disk.hfe", hfe.data(), hfe.size()) &&
                             WriteFile(dir + "/disk.scp", scp.data(), scp.size());
  hfe_bits::RewriteDataFields(hfe, random);
  if (!clean_written || !WriteFile(dir + "/rewritten.hfe", hfe.data(), hfe.size())) {
    std::printf("cannot write the HFE inputs in %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
