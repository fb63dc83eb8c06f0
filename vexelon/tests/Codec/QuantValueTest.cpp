#include "vexelon/Transform/QuantValue.h"

#include <gtest/gtest.h>

namespace {

TEST(VexelonComputeQuantValue, WorkedValues) {
  struct {
    short depth, levels, side, level, quality, step;
  } cases[] = {
      {12, 3, 512, -1, 1, 2},   // E 1.2, F sqrt 2
      {16, 5, 2048, 0, 7, 43},  // finest band
      {16, 5, 2048, -1, 7, 4},  // LL band
      {8, 4, 128, 2, 3, 3},     // H 2^-0.4
      {12, 3, 512, 0, 0, 1},    // quality 0
      {12, 3, 512, 0, 8, 1},    // quality 8
      {12, 3, 512, 0, -1, 1},   // quality read unsigned: 65535
      {12, 3, 512, 4, 3, 1},    // level beyond L
      {12, 3, 512, -2, 3, 1},   // negative level
  };
  for (const auto& c : cases)
    EXPECT_EQ(VexelonComputeQuantValue(c.depth, c.levels, c.side, c.level, c.quality), c.step)
        << c.depth << " " << c.levels << " " << c.side << " " << c.level << " " << c.quality;
}

TEST(VexelonComputeQuantValue, SizeFactorFollowsTheFormulaAbove128) {
  // E = (log2(side) - 8) / 5 + 1 above 128, which is below 1 up to a side of
  // 256: with F = 2 and Q = sqrt(log2 50), side 128 gives 5 and side 129 gives
  // 4 (E = 0.80); side 2048 (E = 1.6) gives 8.
  EXPECT_EQ(VexelonComputeQuantValue(16, 3, 128, -1, 7), 5);
  EXPECT_EQ(VexelonComputeQuantValue(16, 3, 129, -1, 7), 4);
  EXPECT_EQ(VexelonComputeQuantValue(16, 3, 256, -1, 7), 5);
  EXPECT_EQ(VexelonComputeQuantValue(16, 3, 2048, -1, 7), 8);
}

}  // namespace
