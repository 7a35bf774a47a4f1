// The cell recovery: turns the flux of one track side, the times from each
// magnetic transition to the next as a drive delivered them, into the bit
// cells that the track reader reads. It knows no container: the SCP reader,
// or a test, gives it the flux as tick counts.
//
// The drive's speed is measured from the flux itself, and a phase-locked
// loop places every transition in its cell. All revolutions of a track are
// one stream, the last transition of one revolution followed by the first of
// the next, so that a sector across the index is read whole; where each
// index pulse falls in the cells is given with them.
#ifndef TRACKLOOM_FLUX_FLUX_DECODER_H_
#define TRACKLOOM_FLUX_FLUX_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <string>

/// The most index pulses that a stream can give the places of.
inline constexpr std::size_t kMaxIndexPulses = 64;

/// The flux of one track side: `count` intervals, each the ticks from one
/// transition to the next (the first from the start of the stream), ticks of
/// `tick_ns` nanoseconds, and the times of the index pulses, in ticks from
/// the start of the stream, ascending.
struct FluxStream {
  const std::uint32_t* intervals = nullptr;
  std::size_t count = 0;
  std::uint32_t tick_ns = 25;
  std::uint64_t index_ticks[kMaxIndexPulses] = {};
  std::size_t index_count = 0;
  /// The ticks after the last transition given so far, which the next
  /// interval appended is to include.
  std::uint64_t open_ticks = 0;
};

/// The adjustments of the phase-locked loop at each transition: the share
/// of the phase error taken into the cell period (divided among the cells
/// since the last transition) and the share taken into the phase of the
/// next cell. kPllGains below gives the measured choice.
struct PllGains {
  double period = 0;
  double phase = 0;
};

/// The gains chosen by measurement on the tests' flux (docs/flux.md has the
/// table): at 300 rpm, 2 % slow and 360 rpm, with the speed changing by up to
/// 2 % from one revolution to the next and wobbling within each, they give
/// back every cell up to a jitter (σ) of 8 % of a cell, and miss about one
/// transition in 10^4 cells at 12 %. A stiffer period (0.005) or a looser
/// phase (0.2) read slightly better still at high jitter, but would take in
/// a sudden change of phase, as at a write splice, the more slowly (the test
/// flux has none); the 5 % and 60 % of a common capture tool miss three
/// times as many at 12 %.
inline constexpr PllGains kPllGains = {0.01, 0.35};

/// What the recovery gives besides the cells: their number, the cell time
/// it measured, the cell at which each index pulse of the stream falls (the
/// pulses after the last transition are left out), and whether the caller's
/// buffer ran out before the last transition.
struct BitCellStream {
  std::size_t cell_count = 0;
  double cell_ns = 0;
  std::size_t index_cells[kMaxIndexPulses] = {};
  std::size_t index_count = 0;
  bool cut_short = false;
};

/// Measures the cell time of `stream`: the time `c` for which most of its
/// intervals stand near 2c, 3c or 4c, as the intervals of MFM do, searched
/// from 1.2 to 3 µs in a histogram of the intervals and refined by the mean
/// of those near the three peaks. Returns 0 where fewer than half of the
/// intervals fit any such time.
double MeasureCellTime(const FluxStream& stream);

/// Recovers the bit cells of `stream` into `cells`, `capacity` bytes, the
/// earliest cell in bit 0 of byte 0 as the track reader takes them, cell i
/// standing at i cell times from the start of the stream; writes no byte
/// past `capacity`, and stops at the last transition that fits. Fills
/// `out`. Returns "" or why the flux gives no cells.
std::string DecodeFluxTrack(const FluxStream& stream, std::uint8_t* cells, std::size_t capacity,
                            BitCellStream& out, const PllGains& gains = kPllGains);

#endif  // TRACKLOOM_FLUX_FLUX_DECODER_H_
