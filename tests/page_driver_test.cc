// The web page's driver through the functions that the module exports, as
// the page's worker calls them: every file it converts or reads must come
// out as the stages make it, and every file it refuses must be told with the
// programs' words. These run natively and, in the web build, in the module
// under Node.
#include "web/page_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/read_image.h"
#include "hfe/hfe_reader.h"
#include "hfe/hfe_writer.h"
#include "image/cell_image.h"
#include "image/geometry.h"
#include "image/sector_image.h"
#include "platform/buffer.h"
#include "track/track_builder.h"
#include "track/track_reader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kSectors = kTrackSides * kSectorsPerTrack;

Bytes RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

/// Copies `file` into the page's input room and converts it as `name`.
int Convert(const std::string& name, const Bytes& file) {
  std::uint8_t* room = trackloom_input(file.size());
  if (room == nullptr) return -2;
  if (!file.empty()) std::memcpy(room, file.data(), file.size());
  return trackloom_convert(name.c_str(), file.size());
}

/// Copies `file` into the page's input room and reads it as `name`.
int Read(const std::string& name, const Bytes& file) {
  std::uint8_t* room = trackloom_input(file.size());
  if (room == nullptr) return -2;
  if (!file.empty()) std::memcpy(room, file.data(), file.size());
  return trackloom_read(name.c_str(), file.size());
}

Bytes Output() { return {trackloom_output(), trackloom_output() + trackloom_output_size()}; }

/// The HFE file that the stages make of the cell image.
Bytes HfeOfCellImage() {
  BuildHfeImage();
  Bytes hfe(kHfeFileSize);
  CopyHfeImage(hfe.data());
  return hfe;
}

/// The HFE file that the stages make of `sectors`, a sector image.
Bytes HfeOfSectors(const Bytes& sectors) {
  ObtainBuffer(&g_sector_image, kSectorImageSize);
  ObtainBuffer(&g_cell_image, kCellImageSize);
  std::memcpy(g_sector_image, sectors.data(), kSectorImageSize);
  BuildCellImage();
  return HfeOfCellImage();
}

/// The AIM file of `sectors`: the cell image that the track builder makes.
Bytes AimOfSectors(const Bytes& sectors) {
  ObtainBuffer(&g_sector_image, kSectorImageSize);
  ObtainBuffer(&g_cell_image, kCellImageSize);
  std::memcpy(g_sector_image, sectors.data(), kSectorImageSize);
  BuildCellImage();
  return {g_cell_image, g_cell_image + kCellImageSize};
}

/// What the stages read of an HFE file: the sector image, the damage of
/// each sector and the refusal.
struct StageReading {
  std::string refusal;
  Bytes sectors;
  Bytes damage;
};

StageReading ReadWithTheStages(const Bytes& hfe) {
  ObtainBuffer(&g_sector_image, kSectorImageSize);
  StageReading reading;
  // An empty file stands somewhere too: a null pointer is a file that
  // cannot be read.
  const std::uint8_t no_byte = 0;
  reading.refusal = ReadHfeImage(hfe.empty() ? &no_byte : hfe.data(), hfe.size());
  reading.sectors.assign(g_sector_image, g_sector_image + kSectorImageSize);
  for (const SectorDamage damage : g_sector_damage) {
    reading.damage.push_back(static_cast<std::uint8_t>(damage));
  }
  return reading;
}

TEST(PageDriverTest, ConvertsEveryDskVariantAndAnAimFileAsTheStagesDo) {
  const Bytes sectors = RandomBytes(kSectorImageSize, 1);
  const Bytes expected = HfeOfSectors(sectors);
  const Bytes aim = AimOfSectors(sectors);
  ASSERT_EQ(expected, HfeOfCellImage());
  struct Case {
    const char* name;
    const char* output_name;
    Bytes file;
  };
  std::vector<Case> cases;
  const char* const kDskNames[kDskVariants][2] = {{"disk.dsk", "disk.hfe"},
                                                  {"HEADER.DSK", "HEADER.hfe"},
                                                  {"two.dots.Dsk", "two.dots.hfe"},
                                                  {".dsk", ".hfe"}};
  for (std::size_t variant = 0; variant < kDskVariants; ++variant) {
    // The bytes around the sector data are the file's own, never 0.
    Bytes file(static_cast<std::size_t>(kDskFileSizes[variant]), 0xA5);
    std::memcpy(file.data() + kDskDataStarts[variant], sectors.data(), kSectorImageSize);
    cases.push_back({kDskNames[variant][0], kDskNames[variant][1], file});
  }
  cases.push_back({"tracks.AIM", "tracks.hfe", aim});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, Convert(c.name, c.file)) << trackloom_message();
    EXPECT_STREQ("", trackloom_message());
    EXPECT_STREQ(c.output_name, trackloom_output_name());
    EXPECT_EQ(expected, Output());
  }
}

TEST(PageDriverTest, RefusesNamesAndSizesInTheConvertersWordsAndKeepsNoEarlierOutput) {
  const Bytes sectors = RandomBytes(kSectorImageSize, 2);
  const struct {
    const char* name;
    std::size_t size;
    const char* message;
  } kCases[] = {
      {"disk.txt", kSectorImageSize, "Incorrect input file name"},
      {"disk", kSectorImageSize, "Filename extension cannot be null"},
      {"disk.dsk", kSectorImageSize + 1, "Incorrect file size"},
      {"disk.dsk", 0, "Incorrect file size"},
      {"disk.aim", kSectorImageSize, "Incorrect file size"},
      {"disk.aim", kCellImageSize - 1, "Incorrect file size"},
      // Over the limit: the page asks for no room, and converts by the size.
      {"huge.dsk", kHfeFileLimit + 1, "Incorrect file size"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, Convert("disk.dsk", sectors));
    // The file's first bytes are the disk's, the rest 0.
    Bytes file(sectors.data(), sectors.data() + std::min(c.size, sectors.size()));
    if (c.size <= kHfeFileLimit) file.resize(c.size);
    if (c.size <= kHfeFileLimit) {
      EXPECT_EQ(-1, Convert(c.name, file));
    } else {
      EXPECT_EQ(nullptr, trackloom_input(c.size));
      EXPECT_EQ(-1, trackloom_convert(c.name, c.size));
    }
    EXPECT_STREQ(c.message, trackloom_message());
    EXPECT_EQ(0U, trackloom_output_size());
    EXPECT_STREQ("", trackloom_output_name());
  }
}

TEST(PageDriverTest, ReadsItsOwnHfeFileBackWithEverySectorGood) {
  const Bytes sectors = RandomBytes(kSectorImageSize, 3);
  ASSERT_EQ(0, Convert("disk.dsk", sectors));
  const Bytes hfe = Output();
  ASSERT_EQ(0, Read("disk.hfe", hfe)) << trackloom_message();
  EXPECT_STREQ("", trackloom_message());
  EXPECT_EQ(sectors, Output());
  EXPECT_STREQ("disk.dsk", trackloom_output_name());
  EXPECT_EQ(kSectors, trackloom_good_sectors());
  EXPECT_EQ(Bytes(kSectors, 0),
            Bytes(trackloom_sector_damage(), trackloom_sector_damage() + kSectors));
  EXPECT_STREQ("disk.hfe: 3360 of 3360 sectors good, written to disk.dsk\n", trackloom_report());
  EXPECT_EQ("disk.hfe:\n" + DrawSectorMap(), trackloom_map());
}

TEST(PageDriverTest, ReadsADamagedFileAsTheStagesDoAndTellsItsDamage) {
  const Bytes sectors = RandomBytes(kSectorImageSize, 4);
  Bytes hfe = HfeOfSectors(sectors);
  // A run of bytes in the middle of cylinder 5's area, where both sides'
  // sectors lie, written over as a computer's failed write might leave it.
  const std::size_t area = kHfeFirstTrackBlock * kHfeBlockSize + 5 * kHfeCylinderBytes;
  std::memset(hfe.data() + area + kHfeCylinderBytes / 2, 0x00, 3000);
  const StageReading expected = ReadWithTheStages(hfe);
  ASSERT_EQ("", expected.refusal);
  ASSERT_EQ(1, Read("Damaged.HFE", hfe)) << trackloom_message();
  EXPECT_STREQ("Damaged.dsk", trackloom_output_name());
  EXPECT_EQ(expected.sectors, Output());
  EXPECT_EQ(expected.damage,
            Bytes(trackloom_sector_damage(), trackloom_sector_damage() + kSectors));
  EXPECT_EQ(CountGoodSectors(), trackloom_good_sectors());
  EXPECT_LT(trackloom_good_sectors(), kSectors);
  EXPECT_EQ(ReportDamage("Damaged.HFE") + ReportGoodSectors("Damaged.HFE", "Damaged.dsk"),
            trackloom_report());
}

TEST(PageDriverTest, RefusesFilesThatAreNoHfeFileOfThisDiskInTheReadersWords) {
  Bytes not_hfe = HfeOfSectors(RandomBytes(kSectorImageSize, 5));
  std::memcpy(not_hfe.data(), "NOTANHFE", 8);
  const struct {
    const char* what;
    Bytes file;
  } kCases[] = {
      {"too short", Bytes(1000, 0x4E)},
      {"empty", Bytes()},
      {"of the right size, without the signature", not_hfe},
      {"of the right size, all zeros", Bytes(kHfeFileSize, 0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const StageReading expected = ReadWithTheStages(c.file);
    ASSERT_NE("", expected.refusal);
    EXPECT_EQ(2, Read("disk.hfe", c.file));
    EXPECT_EQ(expected.refusal, trackloom_message());
    EXPECT_EQ(0U, trackloom_output_size());
    EXPECT_STREQ("", trackloom_report());
  }
}

TEST(PageDriverTest, RefusesAFileOverTheLimitFromItsSizeWithoutARoom) {
  const std::size_t size = trackloom_input_limit() + 1;
  ASSERT_EQ(kHfeFileLimit, trackloom_input_limit());
  EXPECT_EQ(nullptr, trackloom_input(size));
  EXPECT_EQ(2, trackloom_read("huge.hfe", size));
  EXPECT_EQ(RefuseHfeFileSize(size), trackloom_message());
  EXPECT_NE("", RefuseHfeFileSize(size));
  EXPECT_EQ(0U, trackloom_output_size());
}

}  // namespace
