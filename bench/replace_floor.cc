// The floor of a conversion: reads a file of the HFE file's size whole and
// replaces the output path with it durably, through the same buffer and the
// same ReplaceFile call that trackloom uses (temporary file, flush, rename,
// flush of the directory), and does nothing else. tools/bench.sh times
// trackloom against it.
//
//   replace_floor INPUT OUTPUT
#include <cstdio>
#include <fstream>
#include <span>

#include "hfe/hfe_writer.h"
#include "platform/buffer.h"
#include "platform/replace_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::puts("usage: replace_floor INPUT OUTPUT");
    return 2;
  }
  std::uint8_t* data = nullptr;
  ObtainBuffer(&data, kHfeFileSize);
  std::ifstream input(argv[1], std::ios::binary);
  input.read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(kHfeFileSize));
  if (input.gcount() != static_cast<std::streamsize>(kHfeFileSize)) {
    std::printf("cannot read %zu bytes from %s\n", kHfeFileSize, argv[1]);
    return 1;
  }
  const std::span<const std::uint8_t> pieces[] = {{data, kHfeFileSize}};
  if (!ReplaceFile(argv[2], pieces, argv[1])) {
    std::printf("cannot replace %s\n", argv[2]);
    return 1;
  }
  return 0;
}
