/*
 * Reads an SCP image in stages, each relying on the checks of the one before. CheckScpHeader fills
 * the fields and track offsets, CheckScpTrack uses them to place each revolution's flux in the
 * file, and the append functions then turn that flux into intervals without bounds checks of their
 * own. FluxStream carries the state from call to call: the interval count, the index pulses and
 * the ticks of an unfinished gap. Revolutions must therefore be given in order, each marked before
 * its flux is appended. The checking functions return an empty string on success and a message
 * otherwise.
 */
#include "flux/scp_reader.h"

#include <bit>
#include <cstring>
#include <limits>

#include "image/geometry.h"

namespace {

// The header fields at their offsets.
constexpr char kSignature[] = "SCP";  // signature
constexpr std::size_t kSignatureSize = 3;
constexpr std::size_t kRevolutionsAt = 0x05;  // revolutions per track
constexpr std::size_t kStartTrackAt = 0x06;   // start track
constexpr std::size_t kEndTrackAt = 0x07;     // end track
constexpr std::size_t kFlagsAt = 0x08;        // flags
constexpr std::size_t kCellWidthAt = 0x09;    // bit cell width, 0 for 16 bits
constexpr std::size_t kHeadsAt = 0x0A;        // heads: 0 both, 1 side 0, 2 side 1
constexpr std::size_t kResolutionAt = 0x0B;   // 25 ns times (value + 1) a tick
constexpr std::size_t kChecksumAt = 0x0C;     // sum of the bytes from 0x10 on
constexpr std::size_t kTrackTableAt = 0x10;   // track offsets, 4 bytes each
constexpr std::size_t kTrackEntryBytes = 4;
static_assert(kScpHeaderBytes == kTrackTableAt + kTrackEntryBytes * kScpTrackEntries);

constexpr std::uint8_t kIndexCuedFlag = 0x01;
constexpr unsigned kTickUnitNs = 25;
/// An extension block may follow a short table.
constexpr char kExtensionSignature[] = "EXTS";

// A track header: "TRK", the track number, then per revolution its
// duration, its number of flux values and the offset of its first value
// from the start of the track header.
constexpr char kTrackSignature[] = "TRK";
constexpr std::size_t kTrackNumberAt = 3;
constexpr std::size_t kRevolutionEntriesAt = 4;
constexpr std::size_t kRevolutionEntryBytes = 12;

constexpr std::size_t kFluxValueBytes = 2;
// One more than the largest 16-bit count, 65535.
constexpr std::uint64_t kLongGapTicks = 65536;  // a flux value of 0
/// The flux values that AppendScpFlux takes at a time.
constexpr std::size_t kFluxBlockValues = 16;

/// The track numbers of this disk: cylinder * 2 + side.
constexpr std::size_t kLastTrack = kTrackSides - 1;
static_assert(kLastTrack < kScpTrackEntries);

std::uint32_t Le32(const std::uint8_t* at) {
  // Built from single bytes, so neither the alignment of `at` nor the host's byte order matters:
  // 10 27 00 00 (hex) gives 10000. The casts keep a high byte of 0x80 or more from being shifted
  // into the sign bit of an int.
  return at[0] | static_cast<std::uint32_t>(at[1]) << 8 | static_cast<std::uint32_t>(at[2]) << 16 |
         static_cast<std::uint32_t>(at[3]) << 24;
}

/// The value of the 16-bit word `word` as read from memory, whose bytes
/// stand most significant first.
std::uint32_t BigEndian16(std::uint16_t word) {
  // On a little-endian host the file's bytes 01 02 load as 0x0201, and the swap gives 0x0102, 258.
  if constexpr (std::endian::native == std::endian::big) return word;
  return static_cast<std::uint32_t>((word >> 8) | ((word & 0xFFu) << 8));
}

// Track 37 is cylinder 18 side 1.
std::string Place(std::size_t track) {
  return "cylinder " + std::to_string(track / kSides) + " side " + std::to_string(track % kSides);
}

std::string RevolutionOf(std::size_t r, std::size_t track) {
  return "revolution " + std::to_string(r + 1) + " of " + Place(track);
}

/// Reads the track table at `head` into fields.track_offsets: entries up
/// to the first track header, the end of the file or an extension block.
/// Returns "" or why the file is refused.
std::string ReadTrackTable(const std::uint8_t* head, std::size_t file_size,
                           ScpHeaderFields& fields) {
  // The end shrinks to the lowest track header offset met so far, so no bytes of a track header
  // are taken for entries. With the first header at byte 336 the table ends after (336 - 16) / 4 =
  // 80 entries.
  std::size_t table_end = std::min(file_size, kScpHeaderBytes);
  bool any = false;
  for (std::size_t t = 0; t < kScpTrackEntries; ++t) {
    const std::size_t at = kTrackTableAt + kTrackEntryBytes * t;
    if (at + kTrackEntryBytes > table_end) break;
    // Must come before the number is read, or the four letters would be taken for an offset.
    if (std::memcmp(head + at, kExtensionSignature, kTrackEntryBytes) == 0) break;
    const std::uint32_t offset = Le32(head + at);
    // An entry outside the start and end tracks is passed over unchecked: it neither refuses the
    // file nor moves the table's end.
    if (offset == 0 || t < fields.start_track || t > fields.end_track) continue;
    // Entry 0 ends at byte 20, the lowest offset it may give. The test also keeps table_end from
    // falling below entries already read.
    if (offset < at + kTrackEntryBytes) {
      return "cut short or damaged: the track table puts the header of " + Place(t) + " at byte " +
             std::to_string(offset) + ", inside the table";
    }
    // The sum is taken in 64 bits so that an offset near 2^32 cannot wrap round and pass.
    if (offset + std::uint64_t{ScpTrackHeaderBytes(fields)} > file_size) {
      return "cut short or damaged: the header of " + Place(t) + " at byte " +
             std::to_string(offset) + " runs beyond the end of the file (" +
             std::to_string(file_size) + " bytes)";
    }
    fields.track_offsets[t] = offset;
    table_end = std::min<std::size_t>(table_end, offset);
    // Tracks past the disk's last keep their offsets but do not count here, so a file holding only
    // those is refused below.
    any = any || t <= kLastTrack;
  }
  if (!any) return "cut short or damaged: the track table gives no track of this disk";
  return "";
}

}  // namespace

std::string CheckScpHeader(const std::uint8_t* head, std::size_t file_size,
                           ScpHeaderFields& fields) {
  fields = ScpHeaderFields{};
  // The signature is tested before the length, so a short file of another kind is reported as not
  // SCP rather than as cut short.
  if (file_size < kSignatureSize || std::memcmp(head, kSignature, kSignatureSize) != 0)
    return "not an SCP file: it does not begin with SCP";
  // These 20 bytes are the fixed fields and one table entry; the reads of fixed fields below all
  // lie within them.
  if (file_size < kTrackTableAt + kTrackEntryBytes) {
    return "cut short: " + std::to_string(file_size) + " bytes, less than its header";
  }
  fields.revolutions = head[kRevolutionsAt];
  fields.start_track = head[kStartTrackAt];
  fields.end_track = head[kEndTrackAt];
  fields.index_cued = (head[kFlagsAt] & kIndexCuedFlag) != 0;
  // A resolution byte of 0 gives ticks of 25 ns, 1 gives 50 ns.
  fields.tick_ns = kTickUnitNs * (head[kResolutionAt] + 1u);
  fields.checksum = Le32(head + kChecksumAt);

  const unsigned cell_width = head[kCellWidthAt];
  if (cell_width != 0 && cell_width != 16) {
    return "the header gives flux values of " + std::to_string(cell_width) +
           " bits; this reader reads 16-bit ones";
  }
  const unsigned heads = head[kHeadsAt];
  if (heads == 1 || heads == 2) {
    return "the header gives side " + std::to_string(heads - 1) +
           " only: a single-sided capture; this disk has 2 sides";
  }
  if (heads > 2) return "the header gives heads " + std::to_string(heads) + ", which names no side";
  if (fields.start_track > fields.end_track) {
    return "the header gives tracks " + std::to_string(fields.start_track) + " to " +
           std::to_string(fields.end_track) + ", none";
  }
  // A file with more tracks than the disk is accepted; only one that ends too early is refused. An
  // end track of 79 is reported as 79 / 2 + 1 = 40 cylinders.
  if (fields.end_track < kLastTrack) {
    return "the header gives tracks up to " + std::to_string(fields.end_track) + ", " +
           std::to_string(fields.end_track / kSides + 1) + " cylinders; this disk has " +
           std::to_string(kCylinders);
  }
  // This bound keeps the revolution index of CheckScpTrack inside ScpTrack's array. It comes
  // before the track table is read because the size of a track header depends on the count.
  if (fields.revolutions == 0 || fields.revolutions > kScpMaxRevolutions) {
    return "the header gives " + std::to_string(fields.revolutions) +
           " revolutions a track; this reader takes 1 to " + std::to_string(kScpMaxRevolutions);
  }
  return ReadTrackTable(head, file_size, fields);
}

std::size_t ScpTrackHeaderBytes(const ScpHeaderFields& fields) {
  // Three revolutions make 4 + 12 * 3 = 40 bytes.
  return kRevolutionEntriesAt + kRevolutionEntryBytes * fields.revolutions;
}

std::string CheckScpTrack(const ScpHeaderFields& fields, std::size_t track,
                          const std::uint8_t* header, std::size_t file_size, ScpTrack& out) {
  // The count stays 0 until every check has passed, so a refused track offers no revolutions to a
  // caller that loops over them, even though some entries may already be filled.
  out.revolution_count = 0;
  if (std::memcmp(header, kTrackSignature, 3) != 0) {
    return "cut short or damaged: the header of " + Place(track) + " does not begin with TRK";
  }
  if (header[kTrackNumberAt] != track) {
    return "cut short or damaged: the header of " + Place(track) + " names track " +
           std::to_string(header[kTrackNumberAt]);
  }
  const std::uint64_t offset = fields.track_offsets[track];
  const std::size_t header_bytes = ScpTrackHeaderBytes(fields);
  std::uint64_t values = 0;
  for (std::size_t r = 0; r < fields.revolutions; ++r) {
    const std::uint8_t* entry = header + kRevolutionEntriesAt + kRevolutionEntryBytes * r;
    ScpRevolution& revolution = out.revolutions[r];
    revolution.duration_ticks = Le32(entry);
    revolution.flux_count = Le32(entry + 4);
    const std::uint32_t from_header = Le32(entry + 8);
    // The entry's offset counts from the track header, not from the start of the file. A header at
    // byte 1000 with an offset of 40 and 100 values gives flux from byte 1040 up to, but not
    // including, 1240. The arithmetic is 64-bit, so 32-bit fields from a damaged file cannot wrap
    // past the checks below.
    revolution.flux_begin = offset + from_header;
    const std::uint64_t end =
        revolution.flux_begin + std::uint64_t{kFluxValueBytes} * revolution.flux_count;
    if (revolution.flux_count == 0) {
      return "cut short or damaged: " + RevolutionOf(r, track) + " holds no flux";
    }
    if (from_header < header_bytes) {
      return "cut short or damaged: " + RevolutionOf(r, track) +
             " begins inside its track's header";
    }
    if (end > file_size) {
      return "cut short or damaged: " + RevolutionOf(r, track) + " runs from byte " +
             std::to_string(revolution.flux_begin) + " to byte " + std::to_string(end) +
             ", beyond the end of the file (" + std::to_string(file_size) + " bytes)";
    }
    for (std::size_t q = 0; q < r; ++q) {
      const ScpRevolution& other = out.revolutions[q];
      const std::uint64_t other_end = other.flux_begin + kFluxValueBytes * other.flux_count;
      // Both ranges exclude their end, so a revolution may begin exactly where another stops: 1040
      // to 1240 and 1240 to 1400 do not overlap.
      if (revolution.flux_begin < other_end && other.flux_begin < end) {
        return "cut short or damaged: revolutions " + std::to_string(q + 1) + " and " +
               std::to_string(r + 1) + " of " + Place(track) + " overlap";
      }
    }
    values += revolution.flux_count;
  }
  // The append functions write without a limit and rely on this one: a flux value yields at most
  // one interval, so a buffer of kScpMaxTrackFlux holds the whole track.
  if (values > kScpMaxTrackFlux) {
    return "the revolutions of " + Place(track) + " hold " + std::to_string(values) +
           " flux values, more than " + std::to_string(kScpMaxTrackFlux) +
           ", which no track of this disk has";
  }
  out.revolution_count = fields.revolutions;
  return "";
}

void MarkScpRevolution(const ScpHeaderFields& fields, const ScpRevolution& revolution,
                       FluxStream& stream) {
  // True only before anything has been added, which is why a revolution is marked before its flux
  // is appended; afterwards the pulse at 0 would be lost.
  const bool first = stream.count == 0 && stream.index_count == 0 && stream.open_ticks == 0;
  const std::uint64_t start =
      stream.index_count > 0 ? stream.index_ticks[stream.index_count - 1] : 0;
  if (first && fields.index_cued) stream.index_ticks[stream.index_count++] = 0;
  // Pulse times are running sums of the durations: 8000000 and then 8010000 ticks give pulses at
  // 8000000 and 16010000, after one at 0 if index-cued. One track adds at most 33, within the 64
  // places; once those are full, further pulses are dropped.
  if (stream.index_count < kMaxIndexPulses) {
    stream.index_ticks[stream.index_count++] = start + revolution.duration_ticks;
  }
  stream.tick_ns = fields.tick_ns;
}

void AppendScpFlux(const std::uint8_t* flux, std::size_t value_count, std::uint32_t* intervals,
                   FluxStream& stream) {
  // Successive calls must pass the same buffer, since writing goes on at stream.count.
  stream.intervals = intervals;
  std::uint64_t open = stream.open_ticks;
  std::size_t count = stream.count;
  for (std::size_t i = 0; i < value_count;) {
    const std::uint8_t* const block = flux + kFluxValueBytes * i;
    const std::size_t values = std::min(kFluxBlockValues, value_count - i);
    // A block without a long gap, after none, is its own intervals: copied
    // without a test at each value.
    unsigned gaps = 1;
    std::uint16_t words[kFluxBlockValues];
    // The quick path needs a full block, because the copy takes a fixed 32 bytes, and no open gap,
    // because the first interval would have to include it. Testing for 0 before the bytes are
    // swapped is sound, as 0 reads the same in either order.
    if (open == 0 && values == kFluxBlockValues) {
      std::memcpy(words, block, sizeof words);
      gaps = 0;
      for (const std::uint16_t word : words) gaps |= word == 0 ? 1 : 0;
    }
    if (gaps == 0) {
      for (std::size_t k = 0; k < kFluxBlockValues; ++k) {
        intervals[count + k] = BigEndian16(words[k]);
      }
      count += kFluxBlockValues;
      i += kFluxBlockValues;
      continue;
    }
    for (std::size_t k = 0; k < values; ++k) {
      const unsigned value = static_cast<unsigned>(block[2 * k]) << 8 | block[2 * k + 1];
      if (value == 0) {
        // The gap adds ticks but no interval: the values 0, 0, 100 become the single interval
        // 131172.
        open += kLongGapTicks;
        continue;
      }
      open += value;
      // A run of gaps too long for 32 bits is held at the largest value instead of wrapping to a
      // short interval.
      intervals[count++] = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(open, std::numeric_limits<std::uint32_t>::max()));
      open = 0;
    }
    i += values;
  }
  stream.count = count;
  // Saves a gap left open at the end, so that the next piece, or the next revolution, completes
  // it.
  stream.open_ticks = open;
}

void AppendScpRevolution(const ScpHeaderFields& fields, const ScpRevolution& revolution,
                         const std::uint8_t* flux, std::uint32_t* intervals, FluxStream& stream) {
  MarkScpRevolution(fields, revolution, stream);
  AppendScpFlux(flux, revolution.flux_count, intervals, stream);
}

std::string ReadScpTrackFlux(const std::uint8_t* file, std::size_t file_size,
                             const ScpHeaderFields& fields, std::size_t track,
                             std::uint32_t* intervals, FluxStream& stream) {
  // The reset makes the first revolution count as the start of the stream, whatever the caller's
  // object held before.
  stream = FluxStream{};
  stream.intervals = intervals;
  stream.tick_ns = fields.tick_ns;
  // An absent track is no error: the caller gets an empty string and a stream whose count is 0.
  if (track >= kScpTrackEntries || fields.track_offsets[track] == 0) return "";
  ScpTrack scp_track;
  std::string refusal =
      CheckScpTrack(fields, track, file + fields.track_offsets[track], file_size, scp_track);
  if (!refusal.empty()) return refusal;
  for (std::size_t r = 0; r < scp_track.revolution_count; ++r) {
    const ScpRevolution& revolution = scp_track.revolutions[r];
    AppendScpRevolution(fields, revolution, file + revolution.flux_begin, intervals, stream);
  }
  return "";
}

std::uint32_t AddToScpChecksum(std::uint32_t sum, const std::uint8_t* bytes, std::size_t size) {
  // The sum wraps modulo 2^32. Starting from 0, pieces of any size give the same result.
  for (std::size_t i = 0; i < size; ++i) sum += bytes[i];
  return sum;
}

// Unlike the other checks, a message from here is a warning and does not refuse the file.
std::string CheckScpChecksum(const ScpHeaderFields& fields, std::uint32_t sum) {
  if (fields.checksum == 0 || fields.checksum == sum) return "";
  return "the checksum of the header is " + std::to_string(fields.checksum) +
         ", but the bytes of the file add up to " + std::to_string(sum) +
         ": the file may be damaged; it is read all the same";
}
