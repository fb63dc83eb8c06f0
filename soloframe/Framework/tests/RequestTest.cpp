/*
 * Exercises two duties of a partition request: turning its row, column and dimension into a
 * rectangle clipped to the level, and holding bytes that can be borrowed, replaced or detached. It
 * also checks that a Request keeps partitions added to it and skips null ones. The tests work on
 * objects built in place, and the last one counts releases through a namespace-level counter that
 * it resets first.
 */
#include "soloframe/Framework/Request.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(PartitionRequest, BoundariesAreCutAtTheLevelEdge) {
  struct Case {
    bool fullLevel;
    int32_t row, col, dim, levelRows, levelCols;
    bool inside;
    int32_t r0, rows, c0, cols;
  };
  // With row 3, column 1 and dimension 64 in a 200 by 100 level, the block starts at 3*64=192 and
  // 64, so 8 rows and 36 columns remain of the full 64. A full-level request ignores its row and
  // column, as 9,9 shows.
  const Case cases[] = {
      {false, 0, 0, 64, 200, 100, true, 0, 64, 0, 64},
      {false, 3, 1, 64, 200, 100, true, 192, 8, 64, 36},
      {false, 4, 0, 64, 200, 100, false, 0, 0, 0, 0},      // below the level
      {false, 0, 2, 64, 200, 100, false, 0, 0, 0, 0},      // right of it
      {true, 9, 9, 64, 200, 100, true, 0, 200, 0, 100},    // whole level
      {false, 0, 0, 0, 200, 100, false, 0, 0, 0, 0},       // no dimension
      {false, -1, 0, 64, 200, 100, false, 0, 0, 0, 0},
      {false, 0x7FFFFFFF, 0, 0x7FFFFFFF, 200, 100, false, 0, 0, 0, 0},  // product past 32 bits
      {false, 0, 0, 64, 0, 100, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    PartitionRequest request(1, c.fullLevel, c.row, c.col, 0, 1, c.dim);
    // The -7 seeds prove that a refused request still writes zeros to the four outputs instead of
    // leaving them alone.
    int32_t r0 = -7, rows = -7, c0 = -7, cols = -7;
    EXPECT_EQ(request.GetPartitionBoundaries(r0, rows, c0, cols, c.levelRows, c.levelCols), c.inside)
        << c.row << "," << c.col;
    EXPECT_EQ(r0, c.r0);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(c0, c.c0);
    EXPECT_EQ(cols, c.cols);
  }
}

TEST(Request, OwnsItsPartitionsAndTheirBytes) {
  Request request(0, 512, 0, 512, 2, 0);
  request.SetImageKey("1.2.3");
  auto* first = new PartitionRequest(-1, false, 0, 0, 4, 1, 64);
  first->SetQuantLevel(3);
  first->SetData({1, 2, 3});
  request.AddRequest(first);
  // A null is dropped without taking an index, so the next partition lands at index 1 and the
  // count is 2.
  request.AddRequest(nullptr);
  request.AddRequest(new PartitionRequest(2, true, 0, 0, 0, 0, 64));
  ASSERT_EQ(request.GetNumRequests(), 2);
  EXPECT_EQ(request.GetRequest(0), first);
  EXPECT_EQ(request.GetRequest(2), nullptr);
  EXPECT_EQ(request.GetRequest(-1), nullptr);
  EXPECT_EQ(first->GetQuantLevel(), 3);
  EXPECT_EQ(first->GetDataLength(), 3u);
  EXPECT_EQ(first->GetpData(false)[2], 3);
  EXPECT_EQ(first->GetDataLength(), 3u);
  // GetpData(true) hands the array over, to be freed with delete[], and leaves the partition
  // empty. GetpData(false) above merely lends the pointer.
  std::unique_ptr<uint8_t[]> taken(first->GetpData(true));
  EXPECT_EQ(taken[1], 2);
  EXPECT_EQ(first->GetDataLength(), 0u);
  EXPECT_EQ(first->GetpData(false), nullptr);
  EXPECT_EQ(request.GetRequest(1)->GetpData(false), nullptr);
}

// Bytes handed over with their own release function are let go of through
// it exactly once, whichever way they leave: replaced, detached (a copy
// goes to the caller) or with the request.
int released = 0;
void CountedRelease(uint8_t* bytes) {
  ++released;
  delete[] bytes;
}

TEST(RequestTest, BytesWithTheirOwnReleaseAreReleasedOnce) {
  released = 0;
  {
    PartitionRequest block(1, true, 0, 0, 0, 0, 64);
    // The array has four bytes but the length given is 3, and the partition reports the length it
    // was given.
    block.SetData(new uint8_t[4]{9, 8, 7, 6}, 3, CountedRelease);
    EXPECT_EQ(block.GetDataLength(), 3u);
    EXPECT_EQ(block.GetpData(false)[2], 7);
    block.SetData({1, 2});  // replaced
    EXPECT_EQ(released, 1);
    EXPECT_EQ(block.GetDataLength(), 2u);
    block.SetData(new uint8_t[2]{5, 4}, 2, CountedRelease);
    std::unique_ptr<uint8_t[]> taken(block.GetpData(true));  // detached
    EXPECT_EQ(released, 2);
    EXPECT_EQ(taken[1], 4);
    EXPECT_EQ(block.GetDataLength(), 0u);
    EXPECT_EQ(block.GetpData(false), nullptr);
    block.SetData(new uint8_t[1]{3}, 1, CountedRelease);
  }
  EXPECT_EQ(released, 3);  // with the request
}

}  // namespace
