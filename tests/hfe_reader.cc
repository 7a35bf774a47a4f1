/*
 * Decodes an HFE image down to the sectors on its track sides. The path runs from the file's bytes
 * through the header and track list to the gathered bytes of one side, then to cells, marks and
 * fields. Faults in the file's structure stop the parse with a message, while faults in the MFM
 * are recorded in the Side and decoding goes on. Within a side the order matters: the marks must
 * all be found before the clock check, which excuses their missing clocks, and before the fields
 * are read from them.
 */
#include "hfe_reader.h"

#include <algorithm>
#include <fstream>
#include <utility>

namespace hfe_reader {

namespace {

constexpr std::size_t kBlockSize = 512;
constexpr std::size_t kHalfBlock = 256;
constexpr std::size_t kCellsPerValue = 16;
constexpr std::size_t kSectorBytes = 256;
constexpr char kSignature[] = "HXCPICFE";
constexpr std::size_t kSignatureLength = 8;

constexpr std::uint8_t kAfterMark = 0xFF;
constexpr std::uint8_t kFieldClose = 0x5A;
// The two identifiers differ in their first byte, so the value after the 0xFF already tells an
// address field from a data field.
constexpr std::uint8_t kAddressId[] = {0x95, 0x6A, 0xFE};
constexpr std::uint8_t kDataId[] = {0x6A, 0x95};

// Does no bounds check: the caller must have made sure that both bytes exist.
std::uint16_t ReadLe16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// The value byte whose 16 cells start at cell `first`: the odd cells carry the
// data bits, most significant first.
std::uint8_t DecodeValueAt(const std::vector<std::uint8_t>& cells, std::size_t first) {
  // Clock cells are skipped without a check, so the 16 cells of a mark decode to 0xA4 just as an
  // ordinary 0xA4 would. All 16 cells must lie within the side.
  unsigned value = 0;
  for (std::size_t bit = 0; bit < 8; ++bit) value = (value << 1) | cells[first + 2 * bit + 1];
  return static_cast<std::uint8_t>(value);
}

std::string AtCell(std::size_t cell) { return "cell " + std::to_string(cell) + ": "; }

// Reads the fields that follow the mark at `mark` and adds what they hold to
// the side's sectors or errors.
void ParseField(std::size_t mark, bool previous_mark_is_open_address, Side* side) {
  const std::vector<std::uint8_t>& cells = side->cells;
  // Value byte k after the mark, or -1 when it runs past the end of the track.
  auto byte_after = [&](std::size_t k) -> int {
    // Counting from the mark keeps the reading in the mark's own phase, whatever its alignment:
    // for a mark at cell 100, value 0 starts at cell 116.
    std::size_t first = mark + kCellsPerValue * (k + 1);
    if (first + kCellsPerValue > cells.size()) return -1;
    return DecodeValueAt(cells, first);
  };
  // A value past the end is -1, which equals no byte, so a cut-off counts as a mismatch.
  auto matches = [&](std::size_t k, std::uint8_t expected) { return byte_after(k) == expected; };

  if (!matches(0, kAfterMark)) {
    side->field_errors.push_back(AtCell(mark) + "mark not followed by 0xFF");
    return;
  }
  if (matches(1, kAddressId[0]) && matches(2, kAddressId[1]) && matches(3, kAddressId[2])) {
    int track = byte_after(4);
    int sector = byte_after(5);
    int close = byte_after(6);
    // Nothing is added for a cut-off address field, so a data field after it would find no owner.
    if (track < 0 || sector < 0 || close < 0) {
      side->field_errors.push_back(AtCell(mark) + "address field cut off by the end of the track");
      return;
    }
    Sector found;
    found.address_mark_cell = mark;
    found.track = static_cast<std::uint8_t>(track);
    found.sector = static_cast<std::uint8_t>(sector);
    side->sectors.push_back(found);
    // A wrong closing byte is reported, but the sector stays and can still take a data field.
    if (close != kFieldClose)
      side->field_errors.push_back(AtCell(mark) + "address field not closed by 0x5A");
    return;
  }
  if (matches(1, kDataId[0]) && matches(2, kDataId[1])) {
    // This also guards sectors.back() below: the flag is set just when the mark before this one
    // added a sector, so the list is not empty and that sector has no data yet.
    if (!previous_mark_is_open_address) {
      side->field_errors.push_back(AtCell(mark) + "data field without an address field before it");
      return;
    }
    constexpr std::size_t kFirstData = 3;
    // Tests the closing byte, value 3 + 256 + 1 = 260 after the mark. If it is there, so are all
    // values before it, and the casts below never see -1. A cut-off field leaves its sector
    // without data, which DecodeSide then reports as well.
    if (byte_after(kFirstData + kSectorBytes + 1) < 0) {
      side->field_errors.push_back(AtCell(mark) + "data field cut off by the end of the track");
      return;
    }
    Sector& owner = side->sectors.back();
    owner.has_data = true;
    owner.data_mark_cell = mark;
    for (std::size_t i = 0; i < kSectorBytes; ++i)
      owner.data.push_back(static_cast<std::uint8_t>(byte_after(kFirstData + i)));
    owner.stored_checksum = static_cast<std::uint8_t>(byte_after(kFirstData + kSectorBytes));
    owner.computed_checksum = SectorChecksum(owner.data);
    // A wrong checksum is not a field error; it shows in this flag alone.
    owner.checksum_ok = owner.stored_checksum == owner.computed_checksum;
    if (byte_after(kFirstData + kSectorBytes + 1) != kFieldClose)
      side->field_errors.push_back(AtCell(mark) + "data field not closed by 0x5A");
    return;
  }
  side->field_errors.push_back(AtCell(mark) +
                               "mark opens neither an address field nor a data field");
}

}  // namespace

std::uint8_t SectorChecksum(std::span<const std::uint8_t> bytes) {
  // Add with carry on 8 bits; the carry of the last addition goes nowhere.
  unsigned sum = 0;
  unsigned carry = 0;
  for (std::uint8_t byte : bytes) {
    // The total is at most 0xFF + 0xFF + 1 = 0x1FF, so the carry is 0 or 1.
    unsigned total = sum + byte + carry;
    sum = total & 0xFFu;
    carry = total >> 8;
  }
  return static_cast<std::uint8_t>(sum);
}

void DecodeSide(const std::vector<std::uint8_t>& mfm, Side* side) {
  // The copy has to come before the reset, which would empty an input that belongs to `side`.
  std::vector<std::uint8_t> bytes = mfm;  // mfm may be side->mfm itself
  *side = Side{};
  side->mfm = std::move(bytes);
  for (std::uint8_t byte : side->mfm)
    for (unsigned bit = 0; bit < 8; ++bit)  // bit 0 is the earliest cell
      side->cells.push_back(static_cast<std::uint8_t>((byte >> bit) & 1u));
  const std::vector<std::uint8_t>& cells = side->cells;

  // This grid starts at cell 0 and ignores the marks, so fields written at another phase come out
  // as other values here. Fewer than 16 cells left at the end give no value.
  for (std::size_t first = 0; first + kCellsPerValue <= cells.size(); first += kCellsPerValue)
    side->values.push_back(DecodeValueAt(cells, first));

  // A drive's view: the mark is found by its cells, wherever it lies.
  std::uint16_t window = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    window = static_cast<std::uint16_t>((window << 1) | cells[i]);
    // The window starts as zeros and the mark begins with a 0, so without the count a side that
    // opens with the mark's last 15 cells would match too early and the position would wrap below
    // 0. Marks are added in rising order, as the binary search below needs.
    if (i + 1 >= kCellsPerValue && window == kMarkWord)
      side->mark_cells.push_back(i + 1 - kCellsPerValue);
  }

  // Even cells are clocks; each must be 1 exactly between two data bits 0,
  // and the first clock of the track sees a data bit 0 before it.
  for (std::size_t clock = 0; clock + 1 < cells.size(); clock += 2) {
    // A data cell is compared with its neighbour two cells on: 0 at cell 3 and 0 at cell 5 require
    // a 1 at cell 4.
    unsigned before = clock == 0 ? 0u : cells[clock - 1];
    unsigned after = cells[clock + 1];
    unsigned expected = (before == 0 && after == 0) ? 1u : 0u;
    if (cells[clock] == expected) continue;
    // A mark at cell 32 excuses cell 46 and nothing else. The first comparison keeps the
    // subtraction from going below 0.
    bool missing_clock_of_mark =
        clock >= kMarkMissingClock &&
        std::binary_search(side->mark_cells.begin(), side->mark_cells.end(),
                           clock - kMarkMissingClock);
    if (!missing_clock_of_mark) side->clock_violations.push_back(clock);
  }

  bool open_address = false;
  for (std::size_t mark : side->mark_cells) {
    std::size_t sectors_before = side->sectors.size();
    ParseField(mark, open_address, side);
    // True only right after an address field that was added, so a data field must follow at the
    // very next mark; a second one, or one after a broken field, has no owner.
    open_address = side->sectors.size() > sectors_before;
  }
  for (const Sector& sector : side->sectors)
    if (!sector.has_data)
      side->field_errors.push_back(AtCell(sector.address_mark_cell) +
                                   "address field without a data field after it");
}

// The disk is cleared first and filled step by step, so after a failure it holds what was read up
// to that point.
bool ParseHfeFile(const std::vector<std::uint8_t>& file, Disk* disk, std::string* error) {
  *disk = Disk{};
  // A full block covers the fixed offsets read below, the highest being 25.
  if (file.size() < kBlockSize) {
    *error = "file shorter than the header block";
    return false;
  }
  Header& header = disk->header;
  header.signature.assign(file.begin(), file.begin() + kSignatureLength);
  if (header.signature != kSignature) {
    *error = "signature is not HXCPICFE";
    return false;
  }
  header.revision = file[8];
  header.number_of_tracks = file[9];
  header.number_of_sides = file[10];
  header.track_encoding = file[11];
  header.bit_rate = ReadLe16(file, 12);
  header.rotation_speed = ReadLe16(file, 14);
  header.interface_mode = file[16];
  header.track_list_offset = ReadLe16(file, 18);
  header.write_allowed = file[20];
  header.single_step = file[21];
  header.track0_side0_alt_flag = file[22];
  header.track0_side0_alt_encoding = file[23];
  header.track0_side1_alt_flag = file[24];
  header.track0_side1_alt_encoding = file[25];

  // Both sides share every block, one 256-byte half each.
  const std::size_t sides = header.number_of_sides;
  // The layout has room for two halves per block, and the index 2 * cylinder + side rests on it
  // too.
  if (sides != 2) {
    *error = "number of sides is " + std::to_string(sides) + ", not 2";
    return false;
  }
  const std::size_t list_start = header.track_list_offset * kBlockSize;
  const std::size_t tracks = header.number_of_tracks;
  // An entry takes 4 bytes, so a list at block 1 with 80 tracks needs a file of at least 512 + 320
  // = 832 bytes. Later reads of the list rely on this.
  if (list_start + 4 * tracks > file.size()) {
    *error = "track list lies beyond the end of the file";
    return false;
  }
  for (std::size_t cylinder = 0; cylinder < tracks; ++cylinder) {
    TrackEntry entry;
    entry.offset = ReadLe16(file, list_start + 4 * cylinder);
    entry.length = ReadLe16(file, list_start + 4 * cylinder + 2);
    disk->track_list.push_back(entry);
  }

  for (std::size_t cylinder = 0; cylinder < tracks; ++cylinder) {
    const TrackEntry& entry = disk->track_list[cylinder];
    if (entry.length % sides != 0) {
      *error = "cylinder " + std::to_string(cylinder) + ": track length " +
               std::to_string(entry.length) + " does not split into sides";
      return false;
    }
    const std::size_t per_side = entry.length / sides;
    const std::size_t area = entry.offset * kBlockSize;
    for (std::size_t side = 0; side < sides; ++side) {
      std::vector<std::uint8_t> mfm;
      for (std::size_t i = 0; i < per_side; ++i) {
        // Byte 600 of side 0 is in the third block, at area + 1024 + 88.
        std::size_t at = area + (i / kHalfBlock) * kBlockSize + side * kHalfBlock + i % kHalfBlock;
        // Checked per byte, so a file may end within the unused rest of its last block, and an
        // entry of length 0 gives an empty side wherever its offset points.
        if (at >= file.size()) {
          *error = "cylinder " + std::to_string(cylinder) +
                   ": track data lies beyond the end of the file";
          return false;
        }
        mfm.push_back(file[at]);
      }
      // Sides are added cylinder by cylinder, side 0 first, which gives them their index in the
      // list.
      disk->sides.emplace_back();
      DecodeSide(mfm, &disk->sides.back());
    }
  }
  return true;
}

bool ReadFileBytes(const std::string& path, std::vector<std::uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  // The stream was opened at its end, so the position is the file's size; -1 means that it could
  // not be told.
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  in.seekg(0, std::ios::beg);
  bytes->resize(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size));
  // A short read fails. An empty file succeeds with no bytes, and ParseHfeFile then turns it down
  // as too short.
  return in.gcount() == static_cast<std::streamsize>(size);
}

bool ReadHfeFile(const std::string& path, Disk* disk, std::string* error) {
  std::vector<std::uint8_t> file;
  // If the file cannot be read, `disk` keeps its old content, since only the parse clears it.
  if (!ReadFileBytes(path, &file)) {
    *error = "cannot read " + path;
    return false;
  }
  return ParseHfeFile(file, disk, error);
}

}  // namespace hfe_reader
