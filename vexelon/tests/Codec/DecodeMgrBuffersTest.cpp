#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "basekit/Base/Crash/MemoryAllocationException.h"
#include "vexelon/Transform/BitStream.h"
#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"
#include "vexelon/Transform/CodecMgr/StaticDecodeMgr.h"
#include "vexelon/tests/Codec/CodedImageBuilder.h"

using namespace CodedImageBuilder;

TEST(StaticDecodeMgrTest, KeepsTheStoredStream) {
  std::vector<uint8_t> stream(5000);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 7);
  // A tiny image whose stream is larger than its planes.
  for (int side : {4, 512}) {
    const std::vector<uint8_t> coded = StoredImage(side, side, 6, stream);
    StaticDecodeMgr mgr;
    mgr.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
    EXPECT_EQ(mgr.GetLevels(), 0);
    EXPECT_EQ(mgr.GetBufRows(), side + 8);
    EXPECT_EQ(mgr.GetPlanes(), 1);
    ASSERT_GE(mgr.GetCanonicalLength(), coded.size());
    EXPECT_EQ(std::memcmp(mgr.GetpCanonicalData(), coded.data(), coded.size()), 0);
    uint32_t length = 0;
    const uint8_t* copy = mgr.GetDecodedToStore(length);
    ASSERT_EQ(length, coded.size());
    EXPECT_EQ(std::memcmp(copy, coded.data(), length), 0);
  }
}

TEST(StaticDecodeMgrTest, RefusesAStreamLongerThanTheImage) {
  std::vector<uint8_t> coded = StoredImage(64, 64, 5, std::vector<uint8_t>(100, 1));
  StoreLE32(coded.data() + 104, 101);
  StaticDecodeMgr mgr;
  EXPECT_THROW(mgr.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size())), CorruptDataStream);
  // A wavelet image is not a stored stream.
  const std::vector<uint8_t> wavelet = Encode(RandomImage(50, 50, 1, 8, 1));
  EXPECT_THROW(mgr.ProcessToCanonicalForm(wavelet.data(), static_cast<uint32_t>(wavelet.size())), CorruptDataStream);
}

// Managers with a pool take their canonical and coded buffers from it and
// give them back when destroyed; a coded buffer taken over by the caller
// leaves the pool.
TEST(DecodeMgrTest, ManagersReuseThePoolBuffers) {
  DecodeMgr::BufferPoolPtr pool(new DecodeMgr::BufferPool(4));
  const Image image = RandomImage(300, 200, 1, 12, 5);
  const std::vector<uint8_t> coded = Encode(image);
  uint8_t* canonical = nullptr;
  {
    DynamicDecodeMgr mgr(pool);
    mgr.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
    canonical = mgr.GetpCanonicalData();
    EXPECT_TRUE(pool->Owns(canonical));
    EXPECT_TRUE(mgr.CreatepbData(1000, 900));
    EXPECT_EQ(pool->EntriesInUse(), 2);
    uint32_t length = 0;
    EXPECT_NE(mgr.GetDecodedToStore(length), nullptr);
    EXPECT_EQ(length, 900u);
  }
  EXPECT_EQ(pool->EntriesInUse(), 0);
  EXPECT_EQ(pool->Entries(), 2);
  {
    DynamicDecodeMgr again(pool);
    again.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
    EXPECT_EQ(again.GetpCanonicalData(), canonical);  // the same buffer, reused
    ASSERT_TRUE(again.CreatepbData(500, 500));
    uint8_t* taken = again.Getpbdata(true);
    EXPECT_FALSE(pool->Owns(taken));
    delete[] taken;
  }
  EXPECT_EQ(pool->Entries(), 1);
}

// A pool that cannot hand out a buffer makes the decode throw the
// allocation failure, and CreatepbData report it.
TEST(DecodeMgrTest, ExhaustedPoolIsAnAllocationFailure) {
  DecodeMgr::BufferPoolPtr pool(new DecodeMgr::BufferPool(1));
  unsigned char* held = pool->Take(16);
  ASSERT_NE(held, nullptr);
  DynamicDecodeMgr mgr(pool);
  EXPECT_FALSE(mgr.CreatepbData(100, 100));
  EXPECT_EQ(mgr.GetpbdataLengthInBytes(), 0u);
  const std::vector<uint8_t> coded = Encode(RandomImage(60, 60, 1, 8, 2));
  try {
    mgr.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
    FAIL() << "no exception";
  } catch (const Calpeno::MemoryAllocationException& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to allocate memory for m_bCanonicalData"), std::string::npos);
  }
}
