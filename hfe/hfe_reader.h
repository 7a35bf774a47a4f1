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

/// The largest HFE file read: a few cylinders more than the disk has, with
/// tracks far longer than a drive turning at 300 rpm gives, fit in it.
inline constexpr std::size_t kHfeFileLimit = std::size_t{8} << 20;

/// The HFE file being read, whole, and its size; loaded by the driver.
extern const std::uint8_t* g_hfe_bytes;
extern std::size_t g_hfe_size;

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

/// Checks g_hfe_bytes as the HFE file of this disk: its signature and
/// revision, its numbers of tracks and sides, its bit rate, and that the
/// track list and every cylinder's track data lie inside the file. Fills
/// g_hfe_header_fields. Returns "" or why the file is refused.
std::string CheckHfeHeader();

/// Gathers the bit cells of the track side with track index `track` from its
/// cylinder's blocks into g_side_bits, passing over the opcodes of a version
/// 3 track, and returns their number. Needs a file that CheckHfeHeader
/// accepted.
std::size_t GatherTrackSide(std::size_t track);

#endif  // TRACKLOOM_HFE_HFE_READER_H_
