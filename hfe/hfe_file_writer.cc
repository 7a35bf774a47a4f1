// Writing the HFE file: the stages from the cell image to the file's bytes,
// then the file replaced whole. Kept apart from the layout (hfe_writer.cc),
// which the web page's module links without the file system or the
// streams of the console.
#include <iostream>
#include <span>

#include "hfe/hfe_writer.h"
#include "platform/replace_file.h"

std::string g_output_path;
std::string g_input_path;

int WriteHfeImage() {
  BuildHfeImage();
  // Shown while the file is written and flushed, which on a slow medium
  // takes a while.
  std::cout << "Writting ... HFE ... " << std::flush;
  // Header, track list and data region, in file order.
  const std::span<const std::uint8_t> pieces[] = {
      {g_hfe_header, kHfeBlockSize}, {g_track_list, kHfeBlockSize}, {g_hfe_data, kHfeDataSize}};
  if (ReplaceFile(g_output_path, pieces, g_input_path) != WriteFailure::kNone) {
    std::cout << "Write error\n";
    return -1;
  }
  std::cout << "Done\n" << std::flush;
  return 0;
}
