/*
 * Derives the layout of a coded image from its size and version, refuses coded data whose header
 * contradicts that layout, and carries one image's arrays and side records. CheckCodedImage
 * applies the static geometry rules to raw bytes before an object commits memory. An object is
 * then filled in order: sizes and levels, SetiFormat for the planes, ComputeBufferGeometry for the
 * buffer sides, and RequiredCanonicalLength for the bytes to allocate. The subband views are
 * offsets into that one buffer. The canonical ceiling is the one value shared by all objects.
 */
#include "vexelon/Transform/CodecMgr/CommonCodecMgr.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>

const float CommonCodecMgr::LosslessAsLossyThreshhold = 7.0f;

namespace {

// ceil(n / 2^shift) for n >= 0, in 64 bits.
int64_t CeilShift(int64_t n, int shift) {
  // Zero and negative sizes both give 0, so the addition below works on positive values only. For
  // example n = 513 and shift = 2 give (513 + 3) >> 2 = 129.
  if (n <= 0) return 0;
  if (shift <= 0) return n;
  // A shift this large would overflow the rounding term. The int sizes passed in here are far
  // below 2^62, so any positive one rounds up to 1.
  if (shift >= 62) return 1;
  return (n + (int64_t(1) << shift) - 1) >> shift;
}

void Explain(std::string* why, const std::string& text) {
  if (why) *why = text;
}

std::atomic<uint64_t> s_canonicalCeiling{CommonCodecMgr::DEFAULT_CANONICAL_CEILING};

// The fewest bytes the record of detail level s (2.0 and later) can span:
// the partition count, one length entry per partition of the grid, each
// partition's plane byte counts and coder tag, and the level checksum.
uint64_t LeastDetailRecord(const VqkImageHeader& header, int planes, int level) {
  // The factors are widened before multiplying, so the product is formed in 64 bits. A 512 x 512
  // image of version 4.0 has 16 x 16 = 256 partitions at level 1. With one plane and checksums the
  // least record is 4 + 256 x (4 + 5) + 4 = 2312 bytes.
  const uint64_t partitions =
      static_cast<uint64_t>(CommonCodecMgr::NumberOfRowPartitions(header.m_version, header.m_rows, header.m_cols, level)) *
      static_cast<uint64_t>(CommonCodecMgr::NumberOfColPartitions(header.m_version, header.m_rows, header.m_cols, level));
  // The comparison adds 1 as a number, for the coder tag that exists from version 4.0 on.
  const uint64_t partitionHead = static_cast<uint64_t>(planes) * 4 + (header.m_version >= VqkImageHeader::VERSION_4_0);
  const uint64_t checksum = header.HasChecksums() ? 4 : 0;
  return 4 + std::max<uint64_t>(partitions, 1) * (4 + partitionHead) + checksum;
}

// The low-pass record has no partition table, so its least size depends only on planes, version
// and checksums: three planes at version 4.0 with checksums need 12 + 1 + 4 = 17 bytes.
uint64_t LeastLowPassRecord(const VqkImageHeader& header, int planes) {
  return static_cast<uint64_t>(planes) * 4 + (header.m_version >= VqkImageHeader::VERSION_4_0) +
         (header.HasChecksums() ? 4 : 0);
}

}  // namespace

// The plane count starts at 0 although the format is MONOCHROME, so RequiredCanonicalLength gives
// 0 until SetiFormat has been called.
CommonCodecMgr::CommonCodecMgr()
    : m_format(MONOCHROME),
      m_rows(0),
      m_cols(0),
      m_levels(0),
      m_bufRows(0),
      m_bufCols(0),
      m_planes(0),
      m_canonicalLength(0),
      m_codedBufferLength(0),
      m_codedLength(0),
      m_dataMinimum(0),
      m_dataMaximum(0),
      m_clippedCount(0),
      m_clippedLength(0),
      m_shiftValue(0),
      m_shiftedLength(0),
      m_remappedFlag1(false),
      m_remappedA(0),
      m_remappedB(0),
      m_remappedFlag2(false),
      m_remappedC(0),
      m_remappedD(0),
      m_imageHeader(nullptr) {}

// The source is a non-const reference because its arrays are taken from it. Delegating to the
// default constructor gives every field a value before CopyFrom assigns over it.
CommonCodecMgr::CommonCodecMgr(CommonCodecMgr& other) : CommonCodecMgr() { CopyFrom(other); }

CommonCodecMgr& CommonCodecMgr::operator=(CommonCodecMgr& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

CommonCodecMgr::~CommonCodecMgr() = default;

// Assigning the array holders moves them, while the lengths are plain copies and keep their values
// in the source. After a copy, test the source's pointers and not its lengths. The header pointer
// is copied as it stands, so a derived class that owns its header must point it at its own copy
// afterwards.
void CommonCodecMgr::CopyFrom(CommonCodecMgr& other) {
  m_format = other.m_format;
  m_rows = other.m_rows;
  m_cols = other.m_cols;
  m_levels = other.m_levels;
  m_bufRows = other.m_bufRows;
  m_bufCols = other.m_bufCols;
  m_planes = other.m_planes;
  m_canonicalData = other.m_canonicalData;
  m_canonicalLength = other.m_canonicalLength;
  m_codedData = other.m_codedData;
  m_codedBufferLength = other.m_codedBufferLength;
  m_codedLength = other.m_codedLength;
  m_dataMinimum = other.m_dataMinimum;
  m_dataMaximum = other.m_dataMaximum;
  m_inversionMap = other.m_inversionMap;
  m_clippedCount = other.m_clippedCount;
  m_clippedLength = other.m_clippedLength;
  m_clippedBytes = other.m_clippedBytes;
  m_shiftValue = other.m_shiftValue;
  m_shiftedLength = other.m_shiftedLength;
  m_shiftedBytes = other.m_shiftedBytes;
  m_remappedFlag1 = other.m_remappedFlag1;
  m_remappedA = other.m_remappedA;
  m_remappedB = other.m_remappedB;
  m_remappedFlag2 = other.m_remappedFlag2;
  m_remappedC = other.m_remappedC;
  m_remappedD = other.m_remappedD;
  m_imageHeader = other.m_imageHeader;
}

// --- geometry rules ---

CommonCodecMgr::ImageFormat CommonCodecMgr::XlateFormat(uint32_t version, uint32_t storedFormat) {
  if (version == VqkImageHeader::VERSION_1_0) return MONOCHROME;
  if (version < VqkImageHeader::VERSION_2_0) return storedFormat != 0 ? YBR_FULL : MONOCHROME;
  // The cast does no range check. CheckCodedImage therefore tests the stored field before calling
  // this.
  return static_cast<ImageFormat>(storedFormat);
}

int CommonCodecMgr::PlanesFromFormat(ImageFormat format) {
  switch (format) {
    case MONOCHROME:
    case MONOCHROME_JPEG:
    case MONOCHROME_JPEG2000:
      return 1;
    default:
      return 3;
  }
}

// The rounding up matters just above a power of two: a side of 512 goes 256, 128 and gets 2
// levels, while 513 goes 257, 129, 65 and gets 3.
int CommonCodecMgr::NumberOfXformLevels(int rows, int cols) {
  int side = std::min(rows, cols);
  int levels = 0;
  while (side > 128 && levels < 11) {
    // Widened so that adding 1 cannot overflow at the largest int.
    side = static_cast<int>((static_cast<int64_t>(side) + 1) / 2);
    ++levels;
  }
  return levels;
}

int CommonCodecMgr::PixelsAtLevel(int n, int level) { return static_cast<int>(CeilShift(n, level)); }

// One level further than PixelsAtLevel: here level 0 already means one halving, so n = 513 gives
// 257.
int CommonCodecMgr::CoeffsForLevel(int n, int level) { return static_cast<int>(CeilShift(n, level + 1)); }

// The choice depends on the full image and not on the level, so all levels of one image use the
// same partition side.
int CommonCodecMgr::GetPartitionDimension(uint32_t version, int largerSide) {
  if (version < VqkImageHeader::VERSION_4_0) return 64;
  if (largerSide <= 768) return 16;
  if (largerSide <= 1024) return 32;
  return 64;
}

// For a 1000 x 1000 image of version 4.0 at level 1 the side is 32 and the extent 500, which gives
// (500 + 31) / 32 = 16 partitions. The first 15 cover 480 rows and the last one 20.
int CommonCodecMgr::NumberOfRowPartitions(uint32_t version, int rows, int cols, int level) {
  const int64_t side = GetPartitionDimension(version, std::max(rows, cols));
  const int64_t extent = CeilShift(rows, level);
  // An extent that fits in one side, an empty one included, still counts as one partition, so the
  // grid is never empty.
  if (side >= extent) return 1;
  return static_cast<int>((extent + side - 1) / side);
}

// Takes the side from the larger of rows and cols, as the row count does, so that both directions
// agree on one square partition size.
int CommonCodecMgr::NumberOfColPartitions(uint32_t version, int rows, int cols, int level) {
  const int64_t side = GetPartitionDimension(version, std::max(rows, cols));
  const int64_t extent = CeilShift(cols, level);
  if (side >= extent) return 1;
  return static_cast<int>((extent + side - 1) / side);
}

int CommonCodecMgr::NumberOfPartitions(uint32_t version, int rows, int cols, int level) {
  return NumberOfRowPartitions(version, rows, cols, level) * NumberOfColPartitions(version, rows, cols, level);
}

bool CommonCodecMgr::GetPartitionBounds(uint32_t version, int rows, int cols, int level, int index,
                                        int& firstRow, int& rowCount, int& firstCol, int& colCount) {
  const int rowParts = NumberOfRowPartitions(version, rows, cols, level);
  const int colParts = NumberOfColPartitions(version, rows, cols, level);
  // The four outputs are left untouched when the index is refused.
  if (index < 0 || index >= rowParts * colParts) return false;
  const int side = GetPartitionDimension(version, std::max(rows, cols));
  const int extentRows = PixelsAtLevel(rows, level);
  const int extentCols = PixelsAtLevel(cols, level);
  const int i = index / colParts;
  const int j = index % colParts;
  firstRow = i * side;
  firstCol = j * side;
  // Partitions on the bottom and right edges are cut to the subband. In the 1000 x 1000 example,
  // index 255 is i = 15, j = 15; it starts at row 480 and covers min(512, 500) - 480 = 20 rows.
  rowCount = std::min(firstRow + side, extentRows) - firstRow;
  colCount = std::min(firstCol + side, extentCols) - firstCol;
  return true;
}

// The result is a multiple of 2^levels, so halving it once per level leaves no remainder and the
// subband views can shift it. For n = 512 and 2 levels it is (128 + 8) x 4 = 544, and level 1
// starts its right half at column 272.
int64_t CommonCodecMgr::BufferExtent(int n, int levels) {
  if (levels < 0) levels = 0;
  return (CeilShift(n, levels) + 8) << levels;
}

// The smaller side decides: 65536 reaches 128 after 9 halvings and passes, while 65537 needs a
// tenth and throws.
void CommonCodecMgr::CheckLevels(int rows, int cols) {
  const int levels = NumberOfXformLevels(rows, cols);
  if (levels > VqkImageHeader::MAX_LEVELS) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "CommonCodecMgr::CheckLevels: a %d x %d image needs %d wavelet levels; a coded image holds at most %d",
                  rows, cols, levels, VqkImageHeader::MAX_LEVELS);
    throw std::length_error(text);
  }
}

// The checks build on each other: the layout must hold before the record bounds are used, and the
// format must be known before it selects the plane count. On failure the reason goes to `why` if
// one was given.
bool CommonCodecMgr::CheckCodedImage(const uint8_t* data, size_t length, std::string* why) {
  VqkImageHeader header;
  if (!header.ReadFrom(data, length)) {
    Explain(why, "coded image shorter than its 104-byte header");
    return false;
  }
  if (!header.CheckLayout(length, why)) return false;
  // The stored field is checked before it becomes an ImageFormat.
  if (header.m_version >= VqkImageHeader::VERSION_2_0 && header.m_imageFormat > MONOCHROME_JPEG2000) {
    Explain(why, "coded image header has an unknown image format");
    return false;
  }
  const ImageFormat format = XlateFormat(header.m_version, header.m_imageFormat);
  if (static_cast<uint32_t>(format) > MONOCHROME_JPEG2000) {
    Explain(why, "coded image header has an unknown image format");
    return false;
  }
  // Relies on the enum order, in which the stored formats come after the wavelet ones.
  const bool stored = format >= COLOR_JPEG;
  if (stored && header.m_levels != 0) {
    Explain(why, "coded image of a stored format has wavelet levels");
    return false;
  }
  // Wavelet images below version 2.0 are not held to the level rule, so their stored count is used
  // as it is.
  if (!stored && header.m_version >= VqkImageHeader::VERSION_2_0 &&
      header.m_levels != NumberOfXformLevels(header.m_rows, header.m_cols)) {
    Explain(why, "coded image level count does not match its dimensions");
    return false;
  }
  const int planes = PlanesFromFormat(format);
  // The same product as RequiredCanonicalLength, worked out from the header alone. A 512 x 512
  // single-plane image with 2 levels needs 544 x 544 x 4 = 1183744 bytes.
  const uint64_t length64 = static_cast<uint64_t>(planes) *
                            static_cast<uint64_t>(BufferExtent(header.m_rows, header.m_levels)) *
                            static_cast<uint64_t>(BufferExtent(header.m_cols, header.m_levels)) * 4u;
  if (length64 > MAX_CANONICAL_LENGTH) {
    Explain(why, "coded image dimensions exceed what the codec can hold");
    return false;
  }
  // The setter clamps the ceiling to MAX_CANONICAL_LENGTH, so this is the tighter limit; the test
  // above only gives a different reason.
  if (length64 > GetCanonicalCeiling()) {
    Explain(why, "coded image dimensions exceed the canonical buffer ceiling");
    return false;
  }
  if (!stored && header.m_version >= VqkImageHeader::VERSION_2_0) {
    if (header.LLRecordEnd() - header.LLRecordBegin() < LeastLowPassRecord(header, planes)) {
      Explain(why, "coded image LL record is shorter than its planes need");
      return false;
    }
    // Each level is tested by itself, because the partition grid shrinks as the level rises.
    for (int s = header.m_levels; s >= 1; --s) {
      if (header.LevelRecordEnd(s) - header.LevelRecordBegin(s) < LeastDetailRecord(header, planes, s)) {
        Explain(why, "coded image level record is shorter than its partitions need");
        return false;
      }
    }
  }
  return true;
}

// Relaxed order is enough, since the value stands alone and no other data is published with it.
uint64_t CommonCodecMgr::GetCanonicalCeiling() { return s_canonicalCeiling.load(std::memory_order_relaxed); }

void CommonCodecMgr::SetCanonicalCeiling(uint64_t bytes) {
  s_canonicalCeiling.store(std::min(bytes, MAX_CANONICAL_LENGTH), std::memory_order_relaxed);
}

// --- state ---

void CommonCodecMgr::SetiFormat(ImageFormat format) {
  m_format = format;
  m_planes = PlanesFromFormat(format);
  if (m_imageHeader && m_imageHeader->m_imageFormat != static_cast<uint32_t>(format))
    m_imageHeader->m_imageFormat = static_cast<uint32_t>(format);
}

// The length is taken on trust and must be the array's size in bytes.
void CommonCodecMgr::SetpCanonicalData(uint8_t* data, uint32_t length) {
  m_canonicalData.reset(data);
  m_canonicalLength = length;
}

uint8_t* CommonCodecMgr::Getpbdata(bool release) {
  // The lengths stay: callers read the coded length after taking the data.
  return release ? m_codedData.release() : m_codedData.get();
}

// Neither the position nor the plane is checked against the buffer. The offset is formed in 64
// bits and counts values, not bytes: in a 544 x 544 buffer, plane 1, row 272, column 0 is 295936 +
// 272 x 544 = 443904.
int32_t* CommonCodecMgr::View(int row, int col, int plane) const {
  uint8_t* base = m_canonicalData.get();
  if (!base) return nullptr;
  int32_t* values = reinterpret_cast<int32_t*>(base);
  return values + plane * BufferPlaneOffset() + static_cast<int64_t>(row) * m_bufCols + col;
}

// The low-pass band sits at the plane's origin at every level, so the level has no effect.
int32_t* CommonCodecMgr::LL(int /*level*/, int plane) const { return View(0, 0, plane); }
int32_t* CommonCodecMgr::LH(int level, int plane) const { return View(0, m_bufCols >> level, plane); }
int32_t* CommonCodecMgr::HL(int level, int plane) const { return View(m_bufRows >> level, 0, plane); }
int32_t* CommonCodecMgr::HH(int level, int plane) const {
  return View(m_bufRows >> level, m_bufCols >> level, plane);
}

void CommonCodecMgr::ClearState() {
  // Assigned directly and not through SetiFormat, which would overwrite the format in an attached
  // header. The plane count is not reset here, so SetiFormat has to follow before the geometry is
  // computed.
  m_format = MONOCHROME;
  m_rows = m_cols = m_levels = m_bufRows = m_bufCols = 0;
  m_codedLength = 0;
  m_dataMinimum = m_dataMaximum = 0;
  m_inversionMap.reset();
  m_clippedCount = 0;
  m_clippedLength = 0;
  m_clippedBytes.reset();
  m_shiftValue = 0;
  m_shiftedLength = 0;
  m_shiftedBytes.reset();
  m_remappedFlag1 = m_remappedFlag2 = false;
  m_remappedA = m_remappedB = m_remappedC = m_remappedD = 0;
}

// Needs rows, cols, levels and planes to be set. If a side is too large the old buffer sides stay,
// so the caller must test the result before using them.
bool CommonCodecMgr::ComputeBufferGeometry() {
  const int64_t rows = BufferExtent(m_rows, m_levels);
  const int64_t cols = BufferExtent(m_cols, m_levels);
  if (rows > INT32_MAX || cols > INT32_MAX) return false;
  m_bufRows = static_cast<int32_t>(rows);
  m_bufCols = static_cast<int32_t>(cols);
  return RequiredCanonicalLength() <= MAX_CANONICAL_LENGTH;
}

uint64_t CommonCodecMgr::RequiredCanonicalLength() const {
  // Negative counts become 0, since a direct cast to unsigned would turn them into huge sizes.
  return static_cast<uint64_t>(m_planes < 0 ? 0 : m_planes) * static_cast<uint64_t>(m_bufRows < 0 ? 0 : m_bufRows) *
         static_cast<uint64_t>(m_bufCols < 0 ? 0 : m_bufCols) * 4u;
}

// --- records ---

void CommonCodecMgr::RecordModalityLUTInversionMap(int32_t minimum, int32_t maximum, InversionMap map) {
  m_dataMinimum = minimum;
  m_dataMaximum = maximum;
  m_inversionMap = map;
}

// The extrema stay readable after this call, but the map can be taken only once.
void CommonCodecMgr::ExtractModalityLUTInversionMap(int32_t& minimum, int32_t& maximum, InversionMap& map) {
  minimum = m_dataMinimum;
  maximum = m_dataMaximum;
  map = m_inversionMap;
}

void CommonCodecMgr::InitModalityLUTForInversion(VexelonDICOMLUT& lut) {
  lut.SetDataExtrema(m_dataMinimum, m_dataMaximum);
  // Released, not just read, so that the map has one owner and is freed once.
  lut.SetInversionMap(m_inversionMap.release());
}

void CommonCodecMgr::RecordClippedData(int32_t count, uint32_t length, ByteArray bytes) {
  // An ignored call leaves an earlier record in place.
  if (count <= 0) return;
  m_clippedCount = count;
  m_clippedLength = length;
  m_clippedBytes = bytes;
}

void CommonCodecMgr::RecordShiftedData(int32_t shiftValue, uint32_t length, ByteArray bytes) {
  if (shiftValue <= 0) return;
  m_shiftValue = shiftValue;
  m_shiftedLength = length;
  m_shiftedBytes = bytes;
}

// Call it until it returns 0. With both records held, the first call gives kind 0, the second kind
// 1 and the third 0, with the outputs untouched.
int CommonCodecMgr::DestructivePreProcessInformation(int& kind, int32_t& value, uint32_t& length, ByteArray& bytes) {
  if (m_clippedCount > 0) {
    kind = 0;
    value = m_clippedCount;
    length = m_clippedLength;
    bytes = m_clippedBytes;
    // A zero count is what marks the record as gone, so the next call moves on to the shifted
    // record.
    m_clippedCount = 0;
    m_clippedLength = 0;
    return 1;
  }
  if (m_shiftValue > 0) {
    kind = 1;
    value = m_shiftValue;
    length = m_shiftedLength;
    bytes = m_shiftedBytes;
    m_shiftValue = 0;
    m_shiftedLength = 0;
    return 1;
  }
  return 0;
}

// Both flags are always replaced, but a pair whose flag is off keeps its earlier values. A reader
// must therefore look at the flag before using the pair.
void CommonCodecMgr::RecordRemappedExtrema(bool flag1, int32_t a, int32_t b, bool flag2, int32_t c, int32_t d) {
  m_remappedFlag1 = flag1;
  m_remappedFlag2 = flag2;
  if (flag1) {
    m_remappedA = a;
    m_remappedB = b;
  }
  if (flag2) {
    m_remappedC = c;
    m_remappedD = d;
  }
}

void CommonCodecMgr::GetRemappedExtrema(bool& flag1, int32_t& a, int32_t& b, bool& flag2, int32_t& c,
                                        int32_t& d) const {
  flag1 = m_remappedFlag1;
  a = m_remappedA;
  b = m_remappedB;
  flag2 = m_remappedFlag2;
  c = m_remappedC;
  d = m_remappedD;
}
