// A fixture for testing the no-argument stages one at a time.
#ifndef TRACKLOOM_TESTS_STAGE_FIXTURE_H_
#define TRACKLOOM_TESTS_STAGE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

/// Obtains every whole-disk buffer and fills it with a byte that no stage
/// writes by itself (0xE7), so that a stage that skips a byte is caught.
class StageTest : public testing::Test {
 protected:
  void SetUp() override;
};

/// Sets cell `i` of track `t` of the cell image.
void SetCell(std::size_t t, std::size_t i, std::uint8_t value, std::uint8_t control);

/// Fills every cell of the cell image with (value, control).
void FillCells(std::uint8_t value, std::uint8_t control);

/// Returns the `count` cells from cell `i` of track `t` as value, control pairs.
std::vector<std::uint8_t> CellsAt(std::size_t t, std::size_t i, std::size_t count);

/// Returns `count` bytes of the MFM image from byte `offset` of track `t`.
std::vector<std::uint8_t> MfmAt(std::size_t t, std::size_t offset, std::size_t count);

#endif  // TRACKLOOM_TESTS_STAGE_FIXTURE_H_
