// The fixture of the end-to-end cases: a fresh directory for each test, the
// program run in it, and the files it leaves there.
#ifndef TRACKLOOM_TESTS_END_TO_END_FIXTURE_H_
#define TRACKLOOM_TESTS_END_TO_END_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/program_runner.h"

#if defined(__SANITIZE_ADDRESS__)
#define TRACKLOOM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRACKLOOM_ASAN 1
#endif
#endif

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr int kFailure = 255;  // exit status -1 as a shell sees it
constexpr std::size_t kHfeSize = 2089984;
const std::string kConverted = "Writting ... HFE ... Done\n";
const std::string kWriteFailed = "Writting ... HFE ... Write error\nWrite error\n";

class EndToEndTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { RemoveTree(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Put(const std::string& name, const Bytes& bytes) const {
    fs::create_directories(fs::path(Path(name)).parent_path());
    WriteFile(Path(name), bytes);
  }
  void PutSized(const std::string& name, std::size_t size) const { Put(name, Bytes(size, 0x5A)); }
  /// A file of `size` zero bytes that takes no disk space: its content is
  /// never read.
  void PutSparse(const std::string& name, std::uintmax_t size) const {
    Put(name, {});
    fs::resize_file(Path(name), size);
  }
  ProgramRun Run(const std::vector<std::string>& args) const { return RunProgram(args, dir_); }
  /// Converts the disk image `image`, put at `name`, with the real
  /// trackloom built beside the tests and returns the HFE file; neither is
  /// left in the directory.
  Bytes Convert(const std::string& name, const Bytes& image) const {
    Put(name, image);
    const ProgramRun run = RunNativeProgram({name, "out.hfe"}, dir_);
    EXPECT_EQ(0, run.status) << run.output;
    const std::string hfe = name.substr(0, name.rfind('.')) + ".hfe";
    Bytes bytes = ReadFile(Path(hfe));
    fs::remove(Path(hfe));
    fs::remove(Path(name));
    return bytes;
  }
  /// The banner, as a run without arguments prints it.
  std::string Banner() const { return Run({}).output; }
  /// Names of the files in the directory tree, for "nothing was created".
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      names.push_back(entry.path().lexically_relative(dir_).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

#endif  // TRACKLOOM_TESTS_END_TO_END_FIXTURE_H_
