#include "flux/flux_decoder.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// The histogram of the intervals, in bins of kBinNs up to four times the
// longest cell time searched and a quarter more.
constexpr double kShortestCellNs = 1200;
constexpr double kLongestCellNs = 3000;
constexpr double kCellStepNs = 2;
constexpr std::uint64_t kBinNs = 10;
constexpr std::size_t kBins = 1300;
static_assert(kBins * kBinNs >= 4.25 * kLongestCellNs);

/// MFM puts two, three or four cells between transitions.
constexpr unsigned kFewestCells = 2;
constexpr unsigned kMostCells = 4;
/// The flux must show at least this many intervals near the peaks.
constexpr std::size_t kFewestFitting = 16;

/// The bytes of cells cleared at a time ahead of the last transition's.
constexpr std::size_t kClearedAhead = 256;

/// The loop's period stays within this share of the measured cell time.
constexpr double kPeriodRange = 0.1;

/// `x` rounded to the nearest whole number, for 0 <= x < 2^51: added to
/// 1.5 * 2^52, the double keeps no fraction. Faster than a conversion to an
/// integer and back, which would stand in the loop's chain of dependencies.
double RoundToCells(double x) {
  constexpr double kNoFraction = 6755399441055744.0;  // 1.5 * 2^52
  return (x + kNoFraction) - kNoFraction;
}

struct Histogram {
  std::size_t counts[kBins + 1];  // counts[b] intervals below bin b
  double sums_ns[kBins + 1];      // and the sum of their times
  std::size_t total;
};

/// A bin's count and sum of times in one word, so that an interval costs
/// one addition to memory: the count above bit kCountShift, the sum below.
/// A block of kPackedIntervals intervals can neither carry the sum into
/// the count nor overflow the count.
constexpr unsigned kCountShift = 40;
constexpr std::size_t kPackedIntervals = std::size_t{1} << 20;
static_assert(kPackedIntervals * kBins * kBinNs < std::uint64_t{1} << kCountShift);
static_assert(kPackedIntervals < std::uint64_t{1} << (64 - kCountShift));

/// Intervals shorter than this many ticks are counted by their ticks, and
/// put in their bins once a block is counted: every interval of the
/// histogram where a tick is 13 ns or longer, as an SCP file's always is.
/// Each of kTickTallies tallies takes every kTickTallies-th interval, so
/// that the intervals of the same length, which the flux is full of, do not
/// wait for each other's addition to memory.
constexpr std::size_t kTickCounts = 1024;
constexpr std::size_t kTickTallies = 2;
static_assert(kPackedIntervals < std::uint64_t{1} << 32);

/// Adds an interval of `ns` nanoseconds to its bin, if the histogram has one.
void AddToBin(std::uint64_t ns, std::uint64_t count, std::uint64_t* packed) {
  if (ns >= kBins * kBinNs) return;
  packed[ns / kBinNs + 1] += (count << kCountShift) + count * ns;
}

/// Adds intervals [from, end) of `stream` to `packed`.
void PackIntervals(const FluxStream& stream, std::size_t from, std::size_t end,
                   std::uint64_t* packed) {
  std::uint32_t tallies[kTickTallies][kTickCounts] = {};
  const std::uint32_t* const intervals = stream.intervals;
  const std::uint64_t tick_ns = stream.tick_ns;
  std::size_t i = from;
  const auto count = [&](std::size_t tally, std::uint32_t interval) {
    if (interval < kTickCounts) {
      ++tallies[tally][interval];
    } else {
      AddToBin(std::uint64_t{interval} * tick_ns, 1, packed);
    }
  };
  for (; i + kTickTallies <= end; i += kTickTallies) {
    for (std::size_t k = 0; k < kTickTallies; ++k) count(k, intervals[i + k]);
  }
  for (; i < end; ++i) count(0, intervals[i]);
  for (std::size_t ticks = 0; ticks < kTickCounts; ++ticks) {
    std::uint64_t n = 0;
    for (const auto& tally : tallies) n += tally[ticks];
    if (n > 0) AddToBin(ticks * tick_ns, n, packed);
  }
}

void FillHistogram(const FluxStream& stream, Histogram& h) {
  std::fill(std::begin(h.counts), std::end(h.counts), 0);
  std::fill(std::begin(h.sums_ns), std::end(h.sums_ns), 0.0);
  // The sums are of whole nanoseconds, far below 2^53, so a double holds
  // each exactly and the order in which they are added changes none.
  std::uint64_t packed[kBins + 1];
  for (std::size_t from = 0; from < stream.count; from += kPackedIntervals) {
    std::fill(std::begin(packed), std::end(packed), 0);
    PackIntervals(stream, from, std::min(stream.count, from + kPackedIntervals), packed);
    for (std::size_t b = 0; b <= kBins; ++b) {
      h.counts[b] += packed[b] >> kCountShift;
      h.sums_ns[b] += static_cast<double>(packed[b] & ((std::uint64_t{1} << kCountShift) - 1));
    }
  }
  for (std::size_t b = 0; b < kBins; ++b) {
    h.counts[b + 1] += h.counts[b];
    h.sums_ns[b + 1] += h.sums_ns[b];
  }
  h.total = stream.count;
}

/// The bins of the window of a quarter cell on each side of k cells of `c`.
void WindowOf(double c, unsigned k, std::size_t& first, std::size_t& end) {
  const double low = (k - 0.25) * c / kBinNs;
  const double high = (k + 0.25) * c / kBinNs;
  first = std::min(kBins, static_cast<std::size_t>(low));
  end = std::min(kBins, static_cast<std::size_t>(high));
}

std::size_t FittingIntervals(const Histogram& h, double c) {
  std::size_t fitting = 0;
  for (unsigned k = kFewestCells; k <= kMostCells; ++k) {
    std::size_t first = 0;
    std::size_t end = 0;
    WindowOf(c, k, first, end);
    fitting += h.counts[end] - h.counts[first];
  }
  return fitting;
}

double TicksAfter(std::uint64_t later, std::uint64_t earlier) {
  return static_cast<double>(later) - static_cast<double>(earlier);
}

/// The cell at which an index pulse falls `after` cells after the place of
/// the last of the `given` cells, at most `most` cells after it.
std::size_t IndexCell(std::size_t given, double after, std::size_t most) {
  const double in_cells = std::clamp(after + 0.5, 0.0, static_cast<double>(most));
  const std::size_t cell = given + static_cast<std::size_t>(in_cells);
  return cell > 0 ? cell - 1 : 0;
}

}  // namespace

double MeasureCellTime(const FluxStream& stream) {
  Histogram h;
  FillHistogram(stream, h);
  double best = 0;
  std::size_t best_fitting = 0;
  for (double c = kShortestCellNs; c <= kLongestCellNs; c += kCellStepNs) {
    const std::size_t fitting = FittingIntervals(h, c);
    if (fitting > best_fitting) {
      best_fitting = fitting;
      best = c;
    }
  }
  if (best_fitting < kFewestFitting || 2 * best_fitting < h.total) return 0;
  // Each interval near k cells tells a cell time of its time over k.
  double cell_sum = 0;
  for (unsigned k = kFewestCells; k <= kMostCells; ++k) {
    std::size_t first = 0;
    std::size_t end = 0;
    WindowOf(best, k, first, end);
    cell_sum += (h.sums_ns[end] - h.sums_ns[first]) / k;
  }
  return cell_sum / static_cast<double>(best_fitting);
}

std::string DecodeFluxTrack(const FluxStream& stream, std::uint8_t* cells, std::size_t capacity,
                            BitCellStream& out, const PllGains& gains) {
  out = BitCellStream{};
  if (stream.count == 0) return "no flux transition on the track";
  const double cell_ns = MeasureCellTime(stream);
  if (cell_ns == 0) {
    return "no cell time: the flux is not MFM, fewer than half of its " +
           std::to_string(stream.count) + " transitions stand 2, 3 or 4 cells apart";
  }
  out.cell_ns = cell_ns;
  const std::size_t cell_limit = capacity * 8;
  // The loop counts in cells: `scale` is the cells of a tick at the loop's
  // period, so that a transition's ticks need no division, and a change of
  // the period by a share s changes it by 1 / (1 + s), to first order 1 - s.
  const double tick_ns = stream.tick_ns;
  const double lowest_scale = tick_ns / (cell_ns * (1 + kPeriodRange));
  const double highest_scale = tick_ns / (cell_ns * (1 - kPeriodRange));
  double scale = tick_ns / cell_ns;
  double correction = 1;  // of the scale, by the last transition's error
  // Copies of what the loop reads: the cells are bytes, which the compiler
  // must take to alias everything else through which they are written.
  const double period_gain = gains.period;
  const double phase_kept = 1 - gains.phase;
  const std::uint32_t* const intervals = stream.intervals;
  const std::size_t count = stream.count;
  const std::size_t index_count = std::min(stream.index_count, kMaxIndexPulses);
  std::size_t next_index = 0;
  const auto index_tick = [&] {
    return next_index < index_count ? stream.index_ticks[next_index] : ~std::uint64_t{0};
  };
  std::uint64_t next_tick = index_tick();
  // The cells from the place of the last cell given to the last transition:
  // before the first, as though a cell stood one cell before the start.
  double since = 1;
  // The cell of the last transition, from the start: none yet, so one
  // before cell 0, which the first transition's cells carry past.
  std::size_t last_cell = ~std::size_t{0};
  // The bytes from the start cleared so far: each transition's cell is
  // ORed into its byte, cleared a stretch ahead, for which byte of the
  // cells a transition falls in is a test that the flux makes too hard to
  // predict.
  std::size_t cleared = 0;
  // Half a cell more than the cells left in the caller's buffer, kept as a
  // double (exact: far below 2^53), which spares the loop a conversion.
  double room_and_half = static_cast<double>(cell_limit) + 0.5;
  // The ticks from the last transition to the next index pulse, which is
  // after it; ticks after the last transition = next_tick - to_index.
  std::uint64_t to_index = next_tick;
  const std::uint32_t* const end = intervals + count;
  for (const std::uint32_t* at = intervals; at != end; ++at) {
    const std::uint32_t interval = *at;
    const double elapsed = since + interval * scale;
    // The transition's cell, at least the next, must fit: with at least one
    // cell of room, it fits where the transition is less than half a cell
    // beyond the last cell; with none, it never does.
    if (std::max(elapsed, 1.0) >= room_and_half) {
      out.cut_short = true;
      break;
    }
    // A transition within half a cell of the last is taken as in the next.
    const double whole = std::max(1.0, RoundToCells(elapsed));
    // Below the room, so far below 2^63: the signed conversion is one
    // instruction.
    const auto n = static_cast<std::size_t>(static_cast<std::int64_t>(whole));
    if (to_index <= interval) {
      // The index pulses before this transition, in the cells up to it.
      const std::uint64_t ticks = next_tick - to_index;
      for (; next_tick <= ticks + interval; ++next_index, next_tick = index_tick()) {
        out.index_cells[out.index_count++] =
            IndexCell(last_cell + 1, since + TicksAfter(next_tick, ticks) * scale, n);
      }
      to_index = next_tick - (ticks + interval);
    } else {
      to_index -= interval;
    }
    const double error = elapsed - whole;
    // A division, where a table of 1 / n would wait for n as an integer:
    // the same correctly rounded share, sooner.
    const double share = 1 / whole;
    // The period takes the error of the transition before this one: a step
    // later than it could, which a loop that slow does not feel, and the
    // chain of dependencies from one transition to the next is the phase's
    // alone, half as long. Its limits are a test seldom true, not a minimum
    // and a maximum in that chain.
    scale *= correction;
    if (scale < lowest_scale || scale > highest_scale) [[unlikely]] {
      scale = std::clamp(scale, lowest_scale, highest_scale);
    }
    correction = 1 - period_gain * error * share;
    since = error * phase_kept;
    last_cell += n;
    room_and_half -= whole;
    const std::size_t last = last_cell / 8;
    if (last >= cleared) {
      const std::size_t clear_end = std::min(capacity, last + kClearedAhead);
      std::memset(cells + cleared, 0, clear_end - cleared);
      cleared = clear_end;
    }
    cells[last] = static_cast<std::uint8_t>(cells[last] | 1u << (last_cell % 8));
  }
  const std::size_t cell_total = last_cell + 1;
  out.cell_count = cell_total;
  // The pulses after the last transition, placed as though the cells ran on.
  const std::uint64_t ticks = next_tick - to_index;
  for (; !out.cut_short && next_index < index_count; ++next_index, next_tick = index_tick()) {
    out.index_cells[out.index_count++] =
        IndexCell(cell_total, since + TicksAfter(next_tick, ticks) * scale, cell_limit);
  }
  return "";
}
