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

/// The loop's period stays within this share of the measured cell time.
constexpr double kPeriodRange = 0.1;

struct Histogram {
  std::size_t counts[kBins + 1];  // counts[b] intervals below bin b
  double sums_ns[kBins + 1];      // and the sum of their times
  std::size_t total;
};

void FillHistogram(const FluxStream& stream, Histogram& h) {
  std::fill(std::begin(h.counts), std::end(h.counts), 0);
  std::fill(std::begin(h.sums_ns), std::end(h.sums_ns), 0.0);
  for (std::size_t i = 0; i < stream.count; ++i) {
    const std::uint64_t ns = std::uint64_t{stream.intervals[i]} * stream.tick_ns;
    if (ns >= kBins * kBinNs) continue;
    ++h.counts[ns / kBinNs + 1];
    h.sums_ns[ns / kBinNs + 1] += static_cast<double>(ns);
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

/// The cell at which an index pulse falls `after_ns` after the place of the
/// last of the `given` cells, at most `most` cells after it.
std::size_t IndexCell(std::size_t given, double after_ns, double period, std::size_t most) {
  const double in_cells = std::clamp(after_ns / period + 0.5, 0.0, static_cast<double>(most));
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
  const double tick_ns = stream.tick_ns;
  const double lowest_period = cell_ns * (1 - kPeriodRange);
  const double highest_period = cell_ns * (1 + kPeriodRange);
  const std::size_t cell_limit = capacity * 8;

  double period = cell_ns;
  // The time from the place of the last cell given to the last transition:
  // before the first, as though a cell stood one period before the start.
  double since = period;
  std::size_t cell_total = 0;
  std::size_t zeroed = 0;  // bytes of `cells` cleared so far
  std::uint64_t ticks = 0;
  std::size_t next_index = 0;
  for (std::size_t i = 0; i < stream.count; ++i) {
    const std::uint32_t interval = stream.intervals[i];
    const double elapsed = since + interval * tick_ns;
    const double whole = elapsed / period + 0.5;
    if (whole >= static_cast<double>(cell_limit - cell_total) + 1) {
      out.cut_short = true;
      break;
    }
    const std::size_t n = std::max<std::size_t>(1, static_cast<std::size_t>(whole));
    if (n > cell_limit - cell_total) {
      out.cut_short = true;
      break;
    }
    // The index pulses before this transition, in the cells up to it.
    for (; next_index < stream.index_count && next_index < kMaxIndexPulses &&
           stream.index_ticks[next_index] <= ticks + interval;
         ++next_index) {
      out.index_cells[out.index_count++] =
          IndexCell(cell_total, since + TicksAfter(stream.index_ticks[next_index], ticks) * tick_ns,
                    period, n);
    }
    ticks += interval;
    const double error = elapsed - static_cast<double>(n) * period;
    period = std::clamp(period + gains.period * error / static_cast<double>(n), lowest_period,
                        highest_period);
    since = error * (1 - gains.phase);
    cell_total += n;
    const std::size_t byte = (cell_total - 1) / 8;
    if (byte >= zeroed) {
      std::memset(cells + zeroed, 0, byte + 1 - zeroed);
      zeroed = byte + 1;
    }
    cells[byte] = static_cast<std::uint8_t>(cells[byte] | 1u << ((cell_total - 1) % 8));
  }
  out.cell_count = cell_total;
  // The pulses after the last transition, placed as though the cells ran on.
  for (; !out.cut_short && next_index < stream.index_count && next_index < kMaxIndexPulses;
       ++next_index) {
    out.index_cells[out.index_count++] =
        IndexCell(cell_total, since + TicksAfter(stream.index_ticks[next_index], ticks) * tick_ns,
                  period, cell_limit);
  }
  return "";
}
