// The command-line driver: checks the arguments and the names, loads the
// input image and runs the conversion stages.
#ifndef TRACKLOOM_APP_DRIVER_H_
#define TRACKLOOM_APP_DRIVER_H_

#include <cstdint>
#include <fstream>
#include <string>

/// The first argument, unchanged.
extern std::string g_input_name;
/// The second argument, unchanged.
extern std::string g_output_name;
/// The input name from its last '.' on, lowered.
extern std::string g_input_extension;
/// The output name from its last '.' on, lowered.
extern std::string g_output_extension;

/// Returns the size of `file` in bytes, leaving it positioned at its start;
/// -1 when it cannot be sized (a pipe, say).
std::int64_t SizeFile(std::ifstream& file);

/// Returns `name` from its last '.' to its end, or "" when it has no '.'.
/// The directory part counts: "images.old/disk" has the extension ".old/disk".
std::string ExtensionOf(const std::string& name);

/// Returns `text` with 'A' to 'Z' lowered and every other byte unchanged,
/// whatever the locale.
std::string LowerAscii(std::string text);

/// Returns the input name up to its last '.', followed by ".hfe"; the input
/// name must have a '.'.
std::string ComposeOutputPath(const std::string& input_name);

/// Runs one conversion for the command line (argc, argv) and returns the
/// exit status: 0 on success or when no argument is given, -1 on failure.
int RunTrackloom(int argc, const char* const* argv);

#endif  // TRACKLOOM_APP_DRIVER_H_
