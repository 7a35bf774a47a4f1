#include "web/page_driver.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "app/names.h"
#include "app/read_image.h"
#include "hfe/hfe_reader.h"
#include "hfe/hfe_writer.h"
#include "hfe/mfm_encoder.h"
#include "image/cell_image.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "platform/buffer.h"
#include "track/track_builder.h"
#include "track/track_reader.h"

namespace {

/// The room of the input file's bytes, as the page copies them in: of the
/// largest input read, obtained once, of which the last input takes the
/// first g_page_input_size bytes.
std::uint8_t* g_page_input = nullptr;
std::size_t g_page_input_size = 0;
/// The output file of the last call, in a room of the larger output (an HFE
/// file) obtained once, its size and its name, and what the page shows.
/// The rooms are whole-disk buffers, since the C++ runtime of the module,
/// built without exceptions, would end the module in a growing vector that
/// could not have its memory.
std::uint8_t* g_page_output = nullptr;
std::size_t g_page_output_size = 0;
static_assert(kSectorImageSize <= kHfeFileSize);
std::string g_page_output_name;
std::string g_page_message;
std::string g_page_report;
std::string g_page_map;
/// The damage of every sector, as the map orders them.
std::uint8_t g_page_damage[kTrackSides * kSectorsPerTrack];
std::size_t g_page_good_sectors = 0;

constexpr int kConverted = 0;
constexpr int kNotConverted = -1;
constexpr int kReadRefused = 2;

/// Forgets the outputs of the last call.
void ClearOutputs() {
  g_page_output_size = 0;
  g_page_output_name.clear();
  g_page_message.clear();
  g_page_report.clear();
  g_page_map.clear();
  std::memset(g_page_damage, 0, sizeof(g_page_damage));
  g_page_good_sectors = 0;
}

/// The converter's messages end in a newline, which the page does not show.
int RefuseConversion(const char* message) {
  g_page_message = message;
  if (!g_page_message.empty() && g_page_message.back() == '\n') g_page_message.pop_back();
  return kNotConverted;
}

/// Obtains every whole-disk buffer of a conversion before its stages run,
/// so that a page short of memory is told so instead of the module ending
/// at a stage's own ObtainBuffer.
bool ObtainConversionBuffers() {
  return TryObtainBuffer(&g_sector_image, kSectorImageSize) &&
         TryObtainBuffer(&g_cell_image, kCellImageSize) &&
         TryObtainBuffer(&g_expansion_buffer, kCellImageSize) &&
         TryObtainBuffer(&g_mfm_image, kMfmImageSize) &&
         TryObtainBuffer(&g_side_areas, kTrackSides * kHfeSideAreaBytes) &&
         TryObtainBuffer(&g_hfe_data, kHfeDataSize) &&
         TryObtainBuffer(&g_page_output, kHfeFileSize);
}

/// Loads the input into the sector image (a DSK, after its variant's
/// leading bytes) or the cell image (an AIM), as the converter loads a
/// file, and builds the cell image of a DSK. Returns "" or the converter's
/// message.
const char* LoadInput(std::size_t size) {
  if (g_input_extension == ".dsk") {
    const std::size_t variant = FindDskVariant(size);
    if (variant == kDskVariants) return "Incorrect file size\n";
    std::memcpy(g_sector_image, g_page_input + kDskDataStarts[variant], kSectorImageSize);
    BuildCellImage();
    return "";
  }
  if (size != kCellImageSize) return "Incorrect file size\n";
  std::memcpy(g_cell_image, g_page_input, kCellImageSize);
  return "";
}

bool HasInput(std::size_t size) { return size <= g_page_input_size; }

}  // namespace

extern "C" {

std::size_t trackloom_input_limit() { return kHfeFileLimit; }

std::uint8_t* trackloom_input(std::size_t size) {
  ClearOutputs();
  g_page_input_size = 0;
  if (size > kHfeFileLimit || !TryObtainBuffer(&g_page_input, kHfeFileLimit)) return nullptr;
  // No byte of an earlier file stays where the page does not write.
  std::memset(g_page_input, 0, size);
  g_page_input_size = size;
  return g_page_input;
}

int trackloom_convert(const char* name, std::size_t size) {
  ClearOutputs();
  g_input_name = name;
  g_output_name = ".hfe";
  const char* refusal = CheckNames();
  if (*refusal != '\0') return RefuseConversion(refusal);
  // A file over the limit is none of the converter's sizes.
  if (size > kHfeFileLimit || !HasInput(size)) return RefuseConversion("Incorrect file size\n");
  if (!ObtainConversionBuffers()) return RefuseConversion("Out of memory\n");
  refusal = LoadInput(size);
  if (*refusal != '\0') return RefuseConversion(refusal);
  BuildHfeImage();
  CopyHfeImage(g_page_output);
  g_page_output_size = kHfeFileSize;
  g_page_output_name = ComposeOutputPath(g_input_name);
  return kConverted;
}

int trackloom_read(const char* name, std::size_t size) {
  ClearOutputs();
  const std::string input = name;
  g_page_message = RefuseHfeFileSize(size);
  if (!g_page_message.empty()) return kReadRefused;
  if (!HasInput(size)) {
    g_page_message = "cannot be read";
    return kReadRefused;
  }
  if (!TryObtainBuffer(&g_sector_image, kSectorImageSize) ||
      !TryObtainBuffer(&g_page_output, kHfeFileSize)) {
    g_page_message = "out of memory";
    return kReadRefused;
  }
  g_page_message = ReadHfeImage(g_page_input, size);
  if (!g_page_message.empty()) return kReadRefused;
  try {
    std::memcpy(g_page_output, g_sector_image, kSectorImageSize);
    g_page_output_size = kSectorImageSize;
    g_page_output_name = ComposeDskPath(input);
    g_page_map = input + ":\n" + DrawSectorMap();
    g_page_report = ReportDamage(input) + ReportGoodSectors(input, g_page_output_name);
  } catch (const std::bad_alloc&) {
    ClearOutputs();
    g_page_message = "out of memory";
    return kReadRefused;
  }
  for (std::size_t i = 0; i < kTrackSides * kSectorsPerTrack; ++i) {
    g_page_damage[i] = static_cast<std::uint8_t>(g_sector_damage[i]);
  }
  g_page_good_sectors = CountGoodSectors();
  return g_page_good_sectors == kTrackSides * kSectorsPerTrack ? 0 : 1;
}

const std::uint8_t* trackloom_output() { return g_page_output; }
std::size_t trackloom_output_size() { return g_page_output_size; }
const char* trackloom_output_name() { return g_page_output_name.c_str(); }
const char* trackloom_message() { return g_page_message.c_str(); }
const char* trackloom_report() { return g_page_report.c_str(); }
const char* trackloom_map() { return g_page_map.c_str(); }
const std::uint8_t* trackloom_sector_damage() { return g_page_damage; }
std::size_t trackloom_good_sectors() { return g_page_good_sectors; }
std::size_t trackloom_damage_kinds() { return kSectorDamageKinds; }

char trackloom_damage_letter(std::size_t kind) {
  return kind < kSectorDamageKinds ? kSectorDamageLetters[kind] : '?';
}

const char* trackloom_damage_message(std::size_t kind) {
  return kind < kSectorDamageKinds ? kSectorDamageMessages[kind] : "";
}

}  // extern "C"
