// A bit-level writer of HFE files for the tests of trackloom-read: it takes
// a track side's bit cells out of a file and puts them back, encodes bytes
// and sync marks in MFM, and assembles whole files from the raw bytes of
// their sides, in version 1 or version 3. With it the tests damage files on
// purpose, as a computer's writes and an emulator's firmware do. Like the
// test tree's HFE reader it shares nothing with the product's code.
#ifndef TRACKLOOM_TESTS_HFE_BITS_H_
#define TRACKLOOM_TESTS_HFE_BITS_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace hfe_bits {

using Bytes = std::vector<std::uint8_t>;
/// Bit cells in time order, one 0 or 1 per element.
using Cells = std::vector<std::uint8_t>;

constexpr std::size_t kCylinders = 80;
constexpr std::size_t kTrackSides = 160;
constexpr std::size_t kSectors = 21;
constexpr std::size_t kSectorSize = 256;
/// Bit cells of one value byte in MFM.
constexpr std::size_t kValueCells = 16;

// Where Trackloom's own files hold their fields, counted in value bytes from
// the start of a side: a leading gap of 144 bytes, then per sector the mark,
// its 0xFF, 95 6A FE, track, sector, 5A, three gap bytes, the data mark, its
// 0xFF, 6A 95, 256 sector bytes, the checksum, 5A and 29 gap bytes.
constexpr std::size_t kFirstAddressMark = 144;
constexpr std::size_t kSectorPitch = 302;
constexpr std::size_t kTrackByteAfterMark = 5;
constexpr std::size_t kDataMarkAfterAddressMark = 11;
constexpr std::size_t kFirstDataByteAfterAddressMark = 15;
constexpr std::size_t kChecksumAfterAddressMark = 271;

/// The first bit cell of the value byte `offset` bytes after the address
/// mark of sector `s`.
constexpr std::size_t SectorCell(std::size_t s, std::size_t offset) {
  return (kFirstAddressMark + kSectorPitch * s + offset) * kValueCells;
}

/// The 16 cells of the sync mark: 0xA4 with the clock between its last two
/// data bits 0 left out.
Cells MarkCells();

/// The MFM cells of `values`, the first after the data bit `previous`.
Cells EncodeValues(const Bytes& values, unsigned previous = 0);

/// The cells that a controller writes for a data field of `sector`: two gap
/// bytes, the mark, 0xFF, 6A 95, the bytes, the checksum, 5A and two gap
/// bytes. The mark's first cell is cell 32.
Cells DataFieldWrite(const Bytes& sector);

/// Writes `write` over `side` from cell `at` on, as an emulator's firmware
/// does: from the byte of the file at or before the first pulse, zeros up
/// to that pulse, and after the last pulse zeros up to the next byte, so
/// that a few cells at both ends are broken; past the end it wraps round.
void OverwriteAsFirmware(Cells& side, std::size_t at, const Cells& write);

/// Rewrites the data field of sector `s` on `side` with `sector`, as a
/// computer writes it through an emulator (DataFieldWrite, then
/// OverwriteAsFirmware), its mark `moved` cells after where Trackloom's
/// files hold the data mark (before it, where `moved` is negative).
void RewriteDataField(Cells& side, std::size_t s, std::ptrdiff_t moved, const Bytes& sector);

/// Rewrites 30 data fields of the whole file `hfe` with sectors drawn from
/// `random`, spread over the disk, at bit phases 0 to 15 and 0 to 20 cells
/// after the old fields: the disk after a computer's writes.
void RewriteDataFields(Bytes& hfe, std::mt19937& random);

/// Bytes to cells and back, bit 0 of each byte the earliest cell.
Cells BytesToCells(const Bytes& bytes);
Bytes CellsToBytes(const Cells& cells);

/// The raw bytes of side `t` (2 * cylinder + side) of a file, as its track
/// list gives them.
Bytes SideBytes(const Bytes& hfe, std::size_t t);

/// Puts `bytes`, as long as the side, back into side `t` of a file.
void PutSideBytes(Bytes& hfe, std::size_t t, const Bytes& bytes);

/// A whole HFE file from the raw bytes of its 160 sides, each cylinder's
/// sides padded with 0x00 to the longer: header (`signature`, 80 tracks, 2
/// sides, 250 kbit/s), track list at block 1, then the cylinder areas.
Bytes AssembleHfe(const std::vector<Bytes>& sides, const std::string& signature = "HXCPICFE");

/// The sector checksum: bytes added with the carry of each addition entering
/// the next, the last carry dropped.
std::uint8_t Checksum(const Bytes& sector);

}  // namespace hfe_bits

#endif  // TRACKLOOM_TESTS_HFE_BITS_H_
