// A flux writer for the tests of the flux reader: it turns a track side's
// bit cells into the flux that a drive would deliver of them, with each
// transition off its cell by a Gaussian jitter, the rotation off its nominal
// speed by a different amount each revolution and wobbling within each,
// and the index wherever the track has it; and it writes captures into SCP
// files. Like the test tree's HFE reader it shares nothing with the
// product's code.
#ifndef TRACKLOOM_TESTS_FLUX_WRITER_H_
#define TRACKLOOM_TESTS_FLUX_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace flux_writer {

using Bytes = std::vector<std::uint8_t>;
/// Bit cells in time order, one 0 or 1 per element.
using Cells = std::vector<std::uint8_t>;

/// The nominal cell time of a 300 rpm drive for this disk.
constexpr double kCellNs300Rpm = 2000;
/// A 360 rpm drive reads everything 20 % fast.
constexpr double kCellNs360Rpm = 2000.0 * 300 / 360;

/// How a drive reads a track.
struct Drive {
  double cell_ns = kCellNs300Rpm;  ///< the mean cell time at the drive's own speed
  double drift = 0.02;             ///< each revolution off cell_ns by up to this share
  double wobble = 0.005;           ///< a slow swing of the speed within each revolution
  double jitter = 0.03;            ///< σ of each transition off its cell, in cells
  std::size_t index_cell = 0;      ///< the cell of the track under the head at the index
  std::size_t revolutions = 3;
  bool index_cued = true;   ///< the capture starts at the index; else anywhere
  unsigned resolution = 0;  ///< ticks of 25 ns times (resolution + 1)
  unsigned seed = 1;
};

/// One track side's capture.
struct Capture {
  /// Ticks from each transition to the next, the first from the start.
  std::vector<std::uint64_t> intervals;
  /// Per revolution: the intervals that it holds, and its duration in ticks
  /// (the first of a capture that is not index-cued runs from the start to
  /// the first index).
  std::vector<std::size_t> revolution_flux;
  std::vector<std::uint64_t> durations;
  /// The cells that the capture passes over: cell i of the stream is cell
  /// (start + i) % size of the track.
  Cells stream_cells;
  std::size_t start_cell = 0;
  /// The stream cells at which the index pulses fall, the last at its end.
  std::vector<std::size_t> index_cells;
};

/// The flux that `drive` reads of `track`, a circle of cells.
Capture CaptureTrack(const Cells& track, const Drive& drive);

/// How the SCP file is laid out.
struct ScpLayout {
  std::uint8_t heads = 0;  ///< 0 both sides, 1 side 0 only, 2 side 1 only
  std::uint8_t start_track = 0;
  std::uint8_t end_track = 159;
  bool index_cued = true;
  unsigned resolution = 0;
  bool short_table = false;  ///< a table only as long as the last track captured
  bool checksum = true;      ///< else 0, as a writer that computes none
};

/// An SCP file holding `tracks` (by track number, 2 * cylinder + side), all
/// of the same number of revolutions, the others left out of the table:
/// header, table, then each track's header and flux, values above 65535
/// written with the 0 that adds 65536.
Bytes WriteScp(const std::map<std::size_t, Capture>& tracks, const ScpLayout& layout);

/// Offsets in a file that WriteScp wrote, for the tests that damage it.
std::uint32_t TrackOffset(const Bytes& scp, std::size_t track);
/// The byte of track `track`'s header at which revolution `r`'s entry of
/// three 32-bit values begins.
std::size_t RevolutionEntry(const Bytes& scp, std::size_t track, std::size_t r);
void PutLe32(Bytes& bytes, std::size_t at, std::uint32_t value);
std::uint32_t GetLe32(const Bytes& bytes, std::size_t at);
/// Writes the checksum of the bytes from 0x10 on into the header again.
void SetChecksum(Bytes& scp);

}  // namespace flux_writer

#endif  // TRACKLOOM_TESTS_FLUX_WRITER_H_
