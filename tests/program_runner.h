// Runs the built trackloom program, as a user would, and captures what it
// prints; it and every other program that the tests start run under a time
// limit.
#ifndef TRACKLOOM_TESTS_PROGRAM_RUNNER_H_
#define TRACKLOOM_TESTS_PROGRAM_RUNNER_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// What one run of the program printed and its exit status (0 to 255; -1
/// shows as 255).
struct ProgramRun {
  /// The console with a Windows program's CRLF line ends folded to LF.
  std::string output;
  /// The console as the program wrote it.
  std::string raw_output;
  /// What it wrote to its standard error (CRLF folded for a Windows program).
  std::string error;
  /// 1000 plus the signal for a run that a signal ended.
  int status = -1;
  /// True when the run outlived its time limit and was killed; the runner
  /// has then already failed the test.
  bool timed_out = false;
};

/// How long a run may take before it is killed: many times what any run
/// takes, under the sanitizers and wine on a busy machine too, so that only
/// a program that hangs meets it.
inline constexpr std::chrono::milliseconds kProgramTimeLimit{120'000};

/// Resource limits for one run; 0 leaves a size unlimited, but never the
/// time.
struct ProgramLimits {
  /// Caps the size of the files it may write. SIGXFSZ is left at its
  /// default action, which ends a program that does not ignore it (but for
  /// a Windows program, which knows no such signal).
  std::int64_t file_size = 0;
  /// Caps the address space, so that allocations fail.
  std::int64_t address_space = 0;
  /// When the run is over: the program, with every process of its process
  /// group, is killed then, and the test fails with the command.
  std::chrono::milliseconds time = kProgramTimeLimit;
};

/// Runs the program under test with `args` in the directory `dir`, under
/// `limits`. It is the trackloom built beside the tests unless TRACKLOOM_EXE
/// names another; TRACKLOOM_RUNNER, when set, is the path of the program
/// that starts it (the wine loader for trackloom.exe).
ProgramRun RunProgram(const std::vector<std::string>& args, const std::string& dir,
                      const ProgramLimits& limits = {});

/// Runs trackloom-read under `limits` with `args` in `dir`: the one built
/// beside the tests unless TRACKLOOM_READ_EXE names another, started by
/// TRACKLOOM_RUNNER when that is set.
ProgramRun RunReadProgram(const std::vector<std::string>& args, const std::string& dir,
                          const ProgramLimits& limits = {});

/// True when the trackloom-read under test is a Windows executable.
bool ReadRunnerIsWindows();

/// Runs the trackloom built beside the tests as the last words of `command`
/// (strace and its options, say), in `dir`, under `limits`.
ProgramRun RunNativeProgramUnder(const std::vector<std::string>& command,
                                 const std::vector<std::string>& args, const std::string& dir,
                                 const ProgramLimits& limits = {});

/// Runs the program file `program` (a copy of the native trackloom, say)
/// with `args` as the last words of `command`, in `dir`, under `limits`.
ProgramRun RunProgramFileUnder(const std::vector<std::string>& command, const std::string& program,
                               const std::vector<std::string>& args, const std::string& dir,
                               const ProgramLimits& limits = {});

/// Runs the trackloom built beside the tests, whatever the program under
/// test, under `limits`.
ProgramRun RunNativeProgram(const std::vector<std::string>& args, const std::string& dir,
                            const ProgramLimits& limits = {});

/// A process started in the background, in a process group of its own,
/// which WaitForBackground waits for.
struct BackgroundProgram {
  /// -1 where it could not be started.
  pid_t pid = -1;
  /// What it runs, for the message when it outlives its time limit.
  std::string command;
};

/// Starts `words` (a program and its arguments) in `dir` in the
/// background, in a process group of its own, with `input` and `output`
/// as its standard input and output where they are not -1 (the test's own
/// otherwise), and SIGPIPE at its default action. Returns once it runs the
/// program; fails the test, and returns pid -1, where it cannot.
BackgroundProgram StartInBackground(std::vector<std::string> words, const std::string& dir,
                                    int input = -1, int output = -1);

/// Waits for `program` to end, for `limit` at the most: past it, the
/// program is killed with every process of its group, and the test fails
/// with its command. Returns its exit status as ProgramRun has it, -1 for
/// a program that never started.
int WaitForBackground(const BackgroundProgram& program,
                      std::chrono::milliseconds limit = kProgramTimeLimit);

/// True when the program under test is the trackloom built beside the
/// tests, started directly.
bool RunnerIsNative();

/// True when the program under test is a Windows executable (it ends in
/// ".exe"): its console ends lines with CRLF, it reads '\' as a directory
/// separator, and what only POSIX has (symbolic links, /dev/full, permission
/// bits, a cap on the address space) does not reach it.
bool RunnerIsWindows();

/// Skips the current test when the program under test runs on Windows;
/// `reason` says what of the test only POSIX has.
#define SKIP_UNLESS_POSIX_RUNNER(reason) \
  if (!RunnerIsWindows()) {              \
  } else                                 \
    GTEST_SKIP() << "needs a POSIX system: " << (reason)

/// The full path of the program `name` on PATH, or "" when it is not
/// installed.
std::string FindOnPath(const std::string& name);

/// The full path of strace where it is installed and may trace a program
/// here (a container may forbid ptrace); otherwise "", and `why_not` says
/// why.
std::string UsableStrace(std::string* why_not);

/// A fresh empty directory for one test, removed by RemoveTree.
std::string MakeTempDir();
void RemoveTree(const std::string& dir);

/// Whole-file helpers for test fixtures.
std::vector<std::uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

/// `size` pseudo-random bytes, the same for the same seed.
std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed);

#endif  // TRACKLOOM_TESTS_PROGRAM_RUNNER_H_
