#include "hfe/hfe_writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "hfe/mfm_encoder.h"
#include "tests/stage_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class HfeLayoutTest : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    // Byte i of track t holds a value that differs between neighbouring
    // tracks and offsets, so that swapped sides or shifted blocks show.
    for (std::size_t t = 0; t < kTrackSides; ++t) {
      for (std::size_t i = 0; i < kMfmTrackBytes; ++i)
        g_mfm_image[t * kMfmTrackBytes + i] = Mfm(t, i);
    }
    LayOutHfeImage();
  }
  static std::uint8_t Mfm(std::size_t t, std::size_t i) {
    return static_cast<std::uint8_t>((t * 31 + i) % 241);
  }
  // Bytes of the file at `offset`: header, track list and data as written.
  static Bytes FileAt(std::size_t offset, std::size_t count) {
    Bytes file(g_hfe_header, g_hfe_header + kHfeBlockSize);
    file.insert(file.end(), g_track_list, g_track_list + kHfeBlockSize);
    file.insert(file.end(), g_hfe_data, g_hfe_data + kHfeDataSize);
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                 file.begin() + static_cast<std::ptrdiff_t>(offset + count));
  }
  static Bytes TrackBytes(std::size_t t, std::size_t offset, std::size_t count) {
    Bytes bytes;
    for (std::size_t i = 0; i < count; ++i) bytes.push_back(Mfm(t, offset + i));
    return bytes;
  }
};

TEST_F(HfeLayoutTest, HeaderHoldsTheFixedFieldsThenFiller) {
  const Bytes fields = {0x48, 0x58, 0x43, 0x50, 0x49, 0x43, 0x46, 0x45, 0x00,
                        0x50, 0x02, 0x00, 0xFA, 0x00, 0x00, 0x00, 0x07, 0x00,
                        0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(fields, FileAt(0, 26));
  EXPECT_EQ(Bytes(486, 0xFF), FileAt(26, 486));
}

TEST_F(HfeLayoutTest, TrackListGivesEachCylinderItsBlockAndLength) {
  const struct {
    std::size_t cylinder;
    Bytes entry;
  } kCases[] = {
      {0, {0x02, 0x00, 0x00, 0x65}}, {1, {0x35, 0x00, 0x00, 0x65}},  {4, {0xCE, 0x00, 0x00, 0x65}},
      {5, {0x01, 0x01, 0x00, 0x65}}, {79, {0xBF, 0x0F, 0x00, 0x65}},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.entry, FileAt(512 + 4 * c.cylinder, 4)) << c.cylinder;
  EXPECT_EQ(Bytes(192, 0xFF), FileAt(832, 192));
}

TEST_F(HfeLayoutTest, SidesAlternateInHalfBlocksOfEachCylinderArea) {
  const struct {
    std::size_t file_offset, track, track_offset, count;
  } kCases[] = {
      {1024, 0, 0, 256},          {1280, 1, 0, 256},          {1536, 0, 256, 256},
      {27136, 2, 0, 256},         {27392, 3, 0, 256},         {26624, 0, 12800, 128},
      {26880, 1, 12800, 128},     {2063872, 158, 0, 256},     {2064128, 159, 0, 256},
      {2089472, 158, 12800, 128}, {2089728, 159, 12800, 128},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(TrackBytes(c.track, c.track_offset, c.count), FileAt(c.file_offset, c.count))
        << c.file_offset;
  }
  for (std::size_t filler : {std::size_t{26752}, std::size_t{27008}, std::size_t{2089984 - 128}}) {
    EXPECT_EQ(Bytes(128, 0x22), FileAt(filler, 128)) << filler;
  }
}

// The 128 filler bytes after each side's MFM bytes, in the last block of
// every cylinder area: the layout writes them itself, over whatever the
// buffers held before.
TEST_F(HfeLayoutTest, FillerFollowsBothSidesOfEveryCylinder) {
  for (std::size_t c = 0; c < kCylinders; ++c) {
    for (std::size_t side = 0; side < kSides; ++side) {
      // Block 50 of the area begins 25600 bytes into it.
      const std::size_t filler = 1024 + c * 26112 + 25600 + side * 256 + 128;
      ASSERT_EQ(Bytes(128, 0x22), FileAt(filler, 128)) << "cylinder " << c << " side " << side;
    }
  }
}

TEST_F(HfeLayoutTest, EveryMfmByteLandsOnceInItsSideHalf) {
  for (std::size_t t = 0; t < kTrackSides; ++t) {
    const std::uint8_t* area = g_hfe_data + (t / 2) * kHfeCylinderBytes + (t % 2) * kHfeHalfBlock;
    for (std::size_t i = 0; i < kMfmTrackBytes; ++i) {
      ASSERT_EQ(Mfm(t, i), area[(i / 256) * 512 + i % 256]) << t << " " << i;
    }
  }
}

}  // namespace
