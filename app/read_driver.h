// The driver of trackloom-read: the options and the inputs, and for each
// input the reading of the HFE file into a sector image, the damage report
// and the map, and the DSK file written beside it.
#ifndef TRACKLOOM_APP_READ_DRIVER_H_
#define TRACKLOOM_APP_READ_DRIVER_H_

#include <cstdint>
#include <string>

#include "hfe/hfe_reader.h"
#include "track/track_reader.h"

/// The track data of the cylinder being read, as the file holds it, and the
/// work of reading its sides: an HFE file is read one cylinder at a time.
extern std::uint8_t g_cylinder_area[kMaxCylinderAreaBytes];
extern TrackSideWork g_side_work;

/// Exit status: every sector of every input read good.
inline constexpr int kReadAllGood = 0;
/// Exit status: every DSK written, but some sectors are damaged.
inline constexpr int kReadSomeDamaged = 1;
/// Exit status: an input could not be read at all or an output not written.
inline constexpr int kReadFailed = 2;

/// Returns the DSK path of an input: its name with a final ".hfe" (in any
/// case) replaced by ".dsk", or with ".dsk" added when it has none.
std::string ComposeDskPath(const std::string& input_name);

/// Returns the report line of every sector of g_sector_damage that is not
/// good, each "NAME: cylinder C side H sector S: MESSAGE\n".
std::string ReportDamage(const std::string& input_name);

/// Returns the sector map of g_sector_damage: a heading, one line per
/// cylinder with the letters of both sides' 21 sectors, and the legend.
std::string DrawSectorMap();

/// Runs trackloom-read for the command line (argc, argv) and returns its exit
/// status: kReadAllGood, kReadSomeDamaged or kReadFailed.
int RunTrackloomRead(int argc, const char* const* argv);

#endif  // TRACKLOOM_APP_READ_DRIVER_H_
