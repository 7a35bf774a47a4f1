// The names of the programs' files: the converter's two arguments and
// their check, an extension taken as the programs take it, and the name of
// each output beside its input. Every driver, the page's too, names its
// files with these.
#ifndef TRACKLOOM_APP_NAMES_H_
#define TRACKLOOM_APP_NAMES_H_

#include <string>

/// The first argument, unchanged.
extern std::string g_input_name;
/// The second argument, unchanged.
extern std::string g_output_name;
/// The input name from its last '.' on, lowered.
extern std::string g_input_extension;
/// The output name from its last '.' on, lowered.
extern std::string g_output_extension;

/// Returns `name` from its last '.' to its end, or "" when it has no '.'.
/// The directory part counts: "images.old/disk" has the extension ".old/disk".
std::string ExtensionOf(const std::string& name);

/// Returns `text` with 'A' to 'Z' lowered and every other byte unchanged,
/// whatever the locale.
std::string LowerAscii(std::string text);

/// Returns the input name up to its last '.', followed by ".hfe"; the input
/// name must have a '.'.
std::string ComposeOutputPath(const std::string& input_name);

/// Returns the DSK path of an input: its name with a final ".hfe" or ".scp"
/// (in any case) replaced by ".dsk", or with ".dsk" added when it has none.
std::string ComposeDskPath(const std::string& input_name);

/// Checks the two names of a conversion, g_input_name and g_output_name,
/// as the converter takes them, and sets their extensions. Returns "" or the
/// converter's message of the first that is refused: "Incorrect input file
/// name\n", "Incorrect output file name\n" or "Filename extension cannot be
/// null\n".
const char* CheckNames();

#endif  // TRACKLOOM_APP_NAMES_H_
