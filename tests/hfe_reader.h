// An HFE reader and MFM decoder for the tests. It reads a file the way a
// floppy emulator does, from the header and the track list down to the bit
// cells, and knows nothing of the converter's own code or constants.

#ifndef TRACKLOOM_TESTS_HFE_READER_H_
#define TRACKLOOM_TESTS_HFE_READER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hfe_reader {

/// The sync mark as 16 bit cells, earliest cell as the most significant bit.
///
///   data bits     1   0   1   0   0   1   0   0     (0xA4)
///   cells       0 1 0 0 0 1 0 0 1 0 0 1 0 0 0 0
///   clock cells 0   0   0   0   1   0   0   0
///                                        ^ the clock between the last two
///                                          data bits 0 is left out
inline constexpr std::uint16_t kMarkWord = 0x4490;

/// Offset, within a mark's 16 cells, of the clock cell that the mark leaves out.
inline constexpr std::size_t kMarkMissingClock = 14;

/// The fields of the 512-byte header block of a revision 0 HFE file.
struct Header {
  std::string signature;                   ///< Bytes 0 to 7 as characters.
  std::uint8_t revision = 0;               ///< Format revision, byte 8.
  std::uint8_t number_of_tracks = 0;       ///< Cylinders in the file, byte 9.
  std::uint8_t number_of_sides = 0;        ///< Sides per cylinder, byte 10.
  std::uint8_t track_encoding = 0;         ///< Track encoding, byte 11.
  std::uint16_t bit_rate = 0;              ///< Bit rate in kbit/s, bytes 12 and 13.
  std::uint16_t rotation_speed = 0;        ///< Revolutions per minute, bytes 14 and 15.
  std::uint8_t interface_mode = 0;         ///< Drive interface to emulate, byte 16.
  std::uint16_t track_list_offset = 0;     ///< Block number of the track list, bytes 18 and 19.
  std::uint8_t write_allowed = 0;          ///< Write permission, byte 20.
  std::uint8_t single_step = 0;            ///< Head stepping, byte 21.
  std::uint8_t track0_side0_alt_flag = 0;  ///< Alternate-encoding flag of track 0 side 0, byte 22.
  std::uint8_t track0_side0_alt_encoding = 0;  ///< Alternate encoding of track 0 side 0, byte 23.
  std::uint8_t track0_side1_alt_flag = 0;  ///< Alternate-encoding flag of track 0 side 1, byte 24.
  std::uint8_t track0_side1_alt_encoding = 0;  ///< Alternate encoding of track 0 side 1, byte 25.
};

/// One entry of the track list: where a cylinder's area lies and how long it is.
struct TrackEntry {
  std::uint16_t offset = 0;  ///< Block number at which the cylinder's area begins.
  std::uint16_t length = 0;  ///< MFM bytes of all sides of the cylinder together.
};

/// A sector found on a track side: an address field and the data field after it.
struct Sector {
  std::size_t address_mark_cell = 0;   ///< Cell index of the address field's sync mark.
  std::uint8_t track = 0;              ///< Track byte of the address field.
  std::uint8_t sector = 0;             ///< Sector byte of the address field.
  bool has_data = false;               ///< Whether a data field followed the address field.
  std::size_t data_mark_cell = 0;      ///< Cell index of the data field's sync mark.
  std::vector<std::uint8_t> data;      ///< The 256 data bytes, empty without a data field.
  std::uint8_t stored_checksum = 0;    ///< Checksum byte stored after the data.
  std::uint8_t computed_checksum = 0;  ///< Checksum computed here from the data bytes.
  bool checksum_ok = false;            ///< Whether the stored checksum equals the computed one.
};

/// One decoded track side.
struct Side {
  std::vector<std::uint8_t> mfm;    ///< The side's MFM bytes as gathered from the file.
  std::vector<std::uint8_t> cells;  ///< Bit cells in time order, one 0 or 1 per element.
  std::vector<std::uint8_t>
      values;  ///< Value bytes on the grid: data cells of each 16 cells, MSB first.
  std::vector<std::size_t>
      mark_cells;  ///< Cell index of every mark pattern found, at any alignment.
  std::vector<std::size_t>
      clock_violations;  ///< Cells breaking the MFM clock rule, missing clocks of marks excluded.
  std::vector<Sector> sectors;  ///< Sectors in the order of their address marks.
  std::vector<std::string>
      field_errors;  ///< One message per malformed, incomplete or unpaired field.
};

/// A whole HFE file as a floppy emulator sees it.
struct Disk {
  Header header;                       ///< The header block.
  std::vector<TrackEntry> track_list;  ///< One entry per cylinder, cylinder 0 first.
  std::vector<Side> sides;             ///< Track sides, index 2 * cylinder + side.
};

/// Computes the sector checksum: an 8-bit sum whose carries enter the next addition, the last carry
/// dropped.
std::uint8_t SectorChecksum(std::span<const std::uint8_t> bytes);

/// Decodes one side's MFM bytes (earliest bit cell in bit 0) into cells, values, marks, violations
/// and sectors.
void DecodeSide(const std::vector<std::uint8_t>& mfm, Side* side);

/// Parses the bytes of a two-sided HFE file into disk; returns false and sets error when it cannot
/// be read as one.
bool ParseHfeFile(const std::vector<std::uint8_t>& file, Disk* disk, std::string* error);

/// Reads the whole file at path into bytes; returns false when it cannot be opened or read.
bool ReadFileBytes(const std::string& path, std::vector<std::uint8_t>* bytes);

/// Reads and parses the HFE file at path; returns false and sets error on failure.
bool ReadHfeFile(const std::string& path, Disk* disk, std::string* error);

}  // namespace hfe_reader

#endif  // TRACKLOOM_TESTS_HFE_READER_H_
