#include "app/read_image.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "flux/flux_decoder.h"
#include "flux/scp_reader.h"
#include "hfe/hfe_reader.h"
#include "hfe/hfe_writer.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "platform/buffer.h"
#include "platform/tasks.h"
#include "track/track_reader.h"

TrackSideWork g_side_work;

namespace {

/// The longest piece of an SCP file asked for: a track's flux is read in
/// pieces of this many bytes, a whole number of 16-bit values.
constexpr std::size_t kMaxScpPieceBytes = kMaxCylinderAreaBytes;
static_assert(kMaxScpPieceBytes % 2 == 0);
/// The bytes of the SCP signature, which tell the kind of file.
constexpr char kScpSignature[] = "SCP";
constexpr std::size_t kScpSignatureBytes = 3;
/// Where the checksum's sum begins: the bytes after the header's first 16.
constexpr std::size_t kScpChecksumFrom = 0x10;

/// The bytes of the file whose checksum one task adds up, in pieces of
/// kMaxScpPieceBytes: a capture of this disk is a few dozen such tasks.
constexpr std::size_t kScpChecksumTaskBytes = 16 * kMaxScpPieceBytes;

/// The intervals of one track's revolutions, and the work of reading them
/// as a stream: a worker reads one track side at a time.
struct ScpReadWork {
  std::uint32_t track_intervals[kScpMaxTrackFlux];
  TrackStreamWork stream_work;
};

/// The work of each worker, obtained at the first SCP file read with that
/// many workers and kept, so that a run that reads only HFE files needs
/// none of their 9 MiB, and only the bytes that a reading uses of it are
/// ever touched.
ScpReadWork* g_scp_read_works[kMaxReadWorkers];

/// Obtains the works of the first `workers` workers, where they are not
/// yet; returns how many of them there are, fewer where memory ran short.
std::size_t ObtainScpReadWorks(std::size_t workers) {
  for (std::size_t w = 0; w < workers; ++w) {
    if (g_scp_read_works[w] != nullptr) continue;
    std::uint8_t* storage = nullptr;
    if (!TryObtainBuffer(&storage, sizeof(ScpReadWork))) return w;
    g_scp_read_works[w] = new (storage) ScpReadWork;
  }
  return workers;
}

/// The sum of the bytes of one checksum task, and whether all of them
/// could be read.
struct ScpChecksumStretch {
  std::uint32_t sum = 0;
  bool read = false;
};

/// Gathers the flux of every revolution of track `track` of the file into
/// `intervals` (room for kScpMaxTrackFlux) and `stream`, a piece at a time.
/// Returns "" or why the file is refused.
std::string GatherScpTrack(const ScpHeaderFields& fields, std::size_t track, std::size_t file_size,
                           const ReadFileBytes& read_bytes, std::uint32_t* intervals,
                           FluxStream& stream) {
  stream = FluxStream{};
  stream.intervals = intervals;
  stream.tick_ns = fields.tick_ns;
  if (fields.track_offsets[track] == 0) return "";
  const std::uint8_t* piece = read_bytes(fields.track_offsets[track], ScpTrackHeaderBytes(fields));
  if (piece == nullptr) return "cannot be read";
  ScpTrack scp_track;
  std::string refusal = CheckScpTrack(fields, track, piece, file_size, scp_track);
  if (!refusal.empty()) return refusal;
  for (std::size_t r = 0; r < scp_track.revolution_count; ++r) {
    const ScpRevolution& revolution = scp_track.revolutions[r];
    MarkScpRevolution(fields, revolution, stream);
    for (std::size_t done = 0; done < revolution.flux_count;) {
      const std::size_t values =
          std::min<std::size_t>(revolution.flux_count - done, kMaxScpPieceBytes / 2);
      piece = read_bytes(static_cast<std::size_t>(revolution.flux_begin) + 2 * done, 2 * values);
      if (piece == nullptr) return "cannot be read";
      AppendScpFlux(piece, values, intervals, stream);
      done += values;
    }
  }
  return "";
}

/// Reads track side `track` of the file with `work`: gathers its flux,
/// recovers its cells and reads them into its sectors. Returns "" or why
/// the file is refused.
std::string ReadScpTrackSide(const ScpHeaderFields& fields, std::size_t track,
                             std::size_t file_size, const ReadFileBytes& read_bytes,
                             ScpReadWork& work) {
  FluxStream stream;
  std::string refusal =
      GatherScpTrack(fields, track, file_size, read_bytes, work.track_intervals, stream);
  if (!refusal.empty()) return refusal;
  // A track not captured, or whose flux is not MFM, gives no cells, and
  // its sectors are not found.
  BitCellStream cells;
  const bool decoded =
      DecodeFluxTrack(stream, work.stream_work.side_bits, kMaxStreamBits / 8, cells).empty();
  ReadTrackStream(track, decoded ? cells.cell_count : 0, work.stream_work);
  return "";
}

/// The checksum tasks of a file of `file_size` bytes whose header gives
/// `fields`: none where the header gives no checksum.
std::size_t CountScpChecksumTasks(const ScpHeaderFields& fields, std::size_t file_size) {
  if (fields.checksum == 0 || file_size <= kScpChecksumFrom) return 0;
  return (file_size - kScpChecksumFrom + kScpChecksumTaskBytes - 1) / kScpChecksumTaskBytes;
}

/// Adds up the bytes of checksum task `stretch` of the file, read a piece at
/// a time.
ScpChecksumStretch AddUpScpChecksumStretch(std::size_t stretch, std::size_t file_size,
                                           const ReadFileBytes& read_bytes) {
  ScpChecksumStretch out;
  const std::size_t from = kScpChecksumFrom + stretch * kScpChecksumTaskBytes;
  const std::size_t end = std::min(file_size, from + kScpChecksumTaskBytes);
  for (std::size_t at = from; at < end; at += kMaxScpPieceBytes) {
    const std::size_t size = std::min(kMaxScpPieceBytes, end - at);
    const std::uint8_t* piece = read_bytes(at, size);
    if (piece == nullptr) return out;
    out.sum = AddToScpChecksum(out.sum, piece, size);
  }
  out.read = true;
  return out;
}

/// The warning of an SCP file whose checksum does not match the sum of its
/// `stretches`, or "": none either where one could not be read.
std::string CheckScpFileChecksum(const ScpHeaderFields& fields,
                                 const std::vector<ScpChecksumStretch>& stretches) {
  std::uint32_t sum = 0;
  for (const ScpChecksumStretch& stretch : stretches) {
    if (!stretch.read) return "";
    sum += stretch.sum;
  }
  return stretches.empty() ? "" : CheckScpChecksum(fields, sum);
}

/// Why a file of `size` bytes is refused before it is read as a `kind` file
/// of this disk, larger than `limit`, or "".
std::string RefuseFileSize(const char* kind, std::size_t limit, std::uint64_t size) {
  if (size <= limit) return "";
  return std::string("not an ") + kind + " file of this disk: " + std::to_string(size) +
         " bytes, more than " + std::to_string(limit);
}

/// The pieces of a file that stands whole in memory at `file`.
ReadFileBytes BytesInMemory(const std::uint8_t* file) {
  return [file](std::size_t offset, std::size_t) { return file + offset; };
}

}  // namespace

std::string RefuseHfeFileSize(std::uint64_t size) {
  return RefuseFileSize("HFE", kHfeFileLimit, size);
}

std::string ReadHfeImage(std::size_t file_size, const ReadFileBytes& read_bytes) {
  std::string refusal = RefuseHfeFileSize(file_size);
  if (!refusal.empty()) return refusal;
  const std::uint8_t* piece = read_bytes(0, std::min(file_size, kHfeBlockSize));
  if (piece == nullptr) return "cannot be read";
  refusal = CheckHfeHeader(piece, file_size);
  if (!refusal.empty()) return refusal;
  piece = read_bytes(TrackListOffset(), kHfeTrackListBytes);
  if (piece == nullptr) return "cannot be read";
  refusal = CheckTrackList(piece, file_size);
  if (!refusal.empty()) return refusal;
  g_side_work.address_fields_found = 0;
  for (std::size_t c = 0; c < kCylinders; ++c) {
    const HfeCylinderArea& area = g_hfe_cylinder_areas[c];
    // To the end of the area's last block, where the file has it, so that
    // the reads of a file laid out one area after another follow each other
    // without a gap, as the system reads ahead.
    const std::size_t end =
        std::min((area.end + kHfeBlockSize - 1) / kHfeBlockSize * kHfeBlockSize, file_size);
    piece = read_bytes(area.begin, end - area.begin);
    if (piece == nullptr) return "cannot be read";
    for (std::size_t t = kSides * c; t < kSides * (c + 1); ++t) {
      ReadTrackSide(t, GatherTrackSide(t, piece, area, g_hfe_header_fields.version3, g_side_work),
                    g_side_work);
    }
  }
  return g_side_work.address_fields_found == 0 ? kNoSectorFound : "";
}

std::string ReadHfeImage(const std::uint8_t* file, std::size_t size) {
  return ReadHfeImage(size, BytesInMemory(file));
}

std::string RefuseScpFileSize(std::uint64_t size) {
  return RefuseFileSize("SCP", kScpFileLimit, size);
}

ReadTaskRunner RunInOrder() { return {RunTasks, 1}; }

std::string ReadScpImage(std::size_t file_size, const ReadFileBytes& read_bytes,
                         std::string& warning, const ReadTaskRunner& runner) {
  warning.clear();
  std::string refusal = RefuseScpFileSize(file_size);
  if (!refusal.empty()) return refusal;
  const std::uint8_t* piece = read_bytes(0, std::min(file_size, kScpHeaderBytes));
  if (piece == nullptr) return "cannot be read";
  ScpHeaderFields fields;
  refusal = CheckScpHeader(piece, file_size, fields);
  if (!refusal.empty()) return refusal;
  const std::size_t workers =
      ObtainScpReadWorks(std::clamp<std::size_t>(runner.workers, 1, kMaxReadWorkers));
  if (workers == 0) throw std::bad_alloc();
  for (std::size_t w = 0; w < workers; ++w) {
    g_scp_read_works[w]->stream_work.address_fields_found = 0;
  }
  // Every side is read, and the whole file added up, even where one is
  // refused, so that what the reading leaves is the same in any order.
  std::vector<std::string> refusals(kTrackSides);
  std::vector<ScpChecksumStretch> stretches(CountScpChecksumTasks(fields, file_size));
  runner.run(kTrackSides + stretches.size(), workers, [&](std::size_t task, std::size_t worker) {
    if (task < kTrackSides) {
      refusals[task] =
          ReadScpTrackSide(fields, task, file_size, read_bytes, *g_scp_read_works[worker]);
    } else {
      stretches[task - kTrackSides] =
          AddUpScpChecksumStretch(task - kTrackSides, file_size, read_bytes);
    }
  });
  for (const std::string& side_refusal : refusals) {
    if (!side_refusal.empty()) return side_refusal;
  }
  std::size_t address_fields_found = 0;
  for (std::size_t w = 0; w < workers; ++w) {
    address_fields_found += g_scp_read_works[w]->stream_work.address_fields_found;
  }
  if (address_fields_found == 0) return kNoSectorFound;
  warning = CheckScpFileChecksum(fields, stretches);
  return "";
}

std::string ReadScpImage(const std::uint8_t* file, std::size_t size, std::string& warning,
                         const ReadTaskRunner& runner) {
  return ReadScpImage(size, BytesInMemory(file), warning, runner);
}

std::string ReadDiskImage(std::uint64_t file_size, const ReadFileBytes& read_bytes,
                          std::string& warning, const ReadTaskRunner& runner) {
  warning.clear();
  const bool scp = [&] {
    if (file_size < kScpSignatureBytes) return false;
    const std::uint8_t* head = read_bytes(0, kScpSignatureBytes);
    return head != nullptr && std::memcmp(head, kScpSignature, kScpSignatureBytes) == 0;
  }();
  // Refused before the size is taken as a count of bytes, which a larger
  // file's could overflow where a size_t is narrower than a file's size.
  std::string refusal = scp ? RefuseScpFileSize(file_size) : RefuseHfeFileSize(file_size);
  if (!refusal.empty()) return refusal;
  const auto size = static_cast<std::size_t>(file_size);
  return scp ? ReadScpImage(size, read_bytes, warning, runner) : ReadHfeImage(size, read_bytes);
}

std::size_t CountGoodSectors() {
  std::size_t good = 0;
  for (const SectorDamage damage : g_sector_damage) good += damage == SectorDamage::kGood ? 1 : 0;
  return good;
}

std::string ReportDamage(const std::string& input_name) {
  std::string report;
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
      const SectorDamage damage = g_sector_damage[t * kSectorsPerTrack + s];
      if (damage == SectorDamage::kGood) continue;
      report += input_name + ": cylinder " + std::to_string(t / kSides) + " side " +
                std::to_string(t % kSides) + " sector " + std::to_string(s) + ": " +
                kSectorDamageMessages[static_cast<std::size_t>(damage)] + "\n";
    }
  }
  return report;
}

std::string ReportGoodSectors(const std::string& input_name, const std::string& output_name) {
  return input_name + ": " + std::to_string(CountGoodSectors()) + " of " +
         std::to_string(kTrackSides * kSectorsPerTrack) + " sectors good, written to " +
         output_name + "\n";
}

std::string DrawSectorMap() {
  const std::string side_heading = "side 0" + std::string(kSectorsPerTrack - 6 + 2, ' ') + "side 1";
  std::string map = "cyl  " + side_heading + "\n";
  for (std::size_t c = 0; c < kCylinders; ++c) {
    const std::string number = std::to_string(c);
    map += std::string(3 - number.size(), ' ') + number + "  ";
    for (std::size_t side = 0; side < kSides; ++side) {
      if (side > 0) map += "  ";
      for (std::size_t s = 0; s < kSectorsPerTrack; ++s) {
        const SectorDamage damage = g_sector_damage[(kSides * c + side) * kSectorsPerTrack + s];
        map += kSectorDamageLetters[static_cast<std::size_t>(damage)];
      }
    }
    map += "\n";
  }
  for (std::size_t kind = 0; kind < kSectorDamageKinds; ++kind) {
    map += kind == 0 ? "" : ", ";
    map += std::string(1, kSectorDamageLetters[kind]) + " " + kSectorDamageMessages[kind];
  }
  return map + "\n";
}
