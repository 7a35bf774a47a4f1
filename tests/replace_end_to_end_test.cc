// How the program replaces the file at the output path, tried with faults
// made for real: every system call of a conversion failing in turn (strace's
// fault injection), signals at exact moments of the write, file-size limits,
// symbolic links, permission bits, a directory that may not be written, and
// two conversions racing for one output path. The promise checked after each:
// the output path holds the old file or the whole new one, never a part, and
// nothing else is left beside it.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "tests/replace_fixture.h"

namespace {

// The file-size limit stops the writes of trackloom.exe under wine too.
TEST_F(ReplaceEndToEndTest, AFailedWriteKeepsTheOldFileAndLeavesNothingBeside) {
  const std::string banner = Banner();
  // Inside the track list, inside the data, one byte short.
  for (const std::int64_t cap :
       {std::int64_t{1000}, std::int64_t{1} << 20, static_cast<std::int64_t>(kHfeSize) - 1}) {
    for (const bool old : {true, false}) {
      SCOPED_TRACE(testing::Message() << "cap " << cap << (old ? ", old file" : ", no old file"));
      Prepare(old ? OldFile() : Bytes());
      const ProgramRun run = RunProgram({"disk.dsk", "out.hfe"}, dir_, {cap, 0});
      EXPECT_EQ(banner + "Reading  ... DSK ... 840K\n" + kWriteFailed, run.output);
      EXPECT_EQ(kFailure, run.status);
      ExpectUntouched(old ? OldFile() : Bytes());
    }
  }
}

/// What a system call of a conversion is for, told from its line in a trace.
enum class Role {
  kStartup,         // the loader's and the C library's calls before main: never failed
  kConsoleCheck,    // the C library's look at the console, main's first call
  kInputCheck,      // is the input a directory?
  kInputOpen,       // opening the input
  kInputSize,       // seeking in the input to size it
  kInputRead,       // reading the input
  kInputClose,      // closing the input
  kConsole,         // writing a message
  kOutputLookup,    // lstat of the output path
  kDirectoryOpen,   // opening the directory that holds the target
  kDirectoryClose,  // closing it
  kProbeOpen,       // opening the old file for writing, to ask whether it may be
  kStatusOpen,      // opening the old file, without write access, for its status
  kProbeAccess,     // asking whether the old file may be written (faccessat)
  kProbeStat,       // the status of the old file, through the probe's descriptor
  kProbeAcl,        // the old file's ACL, through a descriptor of it
  kProbeClose,      // closing that descriptor
  kCreate,          // creating the temporary file
  kAttributes,      // owner, group, ACL and mode of the temporary file
  kFileWrite,       // writing the new file
  kFileFlush,       // flushing it
  kFileClose,       // closing it
  kRename,          // renaming it over the old file
  kSyncDirectory,   // flushing the directory after the rename
  kSyncFile,        // flushing the file once more under its new name, for FAT
  kRenamedClose,    // closing the file after the rename
  kOtherLook,       // any other look at the input, the output or their folder
};

/// One system call of a conversion: the call, which of its calls it is
/// (from 1, as strace's `when=` counts), and what it is for.
struct TracedCall {
  std::string call;
  int nth = 0;
  Role role = Role::kStartup;
  std::string line;
};

/// The calls of a conversion that the sweep fails in turn.
const std::vector<std::string> kSweptCalls = {
    "openat",     "read",      "write",        "fsync",    "close",    "rename",     "renameat",
    "renameat2",  "unlink",    "unlinkat",     "lseek",    "readlink", "newfstatat", "faccessat",
    "faccessat2", "flock",     "fstatfs",      "statfs",   "ioctl",    "fchmod",     "fchown",
    "fgetxattr",  "fsetxattr", "fremovexattr", "ftruncate"};

/// The calls of one normal conversion of `input` in `dir`, traced by strace
/// and each sorted by what it is for. The program's own calls begin with
/// the C library's first look at the console, which main makes as it
/// prints the banner: the dynamic loader's calls before it (where the
/// program is not linked statically) are counted but not failed.
std::vector<TracedCall> TraceConversion(const std::string& strace, const std::string& input,
                                        const std::string& dir) {
  std::string call_set;
  for (const std::string& call : kSweptCalls) call_set += (call_set.empty() ? "" : ",") + call;
  const std::string logs = MakeTempDir();
  const std::string log = logs + "/calls.log";
  const ProgramRun run = RunNativeProgramUnder({strace, "-o", log, "-e", "trace=" + call_set},
                                               {input, "out.hfe"}, dir);
  EXPECT_EQ(0, run.status) << run.output;
  std::map<std::string, int> counts;
  // What each open descriptor was opened for.
  std::map<std::string, Role> descriptors;
  std::vector<TracedCall> calls;
  bool started = false;
  bool input_checked = false;
  bool input_opened = false;
  bool renamed = false;
  std::ifstream trace(log);
  for (std::string line; std::getline(trace, line);) {
    const std::size_t paren = line.find('(');
    if (paren == std::string::npos || line.starts_with("+++") || line.starts_with("---")) {
      continue;
    }
    TracedCall traced;
    traced.call = line.substr(0, paren);
    traced.nth = ++counts[traced.call];
    traced.line = line;
    const std::string args = line.substr(paren + 1);
    const std::string fd = args.substr(0, args.find_first_of(",)"));
    const std::string result = line.substr(line.rfind("= ") + 2);
    const auto has = [&](const std::string& text) { return args.find(text) != std::string::npos; };
    const auto opened_for = [&](Role role) {
      return descriptors.count(fd) != 0 ? descriptors[fd] : role;
    };
    const std::string& c = traced.call;
    started = started || fd == "1";
    if (!started) {
      traced.role = Role::kStartup;
    } else if (fd == "1" && c != "write") {
      traced.role = Role::kConsoleCheck;
    } else if (c == "newfstatat" && has("\"" + input + "\"")) {
      traced.role = input_checked ? Role::kOtherLook : Role::kInputCheck;
      input_checked = true;
    } else if (c == "newfstatat" && has("AT_SYMLINK_NOFOLLOW")) {
      traced.role = Role::kOutputLookup;
    } else if (c == "newfstatat") {
      traced.role =
          opened_for(Role::kOtherLook) == Role::kProbeOpen ? Role::kProbeStat : Role::kOtherLook;
    } else if (c == "openat") {
      if (has("\"" + input + "\"")) {
        // A later open of the input looks at it, as the output is compared with it.
        traced.role = input_opened ? Role::kOtherLook : Role::kInputOpen;
        input_opened = true;
      } else if (has("O_EXCL")) {
        traced.role = Role::kCreate;
      } else if (has("O_DIRECTORY")) {
        traced.role = Role::kDirectoryOpen;
      } else if (renamed) {
        traced.role = Role::kSyncFile;
      } else if (has("O_WRONLY") || has("O_RDWR")) {
        traced.role = Role::kProbeOpen;
      } else {
        traced.role = Role::kStatusOpen;
      }
      descriptors[result.substr(0, result.find(' '))] = traced.role;
    } else if (c == "lseek") {
      traced.role = Role::kInputSize;
    } else if (c == "read") {
      traced.role = Role::kInputRead;
    } else if (c == "write") {
      traced.role = fd == "1" ? Role::kConsole : Role::kFileWrite;
    } else if (c == "faccessat" || c == "faccessat2") {
      traced.role = Role::kProbeAccess;
    } else if (c == "fgetxattr") {
      traced.role = Role::kProbeAcl;
    } else if (c == "fchown" || c == "fchmod" || c == "fsetxattr" || c == "fremovexattr") {
      traced.role = Role::kAttributes;
    } else if (c == "rename" || c == "renameat" || c == "renameat2") {
      traced.role = Role::kRename;
      renamed = true;
    } else if (c == "fsync" || c == "close") {
      const Role opened = opened_for(Role::kOtherLook);
      const bool close = c == "close";
      switch (opened) {
        case Role::kInputOpen:
          traced.role = Role::kInputClose;
          break;
        case Role::kProbeOpen:
        case Role::kStatusOpen:
          traced.role = Role::kProbeClose;
          break;
        case Role::kCreate:
          if (renamed) {
            traced.role = close ? Role::kRenamedClose : Role::kSyncFile;
          } else {
            traced.role = close ? Role::kFileClose : Role::kFileFlush;
          }
          break;
        case Role::kDirectoryOpen:
          traced.role = close ? Role::kDirectoryClose : Role::kSyncDirectory;
          break;
        default:
          traced.role = opened;
      }
      if (close) descriptors.erase(fd);
    } else {
      // The status of the folder, its flags, its room, a lock: calls that
      // a rule of their own does not cover, held to the promise alone.
      traced.role = Role::kOtherLook;
    }
    calls.push_back(traced);
  }
  RemoveTree(logs);
  return calls;
}

/// The first call for `role` in `calls`.
const TracedCall& FirstFor(const std::vector<TracedCall>& calls, Role role) {
  const auto found = std::find_if(calls.begin(), calls.end(),
                                  [&](const TracedCall& traced) { return traced.role == role; });
  if (found == calls.end()) throw std::runtime_error("no such call in the trace");
  return *found;
}

/// How a conversion ends when one call fails.
enum class Outcome {
  kConverts,
  kFileNotFound,
  kIncorrectSize,
  kWriteError,
  /// "Write error", though the path holds the whole new file: the rename is
  /// done, but whether it reached the medium is not known.
  kWriteErrorWithTheNewFile,
  /// Done with the new file, or a write error with the path as it was.
  kEither,
};

/// The rule of what a failure of `error` in a call for `role` comes to,
/// with or without an old file at the output path.
Outcome ExpectedOutcome(Role role, const std::string& error, bool with_old) {
  const bool interrupted = error == "EINTR";
  switch (role) {
    // Ignored, done again, or best effort once the file is in place.
    case Role::kStartup:
    case Role::kConsoleCheck:
    case Role::kInputCheck:
    case Role::kInputClose:
    case Role::kConsole:
    case Role::kStatusOpen:  // the status is taken from the path instead
    case Role::kProbeStat:   // the path is looked at again
    case Role::kProbeClose:
    case Role::kDirectoryClose:
      return Outcome::kConverts;
    // Without the old file's ACL, or with a group, an ACL or a mode that the
    // new file cannot be given, it could grant more than the old file:
    // only an interrupted call, made again, lets it through.
    case Role::kProbeAcl:
    case Role::kAttributes:
      return interrupted ? Outcome::kConverts : Outcome::kWriteError;
    case Role::kInputOpen:
      return Outcome::kFileNotFound;
    case Role::kInputSize:
      return Outcome::kIncorrectSize;
    case Role::kInputRead:  // the C++ library reads again after a signal
      return interrupted ? Outcome::kConverts : Outcome::kIncorrectSize;
    case Role::kOutputLookup:
      return Outcome::kWriteError;
    // Without the directory's descriptor Done could not be promised: nothing
    // is written.
    case Role::kDirectoryOpen:
      return interrupted ? Outcome::kEither : Outcome::kWriteError;
    // Refused where the system says that the old file may not be written.
    case Role::kProbeAccess:
      return error == "EACCES" ? Outcome::kWriteError : Outcome::kEither;
    // A call that a signal interrupted is made again; any other failure of
    // the temporary file keeps the old one.
    case Role::kProbeOpen:
    case Role::kFileWrite:
    case Role::kFileFlush:
    case Role::kFileClose:
    case Role::kRename:
      return interrupted ? Outcome::kConverts : Outcome::kWriteError;
    // Another name after a signal; in place over an old file that holds the
    // new one where no new file may be made, or none finds room.
    case Role::kCreate:
      if (interrupted) return Outcome::kConverts;
      if (error == "EACCES" || error == "ENOSPC") {
        return with_old ? Outcome::kConverts : Outcome::kWriteError;
      }
      return Outcome::kWriteError;
    // The rename is done: the path holds the new file, but Done waits for
    // the file and the directory to reach the medium. A flush that a signal
    // interrupted is made again, and a close that it interrupted has still
    // released the file: Done.
    case Role::kSyncFile:
    case Role::kRenamedClose:
    case Role::kSyncDirectory:
      return interrupted ? Outcome::kConverts : Outcome::kWriteErrorWithTheNewFile;
    case Role::kOtherLook:
      return Outcome::kEither;
  }
  return Outcome::kWriteError;
}

// Every system call that a conversion makes fails in turn, at each of its
// calls in a normal run, with an error that writing in place may get round
// (no right, no room), one that nothing gets round (an I/O error), and an
// interruption by a signal. What each comes to is decided by the rule above
// from what the call is for, and checked with the promise: a converted file
// and "Done", or the failure's message and the output path as it was, but
// for a failed flush of the directory, which finds the new file already in
// place. Only the program's own calls are failed, so that the sweep holds
// for a program linked dynamically as for a static one.
TEST_F(ReplaceEndToEndTest, EveryFailingSystemCallLeavesTheOldOrTheWholeNewFile) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace runs the program");
  STRACE_OR_SKIP(strace);
  for (const std::string input : {"disk.dsk", "disk.aim"}) {
    for (const bool with_old : {true, false}) {
      const Bytes old = with_old ? OldFile() : Bytes();
      Prepare(old);
      const std::vector<TracedCall> calls = TraceConversion(strace, input, dir_);
      ASSERT_EQ(3, std::count_if(calls.begin(), calls.end(), [](const TracedCall& traced) {
                  return traced.role == Role::kFileWrite;
                }));
      for (const TracedCall& traced : calls) {
        if (traced.role == Role::kStartup) continue;
        for (const std::string error : {"ENOSPC", "EACCES", "EIO", "EINTR"}) {
          const std::string fault =
              traced.call + ":error=" + error + ":when=" + std::to_string(traced.nth);
          SCOPED_TRACE(testing::Message()
                       << input << (with_old ? ", old file, " : ", no old file, ") << fault << ": "
                       << traced.line);
          Prepare(old);
          const ProgramRun run = RunInjected(strace, {fault}, {input, "out.hfe"}, dir_);
          switch (ExpectedOutcome(traced.role, error, with_old)) {
            case Outcome::kConverts:
              EXPECT_EQ(0, run.status) << run.output;
              // Only a failing write to the console may hide "Done".
              if (traced.role != Role::kConsole) {
                EXPECT_TRUE(run.output.ends_with(kConverted)) << run.output;
              }
              ExpectConverted(input);
              break;
            case Outcome::kFileNotFound:
              EXPECT_EQ(kFailure, run.status);
              EXPECT_TRUE(run.output.ends_with("File not found\n")) << run.output;
              ExpectUntouched(old);
              break;
            case Outcome::kIncorrectSize:
              EXPECT_EQ(kFailure, run.status);
              EXPECT_TRUE(run.output.ends_with("Incorrect file size\n")) << run.output;
              ExpectUntouched(old);
              break;
            case Outcome::kWriteError:
              EXPECT_EQ(kFailure, run.status);
              EXPECT_TRUE(run.output.ends_with(kWriteFailed)) << run.output;
              ExpectUntouched(old);
              break;
            case Outcome::kWriteErrorWithTheNewFile:
              EXPECT_EQ(kFailure, run.status);
              EXPECT_TRUE(run.output.ends_with(kWriteFailed)) << run.output;
              ExpectConverted(input);
              break;
            case Outcome::kEither:
              if (run.status == 0) {
                EXPECT_TRUE(run.output.ends_with(kConverted)) << run.output;
                ExpectConverted(input);
              } else {
                EXPECT_EQ(kFailure, run.status);
                EXPECT_TRUE(run.output.ends_with(kWriteFailed)) << run.output;
                ExpectUntouched(old);
              }
              break;
          }
        }
      }
    }
  }
}

// The new file reaches the medium before its name does, and its name
// before "Done": the flush of the file, the rename, the flush of the file
// once more (FAT keeps the name with it), then the flush of the directory
// that holds the name.
TEST_F(ReplaceEndToEndTest, TheFileIsFlushedBeforeTheRenameAndTheDirectoryAfterIt) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace runs the program");
  STRACE_OR_SKIP(strace);
  Prepare(OldFile());
  std::vector<Role> order;
  for (const TracedCall& traced : TraceConversion(strace, "disk.dsk", dir_)) {
    const bool directory_flush = traced.role == Role::kSyncDirectory && traced.call == "fsync";
    if (traced.role == Role::kFileFlush || traced.role == Role::kRename ||
        traced.role == Role::kSyncFile || directory_flush) {
      order.push_back(traced.role);
    }
  }
  EXPECT_EQ(
      (std::vector<Role>{Role::kFileFlush, Role::kRename, Role::kSyncFile, Role::kSyncDirectory}),
      order);
}

// A signal at an exact moment of the write, delivered by strace as the
// program enters a system call.
TEST_F(ReplaceEndToEndTest, ASignalDuringTheWriteLeavesTheOldOrTheWholeNewFile) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace runs the program");
  STRACE_OR_SKIP(strace);
  const auto at = [](const TracedCall& traced, int later = 0) {
    return traced.call + ":when=" + std::to_string(traced.nth + later);
  };
  for (const bool with_old : {true, false}) {
    const Bytes old = with_old ? OldFile() : Bytes();
    // The calls are counted in a normal run, with or without the old file.
    Prepare(old);
    const std::vector<TracedCall> calls = TraceConversion(strace, "disk.dsk", dir_);
    const TracedCall& create = FirstFor(calls, Role::kCreate);
    const TracedCall& first_write = FirstFor(calls, Role::kFileWrite);
    // No temporary file may be made: the file is written in place. Its
    // writes are those of the temporary file in a normal run.
    const std::string no_temporary = "openat:error=EACCES:when=" + std::to_string(create.nth);
    ASSERT_EQ(Role::kConsole, calls.back().role) << "the run ends with Done";
    const TracedCall& done = calls.back();
    const struct {
      std::string moment, signal_at;
      After after_kill, after_interrupt;
      std::string other_fault;
    } kMoments[] = {
        // The signals are held back while the temporary file is created
        // and recorded: an interrupting one then removes it.
        {"creating the temporary file", at(create), kOld, kOld, ""},
        {"entering the first write", at(first_write), kOld, kOld, ""},
        {"after the first write", at(first_write, 1), kOld, kOld, ""},
        {"entering the flush", at(FirstFor(calls, Role::kFileFlush)), kOld, kOld, ""},
        // The rename itself is never interrupted: a signal waits for it.
        {"entering the rename", at(FirstFor(calls, Role::kRename)), kOld, kNew, ""},
        {"printing Done", at(done), kNew, kNew, ""},
        // Written in place, a file that an interrupting signal stops is
        // emptied (a kill leaves what was written, as it would of any
        // program); once it is complete, a signal leaves it there.
        {"the first write in place", at(first_write), kEmptied, kEmptied, no_temporary},
        {"the last write in place", at(first_write, 2), kEmptied, kEmptied, no_temporary},
        {"printing Done after writing in place", at(done), kNew, kNew, no_temporary},
    };
    for (const auto& m : kMoments) {
      for (const int signal_number : {SIGKILL, SIGINT, SIGTERM}) {
        if (!m.other_fault.empty() && !with_old) continue;  // nothing to write in place over
        const After expected = signal_number == SIGKILL ? m.after_kill : m.after_interrupt;
        if (expected == kEmptied && signal_number == SIGKILL) continue;  // no chance to empty it
        SCOPED_TRACE(testing::Message() << m.moment << ", signal " << signal_number
                                        << (with_old ? ", old file" : ", no old file"));
        Prepare(old);
        const std::size_t colon = m.signal_at.find(':');
        std::vector<std::string> faults = {m.signal_at.substr(0, colon) +
                                           ":signal=" + std::to_string(signal_number) +
                                           m.signal_at.substr(colon)};
        if (!m.other_fault.empty()) faults.push_back(m.other_fault);
        const ProgramRun run = RunInjected(strace, faults, {"disk.dsk", "out.hfe"}, dir_);
        EXPECT_EQ(KilledBy(signal_number), run.status) << run.output;
        if (signal_number == SIGKILL) {
          // No chance to clean up: at most the temporary file stays behind.
          for (const std::string& name : Files()) {
            EXPECT_TRUE(name == "disk.aim" || name == "disk.dsk" || name == "disk.hfe" ||
                        name.ends_with(".tmp"))
                << name;
          }
          for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path().extension() == ".tmp") fs::remove(entry.path());
          }
        }
        ExpectLeft(expected, old);
      }
    }
  }
}

TEST_F(ReplaceEndToEndTest, ALinkIsKeptAndTheFileItLeadsToIsReplaced) {
  SKIP_UNLESS_POSIX_RUNNER("symbolic links and a cap on file sizes");
  const std::string banner = Banner();
  // A chain of relative links, each against its own directory.
  fs::create_directories(Path("stick"));
  fs::create_directories(Path("links"));
  fs::create_symlink("../stick/disk.hfe", Path("links/one"));
  fs::create_symlink("links/one", Path("disk.hfe"));
  const std::vector<std::string> tree = {"disk.aim",  "disk.dsk", "disk.hfe",      "links",
                                         "links/one", "stick",    "stick/disk.hfe"};
  Put("stick/disk.hfe", OldFile());
  ProgramRun run = RunProgram({"disk.dsk", "out.hfe"}, dir_, {1 << 20, 0});
  EXPECT_EQ(banner + "Reading  ... DSK ... 840K\n" + kWriteFailed, run.output);
  EXPECT_TRUE(OldFile() == ReadFile(Path("stick/disk.hfe")));
  EXPECT_EQ(tree, Files());

  run = Run({"disk.dsk", "out.hfe"});
  EXPECT_EQ(banner + "Reading  ... DSK ... 840K\n" + kConverted, run.output);
  EXPECT_EQ("links/one", fs::read_symlink(Path("disk.hfe")));
  EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(Path("stick/disk.hfe")));
  EXPECT_EQ(tree, Files());

  // A link that leads nowhere is written through: its target is created.
  fs::remove(Path("stick/disk.hfe"));
  run = Run({"disk.aim", "out.hfe"});
  EXPECT_EQ(banner + "Reading  ... IAM ... 840K\n" + kConverted, run.output);
  EXPECT_TRUE(converted_.at("disk.aim") == ReadFile(Path("stick/disk.hfe")));
  EXPECT_EQ(tree, Files());
}

// The link at the output path changes while the file is flushed: pointed
// at another file, the link no longer leads to the file that would be
// replaced, and nothing is replaced; the file it leads to replaced by
// another program (a rename, as another conversion makes), it still does,
// and that file is replaced.
TEST_F(ReplaceEndToEndTest, ALinkThatChangesDuringTheFlushIsFollowedOnlyWhereItStillLeads) {
  SKIP_UNLESS_NATIVE_UNTRACED("strace stops the program");
  STRACE_OR_SKIP(strace);
  const Bytes other(kHfeSize, 0x77);
  // The link is looked at before the rename and after it; a change at any
  // moment ends in a write error, and the file it leads to now is left alone.
  const struct {
    std::string change, stop;
    bool repoint, renamed;
    std::string expected_output;
  } kCases[] = {
      {"the link pointed elsewhere before the rename", "fsync:when=1", true, false, kWriteFailed},
      {"the link pointed elsewhere as the rename begins", "renameat:when=1", true, true,
       kWriteFailed},
      {"the link pointed elsewhere after the rename", "fsync:when=2", true, true, kWriteFailed},
      {"the file renamed over by another program", "fsync:when=1", false, true, kConverted},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.change);
    Prepare(Bytes());
    Put("a/disk.hfe", OldFile());
    Put("b/disk.hfe", other);
    fs::create_symlink("a/disk.hfe", Path("disk.hfe"));
    bool stopped = false;
    const ProgramRun run = RunStoppedAt(
        strace, c.stop, {"disk.dsk", "out.hfe"}, dir_,
        [&](pid_t) {
          if (c.repoint) {
            fs::remove(Path("disk.hfe"));
            fs::create_symlink("b/disk.hfe", Path("disk.hfe"));
          } else {
            Put("a/replacement", other);
            fs::rename(Path("a/replacement"), Path("a/disk.hfe"));
          }
        },
        &stopped);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(run.output.ends_with(c.expected_output)) << run.output;
    EXPECT_EQ(c.repoint ? kFailure : 0, run.status);
    EXPECT_TRUE(ReadFile(Path("b/disk.hfe")) == other);
    EXPECT_TRUE(ReadFile(Path("a/disk.hfe")) ==
                (c.renamed ? converted_.at("disk.dsk") : OldFile()));
    EXPECT_EQ((std::vector<std::string>{"a", "a/disk.hfe", "b", "b/disk.hfe", "disk.aim",
                                        "disk.dsk", "disk.hfe"}),
              Files());
  }
}

TEST_F(ReplaceEndToEndTest, ANewFileGetsTheUsualModeAndAReplacedFileKeepsItsOwn) {
  SKIP_UNLESS_POSIX_RUNNER("POSIX permission bits");
  const mode_t saved_umask = umask(022);
  const struct {
    std::string name;
    int old_mode;  // 0: no old file
    fs::perms expected;
  } kCases[] = {
      {"new", 0, fs::perms(0644)},
      {"private", 0600, fs::perms(0600)},
      {"group", 0640, fs::perms(0640)},
      {"others", 0604, fs::perms(0604)},
      // Wider than the umask lets a new file be: still the old file's own.
      {"everyone", 0666, fs::perms(0666)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Prepare(c.old_mode == 0 ? Bytes() : OldFile());
    if (c.old_mode != 0) fs::permissions(Path("disk.hfe"), fs::perms(c.old_mode));
    EXPECT_EQ(0, Run({"disk.dsk", "out.hfe"}).status);
    EXPECT_EQ(c.expected, fs::status(Path("disk.hfe")).permissions() & fs::perms::all);
    ExpectConverted("disk.dsk");
  }
  umask(saved_umask);
}

// A directory that may not be written, even by root: its files can still be
// rewritten in place, but no temporary file can be made beside them. A file
// that may not be written is refused, though its directory would let a
// rename replace it.
TEST_F(ReplaceEndToEndTest, AFileInADirectoryThatMayNotBeWrittenIsConvertedInPlace) {
  SKIP_UNLESS_POSIX_RUNNER("an immutable directory (chattr +i)");
  fs::create_directories(Path("locked"));
  fs::copy_file(Path("disk.dsk"), Path("locked/disk.dsk"));
  Put("locked/disk.hfe", OldFile());
  Put("locked/other.dsk", RandomBytes(kSectorImageSize, 23));
  Put("disk.hfe", OldFile());
  if (!SetInodeFlag(Path("locked"), FS_IMMUTABLE_FL, true)) {
    GTEST_SKIP() << "the file system of " << dir_ << " cannot make a directory immutable";
  }
  SetInodeFlag(Path("disk.hfe"), FS_IMMUTABLE_FL, true);
  const std::string banner = Banner();
  const ProgramRun converted = Run({"locked/disk.dsk", "out.hfe"});
  // No file of its own can be created there at all.
  const ProgramRun not_created = Run({"locked/other.dsk", "out.hfe"});
  const ProgramRun not_replaced = Run({"disk.dsk", "out.hfe"});
  SetInodeFlag(Path("locked"), FS_IMMUTABLE_FL, false);
  SetInodeFlag(Path("disk.hfe"), FS_IMMUTABLE_FL, false);
  EXPECT_EQ(banner + "Reading  ... DSK ... 840K\n" + kConverted, converted.output);
  EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(Path("locked/disk.hfe")));
  for (const ProgramRun& refused : {not_created, not_replaced}) {
    EXPECT_EQ(banner + "Reading  ... DSK ... 840K\n" + kWriteFailed, refused.output);
    EXPECT_EQ(kFailure, refused.status);
  }
  EXPECT_FALSE(fs::exists(Path("locked/other.hfe")));
  EXPECT_EQ(3, std::distance(fs::directory_iterator(Path("locked")), fs::directory_iterator()));
  EXPECT_TRUE(OldFile() == ReadFile(Path("disk.hfe")));
  fs::remove_all(Path("locked"));
  ExpectUntouched(OldFile());
}

// disk.dsk and disk.aim side by side both write disk.hfe.
TEST_F(ReplaceEndToEndTest, TwoConversionsOfOneOutputPathLeaveOneWholeFile) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    if (round % 2 == 1) Put("disk.hfe", OldFile());
    ProgramRun aim;
    std::thread other([&] { aim = Run({"disk.aim", "out.hfe"}); });
    const ProgramRun dsk = Run({"disk.dsk", "out.hfe"});
    other.join();
    EXPECT_EQ(0, dsk.status);
    EXPECT_EQ(0, aim.status);
    const Bytes result = ReadFile(Path("disk.hfe"));
    EXPECT_TRUE(result == converted_.at("disk.dsk") || result == converted_.at("disk.aim"));
    EXPECT_EQ((std::vector<std::string>{"disk.aim", "disk.dsk", "disk.hfe"}), Files());
  }
}

// Windows does not tell names apart by case: the output DISK.hfe is the old
// disk.hfe, which keeps the spelling of its name when it is replaced.
TEST_F(ReplaceEndToEndTest, OnWindowsAReplacedFileKeepsTheSpellingOfItsName) {
  if (!RunnerIsWindows()) GTEST_SKIP() << "only Windows tells no names apart by case";
  fs::create_directories(Path("upper"));
  fs::copy_file(Path("disk.dsk"), Path("upper/DISK.DSK"));
  Put("upper/disk.hfe", OldFile());
  const ProgramRun run = Run({"upper/DISK.DSK", "out.hfe"});
  EXPECT_EQ(Banner() + "Reading  ... DSK ... 840K\n" + kConverted, run.output);
  EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(Path("upper/disk.hfe")));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Path("upper"))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"DISK.DSK", "disk.hfe"}), names);
}

// The temporary file's name is the output's with a suffix; where that would
// pass the longest name a directory holds, the stem is shortened.
TEST_F(ReplaceEndToEndTest, AnOutputWithTheLongestNameIsReplaced) {
  const std::string stem(251, 'n');  // the output's name is 255 bytes long
  fs::copy_file(Path("disk.dsk"), Path(stem + ".dsk"));
  Put(stem + ".hfe", OldFile());
  const ProgramRun run = Run({stem + ".dsk", "out.hfe"});
  EXPECT_EQ(Banner() + "Reading  ... DSK ... 840K\n" + kConverted, run.output);
  EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(Path(stem + ".hfe")));
  EXPECT_EQ((std::vector<std::string>{"disk.aim", "disk.dsk", stem + ".dsk", stem + ".hfe"}),
            Files());
}

// A chain of links, each leading to the next, as long as the kernel follows
// (40 in all): the file at its end is replaced, and every link stays.
TEST_F(ReplaceEndToEndTest, AChainOfLinksAsLongAsTheKernelFollowsLeadsToTheReplacedFile) {
  SKIP_UNLESS_POSIX_RUNNER("symbolic links");
  for (const int links : {10, 40}) {
    SCOPED_TRACE(testing::Message() << "a chain of " << links << " links");
    Prepare(Bytes());
    Put("stick/disk.hfe", OldFile());
    std::string next = "stick/disk.hfe";
    for (int i = links - 1; i > 0; --i) {
      const std::string link = "link" + std::to_string(i);
      fs::create_symlink(next, Path(link));
      next = link;
    }
    fs::create_symlink(next, Path("disk.hfe"));
    const ProgramRun run = Run({"disk.dsk", "out.hfe"});
    EXPECT_EQ(Banner() + "Reading  ... DSK ... 840K\n" + kConverted, run.output);
    EXPECT_TRUE(converted_.at("disk.dsk") == ReadFile(Path("stick/disk.hfe")));
    EXPECT_EQ(next, fs::read_symlink(Path("disk.hfe")).string());
    EXPECT_EQ(static_cast<std::size_t>(links) + 4, Files().size());
  }
}

}  // namespace
