// The track reader: the track-stream builder's inverse. It finds the sync
// marks of one track side in its MFM bit cells, at any bit position, decodes
// the address and data fields after them in their own bit phase, and puts
// each sector that it reads good into the sector image. It reads one turn of
// a side from an HFE file round its circle, or a stream of several
// revolutions recovered from flux from its start to its end.
#ifndef TRACKLOOM_TRACK_TRACK_READER_H_
#define TRACKLOOM_TRACK_TRACK_READER_H_

#include <cstddef>
#include <cstdint>

#include "image/geometry.h"

/// What became of one sector of the disk. Each kind has one message and one
/// map letter, below, which the report, the map and the tests all use.
enum class SectorDamage : std::uint8_t {
  kGood,            ///< read, and no other good copy differs from it
  kNotFound,        ///< no address field names it
  kNoDataField,     ///< its address field has no data field after it
  kChecksumWrong,   ///< its data field's checksum does not match its bytes
  kFixedByteWrong,  ///< a fixed byte of its address or data field is wrong
  kOtherTrack,      ///< its only address field names another track
  kTwoCopies,       ///< two good copies of it differ
  kBrokenCells,     ///< its fields read right, but their bit cells break the MFM rule
};
inline constexpr std::size_t kSectorDamageKinds = 8;

/// The message of each kind, indexed by SectorDamage.
inline constexpr const char* kSectorDamageMessages[kSectorDamageKinds] = {
    "good",
    "not found",
    "no data field",
    "checksum wrong",
    "fixed byte wrong",
    "address field names another track",
    "two good copies differ",
    "bit cells break the MFM rule",
};

/// The map letter of each kind, indexed by SectorDamage.
inline constexpr char kSectorDamageLetters[kSectorDamageKinds] = {'.', 'N', 'D', 'C',
                                                                  'F', 'T', 'X', 'M'};

/// The bytes of a sector of which no data field was read, repeated.
inline constexpr char kMissingSectorFill[] = "NO DATA ";
static_assert(kSectorSize % (sizeof(kMissingSectorFill) - 1) == 0);

/// Bit cells of a track side that the reader takes: the longest side that a
/// track list can give, 32767 bytes of bit cells.
inline constexpr std::size_t kMaxSideBits = std::size_t{32767} * 8;
/// Bit cells of one revolution of a track side read from flux, with room: a
/// track written at 250 kbit/s by a drive turning a tenth slower than
/// 300 rpm. The cell recovery measures the cell time, so a drive that reads
/// at another speed changes the count little.
inline constexpr std::size_t kMaxRevolutionBits = 110000;
/// Revolutions of a track side that a stream holds at the most: a capture
/// gives 2 to 5, and one more is room.
inline constexpr std::size_t kMaxStreamRevolutions = 6;
/// Bit cells of a stream of revolutions that the reader takes; it reads no
/// further.
inline constexpr std::size_t kMaxStreamBits = kMaxStreamRevolutions * kMaxRevolutionBits;
static_assert(kMaxStreamBits % 8 == 0);
/// The longest field that the reader decodes from its sync mark on: the mark,
/// its 0xFF cell, 0x6A 0x95, the sector bytes, the checksum and 0x5A.
inline constexpr std::size_t kLongestFieldBits = 16 * (2 + 2 + kSectorSize + 2);
/// Room after a side's bit cells for the start of the track again, so that a
/// field that runs over the end reads on without a test, and for the last
/// word-wide read; after a stream's, zeros.
inline constexpr std::size_t kSideWrapBytes = (kLongestFieldBits + 128) / 8 + 16;

/// The most sync marks a side can hold: one per value byte.
inline constexpr std::size_t kMaxMarks = kMaxSideBits / 16 + 1;
/// The data fields that the mark search decodes as it finds them, the first
/// of the side: each is then read from here, and any later one decoded again.
inline constexpr std::size_t kKeptFields = 64;
/// The kept data fields of a stream: 32 for each revolution it can hold,
/// which has 21.
inline constexpr std::size_t kKeptStreamFields = 32 * kMaxStreamRevolutions;
/// Values decoded per data field (its 0xFF cell, 0x6A 0x95, the sector
/// bytes, the checksum and 0x5A), rounded up to whole 64-bit words of cells.
inline constexpr std::size_t kDecodedValues = 264;

/// The kind of field that a sync mark opens, by the bytes after it.
enum class FieldKind : std::uint8_t { kNone, kAddress, kData };

/// What the reading of up to `Bits` bit cells of a track side works in,
/// besides the sector image that it writes: the cells and what the mark
/// search finds in them, with room for `Kept` kept data fields. Every
/// reader of sides has its own, so that two can read at once.
template <std::size_t Bits, std::size_t Kept>
struct TrackCellWork {
  /// The bit cells of the side, the earliest in bit 0 of byte 0, then
  /// kSideWrapBytes for the reader's copy of the track's start, or for the
  /// zeros after a stream.
  std::uint8_t side_bits[Bits / 8 + kSideWrapBytes];
  /// Every bit position at which the mark pattern starts, ascending, and
  /// the kind of field each opens.
  std::uint32_t mark_positions[Bits / 16 + 1];
  FieldKind mark_kinds[Bits / 16 + 1];
  std::size_t mark_count;
  /// The kept data fields' values and whether their cells keep the MFM
  /// rule, and which kept field each mark's is.
  std::uint8_t kept_values[Kept][kDecodedValues];
  bool kept_keeps_mfm_rule[Kept];
  std::uint8_t kept_field_of_mark[Bits / 16 + 1];
  /// The sector that each mark's address field names, where it reads right
  /// but perhaps for an excused closing byte, and what the reader makes of
  /// the field.
  std::uint16_t mark_sectors[Bits / 16 + 1];
  /// Address fields with their fixed bytes right, on the sides read with it
  /// since it was set to 0, whatever track they name: a disk of another
  /// format has none.
  std::size_t address_fields_found;
};

/// The work of reading one side of an HFE file, one turn of the track.
struct TrackSideWork : TrackCellWork<kMaxSideBits, kKeptFields> {
  /// The raw bytes of a version 3 side, opcodes and all.
  std::uint8_t side_raw[kMaxSideBits / 8];
};
static_assert(sizeof(TrackSideWork::mark_positions) / sizeof(std::uint32_t) == kMaxMarks);

/// The readings of one sector's data fields that a stream keeps: one for
/// each revolution it can hold, and as many again for old copies.
inline constexpr std::size_t kMaxSectorReadings = 2 * kMaxStreamRevolutions;

/// One reading of a sector's data field in a stream: the mark that opens
/// it, the cells from its address field's mark to it, its damage, and its
/// sector bytes and checksum as read.
struct SectorReading {
  std::uint32_t mark;
  std::uint32_t distance;
  SectorDamage damage;
  std::uint8_t bytes[kSectorSize + 1];
};

/// The work of reading a stream of several revolutions of a track side, as
/// the cells recovered from flux give them, with every reading of each
/// sector's data fields, which the reader weighs against each other.
struct TrackStreamWork : TrackCellWork<kMaxStreamBits, kKeptStreamFields> {
  SectorReading readings[kSectorsPerTrack][kMaxSectorReadings];
  std::uint8_t reading_counts[kSectorsPerTrack];
};

/// The damage of every sector read so far, sector s of track index t at
/// t * kSectorsPerTrack + s.
extern SectorDamage g_sector_damage[kTrackSides * kSectorsPerTrack];

/// Reads the `bit_count` bit cells of work.side_bits as the track side with
/// track index `track` (a circle: the last cell is followed by the first),
/// writes its 21 sectors into g_sector_image and their damage into
/// g_sector_damage. A sector read good gets its bytes; one whose data field
/// was read damaged gets the bytes as read; one without a data field gets
/// kMissingSectorFill. It overwrites the kSideWrapBytes after the cells.
/// Sides of different tracks can be read at once, each with its own work.
void ReadTrackSide(std::size_t track, std::size_t bit_count, TrackSideWork& work);

/// Reads the `bit_count` bit cells of work.side_bits as a stream of
/// revolutions of the track side with track index `track`, as ReadTrackSide
/// reads a side, but for the stream's start and end: it has both, and reads
/// each field where its cells stand whole in it, none cut by the start or
/// the end, nothing round a circle. Each revolution's copy of a sector is a
/// reading of it: the sector is good where one reads good, and damaged with
/// two good copies that differ, or where other readings of the same field
/// leave its one good reading in doubt: mixed with it, or voted byte by
/// byte, they would pass the checksum with other bytes too. A stream longer
/// than kMaxStreamBits is read as its first kMaxStreamBits cells. It sets
/// the kSideWrapBytes after the cells to 0.
void ReadTrackStream(std::size_t track, std::size_t bit_count, TrackStreamWork& work);

/// Returns the value byte whose 16 bit cells, clock then data for each data
/// bit, most significant first, start at bit `at` of `bits`.
std::uint8_t DecodeValue(const std::uint8_t* bits, std::size_t at);

#endif  // TRACKLOOM_TRACK_TRACK_READER_H_
