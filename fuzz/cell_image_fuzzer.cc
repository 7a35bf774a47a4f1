// Feeds arbitrary AIM content through the HFE output stages: the mark
// expansion, the MFM encoder and the writer's layout, all run by
// WriteHfeImage. The file that comes out is then checked for what a reader
// of it relies on: its size, the constant header and track list, and, cell
// by cell, the MFM bytes of every side.
//
// The stages always work on the whole disk, so a run costs the same for any
// input, and every run has all 160 tracks to explore. The input is a run of
// cells, value byte then control byte, of at most one track stream. Every
// track holds it repeated from end to end, each track starting one cell
// further into it. So the same cells meet the end of the track, where the
// expansion cuts the stream and may have to drop the 0xFF of a sync mark in
// the last slot, at up to 160 different places, the last of them at the end
// of the cell image.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "hfe/hfe_writer.h"
#include "image/cell_image.h"
#include "image/geometry.h"
#include "platform/buffer.h"

namespace {

// The file as a reader sees it, spelled out here rather than taken from the
// writer.
constexpr std::size_t kCells = 6464;  // cells of a track, and value bytes of a side
constexpr std::size_t kSideBytes = 2 * kCells;
constexpr std::size_t kBlock = 512;
constexpr std::size_t kHalfBlock = 256;
constexpr std::size_t kBlocksPerCylinder = 51;
constexpr std::size_t kCylinderAreas = 80;
constexpr std::size_t kFileSize = 2 * kBlock + kCylinderAreas * kBlocksPerCylinder * kBlock;
// clang-format off
constexpr std::uint8_t kHeaderStart[] = {
    'H', 'X', 'C', 'P', 'I', 'C', 'F', 'E',  // signature
    0, 80, 2, 0,                             // revision 0, 80 tracks, 2 sides, MFM
    0xFA, 0x00, 0x00, 0x00,                  // 250 kbit/s, rotation speed unstated
    7, 0, 0x01, 0x00,                        // interface mode, spare, track list at block 1
    0, 0xFF,                                 // write protected, single step
    0xFF, 0xFF, 0xFF, 0xFF};                 // no alternate encoding on track 0
// clang-format on
constexpr std::uint8_t kFiller = 0x22;

static_assert(kSideBytes == kTrackStreamBytes);

std::vector<std::uint8_t> g_file;
std::string g_path;

void RemoveFile() { std::remove(g_path.c_str()); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "cell_image_fuzzer: %s\n", what.c_str());
  RemoveFile();
  std::abort();
}

bool PassesMarkTest(std::uint8_t value, std::uint8_t control) {
  return control == 1 && (value == 0x00 || value == 0xA4);
}

/// The input's cells repeated: track t is the 6464 cells from cell t % n of
/// it, n being the number of input cells.
std::vector<std::uint8_t> g_pattern;
std::size_t g_input_cells = 0;

const std::uint8_t* TrackCells(std::size_t t) { return g_pattern.data() + 2 * (t % g_input_cells); }

void ReadBack() {
  g_file.assign(kFileSize + 1, 0);
  std::FILE* file = std::fopen(g_path.c_str(), "rb");
  if (file == nullptr) Fail("the written file cannot be opened");
  const std::size_t size = std::fread(g_file.data(), 1, g_file.size(), file);
  std::fclose(file);
  if (size != kFileSize) Fail("the file has " + std::to_string(size) + " bytes");
}

std::size_t Le16(std::size_t at) {
  return g_file[at] | static_cast<std::size_t>(g_file[at + 1]) << 8;
}

void CheckHeaderAndTrackList() {
  for (std::size_t i = 0; i < kBlock; ++i) {
    const std::uint8_t expected = i < sizeof(kHeaderStart) ? kHeaderStart[i] : 0xFF;
    if (g_file[i] != expected) Fail("header byte " + std::to_string(i));
  }
  for (std::size_t c = 0; c < kCylinderAreas; ++c) {
    const std::size_t entry = kBlock + 4 * c;
    if (Le16(entry) != 2 + kBlocksPerCylinder * c || Le16(entry + 2) != 2 * kSideBytes) {
      Fail("track list entry " + std::to_string(c));
    }
  }
  for (std::size_t i = kBlock + 4 * kCylinderAreas; i < 2 * kBlock; ++i) {
    if (g_file[i] != 0xFF) Fail("track list byte " + std::to_string(i - kBlock));
  }
}

/// MFM bit cells of each value byte after each previous data bit, as the two
/// bytes of a cell read together, the earliest bit cell in bit 0: a clock
/// bit cell before each data bit cell, 1 only between two data bits 0.
std::uint16_t g_mfm_words[2][256];

void MakeMfmWords() {
  for (unsigned first_previous = 0; first_previous < 2; ++first_previous) {
    for (unsigned value = 0; value < 256; ++value) {
      unsigned word = 0;
      unsigned previous = first_previous;
      for (unsigned j = 0; j < 8; ++j) {
        const unsigned data = (value >> (7 - j)) & 1u;
        const unsigned clock = (previous | data) == 0 ? 1u : 0u;
        word |= clock << (2 * j) | data << (2 * j + 1);
        previous = data;
      }
      g_mfm_words[first_previous][value] = static_cast<std::uint16_t>(word);
    }
  }
}

/// The value byte that the data bit cells of `word` carry.
unsigned DataBits(unsigned word) {
  unsigned value = 0;
  for (unsigned j = 0; j < 8; ++j) value = value << 1 | ((word >> (2 * j + 1)) & 1u);
  return value;
}

/// Gathers one side of cylinder `c` as a reader does, from the track list and
/// the halves of the cylinder's blocks, and checks it cell by cell against
/// the track's expanded stream: each sync mark of the track, as the mark
/// 0xA4 and the data byte 0xFF, the track cut after its first 6464 cells.
void CheckSide(std::size_t c, std::size_t side) {
  const std::size_t area = Le16(kBlock + 4 * c) * kBlock;
  const std::size_t length = Le16(kBlock + 4 * c + 2) / 2;
  const auto fail = [&](std::size_t k, const std::string& what) {
    Fail("cylinder " + std::to_string(c) + " side " + std::to_string(side) + " cell " +
         std::to_string(k) + ": " + what);
  };
  if (length != kSideBytes) fail(0, "the track list gives " + std::to_string(length) + " bytes");
  static std::uint8_t bytes[kBlocksPerCylinder * kHalfBlock];
  for (std::size_t j = 0; j < kBlocksPerCylinder; ++j) {
    std::memcpy(bytes + j * kHalfBlock, &g_file[area + j * kBlock + side * kHalfBlock], kHalfBlock);
  }
  for (std::size_t i = length; i < sizeof(bytes); ++i) {
    if (bytes[i] != kFiller) fail(i / 2, "filler byte " + std::to_string(i) + " is not 0x22");
  }

  const std::uint8_t* cell = TrackCells(2 * c + side);
  bool after_mark = false;
  unsigned previous = 0;  // the data bit before the track's first bit cell
  for (std::size_t k = 0; k < kCells; ++k) {
    const unsigned word = bytes[2 * k] | static_cast<unsigned>(bytes[2 * k + 1]) << 8;
    std::uint8_t expected = 0xFF;
    if (!after_mark) {
      expected = cell[0];
      after_mark = PassesMarkTest(cell[0], cell[1]);
      cell += 2;
      if (after_mark) {
        if (word != 0x0922) fail(k, "a sync mark is not 22 09");
        continue;  // the previous data bit passes across the mark unchanged
      }
    } else {
      after_mark = false;
    }
    if (word != g_mfm_words[previous][expected]) {
      const unsigned value = DataBits(word);
      fail(k, value != expected
                  ? "decodes to " + std::to_string(value) + ", not " + std::to_string(expected)
                  : "a clock bit cell breaks the MFM rule");
    }
    previous = expected & 1u;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  ObtainBuffer(&g_cell_image, kCellImageSize);
  MakeMfmWords();
  g_path = (std::filesystem::temp_directory_path() /
            ("trackloom-fuzz-" + std::to_string(getpid()) + ".hfe"))
               .string();
  std::atexit(RemoveFile);
  // The writer's progress line, once per run, would drown the fuzzer's.
  std::cout.setstate(std::ios::badbit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An input shorter than a cell stands for the data cell 0x00.
  static constexpr std::uint8_t kNoInput[] = {0x00, 0x00};
  g_input_cells = std::max<std::size_t>(1, std::min(size / 2, kCells));
  const std::uint8_t* input = size < 2 ? kNoInput : data;
  g_pattern.resize(2 * (kCells + g_input_cells));
  for (std::size_t i = 0; i < g_pattern.size(); ++i) g_pattern[i] = input[i % (2 * g_input_cells)];
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    std::memcpy(g_cell_image + t * kSideBytes, TrackCells(t), kSideBytes);
  }

  g_output_path = g_path;
  if (WriteHfeImage() != 0) Fail("the writer reports a failure");
  ReadBack();
  CheckHeaderAndTrackList();
  for (std::size_t c = 0; c < kCylinderAreas; ++c) {
    CheckSide(c, 0);
    CheckSide(c, 1);
  }
  return 0;
}
