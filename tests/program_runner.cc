#include "tests/program_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

namespace {

/// The program under test; TRACKLOOM_EXE in the environment overrides the
/// one built beside the tests.
std::string ProgramPath() {
  const char* path = std::getenv("TRACKLOOM_EXE");
  return path != nullptr && *path != '\0' ? path : TRACKLOOM_EXE;
}

/// The trackloom-read under test; TRACKLOOM_READ_EXE in the environment
/// overrides the one built beside the tests.
std::string ReadProgramPath() {
  const char* path = std::getenv("TRACKLOOM_READ_EXE");
  return path != nullptr && *path != '\0' ? path : TRACKLOOM_READ_EXE;
}

/// The program that starts the program under test, or "" to start it directly.
std::string RunnerPath() {
  const char* path = std::getenv("TRACKLOOM_RUNNER");
  return path != nullptr ? path : "";
}

std::string FoldCrlf(const std::string& text) {
  std::string folded;
  folded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') folded += text[i];
  }
  return folded;
}

/// Waits for the child `pid` to end, until `deadline`; true, with its wait
/// status in `*wait_status`, when it ended by then (or is no child to wait
/// for). It is not reaped otherwise, so that its process group stays its
/// own to kill.
bool ReapBy(pid_t pid, std::chrono::steady_clock::time_point deadline, int* wait_status) {
  // The end is seen as a descriptor where the kernel gives one, and looked
  // for every few milliseconds where it does not.
  const int exit_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool reaped = false;
  for (;;) {
    const pid_t waited = waitpid(pid, wait_status, WNOHANG);
    if (waited < 0 && errno == EINTR) continue;
    reaped = waited != 0;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (reaped || left.count() <= 0) break;
    pollfd end = {exit_fd, POLLIN, 0};
    const auto wait_ms = exit_fd >= 0 ? std::min<std::int64_t>(left.count(), 1000) : 5;
    poll(&end, exit_fd >= 0 ? 1 : 0, static_cast<int>(wait_ms));
  }
  if (exit_fd >= 0) close(exit_fd);
  return reaped;
}

/// Kills the child `pid` with every process of its group, so that no child
/// of a shell or of strace lives on holding a pipe or a file of the test's,
/// and returns its wait status.
int KillGroupAndReap(pid_t pid) {
  if (pid <= 0) return 0;  // kill(-pid) of 0 or 1 would reach other processes
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  return wait_status;
}

/// The exit status of a wait status as ProgramRun has it.
int StatusOf(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1000 + WTERMSIG(wait_status);
}

std::string CommandLine(const std::vector<std::string>& words) {
  std::string command;
  for (const std::string& word : words) command += (command.empty() ? "" : " ") + word;
  return command;
}

/// The message of a run killed at its time limit `limit`.
std::string PastItsLimit(std::chrono::milliseconds limit, const std::string& command) {
  return "killed after " + std::to_string(limit.count()) +
         " ms, its time limit, with every process of its group: " + command;
}

/// Runs `words` (a program and its arguments) in `dir` under `limits`, with
/// its standard output and its standard error captured apart and its
/// standard input empty. A Windows
/// program cannot ignore SIGXFSZ, which Windows does not have, so for it
/// `ignore_file_size_signal` has wine's process ignore it.
ProgramRun RunCommand(std::vector<std::string> words, const std::string& dir,
                      const ProgramLimits& limits, bool ignore_file_size_signal = false) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  int error_fds[2];
  // Standard input is a pipe that nobody writes: empty, and no file of the
  // machine's.
  int input_fds[2];
  // Close-on-exec, so that a program started from another thread at the same
  // time does not hold this one's pipe open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(error_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(input_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec. A process group of its
    // own, which a run past its time limit is killed with.
    setpgid(0, 0);
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(error_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(error_fds[0]);
    close(error_fds[1]);
    dup2(input_fds[0], STDIN_FILENO);
    close(input_fds[0]);
    close(input_fds[1]);
    if (limits.file_size > 0) {
      signal(SIGXFSZ, ignore_file_size_signal ? SIG_IGN : SIG_DFL);
      const auto size = static_cast<rlim_t>(limits.file_size);
      const rlimit limit = {size, size};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (limits.address_space > 0) {
      const auto size = static_cast<rlim_t>(limits.address_space);
      const rlimit limit = {size, size};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    if (chdir(dir.c_str()) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Set here too, so that the group exists whichever of the two runs first.
  setpgid(pid, pid);
  close(pipe_fds[1]);
  close(error_fds[1]);
  close(input_fds[0]);
  close(input_fds[1]);
  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + limits.time;
  // Both pipes are read as they fill, so that neither blocks the program.
  pollfd fds[2] = {{pipe_fds[0], POLLIN, 0}, {error_fds[0], POLLIN, 0}};
  std::string* texts[2] = {&run.raw_output, &run.error};
  char buffer[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (const pollfd& open_pipe : fds) {
    if (open_pipe.fd >= 0) close(open_pipe.fd);
  }
  // A program that closes its pipes and goes on meets the same deadline.
  int wait_status = 0;
  if (!run.timed_out) run.timed_out = !ReapBy(pid, deadline, &wait_status);
  if (run.timed_out) {
    wait_status = KillGroupAndReap(pid);
    ADD_FAILURE() << PastItsLimit(limits.time, CommandLine(words)) << "\nIts output so far:\n"
                  << run.raw_output << "\nIts standard error so far:\n"
                  << run.error;
  }
  run.status = StatusOf(wait_status);
  run.output = run.raw_output;
  return run;
}

/// The command line: `runner` when there is one, then `program` and `args`.
std::vector<std::string> Words(const std::string& runner, const std::string& program,
                               const std::vector<std::string>& args) {
  std::vector<std::string> words;
  if (!runner.empty()) words.push_back(std::filesystem::absolute(runner).string());
  words.push_back(std::filesystem::absolute(program).string());
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& args, const std::string& dir,
                      const ProgramLimits& limits) {
  ProgramRun run =
      RunCommand(Words(RunnerPath(), ProgramPath(), args), dir, limits, RunnerIsWindows());
  // Text-mode standard output on Windows ends every line with CRLF.
  if (RunnerIsWindows()) run.output = FoldCrlf(run.raw_output);
  return run;
}

ProgramRun RunReadProgram(const std::vector<std::string>& args, const std::string& dir,
                          const ProgramLimits& limits) {
  ProgramRun run =
      RunCommand(Words(RunnerPath(), ReadProgramPath(), args), dir, limits, ReadRunnerIsWindows());
  if (ReadRunnerIsWindows()) {
    run.output = FoldCrlf(run.raw_output);
    run.error = FoldCrlf(run.error);
  }
  return run;
}

ProgramRun RunNativeProgramUnder(const std::vector<std::string>& command,
                                 const std::vector<std::string>& args, const std::string& dir,
                                 const ProgramLimits& limits) {
  return RunProgramFileUnder(command, TRACKLOOM_EXE, args, dir, limits);
}

ProgramRun RunProgramFileUnder(const std::vector<std::string>& command, const std::string& program,
                               const std::vector<std::string>& args, const std::string& dir,
                               const ProgramLimits& limits) {
  std::vector<std::string> words = command;
  words.push_back(std::filesystem::absolute(program).string());
  words.insert(words.end(), args.begin(), args.end());
  return RunCommand(words, dir, limits);
}

ProgramRun RunNativeProgram(const std::vector<std::string>& args, const std::string& dir,
                            const ProgramLimits& limits) {
  return RunCommand(Words("", TRACKLOOM_EXE, args), dir, limits);
}

BackgroundProgram StartInBackground(std::vector<std::string> words, const std::string& dir,
                                    int input, int output) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  BackgroundProgram program;
  program.command = CommandLine(words);
  int started[2];  // closed by a successful exec
  if (pipe2(started, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed: " << program.command;
    return program;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    setpgid(0, 0);
    // The program decides for itself what a pipe that no one reads does to
    // it, whatever the tests ignore.
    signal(SIGPIPE, SIG_DFL);
    if (input >= 0) dup2(input, STDIN_FILENO);
    if (output >= 0) dup2(output, STDOUT_FILENO);
    if (chdir(dir.c_str()) == 0) execv(argv[0], argv.data());
    const char failed = 1;
    if (write(started[1], &failed, 1) != 1) _exit(127);
    _exit(127);
  }
  close(started[1]);
  if (pid < 0) {
    close(started[0]);
    ADD_FAILURE() << "fork failed: " << program.command;
    return program;
  }
  setpgid(pid, pid);
  // Its exec is waited for under the same limit as its end.
  pollfd exec_done = {started[0], POLLIN, 0};
  int ready = 0;
  while ((ready = poll(&exec_done, 1, static_cast<int>(kProgramTimeLimit.count()))) < 0 &&
         errno == EINTR) {
  }
  char failed = 0;
  const bool exec_failed = ready > 0 && read(started[0], &failed, 1) == 1;
  close(started[0]);
  if (ready > 0 && !exec_failed) {
    program.pid = pid;
    return program;
  }
  // A child whose exec failed ends at once, with the status that says why.
  int wait_status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kProgramTimeLimit;
  if (ready <= 0 || !ReapBy(pid, deadline, &wait_status)) wait_status = KillGroupAndReap(pid);
  ADD_FAILURE() << (ready <= 0 ? PastItsLimit(kProgramTimeLimit, program.command)
                               : "cannot start (status " + std::to_string(StatusOf(wait_status)) +
                                     "): " + program.command);
  return program;
}

int WaitForBackground(const BackgroundProgram& program, std::chrono::milliseconds limit) {
  if (program.pid <= 0) return -1;
  int wait_status = 0;
  if (!ReapBy(program.pid, std::chrono::steady_clock::now() + limit, &wait_status)) {
    wait_status = KillGroupAndReap(program.pid);
    ADD_FAILURE() << PastItsLimit(limit, program.command);
  }
  return StatusOf(wait_status);
}

bool RunnerIsNative() {
  return RunnerPath().empty() &&
         std::filesystem::absolute(ProgramPath()) == std::filesystem::absolute(TRACKLOOM_EXE);
}

namespace {

bool IsWindowsProgram(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension == ".exe";
}

}  // namespace

bool RunnerIsWindows() { return IsWindowsProgram(ProgramPath()); }

bool ReadRunnerIsWindows() { return IsWindowsProgram(ReadProgramPath()); }

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(directory) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

std::string UsableStrace(std::string* why_not) {
  static const std::string kStrace = FindOnPath("strace");
  if (kStrace.empty()) {
    *why_not = "strace is not installed (Debian package strace)";
    return "";
  }
  static const bool kTraces = [] {
    const std::string logs = MakeTempDir();
    const bool traces =
        RunCommand({kStrace, "-o", logs + "/strace.log", "/bin/true"}, logs, {}).status == 0;
    RemoveTree(logs);
    return traces;
  }();
  if (!kTraces) {
    *why_not = "strace cannot trace a program here (ptrace is not permitted)";
    return "";
  }
  return kStrace;
}

std::string MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "trackloom-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void RemoveTree(const std::string& dir) {
  std::error_code error;
  std::filesystem::remove_all(dir, error);
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}
