// Feeds arbitrary argument strings to the name rules: the extension of a
// name, its ASCII lowering and the output path, and the driver's whole
// reaction to a command line up to opening the input.
//
// The input is split at its zero bytes into arguments, the way they reach a
// program (no argument can hold a zero byte). Each argument is checked
// against the rules on its own; then the command line is run through the
// driver, whose console output after the banner must be the message that
// the rules give. The input name is placed inside an empty directory, so
// that no input can be found and nothing is ever read or written: every
// command line that passes the name rules ends with "File not found".
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/driver.h"

namespace {

std::string g_empty_dir;
std::string g_banner;

void RemoveEmptyDir() { std::filesystem::remove(g_empty_dir); }

[[noreturn]] void Fail(const std::string& what, const std::string& name) {
  std::fprintf(stderr, "name_rules_fuzzer: %s for the name \"%s\"\n", what.c_str(), name.c_str());
  RemoveEmptyDir();
  std::abort();
}

std::string Lowered(const std::string& text) {
  std::string lowered;
  for (const char c : text) lowered += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  return lowered;
}

void CheckName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const std::string extension = ExtensionOf(name);
  if (dot == std::string::npos) {
    if (!extension.empty()) Fail("an extension without a dot", name);
  } else if (extension != name.substr(dot)) {
    Fail("the extension does not start at the last dot", name);
  }

  const std::string lowered = LowerAscii(name);
  if (lowered != Lowered(name)) Fail("lowering changed more than 'A' to 'Z'", name);

  if (dot != std::string::npos) {
    const std::string path = ComposeOutputPath(name);
    if (path != name.substr(0, dot) + ".hfe") Fail("the output path is not stem + .hfe", name);
    if (ExtensionOf(path) != ".hfe") Fail("the output path has another extension", name);
  }
}

/// The message the rules give for a command line whose input cannot be
/// found, after the banner; "" for the banner alone.
std::string ExpectedMessage(const std::vector<std::string>& args) {
  if (args.empty()) return "";
  if (args.size() > 2) return "Syntax error\n";
  const std::string& input = args[0];
  const std::string output = args.size() > 1 ? args[1] : "";
  const std::size_t input_dot = input.rfind('.');
  const std::size_t output_dot = output.rfind('.');
  if (input_dot == std::string::npos || output_dot == std::string::npos) {
    return "Filename extension cannot be null\n";
  }
  const std::string input_extension = Lowered(input.substr(input_dot));
  if (input_extension != ".dsk" && input_extension != ".aim") return "Incorrect input file name\n";
  if (Lowered(output.substr(output_dot)) != ".hfe") return "Incorrect output file name\n";
  return "File not found\n";
}

/// Runs the driver on the command line, with its console captured.
std::pair<int, std::string> RunDriver(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"trackloom"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream console;
  std::streambuf* const saved = std::cout.rdbuf(console.rdbuf());
  const int status = RunTrackloom(static_cast<int>(argv.size()), argv.data());
  std::cout.rdbuf(saved);
  return {status, console.str()};
}

/// True when the name climbs out of the directory it is placed in.
bool LeavesItsDirectory(const std::string& name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find('/', start);
    if (name.compare(start, end - start, "..") == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  std::string pattern = (std::filesystem::temp_directory_path() / "trackloom-fuzz-XXXXXX").string();
  // A dot in the directory would add an extension to every input name.
  if (pattern.find('.') != std::string::npos || mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "name_rules_fuzzer: no empty directory without a dot in %s\n",
                 pattern.c_str());
    std::exit(1);
  }
  g_empty_dir = pattern;
  std::atexit(RemoveEmptyDir);
  g_banner = RunDriver({}).second;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    args.emplace_back();
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        args.emplace_back();
      } else {
        args.back() += static_cast<char>(data[i]);
      }
    }
  }
  for (const std::string& arg : args) CheckName(arg);

  if (!args.empty()) {
    if (LeavesItsDirectory(args[0])) return 0;
    args[0] = g_empty_dir + "/" + args[0];
  }
  const auto [status, console] = RunDriver(args);
  const std::string expected = ExpectedMessage(args);
  const std::string name = args.empty() ? "" : args[0];
  if (console != g_banner + expected) Fail("the driver printed \"" + console + "\"", name);
  if (status != (args.empty() ? 0 : -1)) Fail("exit status " + std::to_string(status), name);
  return 0;
}
