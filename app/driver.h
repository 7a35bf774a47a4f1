// The command-line driver: checks the arguments and the names, loads the
// input image and runs the conversion stages.
#ifndef TRACKLOOM_APP_DRIVER_H_
#define TRACKLOOM_APP_DRIVER_H_

#include <cstdint>
#include <fstream>
#include <string>

#include "app/names.h"

/// Returns the size of `file` in bytes, leaving it positioned at its start;
/// -1 when it cannot be sized (a pipe, say).
std::int64_t SizeFile(std::ifstream& file);

/// Runs one conversion for the command line (argc, argv) and returns the
/// exit status: 0 on success or when no argument is given, -1 on failure.
int RunTrackloom(int argc, const char* const* argv);

#endif  // TRACKLOOM_APP_DRIVER_H_
