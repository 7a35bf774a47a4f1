// The driver of trackloom-read: the options and the inputs, and for each
// input its HFE file loaded and read (app/read_image.h), the damage report
// and the map printed, and the DSK file written beside it.
#ifndef TRACKLOOM_APP_READ_DRIVER_H_
#define TRACKLOOM_APP_READ_DRIVER_H_

#include "app/names.h"
#include "app/read_image.h"

/// Exit status: every sector of every input read good.
inline constexpr int kReadAllGood = 0;
/// Exit status: every DSK written, but some sectors are damaged.
inline constexpr int kReadSomeDamaged = 1;
/// Exit status: an input could not be read at all or an output not written.
inline constexpr int kReadFailed = 2;

/// Runs trackloom-read for the command line (argc, argv) and returns its exit
/// status: kReadAllGood, kReadSomeDamaged or kReadFailed.
int RunTrackloomRead(int argc, const char* const* argv);

#endif  // TRACKLOOM_APP_READ_DRIVER_H_
