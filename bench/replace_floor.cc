// The floor of a conversion: reads a file of the HFE file's size whole and
// replaces the output path with it durably, through the same buffer and the
// same ReplaceFile call that trackloom uses (temporary file, flush, rename,
// flush of the directory), and does nothing else. tools/bench.sh times
// trackloom against it, and trackloom-read against it with the size of a
// DSK file.
//
//   replace_floor INPUT OUTPUT [SIZE]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>

#include "hfe/hfe_writer.h"
#include "platform/buffer.h"
#include "platform/replace_file.h"

int main(int argc, char** argv) {
  const std::size_t size = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : kHfeFileSize;
  if ((argc != 3 && argc != 4) || size == 0 || size > kHfeFileSize) {
    std::puts("usage: replace_floor INPUT OUTPUT [SIZE], SIZE at most 2089984");
    return 2;
  }
  std::uint8_t* data = nullptr;
  ObtainBuffer(&data, size);
  std::ifstream input(argv[1], std::ios::binary);
  input.read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(size));
  if (input.gcount() != static_cast<std::streamsize>(size)) {
    std::printf("cannot read %zu bytes from %s\n", size, argv[1]);
    return 1;
  }
  const std::span<const std::uint8_t> pieces[] = {{data, size}};
  if (ReplaceFile(argv[2], pieces, argv[1]) != WriteFailure::kNone) {
    std::printf("cannot replace %s\n", argv[2]);
    return 1;
  }
  return 0;
}
