// VexelonComponent: opening and header checks, block requests (stored
// levels and partitions, re-encoded blocks, refused requests), image
// initialisation, transfers and the modality-LUT record, on coded images
// written into a real study file.
#include "vexelon/Transform/VexelonComponent.h"
#include "vexelon/Transform/VexelonComponentIdl.h"
#include "vexelon/fuzz/ComponentFuzzHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "vexelon/tests/Codec/CodedImageBuilder.h"
#include "vexelon/tests/StudyFile/StudyFileTestSupport.h"
#include "platform/testing/FileBytes.h"
#include "platform/testing/LogCapture.h"
#include "vexelon/Transform/BitStream.h"
#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"
#include "vexelon/Transform/CoefficientCoders.h"
#include "vexelon/Transform/QuantValue.h"
#include "vexelon/VqkFF/ComponentDirectory.h"
#include "vexelon/VqkFF/StudyFileErrors.h"
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkFF.h"

using namespace StudyFileTest;
namespace CIB = CodedImageBuilder;

namespace {

// Puts the value together byte by byte, so p needs no alignment and the result does not depend on
// the byte order of the host.
uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Re-seals the header of coded bytes after a test changed it.
void Seal(std::vector<uint8_t>& bytes, void (*change)(VqkImageHeader&) = nullptr) {
  // Without a change this just renews the CRC. A failed ASSERT returns from here alone, leaving
  // the bytes as they were while the calling test goes on.
  VqkImageHeader h;
  ASSERT_TRUE(h.ReadFrom(bytes.data(), bytes.size()));
  if (change) change(h);
  h.UpdateHeaderCRC();
  h.WriteTo(bytes.data());
}

// The quantiser the expectations are built on: half a step is added, then the division truncates
// toward zero. Q(13, 8) = 17 / 8 = 2 and Q(-5, 4) = -3 / 4 = 0, so index 0 covers more values
// below zero than above. The sum is taken in 64 bits because v + s / 2 could overflow near the top
// of the 32-bit range.
int32_t Q(int32_t v, int s) { return static_cast<int32_t>((int64_t(v) + s / 2) / s); }

// Gives each test a fresh study file and the means to fill it: Coded builds the bytes of an image
// component, and Store commits them as a new component that a VexelonComponent can be opened on. A
// test can change the bytes between the two steps, but has to renew the header CRC if the change
// is meant to get past it.
class VexelonComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_ / "s.vqk";
    dir_.Open(path_.c_str(), 0x102);
  }
  // Writes the bytes as one committed component and returns it still open. The running number in
  // the name keeps several components of one test apart, and UsedSize records how many bytes count
  // as its content.
  VqkComponentPtr Store(const std::vector<uint8_t>& bytes) {
    VqkComponentPtr c = dir_.Create(("i" + std::to_string(count_++)).c_str(), VqkComponent::TypeImage,
                                    static_cast<long>(bytes.size()), false);
    TransactionGuard guard(c, 0);
    c->SeekAbsolute(0);
    c->Write(bytes.data(), static_cast<long>(bytes.size()));
    c->UsedSize(static_cast<long>(bytes.size()));
    guard.Commit();
    return c;
  }
  // Encodes a random image whose content follows from the seed, so two calls with equal arguments
  // describe the same image. Three planes select format 1, other counts format 0. Level checksums
  // are asked for from version 2.2 on.
  std::vector<uint8_t> Coded(int rows, int cols, int planes, uint32_t version, uint32_t seed = 7,
                             const std::vector<uint8_t>& tagged = {}) {
    CIB::Options options;
    options.version = version;
    options.format = planes == 3 ? 1 : 0;
    options.checksums = version >= VqkImageHeader::VERSION_2_2;
    options.taggedFields = tagged;
    // Without fields from the caller, the tagged section still gets its end mark. A caller that
    // passes fields has to close them itself, which lets a test leave the mark out.
    if (options.taggedFields.empty()) CIB::AddEndMark(options.taggedFields);
    std::vector<uint8_t> bytes = CIB::Encode(CIB::RandomImage(rows, cols, planes, 12, seed), options);
    Seal(bytes);
    return bytes;
  }
  // Members are destroyed in reverse order, so dir_ goes before the tmp_ folder that its file lies
  // in.
  TestSupport::LogCapture log_;
  TempFolder tmp_;
  std::string path_;
  ComponentDirectory dir_;
  int count_ = 0;
};

// Collects blocks into one request; the other members of the request keep their defaults.
CoefficientRequestEx Blocks(std::initializer_list<BlockRequestEx> blocks) {
  CoefficientRequestEx r;
  r.Requests = blocks;
  return r;
}
// Levels in a request are numbered one higher than in VexelonComponent's own methods: 0 is the LL
// band, which CoeffRows and its like call -1, and k + 1 is detail level k. FromQuant is the step
// the receiver already holds and ToQuant the step wanted, with 0 standing for nothing held and for
// exact values respectively.
BlockRequestEx Block(bool full, int level, int row, int col, int from, int to) {
  BlockRequestEx b;
  b.FullLevel = full;
  b.CoeffLevel = static_cast<int16_t>(level);
  b.RowPartitionNumber = static_cast<int16_t>(row);
  b.ColPartitionNumber = static_cast<int16_t>(col);
  b.FromQuant = static_cast<int16_t>(from);
  b.ToQuant = static_cast<int16_t>(to);
  return b;
}

TEST_F(VexelonComponentTest, OpeningRefusesDamagedHeaders) {
  const std::vector<uint8_t> good = Coded(64, 80, 1, VqkImageHeader::VERSION_4_0);
  // The undamaged bytes must open first, or the refusals below would prove nothing.
  EXPECT_NO_THROW(VexelonComponent(Store(good)));
  struct Case {
    const char* what;
    void (*change)(VqkImageHeader&);
    // Whether the CRC is renewed after the change. With a matching CRC the refusal has to come
    // from the changed field itself; the wrong-CRC case goes without, since there the CRC is the
    // damage.
    bool seal;
  } cases[] = {
      {"wrong CRC", [](VqkImageHeader& h) { h.m_headerCRC ^= 1; }, false},
      {"version 3.1", [](VqkImageHeader& h) { h.m_version = 0x30001; }, true},
      {"negative rows", [](VqkImageHeader& h) { h.m_rows = -1; }, true},
      {"offsets out of order", [](VqkImageHeader& h) { std::swap(h.m_levelOffsets[0], h.m_levelOffsets[1]); }, true},
      {"offset past the used size", [](VqkImageHeader& h) { h.m_levelOffsets[0] += 100000; }, true},
      {"too many levels", [](VqkImageHeader& h) { h.m_levels = 12; }, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    VqkImageHeader h;
    h.ReadFrom(bytes.data(), bytes.size());
    c.change(h);
    if (c.seal) h.UpdateHeaderCRC();
    h.WriteTo(bytes.data());
    log_.Clear();
    try {
      VexelonComponent opened(Store(bytes));
      ADD_FAILURE() << c.what << " was opened";
    } catch (const InvalidComponent& e) {
      EXPECT_NE(std::string(e.what()).find(path_), std::string::npos) << c.what << ": " << e.what();
    }
    EXPECT_TRUE(log_.Contains("Invalid header in component")) << c.what;
  }
}

TEST_F(VexelonComponentTest, EffectiveFormatAndGeometry) {
  // Format translation of old versions: only stored format 1 survives 1.1.
  struct Case {
    uint32_t version, stored;
    int effective;
  } cases[] = {{0x10000, 1, 0}, {0x10001, 1, 1}, {0x10001, 2, 0}, {0x20000, 2, 2}, {0x40000, 1, 1}};
  for (const Case& c : cases) {
    // Just a header and 20 bytes of zeros. The offsets 108, 112 and 116 describe an LL record and
    // two detail records of four bytes each, which is enough because opening and the geometry
    // calls decode no level.
    std::vector<uint8_t> bytes(124, 0);
    VqkImageHeader h;
    h.m_version = c.version;
    h.m_imageFormat = c.stored;
    h.m_rows = 512;
    h.m_cols = 500;
    h.m_levels = 2;  // 500 -> 250 -> 125
    h.m_levelOffsets[2] = 108;
    h.m_levelOffsets[1] = 112;
    h.m_levelOffsets[0] = 116;
    h.UpdateHeaderCRC();
    h.WriteTo(bytes.data());
    VexelonComponent v(Store(bytes));
    EXPECT_EQ(v.EffectiveFormat(), c.effective) << std::hex << c.version << " " << c.stored;
    if (c.version == 0x20000) {
      EXPECT_EQ(v.EstimatePart10FileFrameSize(), 512 * 500 * 3);
    }
    // Levels that do not fit the image's size are refused.
    h.m_levels = 3;
    // 106 keeps the offsets in order (106, 108, 112, 116), so the refusal below is due to the
    // third level, which a width of 500 does not allow, and not to the layout.
    h.m_levelOffsets[3] = 106;
    h.UpdateHeaderCRC();
    h.WriteTo(bytes.data());
    // The refusal is expected from version 2.0 on; for the 1.x cases nothing is asserted here.
    if (c.version >= 0x20000) {
      EXPECT_THROW(VexelonComponent(Store(bytes)), InvalidComponent);
    }
  }
  // 4.0, 512 x 500: partition side 16; level 0 has 250 coefficient columns.
  std::vector<uint8_t> bytes = Coded(512, 500, 1, VqkImageHeader::VERSION_4_0);
  VexelonComponent v(Store(bytes));
  EXPECT_EQ(v.PartitionSide(), 16);
  EXPECT_EQ(v.CoeffCols(0), 250);
  EXPECT_EQ(v.CoeffRows(0), 256);
  EXPECT_EQ(v.PixelCols(0), 500);
  EXPECT_EQ(v.CoeffRows(-1), v.PixelRows(-1));
  // The LL record runs from the end of the 104-byte header to the offset stored under index
  // Levels(), so its size is the difference.
  EXPECT_EQ(v.LevelSizeInBytes(-1), static_cast<long>(v.Header().m_levelOffsets[v.Levels()]) - 104);
  EXPECT_THROW(v.CoeffRows(v.Levels() + 1), InvalidLevel);
  EXPECT_THROW(v.CoeffRows(-2), InvalidLevel);
  // One plane counts two bytes per pixel, giving 512000, where the three-plane case above counted
  // one byte per plane and pixel.
  EXPECT_EQ(v.EstimatePart10FileFrameSize(), 512 * 500 * 2);
}

TEST_F(VexelonComponentTest, RequestValidity) {
  VexelonComponent v(Store(Coded(256, 256, 1, VqkImageHeader::VERSION_4_0)));
  const int L = v.Levels();
  // The table spells out the quantiser rule. FromQuant 0 is a first sending and goes with any
  // ToQuant tried on a detail level; otherwise FromQuant must be larger than ToQuant, so 6 to 5
  // refines while 5 to 5 and 5 to 6 do not. The LL band is refused for (0, 0) and accepted as a
  // refinement such as 3 to 2. Levels past L and far below zero are refused.
  struct Case {
    BlockRequestEx block;
    bool valid;
  } cases[] = {
      {Block(false, 0, 0, 0, 0, 0), false},  {Block(false, -1, 0, 0, 3, 3), false},
      {Block(false, 0, 0, 0, 3, 2), true},   {Block(false, 0, 0, 0, 3, 0), true},
      {Block(true, L, 0, 0, 0, 0), true},    {Block(true, L + 1, 0, 0, 0, 0), false},
      {Block(true, 1, 0, 0, 0, 5), true},    {Block(true, 1, 0, 0, 6, 5), true},
      {Block(true, 1, 0, 0, 5, 5), false},   {Block(true, 1, 0, 0, 5, 6), false},
      {Block(true, 1, 0, 0, -1, 0), false},  {Block(true, -5, 0, 0, 0, 0), false},
      {Block(true, -32768, 0, 0, 0, 0), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(v.RequestIsValid(Blocks({c.block}), 0), c.valid)
        << c.block.CoeffLevel << " " << c.block.FromQuant << " " << c.block.ToQuant;
  // A request without blocks has no block 0, so it is invalid too.
  EXPECT_FALSE(v.RequestIsValid(Blocks({}), 0));
}

// Every partition of every level, asked for exactly, decodes to the level
// the codec decodes from the stored component.
TEST_F(VexelonComponentTest, PartitionsReassembleEveryLevel) {
  for (uint32_t version : {VqkImageHeader::VERSION_4_0, VqkImageHeader::VERSION_3_0}) {
    const std::vector<uint8_t> bytes = Coded(300, 260, 3, version);
    VexelonComponent v(Store(bytes));
    const int side = v.PartitionSide();
    for (int k = 0; k < v.Levels(); ++k) {
      const int R = v.CoeffRows(k), C = v.CoeffCols(k), P = v.Planes();
      // Both arrays use the layout of the decoder calls: a row holds C columns of LH, then of HL,
      // then of HH, so rows are 3 * C apart and planes R * C * 3. The -7 fill makes a coefficient
      // that no partition covers stand out.
      std::vector<int32_t> whole(static_cast<size_t>(R) * C * 3 * P), pieces(whole.size(), -7);
      // Records are stored from coarse to fine, so level k starts where level k + 1 ends; for the
      // coarsest detail level that is the end of the LL record.
      const uint32_t start = k + 1 == v.Levels() ? v.Header().m_levelOffsets[v.Levels()] : v.Header().m_levelOffsets[k + 1];
      DynamicDecodeMgr::DecodeLevel(version, 1, whole.data(), whole.data() + C, whole.data() + 2 * C, R, C, 3 * C, P,
                                    ptrdiff_t(R) * C * 3, bytes.data() + start, v.Header().m_levelOffsets[k] - start,
                                    side);
      // The whole level as stored.
      CoefficientResponseEx full;
      full.Responses.resize(1);
      ASSERT_EQ(v.ProcessRequest(Blocks({Block(true, k + 1, 0, 0, 0, 1)}), full, 0), 0);
      ASSERT_EQ(full.Responses[0].Length(), v.LevelSizeInBytes(k));
      EXPECT_EQ(0, std::memcmp(full.Responses[0].Data(), bytes.data() + start, full.Responses[0].Length()));
      for (int row = 0; row * side < R; ++row)
        for (int col = 0; col * side < C; ++col) {
          CoefficientResponseEx resp;
          resp.Responses.resize(1);
          ASSERT_EQ(v.ProcessRequest(Blocks({Block(false, k + 1, row, col, 0, 0)}), resp, 0), 0);
          const Octets& o = resp.Responses[0];
          // Partitions at the bottom and right edges are cut to what is left of the level. With a
          // side of 16 and 130 columns, the ninth partition is 2 columns wide.
          const int h = std::min(side, R - row * side), w = std::min(side, C - col * side);
          ASSERT_GE(o.Length(), 4u * P);
          uint32_t counts[3];
          for (int p = 0; p < P; ++p) counts[p] = LE32(o.Data() + 4 * p);
          // The answer opens with one 32-bit code length per plane, and version 4.0 has one more
          // byte before the code. Three planes thus give 13 bytes to skip in 4.0 and 12 in 3.0.
          const int skip = 4 * P + (version >= VqkImageHeader::VERSION_4_0 ? 1 : 0);
          // Points at the partition's corner in the LH third of the rows; adding C and 2 * C
          // reaches the same spot in HL and HH.
          int32_t* at = pieces.data() + ptrdiff_t(row) * side * 3 * C + col * side;
          DecodeDetailPlanes(at, at + C, at + 2 * C, h, w, 3 * C, P, ptrdiff_t(R) * C * 3, o.Data() + skip, counts,
                             o.Length() - skip);
        }
      EXPECT_EQ(whole, pieces) << std::hex << version << " level " << k;
    }
  }
}

TEST_F(VexelonComponentTest, DecompressLevelAndTheMappedRegion) {
  std::vector<uint8_t> bytes = Coded(200, 180, 1, VqkImageHeader::VERSION_4_0);
  using Bytes = Calpeno::auto_ptr<unsigned char, Calpeno::ArrayDelete<unsigned char>>;
  {
    // Quantiser word 0: the size only, the bytes untouched.
    VexelonComponent exact(Store(bytes));
    EXPECT_EQ(0, std::memcmp(exact.MappedRegion(), bytes.data(), bytes.size()));
    Bytes data(new unsigned char[4]{1, 2, 3, 4});
    // The address is kept to show that the call neither replaced the buffer nor took it away.
    unsigned char* held = data.get();
    EXPECT_EQ(exact.DecompressLevel(0, data, 4), exact.UncompressedLevelSizeInBytes(0));
    EXPECT_EQ(data.get(), held);
  }
  // Sets a quantiser word with 14 in the upper half and 5 in the lower. That alone makes
  // DecompressLevel decode; the level data is still the exact code, so the reference decoder can
  // be run on the same bytes.
  Seal(bytes, [](VqkImageHeader& h) { h.m_quantization = (14u << 16) | 5u; });
  VexelonComponent v(Store(bytes));
  EXPECT_EQ(0, std::memcmp(v.MappedRegion(), bytes.data(), bytes.size()));
  for (int level : {-1, 0, v.Levels() - 1}) {
    // The offset table keeps the end of the LL record under index Levels(), while the methods call
    // that band -1, hence the translation before the table is used.
    const int internal = level == -1 ? v.Levels() : level;
    const uint32_t start = internal == v.Levels() ? VqkImageHeader::HEADER_SIZE : v.Header().m_levelOffsets[internal + 1];
    const uint32_t size = v.Header().m_levelOffsets[internal] - start;
    const int R = v.CoeffRows(level), C = v.CoeffCols(level);
    std::vector<int32_t> expected(static_cast<size_t>(R) * C * (level == -1 ? 1 : 3));
    if (level == -1) {
      DynamicDecodeMgr::DecodeLevel(v.Version(), 0, expected.data(), R, C, C, 1, ptrdiff_t(R) * C,
                                    bytes.data() + start, size, v.PartitionSide());
    } else {
      int32_t* at = expected.data();
      DynamicDecodeMgr::DecodeLevel(v.Version(), 0, at, at + C, at + 2 * C, R, C, 3 * C, 1, ptrdiff_t(R) * C * 3,
                                    bytes.data() + start, size, v.PartitionSide());
    }
    // The buffer goes in holding the coded bytes and comes back holding the decoded coefficients,
    // four bytes each. The return value is that new size, so the caller must read data.get() again
    // after the call.
    Bytes data(new unsigned char[size]);
    std::memcpy(data.get(), bytes.data() + start, size);
    ASSERT_EQ(v.DecompressLevel(level, data, size), int64_t(expected.size() * 4)) << level;
    EXPECT_EQ(0, std::memcmp(data.get(), expected.data(), expected.size() * 4)) << level;
  }
  Bytes data;
  EXPECT_THROW(v.DecompressLevel(v.Levels() + 1, data, 0), InvalidLevel);
  // The level number is valid here, so the failure has to come from three bytes that do not form a
  // coded level.
  Bytes cut(new unsigned char[3]{0xFF, 0xFF, 0xFF});
  EXPECT_THROW(v.DecompressLevel(0, cut, 3), CorruptDataStream);
}

TEST_F(VexelonComponentTest, QuantisedAndRefinedBlocks) {
  const std::vector<uint8_t> bytes = Coded(200, 180, 1, VqkImageHeader::VERSION_4_0);
  VexelonComponent v(Store(bytes));
  const int R = v.CoeffRows(0), C = v.CoeffCols(0);
  std::vector<int32_t> exact(static_cast<size_t>(R) * C * 3);
  const uint32_t start = v.Header().m_levelOffsets[1];
  // The exact coefficients of the finest level, from which the expected quantised values are
  // computed.
  DynamicDecodeMgr::DecodeLevel(v.Version(), 0, exact.data(), exact.data() + C, exact.data() + 2 * C, R, C, 3 * C, 1,
                                ptrdiff_t(R) * C * 3, bytes.data() + start, v.Header().m_levelOffsets[0] - start,
                                v.PartitionSide());
  for (int step : {2, 4, 7}) {
    CoefficientResponseEx resp;
    resp.Responses.resize(1);
    ASSERT_EQ(v.ProcessRequest(Blocks({Block(true, 1, 0, 0, 0, step)}), resp, 0), 0);
    const Octets& o = resp.Responses[0];
    // A re-encoded block starts with a 32-bit length that counts what follows it, so the whole
    // answer is four bytes longer.
    ASSERT_EQ(LE32(o.Data()) + 4, o.Length());
    std::vector<int32_t> got(exact.size());
    VexelonComponent::DecodeQuantisedDetailPlane(got.data(), got.data() + C, got.data() + 2 * C, R, C, 3 * C,
                                                 o.Data() + 4, o.Length() - 4, step);
    // The decoder returns values scaled back by the step, not indexes: an exact 13 at step 4 has
    // the index 15 / 4 = 3 and comes back as 12.
    for (size_t i = 0; i < exact.size(); ++i) ASSERT_EQ(got[i], step * Q(exact[i], step)) << step << " at " << i;
  }
  // LL band: empty for (0, T), a refinement LL stream for (8, 2).
  CoefficientResponseEx resp;
  resp.Responses.resize(2);
  // The last argument picks the block to answer, so the same request is passed twice. Levels 0 and
  // -1 both address the LL band. A first sending of it succeeds with no data, while the refinement
  // from 8 to 2 is coded.
  ASSERT_EQ(v.ProcessRequest(Blocks({Block(true, 0, 0, 0, 0, 8), Block(true, -1, 0, 0, 8, 2)}), resp, 0), 0);
  EXPECT_EQ(resp.Responses[0].Length(), 0u);
  ASSERT_EQ(v.ProcessRequest(Blocks({Block(true, 0, 0, 0, 0, 8), Block(true, -1, 0, 0, 8, 2)}), resp, 1), 0);
  const Octets& ll = resp.Responses[1];
  ASSERT_GE(ll.Length(), 16u);
  EXPECT_EQ(LE32(ll.Data()) + 4, ll.Length());
  EXPECT_EQ(LE32(ll.Data() + 12) + 16, ll.Length());  // lo, hi, n, code
}

TEST_F(VexelonComponentTest, BandCoderCases) {
  // A constant quantised LL plane: a 16-byte header, range [0, 0], no code.
  std::vector<int32_t> flat(16 * 16, 9);
  Octets o;
  // The fourth argument is 1 for an LL plane and 3 for detail bands; the wanted step comes before
  // the step already held.
  VexelonComponent::CompressBuffer(flat.data(), 16, 16, 1, 1, 4, 0, o);
  ASSERT_EQ(o.Length(), 4u + 16);
  // The word behind the length is the scaled value of the constant plane, 4 * Q(9, 4) = 4 * 2 = 8.
  // The two words after it are zero.
  EXPECT_EQ(static_cast<int32_t>(LE32(o.Data() + 4)), 4 * Q(9, 4));
  EXPECT_EQ(LE32(o.Data() + 8), 0u);
  EXPECT_EQ(LE32(o.Data() + 12), 0u);
  // Step 4 takes -5 .. 1 to index 0; F = 8 to T = 2 refines 13 by -2.
  {
    std::vector<int32_t> detail = {-5, -4, 1, 2, 5, 6};  // one row: LH, HL, HH of two columns
    VexelonComponent::CompressBuffer(detail.data(), 1, 2, 3, 1, 4, 0, o);
    std::vector<int32_t> got(6);
    VexelonComponent::DecodeQuantisedDetailPlane(got.data(), got.data() + 2, got.data() + 4, 1, 2, 6, o.Data() + 4,
                                                 o.Length() - 4, 4);
    // At step 4 the indexes are 0, 0, 0, 1, 1 and 2: 2 + 2 just reaches 4, 5 + 2 = 7 stays at 1,
    // and 6 + 2 = 8 gives 2.
    EXPECT_EQ(got, (std::vector<int32_t>{0, 0, 0, 4, 4, 8}));
    int32_t thirteen = 13, refined = 0;
    VexelonComponent::CompressBuffer(&thirteen, 1, 1, 1, 1, 2, 8, o);
    VexelonComponent::DecodeLowPassPlane(&refined, 1, 1, 1, o.Data() + 4, o.Length() - 4, 2, 8);
    // The receiver holds 8 * Q(13, 8) = 16 and the target is 2 * Q(13, 2) = 14, so the refinement
    // to add is -2.
    EXPECT_EQ(refined, -2);
  }
  // Split-coded values (beyond 4095) survive the quantised detail round trip,
  // including 32-bit-range values.
  const int R = 5, C = 6;
  std::vector<int32_t> block(R * C * 3);
  // Values range from about -600000 to 600006 with mixed signs. The subtraction is done unsigned
  // and wraps for small i % 7; the cast brings it back, so i = 1 gives 200001 - 600000 = -399999.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int32_t>((i % 7) * 200001 - 600000) * (i % 2 ? 1 : -1);
  block[0] = -5000;
  for (int step : {2, 3}) {
    VexelonComponent::CompressBuffer(block.data(), R, C, 3, 1, static_cast<int16_t>(step), 0, o);
    std::vector<int32_t> got(block.size());
    VexelonComponent::DecodeQuantisedDetailPlane(got.data(), got.data() + C, got.data() + 2 * C, R, C, 3 * C,
                                                 o.Data() + 4, o.Length() - 4, step);
    for (size_t i = 0; i < block.size(); ++i) EXPECT_EQ(got[i], step * Q(block[i], step)) << i;
  }
  // A value too large for the coder's model is refused, never miscoded.
  block[3] = 0x7FFFFFF0;
  EXPECT_THROW(VexelonComponent::CompressBuffer(block.data(), R, C, 3, 1, 2, 0, o), std::range_error);
}

TEST_F(VexelonComponentTest, HostileRequestsAreRefused) {
  VexelonComponent v(Store(Coded(300, 260, 1, VqkImageHeader::VERSION_4_0)));
  CoefficientResponseEx resp;
  resp.Responses.resize(1);
  // Partition counts are rounded up to take in the cut ones at the edges, so cols and rows are the
  // first indexes past the level.
  const int cols = (v.CoeffCols(0) + v.PartitionSide() - 1) / v.PartitionSide();
  const int rows = (v.CoeffRows(0) + v.PartitionSide() - 1) / v.PartitionSide();
  for (const BlockRequestEx& b : {Block(false, 1, rows, 0, 0, 0), Block(false, 1, 0, cols, 0, 0),
                                  Block(false, 1, -1, 0, 0, 2), Block(false, 1, 0, -3, 0, 0),
                                  Block(true, v.Levels() + 1, 0, 0, 0, 0), Block(false, 0, 99, 99, 3, 2)}) {
    // resp is reused for all cases; a refused block must leave its response empty, not partly
    // filled.
    EXPECT_EQ(v.ProcessRequest(Blocks({b}), resp, 0), -1) << b.CoeffLevel << " " << b.RowPartitionNumber;
    EXPECT_EQ(resp.Responses[0].Length(), 0u);
  }
  // A response array shorter than the request.
  CoefficientResponseEx none;
  EXPECT_EQ(v.ProcessRequest(Blocks({Block(true, 1, 0, 0, 0, 0)}), none, 0), -1);
}

TEST_F(VexelonComponentTest, DamagedPartitionTableIsCorruptData) {
  std::vector<uint8_t> bytes = Coded(300, 260, 1, VqkImageHeader::VERSION_4_0);
  VqkImageHeader h;
  h.ReadFrom(bytes.data(), bytes.size());
  // Level 0's partition count made huge.
  const uint32_t start = h.m_levelOffsets[1];
  // This is the top byte of the little-endian count at the start of the level, so the count
  // becomes at least 0x7F000000. The header and its CRC are untouched: opening still works, and
  // the damage is met when a partition has to be looked up.
  bytes[start + 3] = 0x7F;
  VexelonComponent v(Store(bytes));
  CoefficientResponseEx resp;
  resp.Responses.resize(1);
  EXPECT_THROW(v.ProcessRequest(Blocks({Block(false, 1, 0, 0, 0, 0)}), resp, 0), CorruptDataStream);
}

TEST_F(VexelonComponentTest, EntireRequestStopsAtTheFirstInvalidBlock) {
  VexelonComponent v(Store(Coded(300, 260, 1, VqkImageHeader::VERSION_4_0)));
  CoefficientResponseEx resp;
  resp.Responses.resize(3);
  // The middle block is invalid because 5 to 5 refines nothing. The block before it must keep its
  // answer, and the valid one after it must not be processed.
  const CoefficientRequestEx r =
      Blocks({Block(false, 1, 0, 0, 0, 4), Block(true, 1, 0, 0, 5, 5), Block(true, 1, 0, 0, 0, 0)});
  EXPECT_EQ(v.ProcessEntireRequest(r, resp), -1);
  EXPECT_GT(resp.Responses[0].Length(), 0u);
  EXPECT_EQ(resp.Responses[1].Length(), 0u);
  EXPECT_EQ(resp.Responses[2].Length(), 0u);
  // The partitioned level answers (0, 4) with the stored partition, where
  // ProcessRequest re-encodes.
  CoefficientResponseEx single;
  single.Responses.resize(1);
  ASSERT_EQ(v.ProcessRequest(Blocks({Block(false, 1, 0, 0, 0, 0)}), single, 0), 0);
  EXPECT_EQ(resp.Responses[0].Length(), single.Responses[0].Length());
  EXPECT_EQ(0, std::memcmp(resp.Responses[0].Data(), single.Responses[0].Data(), single.Responses[0].Length()));
}

TEST_F(VexelonComponentTest, LowPassPartitionsAreCutFromTheDecodedBand) {
  // The LL band is stored whole: its partitions are refinements cut from the
  // decoded band.
  const std::vector<uint8_t> bytes = Coded(300, 260, 1, VqkImageHeader::VERSION_4_0);
  VexelonComponent v(Store(bytes));
  const int R = v.CoeffRows(-1), C = v.CoeffCols(-1), side = v.PartitionSide();
  std::vector<int32_t> ll(static_cast<size_t>(R) * C);
  DynamicDecodeMgr::DecodeLevel(v.Version(), 0, ll.data(), R, C, C, 1, ptrdiff_t(R) * C, bytes.data() + 104,
                                v.Header().m_levelOffsets[v.Levels()] - 104, side);
  // The last case asks for the partition in the bottom right corner. R / side and C / side name it
  // as long as R and C are not multiples of side; for exact multiples they would lie past the band
  // and the request would be refused.
  struct Case {
    int row, col, from, to;
  } cases[] = {{0, 0, 3, 0}, {1, 2, 8, 2}, {R / side, C / side, 5, 1}};
  for (const Case& k : cases) {
    CoefficientResponseEx resp;
    resp.Responses.resize(1);
    ASSERT_EQ(v.ProcessRequest(Blocks({Block(false, 0, k.row, k.col, k.from, k.to)}), resp, 0), 0);
    const int r0 = k.row * side, c0 = k.col * side;
    const int h = std::min(side, R - r0), w = std::min(side, C - c0);
    const Octets& o = resp.Responses[0];
    ASSERT_EQ(LE32(o.Data()) + 4, o.Length());
    std::vector<int32_t> got(static_cast<size_t>(h) * w);
    // The decoder needs the same pair of steps that the request named, the wanted one first.
    VexelonComponent::DecodeLowPassPlane(got.data(), h, w, w, o.Data() + 4, o.Length() - 4,
                                         static_cast<int16_t>(k.to), static_cast<int16_t>(k.from));
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        const int32_t x = ll[(r0 + r) * C + c0 + c];
        // A wanted step of 0 or 1 means the exact value. What is sent is the target less what the
        // receiver already has: from 3 to 0 with x = 10, that is 10 - 3 * Q(10, 3) = 10 - 9 = 1.
        const int32_t to = k.to <= 1 ? x : k.to * Q(x, k.to);
        ASSERT_EQ(got[r * w + c], to - k.from * Q(x, k.from)) << k.row << "," << k.col << " " << r << "," << c;
      }
  }
}

TEST_F(VexelonComponentTest, InitImage) {
  const std::vector<uint8_t> bytes = Coded(200, 180, 1, VqkImageHeader::VERSION_4_0);
  VexelonComponent v(Store(bytes));
  InitImageResponseEx r;
  // Quality 0 asks for the exact image: the step is 1 and the data is the stored LL record without
  // re-encoding.
  ASSERT_EQ(v.ProcessInitImage(0, r), 0);
  EXPECT_EQ(r.QuantValue, 1);
  EXPECT_EQ(r.XformLevels, v.Levels());
  ASSERT_EQ(r.LevelChecksums.size(), static_cast<size_t>(v.Levels()) + 1);
  const uint32_t llEnd = v.Header().m_levelOffsets[v.Levels()];
  // The list has one entry per detail level and the LL band's at the back. That sum is the last
  // four bytes of the LL record.
  EXPECT_EQ(r.LevelChecksums.back(), LE32(bytes.data() + llEnd - 4));
  ASSERT_EQ(r.Data.Length(), llEnd - 104);
  EXPECT_EQ(0, std::memcmp(r.Data.Data(), bytes.data() + 104, r.Data.Length()));

  InitImageResponseEx q;
  ASSERT_EQ(v.ProcessInitImage(3, q), 0);
  // QuantValue packs two numbers, the step in the low 11 bits and the coefficient bit depth in the
  // 5 bits above. A depth of 14 with a step of 5 would be 14 * 2048 + 5 = 28677.
  const int t = (q.QuantValue >> 11) & 31;
  const int s = q.QuantValue & 0x7FF;
  EXPECT_GE(t, 2);
  // The step is computed from the depth that was sent, the level count, the shorter image side of
  // 180 and the LL level -1, so a receiver can arrive at the same number.
  EXPECT_EQ(s, VexelonComputeQuantValue(t, v.Levels(), 180, -1, 3));
  EXPECT_EQ(q.QuantLevel, 3);
  {
    const int R = v.CoeffRows(-1), C = v.CoeffCols(-1);
    std::vector<int32_t> ll(static_cast<size_t>(R) * C), got(ll.size());
    DynamicDecodeMgr::DecodeLevel(v.Version(), 0, ll.data(), R, C, C, 1, ptrdiff_t(R) * C, bytes.data() + 104,
                                  llEnd - 104, v.PartitionSide());
    EXPECT_EQ(t, CoefficientBitDepth(ll.data(), R, C, C));
    // A step of 1 would make the comparison below say nothing about quantisation.
    ASSERT_GE(s, 2);
    VexelonComponent::DecodeLowPassPlane(got.data(), R, C, C, q.Data.Data() + 4, q.Data.Length() - 4,
                                         static_cast<int16_t>(s), 0);
    for (size_t i = 0; i < ll.size(); ++i) ASSERT_EQ(got[i], s * Q(ll[i], s)) << i;
  }

  // 2.0: no checksums, no bit depth.
  VexelonComponent old(Store(Coded(200, 180, 1, VqkImageHeader::VERSION_2_0)));
  InitImageResponseEx o;
  ASSERT_EQ(old.ProcessInitImage(0, o), 0);
  EXPECT_TRUE(o.LevelChecksums.empty());
  EXPECT_EQ(o.CoeffBitDepth, 0);
  for (int i = 0; i <= old.Levels(); ++i) EXPECT_EQ(old.GetLevelChecksum(i), 0u);

  // A kept JPEG frame: the stored frame, no quantisation fields.
  std::vector<uint8_t> jpeg(104 + 50, 0xAB);
  VqkImageHeader h;
  h.m_imageFormat = 5;
  h.m_rows = 10;
  h.m_cols = 10;
  // The frame is the sole record, so entry 0 closes it at 104 + 50 = 154. The 0xAB bytes are no
  // real JPEG data; the frame is handed on as stored.
  h.m_levelOffsets[0] = static_cast<uint32_t>(jpeg.size());
  h.UpdateHeaderCRC();
  h.WriteTo(jpeg.data());
  VexelonComponent j(Store(jpeg));
  InitImageResponseEx jr;
  // Quality 4 is asked for, but a kept frame is not quantised again, so the answer reports 0 for
  // both the quality and the step.
  ASSERT_EQ(j.ProcessInitImage(4, jr), 0);
  EXPECT_EQ(jr.Format, 5u);
  EXPECT_EQ(jr.QuantLevel, 0);
  EXPECT_EQ(jr.QuantValue, 0);
  EXPECT_EQ(jr.Data.Length(), 50u);
  EXPECT_EQ(j.EstimatePart10FileFrameSize(), 154);
  EXPECT_EQ(j.GetLevelChecksum(0), 0u);
}

TEST_F(VexelonComponentTest, TransfersAndTheModalityLUTRecord) {
  std::vector<uint8_t> fields;
  // Tag 2 comes first, so the search has to step over it by its length to reach tag 3, whose
  // payload is the record returned.
  CIB::AddField(fields, 2, {0});
  CIB::AddField(fields, 3, {1, 2, 3, 4, 5});
  CIB::AddEndMark(fields);
  const std::vector<uint8_t> bytes = Coded(200, 180, 1, VqkImageHeader::VERSION_4_0, 7, fields);
  VexelonComponent v(Store(bytes));
  Octets o;
  ASSERT_EQ(v.RetrieveMLUTInversionInfo(o), 0);
  EXPECT_EQ(std::vector<uint8_t>(o.Data(), o.Data() + o.Length()), (std::vector<uint8_t>{1, 2, 3, 4, 5}));

  ASSERT_EQ(v.ProcessTransferComponent(0, o), 0);
  EXPECT_EQ(std::vector<uint8_t>(o.Data(), o.Data() + o.Length()), bytes);

  Octets part;
  // A range reaching past the end is cut to what is left, and one that starts past the end
  // succeeds with no bytes.
  ASSERT_EQ(v.ProcessTransferComponentPartial(0, part, 100, 1000000), 0);
  EXPECT_EQ(part.Length(), bytes.size() - 100);
  ASSERT_EQ(v.ProcessTransferComponentPartial(0, part, bytes.size() + 5, 10), 0);
  EXPECT_EQ(part.Length(), 0u);
  Octets untouched;
  // With a quality other than 0 the partial transfer reports success and leaves the response as it
  // was.
  ASSERT_EQ(v.ProcessTransferComponentPartial(3, untouched, 0, 10), 0);
  EXPECT_EQ(untouched.Length(), 0u);

  // Re-encoded transfer: a 4.0 header whose sums describe the bytes sent,
  // the levels in order, the tagged fields at the end.
  Octets t;
  // A quality above 0 builds the whole component anew, so the offsets below are read from the
  // header that was sent and not from v.
  ASSERT_EQ(v.ProcessTransferComponent(2, t), 0);
  VqkImageHeader h;
  ASSERT_TRUE(h.ReadFrom(t.Data(), t.Length()));
  EXPECT_TRUE(h.IsValid());
  EXPECT_EQ(h.m_version, VqkImageHeader::VERSION_4_0);
  // The low half of the quantiser word carries the quality asked for.
  EXPECT_EQ(h.m_quantization & 0xFFFF, 2u);
  EXPECT_TRUE(h.CheckLayout(t.Length()));
  EXPECT_EQ(h.m_levelOffsets[v.Levels() + 1], v.Header().m_levelOffsets[v.Levels() + 1]);
  ASSERT_EQ(t.Length(), h.m_levelOffsets[0] + fields.size());
  EXPECT_EQ(0, std::memcmp(t.Data() + h.m_levelOffsets[0], fields.data(), fields.size()));
  // The LL band decodes back to what is stored.
  const int R = v.CoeffRows(-1), C = v.CoeffCols(-1);
  std::vector<int32_t> stored(static_cast<size_t>(R) * C), sent(stored.size());
  DynamicDecodeMgr::DecodeLevel(v.Version(), 0, stored.data(), R, C, C, 1, ptrdiff_t(R) * C, bytes.data() + 104,
                                v.Header().m_levelOffsets[v.Levels()] - 104, v.PartitionSide());
  // There is one plane, so its code length and the length of the whole record are the same number,
  // which is passed for both.
  uint32_t count = h.m_levelOffsets[v.Levels()] - 104;
  DecodeLowPassPlanes(sent.data(), R, C, C, 1, ptrdiff_t(R) * C, t.Data() + 104, &count, count);
  EXPECT_EQ(stored, sent);

  // Tagged fields of only tag 2 and the end tag, or cut short: no record.
  for (bool truncated : {false, true}) {
    std::vector<uint8_t> f;
    CIB::AddField(f, 2, {1});
    // The truncated list has no end mark. Its empty field 3 ends with its length, and overwriting
    // the first of those four bytes announces data that is not there. Since the list is not empty,
    // Coded adds no mark of its own.
    if (truncated)
      CIB::AddField(f, 3, {}), f[f.size() - 4] = 0xFF;  // length far past the end
    else
      CIB::AddEndMark(f);
    VexelonComponent w(Store(Coded(64, 64, 1, VqkImageHeader::VERSION_4_0, 3, f)));
    Octets m;
    ASSERT_EQ(w.RetrieveMLUTInversionInfo(m), 0);
    EXPECT_EQ(m.Length(), 0u) << truncated;
    if (!truncated) {
      // The one byte stored under tag 2 is the number returned here.
      EXPECT_EQ(w.ComponentCompandLevels(), 1);
    }
  }
}

TEST_F(VexelonComponentTest, OctetsGrowAndCopy) {
  Octets o;
  const uint8_t bytes[] = {1, 2, 3};
  o.Assign(bytes, 3);
  // Growing keeps the content, counts the new bytes in the length and sets them to zero. Asking
  // for less than the current length changes nothing, and neither does assigning from null.
  o.Reserve(5);
  EXPECT_EQ(std::vector<uint8_t>(o.Data(), o.Data() + o.Length()), (std::vector<uint8_t>{1, 2, 3, 0, 0}));
  o.Reserve(2);
  EXPECT_EQ(o.Length(), 5u);
  o.Assign(nullptr, 9);
  EXPECT_EQ(o.Length(), 5u);
  Octets copy = o;
  EXPECT_EQ(0, std::memcmp(copy.Data(), o.Data(), 5));
}

// A lossy component of an exact one (stored as `source`): each detail level
// stored as one quantised block with the level's computed step (quality 5,
// depth 14); `decoded` receives the exact levels.
std::vector<uint8_t> LossyOf(const std::vector<uint8_t>& exact, const VexelonComponent& source,
                             std::vector<std::vector<int32_t>>& decoded) {
  const int levels = source.Levels();
  const uint32_t quality = 5, depth = 14;
  const uint32_t quant = (depth << 16) | quality;
  // The header and the exact LL record are taken over as they are; the header is overwritten at
  // the end, when the new offsets are known.
  std::vector<uint8_t> lossy(exact.begin(), exact.begin() + source.Header().m_levelOffsets[levels]);
  VqkImageHeader h = source.Header();
  decoded.assign(levels, {});
  // Runs from the coarsest level to the finest because that is the order of the records: the size
  // of lossy after a level is its end offset and the start of the next.
  for (int k = levels - 1; k >= 0; --k) {
    const int R = source.CoeffRows(k), C = source.CoeffCols(k);
    decoded[k].resize(static_cast<size_t>(R) * C * 3);
    const uint32_t start = k + 1 == levels ? source.Header().m_levelOffsets[levels] : source.Header().m_levelOffsets[k + 1];
    DynamicDecodeMgr::DecodeLevel(h.m_version, 0, decoded[k].data(), decoded[k].data() + C, decoded[k].data() + 2 * C,
                                  R, C, 3 * C, 1, ptrdiff_t(R) * C * 3, exact.data() + start,
                                  source.Header().m_levelOffsets[k] - start, source.PartitionSide());
    // The step depends on the level and on the shorter side of the image. A component that is
    // asked for its partitions must arrive at the same step, so the arguments here have to agree
    // with the depth and quality put into the quantiser word.
    const int s = VexelonComputeQuantValue(depth, levels, std::min(source.Rows(), source.Cols()), k, quality);
    Octets o;
    VexelonComponent::CompressBuffer(decoded[k].data(), R, C, 3, 1, static_cast<int16_t>(s), 0, o);
    lossy.insert(lossy.end(), o.Data(), o.Data() + o.Length());
    h.m_levelOffsets[k] = static_cast<uint32_t>(lossy.size());
  }
  CIB::AddEndMark(lossy);
  // The quantiser word marks the component as lossy. It has to be set before the CRC is computed.
  h.m_quantization = quant;
  h.UpdateHeaderCRC();
  h.WriteTo(lossy.data());
  return lossy;
}

TEST_F(VexelonComponentTest, LossyComponentBlocks) {
  const std::vector<uint8_t> exact = Coded(200, 180, 1, VqkImageHeader::VERSION_4_0);
  VexelonComponent source(Store(exact));
  const int levels = source.Levels();
  const uint32_t quality = 5, depth = 14;
  std::vector<std::vector<int32_t>> decoded;
  VexelonComponent v(Store(LossyOf(exact, source, decoded)));
  ASSERT_TRUE(v.ComponentIsLossy());
  CoefficientResponseEx resp;
  resp.Responses.resize(1);
  // Neither the LL band nor a level past the last one can be had as a block of a lossy component.
  EXPECT_EQ(v.ProcessLossyComponentRequest(Blocks({Block(true, 0, 0, 0, 0, 0)}), resp, 0), -1);
  EXPECT_EQ(v.ProcessLossyComponentRequest(Blocks({Block(true, levels + 1, 0, 0, 0, 0)}), resp, 0), -1);
  ASSERT_EQ(v.ProcessLossyComponentRequest(Blocks({Block(true, 1, 0, 0, 0, 0)}), resp, 0), 0);
  EXPECT_EQ(resp.Responses[0].Length(), v.LevelSizeInBytes(0));
  const int s = VexelonComputeQuantValue(depth, levels, 180, 0, quality);
  // A partition is given at the step the level was stored with and at no finer or coarser one
  // tried here: s + 1 is refused.
  EXPECT_EQ(v.ProcessLossyComponentRequest(Blocks({Block(false, 1, 0, 0, 0, s + 1)}), resp, 0), -1);
  EXPECT_EQ(v.ProcessLossyComponentRequest(Blocks({Block(false, 1, 99, 0, 0, s)}), resp, 0), -1);
  ASSERT_EQ(v.ProcessLossyComponentRequest(Blocks({Block(false, 1, 0, 1, 0, s)}), resp, 0), 0);
  // The partition re-quantised with the same step gives the stored indexes.
  const int side = v.PartitionSide(), C = v.CoeffCols(0);
  const Octets& o = resp.Responses[0];
  std::vector<int32_t> got(static_cast<size_t>(side) * side * 3);
  VexelonComponent::DecodeQuantisedDetailPlane(got.data(), got.data() + side, got.data() + 2 * side, side, side,
                                               3 * side, o.Data() + 4, o.Length() - 4, s);
  for (int r = 0; r < side; ++r)
    for (int c = 0; c < 3 * side; ++c) {
      // Maps column c of the partition to the whole level: c / side is the band, C columns wide
      // there, and the partition starts at column side. With a side of 16, c = 20 is column 16 + 4
      // of HL.
      const int32_t original = decoded[0][r * 3 * C + (c / side) * C + side + c % side];
      // Q is applied twice because the partition is cut from the already scaled values and
      // quantised again. Below zero the two can differ: at step 4, -9 has the index -7 / 4 = -1
      // and is held as -4, and Q(-4, 4) = -2 / 4 = 0.
      ASSERT_EQ(got[r * 3 * side + c], s * Q(s * Q(original, s), s)) << r << "," << c;
    }
  InitImageResponseEx init;
  // The stored quality is 5, and a start at another quality such as 4 is refused. The depth in the
  // answer is the 14 of the quantiser word.
  EXPECT_EQ(v.ProcessLossyComponentInitImage(4, init), -1);
  ASSERT_EQ(v.ProcessLossyComponentInitImage(5, init), 0);
  EXPECT_EQ((init.QuantValue >> 11) & 31, 14);
  for (uint32_t c : init.LevelChecksums) EXPECT_EQ(c, 0u);
}

// Several server threads on one component: each gets what one thread gets.
TEST_F(VexelonComponentTest, ConcurrentRequestsAgree) {
  VexelonComponent v(Store(Coded(300, 260, 1, VqkImageHeader::VERSION_4_0)));
  const CoefficientRequestEx r = Blocks({Block(false, 1, 0, 0, 0, 0), Block(false, 1, 1, 1, 0, 3),
                                         Block(true, 2, 0, 0, 0, 2), Block(false, 0, 0, 1, 4, 0),
                                         Block(false, 0, 1, 1, 4, 2), Block(false, 2, 0, 1, 2, 0)});
  CoefficientResponseEx expected;
  expected.Responses.resize(r.Requests.size());
  {
    // The expected answers come from a second component with the same content, so v has answered
    // nothing before the threads start and they meet at its first decoding of each level.
    VexelonComponent fresh(Store(Coded(300, 260, 1, VqkImageHeader::VERSION_4_0)));
    for (size_t i = 0; i < r.Requests.size(); ++i) ASSERT_EQ(fresh.ProcessRequest(r, expected, i), 0);
  }
  std::vector<CoefficientResponseEx> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      got[t].Responses.resize(r.Requests.size());
      // Each thread starts at another block of the list, so different levels are asked for at the
      // same moment. Each fills a response of its own, and the results are compared after the
      // join.
      for (size_t i = 0; i < r.Requests.size(); ++i) v.ProcessRequest(r, got[t], (i + t) % r.Requests.size());
    });
  // Whole requests beside single blocks (the same locks, taken in order).
  CoefficientResponseEx entire;
  // This response is not compared with expected: whole requests answer block 1, a (0, 3)
  // partition, with the stored bytes, where ProcessRequest re-encodes it.
  entire.Responses.resize(r.Requests.size());
  threads.emplace_back([&] { v.ProcessEntireRequest(r, entire); });
  for (std::thread& t : threads) t.join();
  for (const CoefficientResponseEx& g : got)
    for (size_t i = 0; i < r.Requests.size(); ++i) {
      ASSERT_EQ(g.Responses[i].Length(), expected.Responses[i].Length()) << i;
      EXPECT_EQ(0, std::memcmp(g.Responses[i].Data(), expected.Responses[i].Data(), g.Responses[i].Length()));
    }
}

// The interface's own types get the answers the plain forms give.
TEST_F(VexelonComponentTest, InterfaceTypesGetThePlainAnswers) {
  std::vector<uint8_t> fields;
  CIB::AddField(fields, 3, {7, 8});
  CIB::AddEndMark(fields);
  const std::vector<uint8_t> bytes = Coded(300, 260, 1, VqkImageHeader::VERSION_4_0, 5, fields);
  VexelonComponent v(Store(bytes));
  const CoefficientRequestEx plain =
      Blocks({Block(false, 1, 0, 1, 0, 4), Block(true, 1, 0, 0, 5, 5), Block(true, 2, 0, 0, 0, 0)});
  VqkStudyFile::CoefficientRequest request;
  request.Priority = VqkStudyFile::MEDIUM;  // an IDL struct leaves its enum members unset
  request.ImageUID = CORBA::string_dup("image");
  // A sequence must be given its length before its elements are set, and the response needs one
  // slot per block just the same.
  request.Requests.length(3);
  for (CORBA::ULong i = 0; i < 3; ++i) {
    const BlockRequestEx& b = plain.Requests[i];
    request.Requests[i].FullLevel = b.FullLevel;
    request.Requests[i].CoeffLevel = b.CoeffLevel;
    request.Requests[i].RowPartitionNumber = b.RowPartitionNumber;
    request.Requests[i].ColPartitionNumber = b.ColPartitionNumber;
    request.Requests[i].FromQuant = b.FromQuant;
    request.Requests[i].ToQuant = b.ToQuant;
  }
  CoefficientResponseEx expected;
  expected.Responses.resize(3);
  VqkStudyFile::CoefficientResponse response;
  response.Responses.length(3);
  // Block 1 asks for 5 to 5 and is invalid; it is checked on its own below and stops the whole
  // request after block 0.
  for (size_t i : {0, 2}) {
    ASSERT_EQ(v.ProcessRequest(plain, expected, i), 0);
    ASSERT_EQ(v.ProcessRequest(request, response, i), 0);
    const Calpeno::octetSeq& d = response.Responses[static_cast<CORBA::ULong>(i)].Data;
    ASSERT_EQ(d.length(), expected.Responses[i].Length());
    EXPECT_EQ(0, std::memcmp(d.get_buffer(), expected.Responses[i].Data(), d.length()));
  }
  EXPECT_EQ(v.ProcessRequest(request, response, 1), -1);
  VqkStudyFile::CoefficientResponse entire;
  entire.Responses.length(3);
  EXPECT_EQ(v.ProcessEntireRequest(request, entire), -1);
  EXPECT_GT(entire.Responses[0].Data.length(), 0u);
  EXPECT_EQ(entire.Responses[1].Data.length(), 0u);
  EXPECT_EQ(entire.Responses[2].Data.length(), 0u);

  VqkStudyFile::InitImageResponse init;
  ASSERT_EQ(v.ProcessInitImage(0, init), 0);
  EXPECT_EQ(init.LevelChecksums.length(), static_cast<CORBA::ULong>(v.Levels() + 1));
  EXPECT_EQ(init.Data.length(), static_cast<CORBA::ULong>(v.LevelSizeInBytes(-1)));
  VqkStudyFile::BlockResponse block;
  ASSERT_EQ(v.ProcessTransferComponentPartial(0, block, 100, 1000000), 0);
  EXPECT_EQ(block.Data.length(), bytes.size() - 100);
  ASSERT_EQ(v.RetrieveMLUTInversionInfo(block), 0);
  ASSERT_EQ(block.Data.length(), 2u);
  EXPECT_EQ(block.Data[1], 8);
  ASSERT_EQ(v.ProcessTransferComponent(0, block), 0);
  EXPECT_EQ(block.Data.length(), bytes.size());
}

// Damaged components (cut short, bytes changed, with a renewed header CRC)
// are refused or answered, never read outside the component.
TEST_F(VexelonComponentTest, DamagedComponentsAreRefusedOrAnswered) {
  std::vector<uint8_t> seeds[] = {Coded(150, 140, 1, VqkImageHeader::VERSION_4_0, 2),
                                  Coded(140, 150, 3, VqkImageHeader::VERSION_3_0, 4)};
  std::mt19937 rng(11);
  int opened = 0;
  for (const std::vector<uint8_t>& seed : seeds)
    for (int round = 0; round < 12; ++round) {
      std::vector<uint8_t> input(1, 1);  // renew the CRC
      input.insert(input.end(), seed.begin(), seed.end());
      // Every fourth round cuts the component at a random place. The flag byte in front stays,
      // since the new size is at least 1.
      if (round % 4 == 0) input.resize(1 + rng() % seed.size());
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int f = 0; f < flips; ++f) {
        // Mostly the header and the tables near the level starts.
        const size_t at = 1 + (rng() % 2 ? rng() % 104 : rng() % (input.size() - 1));
        // A position within the header can lie past the end of an input that was cut, so it is
        // checked before writing.
        if (at < input.size()) input[at] = static_cast<uint8_t>(rng());
      }
      opened += ComponentFuzz::Run(dir_, input.data(), input.size()) ? 1 : 0;
    }
  // If nothing could be opened, the rounds would have tested refusals alone.
  EXPECT_GT(opened, 0);
}

// A study file open for reading only answers stored levels through the
// file, a writable one from its mapping: the harness holds both roads equal
// on every block request, for real CT, MR and RGB slices from
// python3-pydicom coded in three versions, whole and with bytes changed.
TEST_F(VexelonComponentTest, StoredLevelsReadThroughTheFileEqualTheMapping) {
  struct Real {
    const char* file;
    int rows, cols, planes, bytes;
  };
  const Real images[] = {{"CT_small.raw", 128, 128, 1, 2}, {"MR_small.raw", 64, 64, 1, 2}, {"SC_rgb_256.raw", 256, 256, 3, 1}};
  std::mt19937 rng(5);
  for (const Real& real : images) {
    const std::vector<uint8_t> raw = TestSupport::ReadFileBytes(std::string(CALPENO_TEST_DATA_DIR) + "/" + real.file);
    ASSERT_GE(raw.size(), size_t(real.rows) * real.cols * real.planes * real.bytes) << real.file;
    CIB::Image image;
    image.rows = real.rows;
    image.cols = real.cols;
    image.planes = real.planes;
    image.samples.resize(size_t(real.rows) * real.cols * real.planes);
    const size_t pixels = size_t(real.rows) * real.cols;
    // Turns pixels stored as RGB triples into one plane after another. For two-byte files the low
    // byte comes first, and the cast to int16_t restores the sign, so 0xFFFF becomes -1.
    for (size_t i = 0; i < pixels; ++i)
      for (int p = 0; p < real.planes; ++p)
        image.samples[p * pixels + i] = real.bytes == 2 ? static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8))
                                                        : raw[i * real.planes + p];
    for (uint32_t version : {VqkImageHeader::VERSION_2_2, VqkImageHeader::VERSION_3_0, VqkImageHeader::VERSION_4_0}) {
      SCOPED_TRACE(std::string(real.file) + " version " + std::to_string(version));
      CIB::Options options;
      options.version = version;
      options.format = real.planes == 3 ? 1 : 0;
      CIB::AddEndMark(options.taggedFields);
      std::vector<uint8_t> input(1, 1);  // renew the CRC
      const std::vector<uint8_t> coded = CIB::Encode(image, options);
      input.insert(input.end(), coded.begin(), coded.end());
      // The untouched component must open; for the changed ones below the result is ignored, since
      // a refusal is as good as an answer.
      EXPECT_TRUE(ComponentFuzz::Run(dir_, input.data(), input.size()));
      for (int round = 0; round < 4; ++round) {
        std::vector<uint8_t> changed = input;
        // Index 0 is left out because it holds the flag for the harness and not a byte of the
        // component.
        for (int f = 0; f < 3; ++f) changed[1 + rng() % (changed.size() - 1)] = static_cast<uint8_t>(rng());
        ComponentFuzz::Run(dir_, changed.data(), changed.size());
      }
    }
  }
}

// Another program cuts the study file short while a read-only open holds
// it: a stored level past the new end is a request that fails naming the
// file (the file changed since the image was read), not SIGBUS at the first
// page of the mapping past the end.
TEST_F(VexelonComponentTest, StoredLevelOfAFileCutShortIsAFailedRead) {
  const std::string path = tmp_ / "cut.vqk";
  const std::vector<uint8_t> bytes = Coded(512, 512, 1, VqkImageHeader::VERSION_4_0);
  {
    // The writer goes out of scope at the end of this block, before the file is opened for
    // reading.
    ComponentDirectory writer;
    writer.Open(path.c_str(), 0x102);
    VqkComponentPtr c = writer.Create("image", VqkComponent::TypeImage, static_cast<long>(bytes.size()), false);
    TransactionGuard guard(c, 0);
    c->SeekAbsolute(0);
    c->Write(bytes.data(), static_cast<long>(bytes.size()));
    c->UsedSize(static_cast<long>(bytes.size()));
    guard.Commit();
  }
  VqkFF file;
  file.Open(path.c_str(), 0);
  VexelonComponent image(file.OpenComponent("image", VqkComponent::TypeImage));
  // The finest level lies between offset 1 and offset 0, at the end of the level data.
  const uint32_t start = image.Header().m_levelOffsets[1], end = image.Header().m_levelOffsets[0];
  CoefficientRequestEx request = Blocks({Block(true, 1, 0, 0, 0, 0)});
  CoefficientResponseEx response;
  response.Responses.resize(1);
  // The same request must succeed before the cut, so that the later failure can be put down to the
  // cut alone.
  ASSERT_EQ(image.ProcessRequest(request, response, 0), 0);
  ASSERT_EQ(response.Responses[0].Length(), end - start);
  EXPECT_EQ(0, std::memcmp(response.Responses[0].Data(), bytes.data() + start, end - start));
  // Id() serves as the position of the component in the file, so the new end falls in the middle
  // of the level: its first half can still be read, its second cannot.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(image.GetComponent()->Id() + start + (end - start) / 2)), 0);
  try {
    image.ProcessRequest(request, response, 0);
    ADD_FAILURE() << "a level past the end of the file was answered";
  } catch (const BadFile& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

// A held image answers from a level it decoded for an earlier request (the
// LL band its partitions are cut from, a lossy level), or refuses a request
// by the layout it learnt, only while its file stands as it was: once a
// writer of another open rewrote the component in place (another image,
// larger) and committed, the same request answers the new image or fails
// naming the file, never the image that was there.
TEST_F(VexelonComponentTest, LevelsDecodedEarlierAnswerOnlyWhileTheFileStands) {
  const std::string path = tmp_ / "held.vqk";
  const char* const names[] = {"exact", "lossy"};
  std::vector<uint8_t> versions[2][2];  // [exact, lossy][version]
  for (int version = 0; version < 2; ++version) {
    // Version 0 is a 200 x 180 image and version 1 a 400 x 360 one from another seed, so they
    // differ in size, level count and content.
    versions[0][version] = Coded(200 * (version + 1), 180 * (version + 1), 1, VqkImageHeader::VERSION_4_0, 7 + version);
    VexelonComponent source(Store(versions[0][version]));
    std::vector<std::vector<int32_t>> decoded;
    versions[1][version] = LossyOf(versions[0][version], source, decoded);
  }
  // Writes both components in one of the two versions through an open of its own, which ends with
  // the call. Version 0 creates them with room for the larger version 1, so that the later rewrite
  // can stay in place.
  const auto write = [&](int version, int mode) {
    VqkFF writer;
    writer.Open(path.c_str(), mode);
    for (int k = 0; k < 2; ++k) {
      const std::vector<uint8_t>& bytes = versions[k][version];
      VqkComponentPtr c = version == 0 ? writer.CreateComponent(names[k], VqkComponent::TypeImage,
                                                                long(versions[k][1].size()), false)
                                       : writer.OpenComponent(names[k], VqkComponent::TypeImage);
      TransactionGuard guard(c, 1);
      c->SeekAbsolute(0);
      c->Write(bytes.data(), long(bytes.size()));
      c->UsedSize(long(bytes.size()));
      guard.Commit();
    }
  };
  // A partition of the LL band (a refinement, cut from the decoded band), a
  // level only the larger image has (the smaller has one level), and a
  // partition of a lossy level (cut from the decoded level).
  const BlockRequestEx asks[] = {Block(false, 0, 0, 0, 3, 0), Block(true, 2, 0, 0, 0, 0), Block(false, 1, 0, 1, 0, 0)};
  // Returns the bytes of an answer, or the word refused, so that outcomes can be compared as
  // strings. The block is a copy, so the step put in below does not change the table.
  const auto ask = [&](VexelonComponent& image, BlockRequestEx block) {
    CoefficientResponseEx response;
    response.Responses.resize(1);
    int result = 0;
    if (image.ComponentIsLossy()) {
      // A lossy partition is answered at the stored step alone, so that step is computed from the
      // geometry this image holds, with the depth 14 and quality 5 that LossyOf wrote.
      block.ToQuant = VexelonComputeQuantValue(14, image.Levels(), std::min(image.Rows(), image.Cols()), 0, 5);
      result = image.ProcessLossyComponentRequest(Blocks({block}), response, 0);
    } else {
      result = image.ProcessRequest(Blocks({block}), response, 0);
    }
    if (result != 0) return std::string("refused");
    const Octets& o = response.Responses[0];
    return std::string(o.Data(), o.Data() + o.Length());
  };
  write(0, 0x102);
  VqkFF held;
  held.Open(path.c_str(), 0);
  VexelonComponent exact(held.OpenComponent(names[0], VqkComponent::TypeImage));
  VexelonComponent lossy(held.OpenComponent(names[1], VqkComponent::TypeImage));
  // The image that request n is put to. The second use of exact is for the level that it does not
  // have yet.
  VexelonComponent* const heldBy[] = {&exact, &exact, &lossy};
  ASSERT_EQ(ask(exact, asks[1]), "refused") << "the smaller image has one level";
  std::string before[std::size(asks)];
  // Besides recording the old answers, this makes the held images decode the levels they could
  // later wrongly answer from.
  for (size_t n = 0; n < std::size(asks); ++n) before[n] = ask(*heldBy[n], asks[n]);
  write(1, 2);
  VqkFF fresh;
  fresh.Open(path.c_str(), 0);
  for (size_t n = 0; n < std::size(asks); ++n) {
    SCOPED_TRACE(n);
    // The wanted answer comes from an image opened after the rewrite, which has nothing left over
    // from before.
    VexelonComponent now(fresh.OpenComponent(heldBy[n] == &exact ? names[0] : names[1], VqkComponent::TypeImage));
    const std::string want = ask(now, asks[n]);
    // If old and new answers were equal, a stale answer could not be told from a right one.
    ASSERT_NE(want, before[n]);
    try {
      const std::string got = ask(*heldBy[n], asks[n]);
      EXPECT_TRUE(got == want) << (got == before[n] ? "the image that was there is answered" : "other bytes");
    } catch (const BadFile& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}


// A held image on a read-only open, asked again once its file was changed:
// a change beside the image (another component appended by a writer, a
// chmod to the same mode) answers its bytes; its own bytes changed, or its
// directory entry, with its header left as it was, fail naming the file.
// A version "1.0" component keeps no checksum of its bytes to judge them
// by: any change of the file fails naming it (the holder opens it anew).
TEST_F(VexelonComponentTest, AHeldImageIsJudgedByItsOwnBytesOnceItsFileChanged) {
  const std::string path = tmp_ / "judged.vqk";
  const std::vector<uint8_t> bytes = Coded(256, 192, 1, VqkImageHeader::VERSION_4_0);
  // Writes into the file behind the library's back: no header, directory entry or checksum is
  // brought up to date, so the change has to be noticed from the bytes or the state of the file.
  const auto pwriteAt = [&](uint64_t at, const void* data, size_t n) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    ::close(fd);
  };
  // Goes through the library, so the directory of the file changes properly while the bytes of the
  // image stay as they are.
  const auto appendOther = [&](uint64_t) {
    VqkFF writer;
    writer.Open(path.c_str(), 2);
    VqkComponentPtr c = writer.CreateComponent("other", VqkComponent::TypeImage, 4096, false);
    TransactionGuard guard(c, 1);
    c->SeekAbsolute(0);
    c->Write(bytes.data(), 4096);
    c->UsedSize(4096);
    guard.Commit();
  };
  const auto flipByte = [&](uint64_t id) {
    // The middle byte belongs to the coded data, so the header still checks out. The exclusive or
    // guarantees a value different from the stored one.
    const uint8_t flipped = static_cast<uint8_t>(bytes[bytes.size() / 2] ^ 0x40);
    pwriteAt(id + bytes.size() / 2, &flipped, 1);
  };
  const struct {
    const char* name;
    // Whether the held image must still answer after the change; if not, it must throw BadFile.
    bool answers;
    std::function<void(uint64_t id)> change;
    const char* componentVersion = nullptr;  // the writer's own when null
  } cases[] = {
      {"another component appended", true, appendOther},
      {"chmod to its own mode", true, [&](uint64_t) { ASSERT_EQ(::chmod(path.c_str(), 0644), 0); }},
      {"a byte of its data changed", false, flipByte},
      {"a byte of a \"1.0\" component's data changed", false, flipByte, "1.0"},
      {"another component appended beside a \"1.0\" component", false, appendOther, "1.0"},
      {"its directory entry marked deleted", false,
       [&](uint64_t id) {
         const std::vector<uint8_t> file = TestSupport::ReadFileBytes(path);
         SHeader header;
         std::memcpy(header.bytes, file.data(), sizeof header.bytes);
         const uint64_t at = header.DirOffset();
         // Walks the directory entries of fixed size until the one with the image's id, and stops
         // before an entry that would reach past the directory. That one entry alone is written
         // back, with its attribute set to deleted.
         for (uint64_t e = at; e + sizeof(SDirInfo) <= at + header.DirCompSize(); e += sizeof(SDirInfo)) {
           SDirInfo entry;
           std::memcpy(entry.bytes, file.data() + e, sizeof entry.bytes);
           if (entry.id() != id) continue;
           entry.Attribute(VqkComponent::AttribDeleted);
           pwriteAt(e, entry.bytes, sizeof entry.bytes);
           return;
         }
         FAIL() << "no entry of the image";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds the file anew, so the damage of one does not reach the next.
    std::filesystem::remove(path);
    {
      VqkFF writer;
      writer.Open(path.c_str(), 0x102);
      VqkComponentPtr image = writer.CreateComponent("image", VqkComponent::TypeImage, long(bytes.size()), false);
      TransactionGuard guard(image, 1);
      image->SeekAbsolute(0);
      image->Write(bytes.data(), long(bytes.size()));
      image->UsedSize(long(bytes.size()));
      if (c.componentVersion) image->Version(c.componentVersion);
      guard.Commit();
    }
    // Sets the mode that the chmod case sets again later; there the mode stays the same and just
    // the change time of the file moves.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    VqkFF held;
    held.Open(path.c_str(), 0);
    VexelonComponent image(held.OpenComponent("image", VqkComponent::TypeImage));
    Octets before;
    // A first whole transfer shows that the image is good and reads its bytes before the file is
    // touched.
    ASSERT_EQ(image.ProcessTransferComponent(0, before), 0);
    ASSERT_EQ(std::vector<uint8_t>(before.Data(), before.Data() + before.Length()), bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the clock tick of the last change
    c.change(image.GetComponent()->Id());
    try {
      Octets after;
      // Both outcomes are checked: reaching the lines below is right for the cases that answer,
      // and the bytes must then equal the original, while the others have to end in the handler
      // with the path in the message.
      ASSERT_EQ(image.ProcessTransferComponent(0, after), 0);
      EXPECT_TRUE(c.answers) << "answered after its bytes changed";
      EXPECT_EQ(std::vector<uint8_t>(after.Data(), after.Data() + after.Length()), bytes);
    } catch (const BadFile& e) {
      EXPECT_FALSE(c.answers) << e.what();
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

}  // namespace
