// The SCP flux image reader: the header and its track table, each track's
// header and revolutions, and the flux values of a revolution as tick
// counts for the cell recovery. Every stage takes only the bytes that it
// reads, with the file's size, so that a caller can read a file of tens of
// megabytes track by track: first the header (kScpHeaderBytes), then for
// each track its header at its offset, then each revolution's flux. Nothing
// is read outside the bytes given however the file's offsets lie.
#ifndef TRACKLOOM_FLUX_SCP_READER_H_
#define TRACKLOOM_FLUX_SCP_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "flux/flux_decoder.h"

/// Entries of the track table: the track numbers that a file can hold.
inline constexpr std::size_t kScpTrackEntries = 168;
/// The header and a whole track table: the bytes that CheckScpHeader reads
/// at most.
inline constexpr std::size_t kScpHeaderBytes = 0x10 + 4 * kScpTrackEntries;
/// The most revolutions a track that the reader takes.
inline constexpr std::size_t kScpMaxRevolutions = 32;
/// The most flux values of one track's revolutions together: far more than
/// the transitions of 32 turns of this disk, a few MiB of intervals.
inline constexpr std::size_t kScpMaxTrackFlux = std::size_t{1} << 21;

/// The fields of the header that the reader needs, and the track table as
/// far as it goes.
struct ScpHeaderFields {
  std::uint8_t revolutions = 0;
  std::uint8_t start_track = 0;
  std::uint8_t end_track = 0;
  bool index_cued = false;     ///< flag bit 0: each revolution starts at the index
  std::uint32_t tick_ns = 25;  ///< 25 ns times (resolution + 1)
  std::uint32_t checksum = 0;  ///< 0 when the writer computed none
  /// The file offset of each track's header, 0 for a track not captured or
  /// past the end of a short table.
  std::uint32_t track_offsets[kScpTrackEntries] = {};
};

/// One revolution of a track, as its track header gives it.
struct ScpRevolution {
  std::uint32_t duration_ticks = 0;  ///< index to index
  std::uint32_t flux_count = 0;      ///< flux values, long gaps included
  std::uint64_t flux_begin = 0;      ///< file offset of its first flux value
};

/// A track whose header CheckScpTrack has accepted.
struct ScpTrack {
  std::size_t revolution_count = 0;
  ScpRevolution revolutions[kScpMaxRevolutions];
};

/// Checks the header of an SCP file of `file_size` bytes, of which `head`
/// holds the first min(file_size, kScpHeaderBytes): its signature, a flux
/// value of 16 bits, both sides and the 80 cylinders of this disk, its
/// revolutions, and a track table (which stops at the first track header)
/// whose every track header lies inside the file. Fills `fields`. Returns ""
/// or why the file is refused.
std::string CheckScpHeader(const std::uint8_t* head, std::size_t file_size,
                           ScpHeaderFields& fields);

/// The bytes of every track header of the accepted file: "TRK", its number,
/// then three 32-bit values for each revolution.
std::size_t ScpTrackHeaderBytes(const ScpHeaderFields& fields);

/// Checks the header of track `track` (2 * cylinder + side), whose
/// ScpTrackHeaderBytes are at `header`, read from its offset in the table:
/// its number, and that every revolution holds flux inside the file, after
/// the track header, apart from the others. Fills `out`. Returns "" or why
/// the file is refused.
std::string CheckScpTrack(const ScpHeaderFields& fields, std::size_t track,
                          const std::uint8_t* header, std::size_t file_size, ScpTrack& out);

/// Appends the 2 * flux_count bytes of a revolution at `flux`, big-endian
/// 16-bit tick counts of which a 0 adds 65536 ticks to the next, to
/// `intervals` (room for kScpMaxTrackFlux) from stream.count on, and the
/// revolution's index pulses to the stream: where the revolutions are
/// index-cued the first's start, and every revolution's end. The first
/// revolution starts the stream; the others follow it in their order.
void AppendScpRevolution(const ScpHeaderFields& fields, const ScpRevolution& revolution,
                         const std::uint8_t* flux, std::uint32_t* intervals, FluxStream& stream);

/// AppendScpRevolution in two steps, for a caller that reads a revolution's
/// flux a piece at a time: the revolution's index pulses added to
/// `stream`...
void MarkScpRevolution(const ScpHeaderFields& fields, const ScpRevolution& revolution,
                       FluxStream& stream);

/// ...then each piece of its flux, `value_count` values at `flux`, appended
/// to `intervals` from stream.count on; a long gap at the end of a piece
/// runs on into the next.
void AppendScpFlux(const std::uint8_t* flux, std::size_t value_count, std::uint32_t* intervals,
                   FluxStream& stream);

/// For a file of `file_size` bytes wholly in memory at `file`, accepted by
/// CheckScpHeader: checks the header of track `track` and appends the flux
/// of its revolutions, in their order, to `stream` and `intervals` (room for
/// kScpMaxTrackFlux). Returns "" or why the file is refused. A track that
/// the table leaves out gives no flux.
std::string ReadScpTrackFlux(const std::uint8_t* file, std::size_t file_size,
                             const ScpHeaderFields& fields, std::size_t track,
                             std::uint32_t* intervals, FluxStream& stream);

/// Adds the `size` bytes at `bytes` to the running checksum `sum`, for the
/// bytes of a file from 0x10 to its end, given in pieces.
std::uint32_t AddToScpChecksum(std::uint32_t sum, const std::uint8_t* bytes, std::size_t size);

/// "" where the header's checksum is 0 or is `sum`, else the warning that
/// the file is read all the same.
std::string CheckScpChecksum(const ScpHeaderFields& fields, std::uint32_t sum);

#endif  // TRACKLOOM_FLUX_SCP_READER_H_
