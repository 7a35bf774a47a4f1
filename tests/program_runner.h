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

/// Runs the program with `args` in the directory `dir`. A positive
/// `file_size_limit` caps the size of the files it may write, with SIGXFSZ
/// ignored so that writes past it fail instead of ending the process.
ProgramRun RunProgram(const std::vector<std::string>& args, const std::string& dir,
                      std::int64_t file_size_limit = 0);

/// A fresh empty directory for one test, removed by RemoveTree.
std::string MakeTempDir();
void RemoveTree(const std::string& dir);

/// Whole-file helpers for test fixtures.
std::vector<std::uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

#endif  // TRACKLOOM_TESTS_PROGRAM_RUNNER_H_
