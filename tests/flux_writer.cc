/*
 * Simulates a drive reading a track of bit cells and packs such captures into an SCP image.
 * CaptureTrack lays the cells out in time at a varying speed, turns each set cell into a jittered
 * interval in ticks and shares the intervals out among the revolutions. WriteScp puts them behind
 * a header and a table of offsets, and sums the bytes last. The helpers after it find and patch
 * fields of a finished image; after a patch behind the header the sum matches again only once
 * SetChecksum has run.
 */
#include "flux_writer.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

namespace flux_writer {

namespace {

constexpr std::size_t kHeaderBytes = 0x10;
constexpr std::size_t kTableEntries = 168;
constexpr double kTickUnitNs = 25;

void PutBe16(Bytes& bytes, unsigned value) {
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void AppendLe32(Bytes& bytes, std::uint64_t value) {
  if (value > 0xFFFFFFFFu) throw std::out_of_range("a 32-bit field overflows");
  for (unsigned b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
}

/// The 16-bit values of one interval: a 0 for each 65536 ticks, then the
/// rest, nudged one tick on where it would be 0.
void AppendInterval(Bytes& flux, std::uint64_t ticks, std::size_t& values) {
  // 70000 ticks become 0, 4464. Exactly 65536 become 0, 1, as a closing 0 would count as one more
  // carry and leave the interval open.
  for (std::uint64_t gaps = ticks / 65536; gaps > 0; --gaps) {
    PutBe16(flux, 0);
    ++values;
  }
  PutBe16(flux, std::max<unsigned>(1, static_cast<unsigned>(ticks % 65536)));
  ++values;
}

}  // namespace

// Needs at least one cell and one revolution. One generator serves the start cell, the speed
// offsets, the swing and the jitter in that order, so an added or moved draw changes all later
// ones for the same seed.
Capture CaptureTrack(const Cells& track, const Drive& drive) {
  const std::size_t n = track.size();
  const std::size_t r_count = drive.revolutions;
  std::mt19937_64 random(drive.seed);
  Capture capture;
  capture.start_cell = drive.index_cued
                           ? drive.index_cell
                           : std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  // The stream cell of the first index pulse.
  std::size_t first_index = (drive.index_cell + n - capture.start_cell) % n;
  // A start right on the index would make the first revolution empty, so its pulse comes a whole
  // turn later.
  if (!drive.index_cued && first_index == 0) first_index = n;
  const std::size_t pulses = drive.index_cued ? r_count + 1 : r_count;
  for (std::size_t p = 0; p < pulses; ++p) capture.index_cells.push_back(first_index + p * n);
  // The last pulse stands one past the last cell, which is why `times` has an extra entry.
  const std::size_t length = capture.index_cells.back();

  // The speed's offset at each index pulse, and a swing between them.
  std::uniform_real_distribution<double> drift(-drive.drift, drive.drift);
  // `q` runs from -1 to at most r_count - 1, so `at + 1` reaches r_count + 1 at most.
  std::vector<double> offsets(r_count + 2);
  for (double& offset : offsets) offset = drift(random);
  const double swing_phase =
      std::uniform_real_distribution<double>(0, 2 * std::numbers::pi)(random);

  capture.stream_cells.resize(length);
  std::vector<double> times(length + 1);  // the time at which each cell passes
  std::vector<double> durations(length);
  double time = 0;
  for (std::size_t k = 0; k < length; ++k) {
    capture.stream_cells[k] = track[(capture.start_cell + k) % n];
    // Revolution q begins at the index pulse q; the cells before the first
    // index belong to revolution -1.
    const double turns =
        (static_cast<double>(k) - static_cast<double>(first_index)) / static_cast<double>(n);
    const double q = std::floor(turns);
    const double within = turns - q;
    const auto at = static_cast<std::size_t>(q + 1);
    // The offsets blend linearly and the sine makes one full swing a turn, so the speed does not
    // jump at a pulse.
    const double offset = offsets[at] * (1 - within) + offsets[at + 1] * within +
                          drive.wobble * std::sin(2 * std::numbers::pi * within + swing_phase);
    times[k] = time;
    durations[k] = drive.cell_ns * (1 + offset);
    time += durations[k];
  }
  times[length] = time;

  const double tick_ns = kTickUnitNs * (drive.resolution + 1);
  const auto to_ticks = [&](double ns) {
    return static_cast<std::uint64_t>(std::llround(ns / tick_ns));
  };
  std::vector<std::uint64_t> index_ticks;
  for (const std::size_t cell : capture.index_cells) index_ticks.push_back(to_ticks(times[cell]));
  // Revolution r ends at index pulse r (r + 1 where the capture starts at one).
  const std::size_t end_pulse = drive.index_cued ? 1 : 0;
  std::uint64_t revolution_start = 0;
  for (std::size_t r = 0; r < r_count; ++r) {
    // Differences of rounded absolute times: the rounding errors do not add up over the
    // revolutions.
    capture.durations.push_back(index_ticks[r + end_pulse] - revolution_start);
    revolution_start = index_ticks[r + end_pulse];
  }

  std::normal_distribution<double> jitter(0, drive.jitter);
  capture.revolution_flux.assign(r_count, 0);
  std::uint64_t last = 0;
  // An interval counts wholly for the revolution it ends in. A transition on the very tick of a
  // pulse stays with the earlier one, and the last revolution takes all that remain.
  std::size_t r = 0;
  for (std::size_t k = 0; k < length; ++k) {
    if (capture.stream_cells[k] == 0) continue;
    const double t = std::max(0.0, times[k] + jitter(random) * durations[k]);
    // Jitter can carry a transition back past the one before; at least one tick between them keeps
    // the order and rules out an interval of 0.
    const std::uint64_t tick = std::max(last + 1, to_ticks(t));
    capture.intervals.push_back(tick - last);
    last = tick;
    while (r + 1 < r_count && tick > index_ticks[r + end_pulse]) ++r;
    ++capture.revolution_flux[r];
  }
  return capture;
}

Bytes WriteScp(const std::map<std::size_t, Capture>& tracks, const ScpLayout& layout) {
  if (tracks.empty()) throw std::invalid_argument("no track");
  const std::size_t revolutions = tracks.begin()->second.durations.size();
  Bytes scp = {'S', 'C', 'P', 0x19, 0x80};
  scp.push_back(static_cast<std::uint8_t>(revolutions));
  scp.push_back(layout.start_track);
  scp.push_back(layout.end_track);
  scp.push_back(layout.index_cued ? 0x01 : 0x00);  // flags
  scp.push_back(0);                                // 16-bit flux values
  scp.push_back(layout.heads);
  scp.push_back(static_cast<std::uint8_t>(layout.resolution));
  AppendLe32(scp, 0);  // checksum, below
  const std::size_t entries = layout.short_table ? tracks.rbegin()->first + 1 : kTableEntries;
  // Tracks not in the map keep the offset 0. With the full table the first track starts at 16 + 4
  // * 168 = 688, and track numbers must stay below 168.
  scp.resize(kHeaderBytes + 4 * entries, 0);
  for (const auto& [number, capture] : tracks) {
    if (capture.durations.size() != revolutions) throw std::invalid_argument("revolutions differ");
    PutLe32(scp, kHeaderBytes + 4 * number, static_cast<std::uint32_t>(scp.size()));
    const std::size_t header_at = scp.size();
    scp.insert(scp.end(), {'T', 'R', 'K', static_cast<std::uint8_t>(number)});
    scp.resize(scp.size() + 12 * revolutions, 0);
    std::size_t next = 0;
    for (std::size_t r = 0; r < revolutions; ++r) {
      Bytes flux;
      // Counts 16-bit values, carries included, so it can exceed the number of transitions.
      std::size_t values = 0;
      for (std::size_t i = 0; i < capture.revolution_flux[r]; ++i) {
        AppendInterval(flux, capture.intervals[next + i], values);
      }
      next += capture.revolution_flux[r];
      const std::size_t entry = header_at + 4 + 12 * r;
      PutLe32(scp, entry, static_cast<std::uint32_t>(capture.durations[r]));
      PutLe32(scp, entry + 4, static_cast<std::uint32_t>(values));
      // Counted from the track's own header, and taken before the insert below moves the end.
      PutLe32(scp, entry + 8, static_cast<std::uint32_t>(scp.size() - header_at));
      scp.insert(scp.end(), flux.begin(), flux.end());
    }
  }
  if (layout.checksum) SetChecksum(scp);
  return scp;
}

std::uint32_t TrackOffset(const Bytes& scp, std::size_t track) {
  return GetLe32(scp, kHeaderBytes + 4 * track);
}

std::size_t RevolutionEntry(const Bytes& scp, std::size_t track, std::size_t r) {
  return TrackOffset(scp, track) + 4 + 12 * r;
}

void PutLe32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (unsigned b = 0; b < 4; ++b) bytes.at(at + b) = static_cast<std::uint8_t>(value >> (8 * b));
}

std::uint32_t GetLe32(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  // The cast comes before the shift, as a byte promoted to int could be shifted into the sign bit.
  for (unsigned b = 0; b < 4; ++b) value |= static_cast<std::uint32_t>(bytes.at(at + b)) << (8 * b);
  return value;
}

void SetChecksum(Bytes& scp) {
  std::uint32_t sum = 0;
  // The sum starts behind the header, so the field it is stored in never counts towards it.
  for (std::size_t i = kHeaderBytes; i < scp.size(); ++i) sum += scp[i];
  PutLe32(scp, 0x0C, sum);
}

}  // namespace flux_writer
