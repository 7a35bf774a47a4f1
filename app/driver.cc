#include "app/driver.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "hfe/hfe_writer.h"
#include "image/cell_image.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "platform/buffer.h"
#include "platform/console.h"
#include "track/track_builder.h"

namespace {

/// The edition and its credit, the end of the banner's first line.
constexpr const char* kEdition = "'Velkor' Edition - written by its contributors";

void PrintBanner() {
  std::cout << "\nTrackloom "
            << "v1.70"
            << ".24.1204 " << kEdition << "\n";
  std::cout << "Converts DSK and AIM disk images to HFE. Provided as is, without warranty.\n";
}

/// Reads `size` bytes from the current position of `file` into `buffer` in
/// one read and closes the file; false when fewer bytes arrived.
bool ReadWhole(std::ifstream& file, std::uint8_t* buffer, std::size_t size) {
  file.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
  const bool complete = file.gcount() == static_cast<std::streamsize>(size);
  file.close();
  return complete;
}

int Refuse(const char* message) {
  std::cout << message;
  return -1;
}

/// Loads a DSK input into the sector image and builds the cell image.
int LoadDsk(std::ifstream& file) {
  const std::int64_t size = SizeFile(file);
  std::cout << "DSK ... ";
  const std::size_t variant =
      size < 0 ? kDskVariants : FindDskVariant(static_cast<std::uint64_t>(size));
  if (variant == kDskVariants) {
    file.close();
    return Refuse("Incorrect file size\n");
  }
  std::cout << kDskSizeLabels[variant];
  file.seekg(static_cast<std::streamoff>(kDskDataStarts[variant]), std::ios::beg);
  ObtainBuffer(&g_sector_image, kSectorImageSize);
  if (!ReadWhole(file, g_sector_image, kSectorImageSize)) {
    return Refuse("Incorrect file size\n");
  }
  BuildCellImage();
  return 0;
}

/// Loads an AIM input straight into the cell image.
int LoadAim(std::ifstream& file) {
  const std::int64_t size = SizeFile(file);
  std::cout << "IAM ... ";
  if (size != static_cast<std::int64_t>(kCellImageSize)) {
    file.close();
    return Refuse("Incorrect file size\n");
  }
  std::cout << "840K\n";
  ObtainBuffer(&g_cell_image, kCellImageSize);
  if (!ReadWhole(file, g_cell_image, kCellImageSize)) {
    return Refuse("Incorrect file size\n");
  }
  return 0;
}

}  // namespace

// std::streamoff is 64 bits wide wherever `long` is not.
std::int64_t SizeFile(std::ifstream& file) {
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  file.seekg(0, std::ios::beg);
  if (!file || size < 0) return -1;
  return static_cast<std::int64_t>(size);
}

int RunTrackloom(int argc, const char* const* argv) {
  KeepRunningWhenOutputCloses();
  PrintBanner();
  if (argc <= 1) return 0;
  if (argc > 3) return Refuse("Syntax error\n");

  g_input_name = argv[1];
  g_output_name = argc > 2 ? argv[2] : "";
  const char* refusal = CheckNames();
  if (*refusal != '\0') return Refuse(refusal);

  // A directory opens like a file on some systems but holds no image.
  std::error_code error;
  if (std::filesystem::is_directory(g_input_name, error)) return Refuse("File not found\n");
  std::ifstream file(g_input_name, std::ios::binary);
  if (!file.is_open()) return Refuse("File not found\n");
  std::cout << "Reading  ... ";
  g_output_path = ComposeOutputPath(g_input_name);
  g_input_path = g_input_name;

  const int loaded = g_input_extension == ".dsk" ? LoadDsk(file) : LoadAim(file);
  if (loaded != 0) return loaded;
  if (WriteHfeImage() != 0) return Refuse("Write error\n");
  return 0;
}
