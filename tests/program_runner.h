// Runs the built trackloom program, as a user would, and captures what it
// prints.
#ifndef TRACKLOOM_TESTS_PROGRAM_RUNNER_H_
#define TRACKLOOM_TESTS_PROGRAM_RUNNER_H_

#include <cstdint>
#include <string>
#include <vector>

/// What one run of the program printed and its exit status (0 to 255; -1
/// shows as 255).
struct ProgramRun {
  std::string output;
  int status = -1;
};

/// Resource limits for one run; 0 leaves a resource unlimited.
struct ProgramLimits {
  /// Caps the size of the files it may write, with SIGXFSZ ignored so that
  /// writes past it fail instead of ending the process.
  std::int64_t file_size = 0;
  /// Caps the address space, so that allocations fail.
  std::int64_t address_space = 0;
};

/// Runs the program with `args` in the directory `dir`, under `limits`.
ProgramRun RunProgram(const std::vector<std::string>& args, const std::string& dir,
                      const ProgramLimits& limits = {});

/// A fresh empty directory for one test, removed by RemoveTree.
std::string MakeTempDir();
void RemoveTree(const std::string& dir);

/// Whole-file helpers for test fixtures.
std::vector<std::uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

#endif  // TRACKLOOM_TESTS_PROGRAM_RUNNER_H_
