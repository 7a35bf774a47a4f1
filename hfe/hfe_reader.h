// The HFE image reader: the writer's inverse, for the files that Trackloom
// writes and for those that other writers and an emulator's firmware leave:
// format revisions 0 and 1 of "HXCPICFE" and the opcodes of "HXCHFEV3",
// track lengths as the track list gives them, and nothing read outside the
// file however its header and track list lie.
#ifndef TRACKLOOM_HFE_HFE_READER_H_
#define TRACKLOOM_HFE_HFE_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/geometry.h"
#include "track/track_reader.h"

/// The largest HFE file read: a few cylinders more than the disk has, with
/// tracks far longer than a drive turning at 300 rpm gives, fit in it.
inline constexpr std::size_t kHfeFileLimit = std::size_t{8} << 20;

/// The bytes of the track list that the reader reads: an entry of 4 bytes
/// for each cylinder of the disk, its area's block and its track length.
inline constexpr std::size_t kHfeTrackListBytes = 4 * kCylinders;

/// The most bytes that a cylinder's track data can take in the file: both
/// sides of the longest track length that a track list can give.
inline constexpr std::size_t kMaxCylinderAreaBytes = std::size_t{65536};

/// The fields of the header block that the reader needs, named as the
/// writer's table names them.
struct HfeHeaderFields {
  bool version3 = false;  ///< signature "HXCHFEV3", whose tracks hold opcodes
  std::uint8_t format_revision = 0;
  std::uint8_t number_of_tracks = 0;
  std::uint8_t number_of_sides = 0;
  std::uint16_t bit_rate = 0;           ///< kbit/s
  std::uint16_t track_list_offset = 0;  ///< block number
};

/// The header of the file being read, once CheckHfeHeader has accepted it.
extern HfeHeaderFields g_hfe_header_fields;

/// Where a cylinder's track data stands in the file: the byte at which its
/// area begins, the end of its last byte, and the bytes of each side.
struct HfeCylinderArea {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t side_bytes = 0;
};

/// The area of every cylinder, once CheckTrackList has accepted the list.
extern HfeCylinderArea g_hfe_cylinder_areas[kCylinders];

/// Checks the header block of an HFE file of `file_size` bytes, of which
/// `header` holds the first min(file_size, kHfeBlockSize): its signature and
/// revision, its numbers of tracks and sides, its bit rate, and that the
/// track list lies inside the file. Fills g_hfe_header_fields. Returns "" or
/// why the file is refused.
std::string CheckHfeHeader(const std::uint8_t* header, std::size_t file_size);

/// Where the track list of the accepted header begins in the file.
std::size_t TrackListOffset();

/// Checks the kHfeTrackListBytes at `list`, the track list of the file of
/// `file_size` bytes whose header CheckHfeHeader accepted: every cylinder's
/// track data must lie inside the file. Fills g_hfe_cylinder_areas. Returns
/// "" or why the file is refused.
std::string CheckTrackList(const std::uint8_t* list, std::size_t file_size);

/// Gathers the bit cells of the track side with track index `track` from
/// `area`, the bytes of its cylinder's area in a file whose track list gives
/// it as `cylinder`, into work.side_bits, passing over the opcodes of a
/// version 3 file's track, and returns their number.
std::size_t GatherTrackSide(std::size_t track, const std::uint8_t* area,
                            const HfeCylinderArea& cylinder, bool version3, TrackSideWork& work);

#endif  // TRACKLOOM_HFE_HFE_READER_H_
