/*
 * Builds the surroundings for tests that replace an output file, and runs the program in them:
 * small mounts, inode flags, another user, and strace. Mount commands go through the shell, and
 * their exit status decides whether the returned object counts as mounted, so callers check
 * Mounted() before using it. The strace helpers chain: TraceRun lists the calls of one run,
 * NthCallWith turns one of those lines into a count, and that count can be the when= of a fault in
 * RunInjected or of the stop in RunStoppedAt. Each of these runs keeps its log in a temporary
 * folder, removed before the helper returns.
 */
#include "tests/replace_fixture.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

/// Runs `command` by the shell, where the test runs, under the time limit
/// of every run.
ProgramRun RunByShell(const std::string& command) {
  // The shell splits and expands the command, which is why the mount helpers put single quotes
  // around their paths.
  return RunProgramFileUnder({}, "/bin/sh", {"-c", command}, ".");
}

/// Runs `command` by the shell, its messages dropped; true when it
/// succeeded.
bool Succeeds(const std::string& command) { return RunByShell(command).status == 0; }

}  // namespace

// The exit status is dropped: a command that fails still returns whatever it had printed.
std::string Capture(const std::string& command) {
  const ProgramRun run = RunByShell(command);
  std::cerr << run.error;
  return run.raw_output;
}

int Shell(const std::string& command) {
  const ProgramRun run = RunByShell(command);
  std::cout << run.raw_output;
  std::cerr << run.error;
  return run.status;
}

void ReplaceEndToEndTest::ExpectConvertedOrKept(const ProgramRun& run, const std::string& banner,
                                                const std::string& folder, bool converts,
                                                const Bytes& old) const {
  EXPECT_EQ(banner + Reading("disk.dsk") + (converts ? kConverted : kWriteFailed), run.output);
  EXPECT_EQ(converts ? 0 : kFailure, run.status);
  // The method is const, so the lookup is at() and not operator[]; SetUp has to have filled the
  // entry.
  EXPECT_TRUE((converts ? converted_.at("disk.dsk") : old) == ReadFile(folder + "/disk.hfe"));
  EXPECT_EQ((std::vector<std::string>{"disk.dsk", "disk.hfe"}), Names(folder));
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives no fixed order, and the callers compare the result with a literal
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string Reading(const std::string& input) {
  return input.ends_with(".aim") ? "Reading  ... IAM ... 840K\n" : "Reading  ... DSK ... 840K\n";
}

std::string UsersCopyOfTheProgram(const std::string& dir) {
  const std::string bin = dir + "/bin";
  fs::create_directories(bin);
  // Set outright, because the umask may have narrowed the mode that create_directories gave; other
  // users need to search this folder to reach the program.
  fs::permissions(bin, fs::perms(0755));
  fs::copy_file(TRACKLOOM_EXE, bin + "/trackloom", fs::copy_options::overwrite_existing);
  fs::permissions(bin + "/trackloom", fs::perms(0755));
  return bin + "/trackloom";
}

std::vector<std::string> AsUser(std::string* why_not, const std::string& groups) {
  if (geteuid() != 0) {
    *why_not = "needs root to run the program as another user";
    return {};
  }
  const std::string setpriv = FindOnPath("setpriv");
  if (setpriv.empty()) {
    *why_not = "setpriv is not installed (Debian package util-linux)";
    return {};
  }
  // One of the two group options is always given, since setpriv refuses --regid alone and root's
  // own groups would otherwise remain. With groups "50" the last word is --groups=50.
  return {setpriv, "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kGroup),
          groups.empty() ? "--clear-groups" : "--groups=" + groups};
}

ScopedMount ScopedMount::Tmpfs(const std::string& dir, std::uint64_t bytes, int inodes) {
  ScopedMount mount(dir);
  fs::create_directories(dir);
  std::string options = "size=" + std::to_string(bytes);
  // With bytes 8192 and inodes 3 the options read size=8192,nr_inodes=3; with 0 the limit is left
  // to tmpfs.
  if (inodes > 0) options += ",nr_inodes=" + std::to_string(inodes);
  mount.mounted_ = Succeeds("/bin/mount -t tmpfs -o " + options + " tmpfs '" + dir + "'");
  return mount;
}

ScopedMount ScopedMount::Image(const std::string& dir, const std::string& mkfs, int megabytes) {
  ScopedMount mount(dir);
  fs::create_directories(dir);
  const std::string image = dir + ".img";
  { std::ofstream create(image, std::ios::binary); }
  // Extends the empty file just created, without writing data. The cast comes before the shift so
  // that 2048 megabytes or more do not overflow an int; 16 gives 16777216 bytes.
  fs::resize_file(image, static_cast<std::uintmax_t>(megabytes) << 20);
  // The mount is tried only once mkfs has succeeded. The destructor unmounts but leaves the image
  // file and the folder in place.
  mount.mounted_ = Succeeds(mkfs + " -q '" + image + "'") &&
                   Succeeds("/bin/mount -o loop '" + image + "' '" + dir + "'");
  return mount;
}

ScopedMount ScopedMount::Ramfs(const std::string& dir) {
  ScopedMount mount(dir);
  fs::create_directories(dir);
  mount.mounted_ = Succeeds("/bin/mount -t ramfs ramfs '" + dir + "'");
  return mount;
}

ScopedMount ScopedMount::Bind(const std::string& source, const std::string& target) {
  ScopedMount mount(target);
  mount.mounted_ = Succeeds("/bin/mount --bind '" + source + "' '" + target + "'");
  return mount;
}

ScopedMount::ScopedMount(ScopedMount&& other) noexcept
    : dir_(std::move(other.dir_)), mounted_(other.mounted_) {
  // Otherwise the destructor of the moved-from object would unmount the folder while the new owner
  // still uses it.
  other.mounted_ = false;
}

ScopedMount::~ScopedMount() {
  // Lazily where a program still holds it, so that no mount outlives the test.
  if (mounted_ && !Succeeds("/bin/umount '" + dir_ + "'")) {
    Succeeds("/bin/umount -l '" + dir_ + "'");
  }
}

bool SetInodeFlag(const std::string& path, int flag, bool on) {
  // Reading is enough for both ioctls, and an immutable file could not be opened for writing to
  // clear its flag. O_NONBLOCK keeps a FIFO from waiting for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Changes one flag and keeps the rest: 0x80 with flag 0x10 becomes 0x90 when on, and stays 0x80
  // when off. If the flags could not be read, done is false and nothing is written back.
  flags = on ? flags | flag : flags & ~flag;
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

namespace {

/// The trace= set and inject= options of strace for `injections`, after
/// `traced`: strace keeps only the last trace= set, and injects only into
/// the calls it traces.
std::vector<std::string> InjectOptions(std::string traced,
                                       const std::vector<std::string>& injections) {
  std::vector<std::string> options;
  for (const std::string& fault : injections) {
    if (!traced.empty()) traced += ',';
    traced += fault.substr(0, fault.find(':'));
    options.insert(options.end(), {"-e", "inject=" + fault});
  }
  // Faults on fsync and write give trace=fsync,write. With no calls at all, "none" keeps strace
  // from tracing everything.
  options.insert(options.end(), {"-e", "trace=" + (traced.empty() ? "none" : traced)});
  return options;
}

}  // namespace

ProgramRun RunInjected(const std::string& strace, const std::vector<std::string>& injections,
                       const std::vector<std::string>& args, const std::string& dir,
                       const std::vector<std::string>& wrapper, const std::string& program) {
  const std::string logs = MakeTempDir();
  std::vector<std::string> command = wrapper;
  // The log goes to a file because strace would otherwise write it to standard error, among the
  // program's own messages.
  command.insert(command.end(), {strace, "-o", logs + "/strace.log"});
  const std::vector<std::string> options = InjectOptions("", injections);
  command.insert(command.end(), options.begin(), options.end());
  ProgramRun run = RunProgramFileUnder(command, program, args, dir);
  RemoveTree(logs);
  return run;
}

std::vector<std::string> TraceRun(const std::string& strace, const std::string& calls,
                                  const std::vector<std::string>& args, const std::string& dir) {
  const std::string logs = MakeTempDir();
  const std::string log = logs + "/strace.log";
  // Without -f no process id precedes the call's name, and NthCallWith needs the name at the start
  // of the line.
  RunNativeProgramUnder({strace, "-y", "-o", log, "-e", "trace=" + calls}, args, dir);
  std::vector<std::string> lines;
  std::ifstream trace(log);
  for (std::string line; std::getline(trace, line);) lines.push_back(line);
  RemoveTree(logs);
  return lines;
}

int NthCallWith(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const bool all = std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
      return line.find(part) != std::string::npos;
    });
    if (!all) continue;
    // The parenthesis stays in the prefix so that "rename(" does not also count "renameat(" lines.
    // For the lines fsync, write, fsync, a match on the third gives 2.
    const std::string call = line.substr(0, line.find('(') + 1);
    return static_cast<int>(
        std::count_if(lines.begin(), lines.begin() + static_cast<long>(i) + 1,
                      [&](const std::string& l) { return l.starts_with(call); }));
  }
  return 0;
}

ProgramRun RunStoppedAt(const std::string& strace, const std::string& stop_at,
                        const std::vector<std::string>& args, const std::string& dir,
                        const std::function<void(pid_t)>& while_stopped, bool* stopped,
                        const std::vector<std::string>& injections, const std::string& program,
                        const std::vector<std::string>& wrapper) {
  const std::string logs = MakeTempDir();
  const std::string log = logs + "/strace.log";
  *stopped = false;
  if (mkfifo(log.c_str(), 0600) != 0) {
    RemoveTree(logs);
    return {};
  }
  // A thread of its own, since opening a FIFO to read waits for a writer, and the run below holds
  // this thread until it ends.
  std::thread reader([&] {
    const int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    char buffer[4096];
    for (ssize_t n = 0; (n = read(fd, buffer, sizeof(buffer))) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
      // strace -f begins each line with the process id.
      const std::size_t at = text.find("--- stopped by SIGSTOP ---");
      // The text accumulates, so a marker split between two reads is still found. After the first
      // stop the loop only drains the FIFO, because a full one would block strace.
      if (*stopped || at == std::string::npos) continue;
      const std::size_t line = text.rfind('\n', at);
      // The number ends at the first non-digit: "4242 --- stopped by SIGSTOP ---" gives 4242.
      const pid_t pid = std::stoi(text.substr(line == std::string::npos ? 0 : line + 1));
      while_stopped(pid);
      *stopped = true;
      // The program stays stopped until while_stopped returns, which runs on this reader thread.
      kill(pid, SIGCONT);
    }
    close(fd);
  });
  // stop_at must hold a colon: "fsync:when=1" splits into fsync and when=1, and becomes
  // inject=fsync:signal=SIGSTOP:when=1.
  const std::string call = stop_at.substr(0, stop_at.find(':'));
  std::vector<std::string> command = wrapper;
  command.insert(command.end(),
                 {strace, "-f", "-o", log, "-e",
                  "inject=" + call + ":signal=SIGSTOP:" + stop_at.substr(call.size() + 1)});
  // The stopping call is passed along so that the final trace= set includes it; left out, its
  // injection would never fire.
  const std::vector<std::string> options = InjectOptions(call, injections);
  command.insert(command.end(), options.begin(), options.end());
  ProgramRun run = RunProgramFileUnder(command, program, args, dir);
  // Where strace never opened its log, the reader still waits to open it.
  const int release = open(log.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // Closing this write end gives a waiting reader end of file. The open fails harmlessly when the
  // reader has already closed its side.
  if (release >= 0) close(release);
  // Joined before returning, as the thread uses locals of this function and sets *stopped for the
  // caller.
  reader.join();
  RemoveTree(logs);
  return run;
}
