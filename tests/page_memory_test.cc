// The web page's driver when the module's memory runs out: a call that
// cannot have its memory is refused, and the module goes on to the next
// one. Built into a module of its own whose memory cannot grow past a few
// whole-disk buffers (tests/web_tests.cmake), and run under Node; each test
// takes the memory that is left before the call and gives it back after.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "image/geometry.h"
#include "image/sector_image.h"
#include "web/page_driver.h"

namespace {

/// Pieces small enough that what is left after them holds no whole-disk
/// buffer, and enough of them for all of the module's memory.
constexpr std::size_t kPieceSize = std::size_t{64} << 10;
constexpr std::size_t kMaxPieces = 4096;
void* g_pieces[kMaxPieces];
std::size_t g_piece_count = 0;

/// Takes all of the memory that the module can still have.
void TakeTheMemoryLeft() {
  while (g_piece_count < kMaxPieces) {
    void* piece = std::malloc(kPieceSize);
    if (piece == nullptr) break;
    g_pieces[g_piece_count++] = piece;
  }
}

void GiveTheMemoryBack() {
  while (g_piece_count > 0) std::free(g_pieces[--g_piece_count]);
}

/// The driver obtains its input room once and keeps it: true once a call
/// of this process has had it.
bool g_room_obtained = false;

std::uint8_t* ObtainInputRoom(std::size_t size) {
  std::uint8_t* room = trackloom_input(size);
  g_room_obtained = g_room_obtained || room != nullptr;
  return room;
}

/// A DSK file in the page's input room, of sectors that are not all alike.
bool FillInputWithADisk() {
  std::uint8_t* room = ObtainInputRoom(kSectorImageSize);
  if (room == nullptr) return false;
  for (std::size_t i = 0; i < kSectorImageSize; ++i) room[i] = static_cast<std::uint8_t>(i * 7);
  return true;
}

TEST(PageMemoryTest, TheInputRoomIsRefusedWhenTheMemoryRunsOut) {
  if (g_room_obtained) GTEST_SKIP() << "an earlier test of this process has the room";
  TakeTheMemoryLeft();
  const bool taken = g_piece_count > 0 && g_piece_count < kMaxPieces;
  const std::uint8_t* room = ObtainInputRoom(kSectorImageSize);
  GiveTheMemoryBack();
  ASSERT_TRUE(taken);
  EXPECT_EQ(nullptr, room);
  EXPECT_NE(nullptr, ObtainInputRoom(kSectorImageSize));
}

TEST(PageMemoryTest, AConversionShortOfMemoryIsRefusedAndTheNextOneConverts) {
  if (g_sector_image != nullptr) GTEST_SKIP() << "an earlier test of this process has the buffers";
  ASSERT_TRUE(FillInputWithADisk());
  TakeTheMemoryLeft();
  const int status = trackloom_convert("disk.dsk", kSectorImageSize);
  const std::string message = trackloom_message();
  GiveTheMemoryBack();
  EXPECT_EQ(-1, status);
  EXPECT_EQ("Out of memory", message);
  EXPECT_EQ(0U, trackloom_output_size());
  ASSERT_TRUE(FillInputWithADisk());
  EXPECT_EQ(0, trackloom_convert("disk.dsk", kSectorImageSize)) << trackloom_message();
  EXPECT_STREQ("disk.hfe", trackloom_output_name());
}

TEST(PageMemoryTest, AReadingShortOfMemoryIsRefusedAndTheNextOneReads) {
  if (g_sector_image != nullptr) GTEST_SKIP() << "an earlier test of this process has the buffers";
  std::uint8_t* room = ObtainInputRoom(1000);
  ASSERT_NE(nullptr, room);
  std::memset(room, 0x4E, 1000);
  TakeTheMemoryLeft();
  const int status = trackloom_read("disk.hfe", 1000);
  const std::string message = trackloom_message();
  GiveTheMemoryBack();
  EXPECT_EQ(2, status);
  EXPECT_EQ("out of memory", message);
  room = ObtainInputRoom(1000);
  ASSERT_NE(nullptr, room);
  std::memset(room, 0x4E, 1000);
  EXPECT_EQ(2, trackloom_read("disk.hfe", 1000));
  EXPECT_NE("out of memory", std::string(trackloom_message()));
  EXPECT_NE("", std::string(trackloom_message()));
}

}  // namespace
