// The reading of an HFE file or an SCP flux file into the sector image and
// the damage of every sector, and the texts that tell of it: the damage
// report and the sector map. trackloom-read, the page, the tests, the fuzz
// targets and the benchmarks all read a disk with ReadHfeImage or
// ReadScpImage, which ask for the file's bytes a piece at a time: an HFE
// file's header, its track list, then each cylinder's area in turn; an SCP
// file's header and track table, then each track's header and the flux of
// its revolutions.
#ifndef TRACKLOOM_APP_READ_IMAGE_H_
#define TRACKLOOM_APP_READ_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/tasks.h"
#include "track/track_reader.h"

/// The work of reading a track side, too large for a stack.
extern TrackSideWork g_side_work;

/// Why a file that is an HFE file of this disk's geometry is refused when
/// none of its track sides holds an address field of this format.
inline constexpr const char* kNoSectorFound =
    "not a disk of this format: not one of its sectors was found";

/// Returns "" when a file of `size` bytes may be an HFE file that the
/// reader reads, or why not: a larger file is refused before it is read.
std::string RefuseHfeFileSize(std::uint64_t size);

/// The largest SCP file that the reader reads: a capture of this disk at 5
/// revolutions a track is about 65 MB; twice that leaves room for a drive
/// that turns slowly or a capture with a revolution more.
inline constexpr std::uint64_t kScpFileLimit = std::uint64_t{128} << 20;

/// Returns "" when a file of `size` bytes may be an SCP file that the
/// reader reads, or why not: a larger file is refused before it is read.
std::string RefuseScpFileSize(std::uint64_t size);

/// Gives the `size` bytes of the file being read from byte `offset` on:
/// where they stand, or nullptr when they cannot be read. No piece is
/// longer than kMaxCylinderAreaBytes. ReadScpImage may call it from several
/// workers at once (ReadTaskRunner), and the bytes it gives must stay where
/// they stand until the same worker's next call.
using ReadFileBytes = std::function<const std::uint8_t*(std::size_t offset, std::size_t size)>;

/// A task of a reading: the platform's kind of task (platform/tasks.h).
using ReadTask = Task;

/// How a reading runs its tasks: `run(count, workers, task)` calls task(t,
/// w) once for every t below `count`, on up to `workers` workers at once,
/// never two tasks with the same w at once, and returns when all have
/// ended. The program passes the platform's RunTasks (platform/tasks.h);
/// the page, the tests and the fuzz targets may run them in order.
struct ReadTaskRunner {
  std::function<void(std::size_t count, std::size_t workers, const ReadTask& task)> run;
  std::size_t workers = 1;
};

/// The runner of every task on the calling thread, one after another: the
/// platform's RunTasks on one worker.
ReadTaskRunner RunInOrder();

/// The most workers that ReadScpImage reads with, each with a work of its
/// own of 9 MiB, of which a capture of this disk fills about 1 MiB.
inline constexpr std::size_t kMaxReadWorkers = kMaxWorkers;

/// Reads the HFE file of `file_size` bytes whose pieces `read_bytes` gives
/// into g_sector_image, which must be obtained, and g_sector_damage: checks
/// its size, header and track list, then reads every track side. Returns ""
/// or why the file is refused, in the reader's words: "cannot be read" when
/// a piece could not be, kNoSectorFound among the others.
std::string ReadHfeImage(std::size_t file_size, const ReadFileBytes& read_bytes);

/// ReadHfeImage of the `size` bytes of a file at `file`.
std::string ReadHfeImage(const std::uint8_t* file, std::size_t size);

/// Reads the SCP file of `file_size` bytes whose pieces `read_bytes` gives
/// into g_sector_image, which must be obtained, and g_sector_damage: checks
/// its size, header and track table, then for each track side its header,
/// gathers the flux of all its revolutions a piece at a time, recovers their
/// cells as one stream and reads it, and adds up the file's checksum. The
/// track sides and the pieces of the checksum are tasks of `runner`, each
/// side reading into its own sectors with its worker's work. Returns "" or
/// why the file is refused, in the reader's words: where several sides are
/// refused, the first side's reason; sets `warning` to "" or, where the file
/// is read, the warning that its checksum does not match. Whatever the
/// workers and the order of the tasks, the sectors, their damage, the
/// refusal and the warning are the same. The work of each worker, 9 MiB, is
/// allocated at the first call that uses it and kept; with fewer workers
/// where the memory is short, and std::bad_alloc thrown where not even one
/// work can be had.
std::string ReadScpImage(std::size_t file_size, const ReadFileBytes& read_bytes,
                         std::string& warning, const ReadTaskRunner& runner = RunInOrder());

/// ReadScpImage of the `size` bytes of a file at `file`.
std::string ReadScpImage(const std::uint8_t* file, std::size_t size, std::string& warning,
                         const ReadTaskRunner& runner = RunInOrder());

/// Reads the file of `file_size` bytes as ReadScpImage where it begins with
/// the SCP signature, else as ReadHfeImage, each refusing a file too large
/// for its kind before anything but the signature is read.
std::string ReadDiskImage(std::uint64_t file_size, const ReadFileBytes& read_bytes,
                          std::string& warning, const ReadTaskRunner& runner = RunInOrder());

/// The sectors of g_sector_damage that read good.
std::size_t CountGoodSectors();

/// Returns the report line of every sector of g_sector_damage that is not
/// good, each "NAME: cylinder C side H sector S: MESSAGE\n".
std::string ReportDamage(const std::string& input_name);

/// Returns the last line of a disk's report when its DSK is written:
/// "NAME: G of 3360 sectors good, written to OUTPUT\n".
std::string ReportGoodSectors(const std::string& input_name, const std::string& output_name);

/// Returns the sector map of g_sector_damage: a heading, one line per
/// cylinder with the letters of both sides' 21 sectors, and the legend.
std::string DrawSectorMap();

#endif  // TRACKLOOM_APP_READ_IMAGE_H_
