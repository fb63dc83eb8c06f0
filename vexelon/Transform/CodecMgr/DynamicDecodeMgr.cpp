#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "basekit/Base/ByteReader.h"
#include "platform/Log.h"
#include "vexelon/Transform/AdaptiveArithmeticCoder.h"
#include "vexelon/Transform/BitStream.h"
#include "vexelon/Transform/CodecMgr/DecodeTaskThreadpool.h"
#include "vexelon/Transform/CodecMgr/Internals/AllocationFailure.h"
#include "vexelon/Transform/CodecMgr/Internals/DecodeTeam.h"
#include "vexelon/Transform/CodecMgr/Internals/FirstFailure.h"
#include "vexelon/Transform/CoefficientCoders.h"
#include "vexelon/Transform/Internals/SideBySide.h"
#include "vexelon/Transform/PreV2_0FileDecoder.h"
#include "vexelon/Transform/WaveletXforms/Z10_2_Wavelet.h"
#include "vexelon/Transform/WaveletXforms/Z5_3_Wavelet.h"

namespace {

// The format has one or three planes.
constexpr int MAX_PLANES = 3;
// Buffers of fewer values per plane than this are decoded without the
// team: waking the pool costs more than it saves.
constexpr int64_t kTeamSamples = int64_t(1) << 18;
// Coders of a plane beyond the 4.0 tags: the version-2 coder of 2.x
// components, and "decode nothing" for tags no writer defines.
constexpr int CODER_V2 = -2;
constexpr int CODER_NONE = -1;

// What one level record is read with: the component's version, the
// record's bytes and the partition side of the image.
struct CodedRecord {
  uint32_t version;
  const uint8_t* data;
  uint32_t length;
  int partitionSide;
};

// How the caller's planes are laid out: the row stride and the distance
// between planes, in coefficients, and the number of planes.
struct PlaneLayout {
  ptrdiff_t stride;
  int planes;
  ptrdiff_t planeDistance;
};

[[noreturn]] void Corrupt(const char* who, const char* what) { throw CorruptDataStream(std::string(who) + ": " + what); }

// Arguments of the level decoders, for a band of rows x cols at `planesPointer`.
void CheckArguments(const char* who, const CodedRecord& record, int rows, int cols, const PlaneLayout& layout,
                    const void* planesPointer) {
  if (rows < 0 || cols < 0 || layout.planes < 1 || layout.planes > MAX_PLANES || layout.stride < cols ||
      (rows > 0 && cols > 0 && !planesPointer))
    throw std::invalid_argument(std::string(who) + ": invalid plane geometry");
  if (!record.data) throw std::invalid_argument(std::string(who) + ": no coded data");
  if (!VqkImageHeader::IsKnownVersion(record.version)) Corrupt(who, "unknown component version");
}


// Plane byte counts and coder of one LL record or partition, and the coded
// bytes that follow them.
struct PlaneData {
  uint32_t counts[MAX_PLANES];
  int coder;
  const uint8_t* coded;
  size_t available;
};

// Reads the plane byte counts and coder tag at the reader's cursor; the
// coded bytes are the rest of the reader's span.
PlaneData ReadPlaneData(uint32_t version, int planes, Calpeno::ByteReader record) {
  PlaneData result;
  for (int p = 0; p < planes; ++p) result.counts[p] = record.U32("plane byte count");
  if (version >= VqkImageHeader::VERSION_4_0) {
    const int tag = record.U8("coder tag");
    result.coder = (tag == CODER_RAW || tag == CODER_VERSION3 || tag == CODER_PREFIX) ? tag : CODER_NONE;
  } else if (version >= VqkImageHeader::VERSION_3_0) {
    result.coder = CODER_VERSION3;
  } else {
    result.coder = CODER_V2;
  }
  result.available = record.Remaining();
  result.coded = record.Bytes(result.available, "coded planes");
  return result;
}

template <class T>
void DecodeDetail(const PlaneData& d, const PlaneSet<T>& LH, const PlaneSet<T>& HL, const PlaneSet<T>& HH, int rows,
                  int cols) {
  switch (d.coder) {
    case CODER_VERSION3:
      DecodeDetailPlanes(LH, HL, HH, rows, cols, d.coded, d.counts, d.available);
      break;
    case CODER_V2:
      DecodeDetailPlanesV2(LH, HL, HH, rows, cols, d.coded, d.counts, d.available);
      break;
    case CODER_RAW:
      DecodeRawDetailPlanes(LH, HL, HH, rows, cols, d.coded, d.counts, d.available);
      break;
    case CODER_PREFIX:
      DecodePrefixDetailPlanes(LH, HL, HH, rows, cols, d.coded, d.counts, d.available);
      break;
    default:
      break;  // a coder no writer defines: the planes keep what they held
  }
}

template <class T>
void DecodeLowPass(const PlaneData& d, const PlaneSet<T>& LL, int rows, int cols) {
  switch (d.coder) {
    case CODER_VERSION3:
      DecodeLowPassPlanes(LL, rows, cols, d.coded, d.counts, d.available);
      break;
    case CODER_V2:
      DecodeLowPassPlanesV2(LL, rows, cols, d.coded, d.counts, d.available);
      break;
    case CODER_RAW:
      DecodeRawLowPassPlanes(LL, rows, cols, d.coded, d.counts, d.available);
      break;
    case CODER_PREFIX:
      DecodePrefixLowPassPlanes(LL, rows, cols, d.coded, d.counts, d.available);
      break;
    default:
      break;
  }
}

// One partition of a detail level: where its coefficients go and its data.
template <class T>
struct PartitionEntry {
  T* LH;
  T* HL;
  T* HH;
  int rows;
  int cols;
  PlaneData data;
};

// Reads the partition table of a detail-level record (2.0 and later) and
// bounds every partition inside the record.
template <class T>
std::vector<PartitionEntry<T>> ReadDetailLevel(const char* who, const CodedRecord& coded, T* LH, T* HL, T* HH,
                                               int rows, int cols, const PlaneLayout& layout) {
  const uint32_t version = coded.version;
  const uint8_t* const data = coded.data;
  const uint32_t length = coded.length;
  const ptrdiff_t stride = layout.stride;
  const int planes = layout.planes;
  std::vector<PartitionEntry<T>> entries;
  try {
    Calpeno::ByteReader record(data, length);
    const uint32_t count = record.U32("partition count");
    if (count == 0) Corrupt(who, "level record holds no partition");
    Calpeno::ByteReader table = record.Sub(4 * static_cast<size_t>(count), "partition table");
    if (count == 1) {
      // One partition covers the whole subband; its length entry is not
      // needed (writers store it without the tag byte).
      entries.push_back(PartitionEntry<T>{LH, HL, HH, rows, cols, ReadPlaneData(version, planes, record)});
      return entries;
    }
    if (coded.partitionSide <= 0) throw std::invalid_argument(std::string(who) + ": invalid partition side");
    const int64_t side = coded.partitionSide;
    const int64_t rowParts = std::max<int64_t>(1, (rows + side - 1) / side);
    const int64_t colParts = std::max<int64_t>(1, (cols + side - 1) / side);
    if (rowParts * colParts != count) {
      CALPENO_LOG(LM_CRITICAL,
                  "DynamicDecodeMgr::DecodeLevelShorts: Corrupted data with [numRowPartitions*numColPartitions != "
                  "uiNumPartitions].\n");
      Corrupt(who, "partition count does not match the partition grid");
    }
    entries.reserve(count);
    {
      // The partitions' first bytes lie far apart in the coded data: ask
      // for all of them before reading them one after another.
      Calpeno::ByteReader lengths = table;  // a copy: the loop below reads the table itself
      size_t at = record.Offset();
      for (uint32_t j = 0; j < count && at < length; ++j) {
        __builtin_prefetch(data + at);
        at += lengths.U32("partition length");
      }
    }
    for (uint32_t j = 0; j < count; ++j) {
      const uint32_t partitionLength = table.U32("partition length");
      const Calpeno::ByteReader partition = record.Sub(partitionLength, "partition");
      const int64_t i = j / colParts;
      const int64_t k = j % colParts;
      const int64_t firstRow = i * side;
      const int64_t firstCol = k * side;
      const ptrdiff_t offset = static_cast<ptrdiff_t>(firstRow * stride + firstCol);
      entries.push_back(PartitionEntry<T>{LH + offset, HL + offset, HH + offset,
                                          static_cast<int>(std::min<int64_t>(side, rows - firstRow)),
                                          static_cast<int>(std::min<int64_t>(side, cols - firstCol)),
                                          ReadPlaneData(version, planes, partition)});
    }
  } catch (const Calpeno::ByteRangeError& e) {
    Corrupt(who, e.what());
  }
  return entries;
}

// Whether two partitions can be decoded side by side.
template <class T>
bool Pairable(const PartitionEntry<T>& a, const PartitionEntry<T>& b) {
  return a.data.coder == CODER_VERSION3 && b.data.coder == CODER_VERSION3 && a.rows == b.rows && a.cols == b.cols;
}

template <class T>
VexelonInternals::DetailPartition<T> Partition(const PartitionEntry<T>& e) {
  return VexelonInternals::DetailPartition<T>{e.LH, e.HL, e.HH, e.data.coded, e.data.counts, e.data.available};
}

// Partitions [first, last) in order; two of the version-3 coder and the
// same size go side by side.
template <class T>
void DecodePartitions(const std::vector<PartitionEntry<T>>& entries, int first, int last, const PlaneLayout& layout) {
  const ptrdiff_t stride = layout.stride;
  const int planes = layout.planes;
  const ptrdiff_t planeDistance = layout.planeDistance;
  for (int j = first; j < last; ++j) {
    const PartitionEntry<T>& e = entries[static_cast<size_t>(j)];
    if (j + 1 < last && Pairable(e, entries[static_cast<size_t>(j) + 1])) {
      VexelonInternals::DecodeDetailPlanesSideBySide(Partition(e), Partition(entries[static_cast<size_t>(j) + 1]),
                                                     e.rows, e.cols, stride, planes, planeDistance);
      ++j;
      continue;
    }
    DecodeDetail(e.data, PlaneSet<T>{e.LH, stride, planeDistance, planes},
                 PlaneSet<T>{e.HL, stride, planeDistance, planes}, PlaneSet<T>{e.HH, stride, planeDistance, planes},
                 e.rows, e.cols);
  }
}

template <class T>
void DecodeDetailLevel(const char* who, const CodedRecord& record, T* LH, T* HL, T* HH, int rows, int cols,
                       const PlaneLayout& layout, bool parallel) {
  const std::vector<PartitionEntry<T>> entries = ReadDetailLevel(who, record, LH, HL, HH, rows, cols, layout);
  const int count = static_cast<int>(entries.size());
  if (!parallel || count == 1) {
    DecodePartitions(entries, 0, count, layout);
    return;
  }
  DecodeTaskThreadpool::Instance()->Run(count, [&](int first, int last) {
    DecodePartitions(entries, first, last, layout);
  });
}

// Decodes partitions of one or several detail levels, handed out two at a
// time (a pair side by side) to the caller and the pool's threads as each
// becomes free. A failure ends the work after it; the failure of the first
// partition in the list that failed is the one thrown, as a decode in list
// order would throw it.
template <class T>
void DecodeQueued(const std::vector<PartitionEntry<T>>& entries, const PlaneLayout& layout) {
  const int entryCount = static_cast<int>(entries.size());
  const int count = (entryCount + 1) / 2;
  DecodeTaskThreadpool* pool = DecodeTaskThreadpool::Instance();
  const int workers = std::min(count, pool->ThreadCount() + 1);
  if (workers <= 1) {
    DecodePartitions(entries, 0, entryCount, layout);
    return;
  }
  std::atomic<int> next(0);
  CodecMgrInternals::FirstFailure failure(count);
  pool->Run(workers, [&](int, int) {
    for (;;) {
      const int j = next.fetch_add(1, std::memory_order_relaxed);
      if (j >= count || failure.After(j)) return;
      try {
        DecodePartitions(entries, 2 * j, std::min(2 * j + 2, entryCount), layout);
      } catch (...) {
        failure.Record(j);
      }
    }
  });
  failure.Rethrow();
}

template <class T>
void DecodeLowPassRecord(const char* who, const CodedRecord& record, T* LL, int rows, int cols,
                         const PlaneLayout& layout) {
  PlaneData d;
  try {
    d = ReadPlaneData(record.version, layout.planes, Calpeno::ByteReader(record.data, record.length));
  } catch (const Calpeno::ByteRangeError& e) {
    Corrupt(who, e.what());
  }
  DecodeLowPass(d, PlaneSet<T>{LL, layout.stride, layout.planeDistance, layout.planes}, rows, cols);
}

// --- clearing what the decode leaves alone ---
//
// The canonical buffer is not cleared as a whole before a decode: the
// coders write every coefficient of their bands, so only the rest is
// cleared, which leaves the same buffer as clearing everything first.

// Clears rows x cols values at `at` in every plane from `firstPlane` on.
template <class T>
void ClearBlock(T* at, int rows, int cols, ptrdiff_t stride, int firstPlane, int planes, ptrdiff_t planeDistance) {
  if (rows <= 0 || cols <= 0) return;
  for (int p = firstPlane; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      std::memset(at + p * planeDistance + r * stride, 0, static_cast<size_t>(cols) * sizeof(T));
}

// The planes of a record that its coder does not write: all of them for a
// coder no writer defines, all but the first for raw values.
int FirstUnwrittenPlane(int coder, int planes) {
  if (coder == CODER_NONE) return 0;
  if (coder == CODER_RAW) return 1;
  return planes;
}

// The coder of an LL record or partition; CODER_VERSION3 (writes all) when
// the record cannot be read, as decoding it then throws.
int RecordCoder(uint32_t version, int planes, const uint8_t* data, uint32_t length) {
  try {
    return ReadPlaneData(version, planes, Calpeno::ByteReader(data, length)).coder;
  } catch (const Calpeno::ByteRangeError&) {
    return CODER_VERSION3;
  }
}

// --- components older than 2.0 ---

// The legacy decoders take their strides as int.
int LegacyStride(ptrdiff_t value) {
  if (value < 0 || value > INT32_MAX) throw std::invalid_argument("DynamicDecodeMgr::DecodeLevel: stride too large");
  return static_cast<int>(value);
}

void DecodeLegacyDetail(int16_t* first, int16_t* second, int16_t* third, int rows, int cols, ptrdiff_t stride,
                        int planes, ptrdiff_t planeDistance, const uint8_t* data, uint32_t length) {
  PreV2_0FileDecoder::Decode(first, second, third, rows, cols, LegacyStride(stride), planes,
                             LegacyStride(planeDistance), data, length);
}

void DecodeLegacyLowPass(int16_t* out, int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,
                         const uint8_t* data, uint32_t length) {
  PreV2_0FileDecoder::Decode(out, rows, cols, LegacyStride(stride), planes, LegacyStride(planeDistance), data,
                             length);
}

// A temporary array of 16-bit values for the legacy decoders.
std::vector<int16_t> LegacyTemporary(int64_t count, int rows, int cols, int planes) {
  try {
    return std::vector<int16_t>(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    CODEC_THROW_ALLOCATION_FAILURE(
        "DynamicEncodeMgr::DecodeLevel: Failed to allocate memory for sTemp. Length = %d (shorts), Rows = %d, Cols "
        "= %d, Planes = %d",
        static_cast<int>(count), rows, cols, planes);
  }
}

void Widen(const int16_t* from, int rows, int cols, int32_t* to, ptrdiff_t stride) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) to[r * stride + c] = from[static_cast<ptrdiff_t>(r) * cols + c];
}

// The legacy records into 16-bit planes, straight; into 32-bit ones
// through a temporary of 16-bit values.
void DecodeLegacyDetailRecord(const CodedRecord& record, int16_t* LH, int16_t* HL, int16_t* HH, int rows, int cols,
                              const PlaneLayout& layout) {
  DecodeLegacyDetail(LH, HL, HH, rows, cols, layout.stride, layout.planes, layout.planeDistance, record.data,
                     record.length);
}

void DecodeLegacyDetailRecord(const CodedRecord& record, int32_t* LH, int32_t* HL, int32_t* HH, int rows, int cols,
                              const PlaneLayout& layout) {
  const int planes = layout.planes;
  const int64_t band = static_cast<int64_t>(rows) * cols;
  std::vector<int16_t> temporary = LegacyTemporary(band * planes * 3, rows, cols, planes);
  int16_t* t = temporary.data();
  DecodeLegacyDetail(t, t + band, t + 2 * band, rows, cols, cols, planes, 3 * band, record.data, record.length);
  for (int p = 0; p < planes; ++p) {
    const int16_t* plane = t + 3 * band * p;
    Widen(plane, rows, cols, LH + p * layout.planeDistance, layout.stride);
    Widen(plane + band, rows, cols, HL + p * layout.planeDistance, layout.stride);
    Widen(plane + 2 * band, rows, cols, HH + p * layout.planeDistance, layout.stride);
  }
}

void DecodeLegacyLowPassRecord(const CodedRecord& record, int16_t* LL, int rows, int cols, const PlaneLayout& layout) {
  DecodeLegacyLowPass(LL, rows, cols, layout.stride, layout.planes, layout.planeDistance, record.data, record.length);
}

void DecodeLegacyLowPassRecord(const CodedRecord& record, int32_t* LL, int rows, int cols, const PlaneLayout& layout) {
  const int planes = layout.planes;
  const int64_t band = static_cast<int64_t>(rows) * cols;
  std::vector<int16_t> temporary = LegacyTemporary(band * planes, rows, cols, planes);
  DecodeLegacyLowPass(temporary.data(), rows, cols, cols, planes, band, record.data, record.length);
  for (int p = 0; p < planes; ++p)
    Widen(temporary.data() + band * p, rows, cols, LL + p * layout.planeDistance, layout.stride);
}

// The level decoders behind the static entry points: one detail-level
// record (all its partitions, spread over the pool when `parallel`), or the
// LL record, of any version.
template <class T>
void DecodeDetailRecord(const char* who, const CodedRecord& record, T* LH, T* HL, T* HH, int rows, int cols,
                        const PlaneLayout& layout, bool parallel) {
  CheckArguments(who, record, rows, cols, layout, LH);
  if (record.version < VqkImageHeader::VERSION_2_0) {
    DecodeLegacyDetailRecord(record, LH, HL, HH, rows, cols, layout);
    return;
  }
  DecodeDetailLevel(who, record, LH, HL, HH, rows, cols, layout, parallel);
}

template <class T>
void DecodeLowPassOfAnyVersion(const char* who, const CodedRecord& record, T* LL, int rows, int cols,
                               const PlaneLayout& layout) {
  CheckArguments(who, record, rows, cols, layout, LL);
  if (record.version < VqkImageHeader::VERSION_2_0) {
    DecodeLegacyLowPassRecord(record, LL, rows, cols, layout);
    return;
  }
  DecodeLowPassRecord(who, record, LL, rows, cols, layout);
}

// How a whole image is decoded and rebuilt, chosen once from its version,
// its size and whether the pool may be used.
struct DecodePlan {
  enum Decoding {
    // A 5/3 image that is not small, with the pool: one team decodes,
    // clears and synthesises (see CodecMgrInternals::DecodeTeam).
    TEAM,
    // 2.0 and later: every level's partitions in one list, coarsest level
    // first (with the pool: through one queue).
    PARTITION_LIST,
    // Older than 2.0: level by level through the legacy decoders.
    LEGACY_LEVELS
  };
  enum Synthesis {
    BY_THE_TEAM,
    // 3.0 and later: the 5/3 synthesis, its passes spread over the pool.
    FIVE_THREE_SPREAD,
    // Older: the 10/2 synthesis, with the pool one plane on each thread.
    TEN_TWO_BY_PLANE
  };
  Decoding decoding;
  Synthesis synthesis;
};

DecodePlan PlanDecode(uint32_t version, int64_t bufferSamples, bool parallel) {
  if (parallel && version >= VqkImageHeader::VERSION_3_0 && bufferSamples >= kTeamSamples)
    return DecodePlan{DecodePlan::TEAM, DecodePlan::BY_THE_TEAM};
  return DecodePlan{version >= VqkImageHeader::VERSION_2_0 ? DecodePlan::PARTITION_LIST : DecodePlan::LEGACY_LEVELS,
                    version >= VqkImageHeader::VERSION_3_0 ? DecodePlan::FIVE_THREE_SPREAD
                                                           : DecodePlan::TEN_TWO_BY_PLANE};
}

}  // namespace

// What the steps of one whole decode share: the image's geometry, the plan,
// the checksums and, from 2.0 on, the list of every level's partitions.
struct DynamicDecodeMgr::WholeDecode {
  const uint8_t* data;
  uint32_t length;
  bool clearOutside;  // the buffer outside the bands still has to be cleared
  uint32_t version;
  int levels;
  PlaneLayout layout;
  int partitionSide;
  int64_t bufferSamples;
  DecodePlan plan;

  // Only the sum of plane 0 is checked, so only it is computed, and only
  // when the image stores it.
  bool checkSum = false;
  uint32_t storedPlaneSum = 0;
  int planeSum = 0;

  // From 2.0 on, every level's partitions in one list, coarsest level
  // first. A level whose table is damaged ends the list; the levels before
  // it are decoded first, so a failure among them is still the one thrown.
  std::vector<PartitionEntry<int32_t>> entries;
  std::exception_ptr tableFailure;
  std::vector<int> itemEnds;     // with the team: the end of each of its items
  std::vector<int> coarseSteps;  // with the team: items through each of levels L .. 2

  CodedRecord Record(uint32_t begin, uint32_t end) const {
    return CodedRecord{version, data + begin, end - begin, partitionSide};
  }
};

// --- manager ---

DynamicDecodeMgr::DynamicDecodeMgr() : m_parallel(true) {}

DynamicDecodeMgr::DynamicDecodeMgr(const BufferPoolPtr& pool) : DecodeMgr(pool), m_parallel(true) {}

DynamicDecodeMgr::DynamicDecodeMgr(DynamicDecodeMgr& other)
    : DecodeMgr(other), m_wavelet(other.m_wavelet), m_parallel(other.m_parallel) {}

DynamicDecodeMgr& DynamicDecodeMgr::operator=(DynamicDecodeMgr& other) {
  if (this != &other) {
    DecodeMgr::operator=(other);
    m_wavelet = other.m_wavelet;
    m_parallel = other.m_parallel;
  }
  return *this;
}

DynamicDecodeMgr::~DynamicDecodeMgr() = default;

void DynamicDecodeMgr::ProcessToCanonicalForm(const uint8_t* data, uint32_t length) {
  static const char* const who = "DynamicDecodeMgr::ProcessToCanonicalForm";
  uint32_t version = 0;
  try {
    AttachHeader(data, length, who);
    if (XlateFormat(m_header.m_version, m_header.m_imageFormat) >= COLOR_JPEG)
      Corrupt(who, "a stored-format image has no wavelet levels to decode");
    version = m_header.m_version;
    // From 2.0 on the decode clears what its coders leave alone; the older
    // decoders get a cleared buffer.
    const bool cleared = version < VqkImageHeader::VERSION_2_0;
    InitFromHeaderForDecode(0, cleared);
    if (version >= VqkImageHeader::VERSION_3_0)
      m_wavelet.reset(new Z5_3_Wavelet<int>());
    else
      m_wavelet.reset(new Z10_2_Wavelet<int>(version));
    DecompressAndInvXform(data, length, !cleared);
  } catch (...) {
    // A failed decode leaves no coefficients behind, nor what the buffer
    // held before (a header refused before the buffer is set up included).
    if (m_canonicalData.get()) std::memset(m_canonicalData.get(), 0, m_canonicalLength);
    throw;
  }
  if (version >= VqkImageHeader::VERSION_2_0) ExtractTagData(data, length);
}

void DynamicDecodeMgr::ClearOutsideBands(int firstRow, int endRow) {
  // Row by row, the column spans the bands cover in that row; the rest of
  // the row is cleared.
  const int levels = m_levels;
  const ptrdiff_t stride = m_bufCols;
  struct Span {
    int first;
    int end;
  };
  std::vector<Span> spans;
  for (int r = std::max(firstRow, 0); r < std::min(endRow, m_bufRows); ++r) {
    spans.clear();
    if (r < PixelsAtLevel(m_rows, levels)) spans.push_back({0, PixelsAtLevel(m_cols, levels)});
    for (int s = 1; s <= levels; ++s) {
      const int bandRows = PixelsAtLevel(m_rows, s);
      const int bandCols = PixelsAtLevel(m_cols, s);
      const int lowRows = m_bufRows >> s;
      const int highCols = m_bufCols >> s;
      if (r < bandRows) spans.push_back({highCols, highCols + bandCols});  // LH
      if (r >= lowRows && r < lowRows + bandRows) {
        spans.push_back({0, bandCols});                 // HL
        spans.push_back({highCols, highCols + bandCols});  // HH
      }
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
    for (int p = 0; p < m_planes; ++p) {
      int32_t* row = LL(0, p) + r * stride;
      int at = 0;
      for (const Span& span : spans) {
        if (span.first >= span.end) continue;
        if (span.first > at) std::memset(row + at, 0, static_cast<size_t>(span.first - at) * sizeof(int32_t));
        at = std::max(at, span.end);
      }
      if (at < m_bufCols) std::memset(row + at, 0, static_cast<size_t>(m_bufCols - at) * sizeof(int32_t));
    }
  }
}

void DynamicDecodeMgr::DecompressAndInvXform(const uint8_t* data, uint32_t length, bool clearOutside) {
  WholeDecode d;
  d.data = data;
  d.length = length;
  d.clearOutside = clearOutside;
  d.version = m_header.m_version;
  d.levels = m_levels;
  d.layout = PlaneLayout{m_bufCols, m_planes, static_cast<ptrdiff_t>(BufferPlaneOffset())};
  d.partitionSide = GetPartitionDimension(d.version, std::max(m_rows, m_cols));
  d.bufferSamples = static_cast<int64_t>(m_bufRows) * m_bufCols;
  d.plan = PlanDecode(d.version, d.bufferSamples, m_parallel);
  d.checkSum = m_header.ReadChecksum(data, length, 0, d.storedPlaneSum);

  switch (d.plan.decoding) {
    case DecodePlan::TEAM:
      DecodeAndSynthesizeWithTeam(d);
      break;
    case DecodePlan::PARTITION_LIST:
      if (clearOutside) ClearOutsideBands(0, m_bufRows);
      DecodeLowPassChecked(d);
      DecodePartitionList(d);
      break;
    case DecodePlan::LEGACY_LEVELS:
      if (clearOutside) ClearOutsideBands(0, m_bufRows);
      DecodeLowPassChecked(d);
      DecodeLegacyLevels(d);
      break;
  }
  switch (d.plan.synthesis) {
    case DecodePlan::BY_THE_TEAM:
      break;
    case DecodePlan::FIVE_THREE_SPREAD:
      SynthesizeFiveThree(d);
      break;
    case DecodePlan::TEN_TWO_BY_PLANE:
      SynthesizeTenTwo(d);
      break;
  }
  m_wavelet->releaseBuffer();
  if (d.checkSum && d.storedPlaneSum != static_cast<uint32_t>(d.planeSum)) {
    CALPENO_LOG_ID(5403, LM_CRITICAL,
                   "DynamicDecodeMgr::DecompressAndInvXform: Image failed level %d checksum - will not invert "
                   "properly in the Calpeno VexelonServer.\n",
                   0);
    // Damaged detail data decodes without a fault of its own: this sum is
    // the only witness, and the image it gave is not the one that was coded.
    // The pixels are refused rather than shown (also when only the stored
    // sum is damaged: the two cannot be told apart).
    throw std::runtime_error(
        "DynamicDecodeMgr::DecompressAndInvXform: the decoded image does not match the level-0 checksum stored "
        "with it");
  }
}

void DynamicDecodeMgr::DecodeLowPassChecked(WholeDecode& d) {
  const int levels = d.levels;
  const int llRows = PixelsAtLevel(m_rows, levels);
  const int llCols = PixelsAtLevel(m_cols, levels);
  const CodedRecord record = d.Record(VqkImageHeader::HEADER_SIZE, m_header.LLRecordEnd());
  if (d.version >= VqkImageHeader::VERSION_2_0) {
    const int coder = RecordCoder(d.version, m_planes, record.data, record.length);
    ClearBlock(LL(levels, 0), llRows, llCols, d.layout.stride, FirstUnwrittenPlane(coder, m_planes), m_planes,
               d.layout.planeDistance);
  }
  DecodeLowPassOfAnyVersion("DynamicDecodeMgr::DecodeLevel", record, LL(levels, 0), llRows, llCols, d.layout);

  uint32_t stored = 0;
  if (m_header.ReadChecksum(d.data, d.length, levels, stored) && stored != 0) {
    const uint32_t sum = VqkImageHeader::BlockSum(LL(levels, 0), llRows, llCols, static_cast<int>(d.layout.stride));
    if (sum != stored) {
      CALPENO_LOG_ID(5314, LM_CRITICAL,
                     "DynamicDecodeMgr::DecompressAndInvXform: Image failed base level checksum - will not invert "
                     "properly in the Calpeno VexelonServer.\n");
      throw std::runtime_error(
          "DynamicDecodeMgr::DecompressAndInvXform: the LL band does not match the checksum stored with it");
    }
  }
}

void DynamicDecodeMgr::ReadLevelTables(WholeDecode& d) {
  static const char* const levelWho = "DynamicDecodeMgr::DecodeLevel";
  const bool team = d.plan.decoding == DecodePlan::TEAM;
  const PlaneLayout& layout = d.layout;
  for (int s = d.levels; s >= 1 && !d.tableFailure; --s) {
    const CodedRecord record = d.Record(m_header.LevelRecordBegin(s), m_header.LevelRecordEnd(s));
    const int rows = PixelsAtLevel(m_rows, s);
    const int cols = PixelsAtLevel(m_cols, s);
    try {
      CheckArguments(levelWho, record, rows, cols, layout, LH(s, 0));
      const std::vector<PartitionEntry<int32_t>> level =
          ReadDetailLevel(levelWho, record, LH(s, 0), HL(s, 0), HH(s, 0), rows, cols, layout);
      // The partitions first: should the items fail to be added (memory),
      // they still point at partitions only.
      const int first = static_cast<int>(d.entries.size());
      d.entries.insert(d.entries.end(), level.begin(), level.end());
      if (team) {
        std::vector<int> items;
        CodecMgrInternals::AppendTeamItems(
            items, first, static_cast<int>(level.size()),
            static_cast<int>(std::max<int64_t>(1, (cols + d.partitionSide - 1) / d.partitionSide)),
            DecodeTaskThreadpool::Instance()->ThreadCount() + 1);
        d.itemEnds.insert(d.itemEnds.end(), items.begin(), items.end());
        if (s >= 2) d.coarseSteps.push_back(static_cast<int>(d.itemEnds.size()));
      }
    } catch (...) {
      d.tableFailure = std::current_exception();
    }
  }
  for (const PartitionEntry<int32_t>& e : d.entries) {
    const int first = FirstUnwrittenPlane(e.data.coder, m_planes);
    ClearBlock(e.LH, e.rows, e.cols, layout.stride, first, m_planes, layout.planeDistance);
    ClearBlock(e.HL, e.rows, e.cols, layout.stride, first, m_planes, layout.planeDistance);
    ClearBlock(e.HH, e.rows, e.cols, layout.stride, first, m_planes, layout.planeDistance);
  }
}

void DynamicDecodeMgr::DecodeAndSynthesizeWithTeam(WholeDecode& d) {
  // The low-pass record and the tables are read by the first thread of the
  // team while the others start; the 5/3 synthesis joins the decode: the
  // coarse levels are rebuilt one by one while the finer ones are decoded,
  // then the finest one's passes are shared out (its plane sum comes out of
  // its last pass).
  Z5_3_Wavelet<int>* wavelet = static_cast<Z5_3_Wavelet<int>*>(m_wavelet.get());
  const int levels = d.levels;
  CodecMgrInternals::TeamWork work;
  work.prologue = [this, &d] {
    DecodeLowPassChecked(d);
    ReadLevelTables(d);
    return !d.tableFailure;
  };
  work.decodePartitions = [&d](int first, int last) { DecodePartitions(d.entries, first, last, d.layout); };
  work.itemEnds = &d.itemEnds;
  work.coarseSteps = &d.coarseSteps;
  // Row bands of the clearing: enough to spread its first touch of the
  // buffer's pages over the threads.
  const int clearItems =
      d.clearOutside ? static_cast<int>(std::min<int64_t>({m_bufRows, 32, std::max<int64_t>(d.bufferSamples >> 16, 1)}))
                     : 0;
  work.clearItems = clearItems;
  work.clear = [this, clearItems](int k) {
    ClearOutsideBands(static_cast<int>(static_cast<int64_t>(m_bufRows) * k / clearItems),
                      static_cast<int>(static_cast<int64_t>(m_bufRows) * (k + 1) / clearItems));
  };
  work.coarse = [this, wavelet, levels](const MatrixWavelet::PassSpread& spread, int step) {
    const int level = levels - step;
    for (int p = 0; p < m_planes; ++p)
      wavelet->SynthesizeLevels(LL(0, p), m_rows, m_cols, m_bufRows, m_bufCols, level, level, &spread);
  };
  work.fine = [this, wavelet, levels, &d](const MatrixWavelet::PassSpread& spread,
                                          const std::function<void()>& beforeLowHalf) {
    for (int p = 0; p < m_planes; ++p)
      wavelet->SynthesizeLevels(LL(0, p), m_rows, m_cols, m_bufRows, m_bufCols, std::min(levels, 1), 1, &spread,
                                p == 0 && d.checkSum ? &d.planeSum : nullptr,
                                beforeLowHalf ? &beforeLowHalf : nullptr);
  };
  CodecMgrInternals::DecodeTeam(std::move(work)).Run();
  if (d.tableFailure) std::rethrow_exception(d.tableFailure);
}

void DynamicDecodeMgr::DecodePartitionList(WholeDecode& d) {
  ReadLevelTables(d);
  if (m_parallel)
    DecodeQueued(d.entries, d.layout);
  else
    DecodePartitions(d.entries, 0, static_cast<int>(d.entries.size()), d.layout);
  if (d.tableFailure) std::rethrow_exception(d.tableFailure);
}

void DynamicDecodeMgr::DecodeLegacyLevels(WholeDecode& d) {
  for (int s = d.levels; s >= 1; --s)
    DecodeDetailRecord("DynamicDecodeMgr::DecodeLevel", d.Record(m_header.LevelRecordBegin(s), m_header.LevelRecordEnd(s)),
                       LH(s, 0), HL(s, 0), HH(s, 0), PixelsAtLevel(m_rows, s), PixelsAtLevel(m_cols, s), d.layout,
                       false);
}

void DynamicDecodeMgr::SynthesizeFiveThree(WholeDecode& d) {
  // The 5/3 kernels keep no state: with the pool every large pass of every
  // plane is spread over it; the plane's sum comes out of the last pass.
  DecodeTaskThreadpool* pool = m_parallel ? DecodeTaskThreadpool::Instance() : nullptr;
  const MatrixWavelet::PassSpread spread = [pool](int count, const MatrixWavelet::PassPiece& piece) {
    if (pool)
      pool->Run(count, piece);
    else
      piece(0, count);
  };
  Z5_3_Wavelet<int>* wavelet = static_cast<Z5_3_Wavelet<int>*>(m_wavelet.get());
  for (int p = 0; p < m_planes; ++p)
    wavelet->SpreadMallatSynthesize(LL(0, p), m_rows, m_cols, m_bufRows, m_bufCols, d.levels, nullptr, spread,
                                    p == 0 && d.checkSum ? &d.planeSum : nullptr);
}

void DynamicDecodeMgr::SynthesizeTenTwo(WholeDecode& d) {
  // The planes are independent: with the pool each is inverted on its own
  // thread, planes after the first with a wavelet of their own.
  const int levels = d.levels;
  const uint32_t version = d.version;
  const auto synthesize = [&](int first, int last) {
    for (int p = first; p < last; ++p) {
      if (p == 0) {
        m_wavelet->InPlaceMallatSynthesize(LL(0, 0), m_rows, m_cols, m_bufRows, m_bufCols, levels, nullptr);
        continue;
      }
      WaveletHolder own(new Z10_2_Wavelet<int>(version));
      own->InPlaceMallatSynthesize(LL(0, p), m_rows, m_cols, m_bufRows, m_bufCols, levels, nullptr);
    }
  };
  if (m_parallel && m_planes > 1)
    DecodeTaskThreadpool::Instance()->Run(m_planes, synthesize);
  else
    synthesize(0, m_planes);
  if (d.checkSum)
    d.planeSum = static_cast<int>(VqkImageHeader::BlockSum(LL(0, 0), m_rows, m_cols, static_cast<int>(d.layout.stride)));
}

void DynamicDecodeMgr::ExtractTagData(const uint8_t* data, uint32_t length) {
  TaggedFieldReader reader(data, length);
  TaggedField field;
  while (reader.Next(field)) {
    const uint8_t* bytes = field.data;
    const uint32_t n = field.size;
    if (field.tag == VqkImageHeader::TAG_REMAPPED_EXTREMA) {
      // The walk hands this field over with its 18 bytes of data.
      Calpeno::ByteReader extrema(bytes, n);
      const bool dataRemapped = extrema.U8("remapped-data flag") != 0;
      const int32_t dataMinimum = extrema.I32("remapped data minimum");
      const int32_t dataMaximum = extrema.I32("remapped data maximum");
      const bool valuesRemapped = extrema.U8("remapped-values flag") != 0;
      const int32_t valuesMinimum = extrema.I32("remapped values minimum");
      const int32_t valuesMaximum = extrema.I32("remapped values maximum");
      RecordRemappedExtrema(dataRemapped, dataMinimum, dataMaximum, valuesRemapped, valuesMinimum, valuesMaximum);
    } else if (field.tag == VqkImageHeader::TAG_PREPROCESSING && n >= 1) {
      const uint32_t payload = n - 1;
      ByteArray copy(new (std::nothrow) uint8_t[payload == 0 ? 1 : payload]);
      const bool clipped = bytes[0] == 0;
      if (!copy.get())
        CODEC_THROW_ALLOCATION_FAILURE(
            clipped ? "DynamicEncodeMgr::ExtractTagData: Failed to allocate memory for m_clippedValuesArray. Length = "
                      "%d, fieldSize = %d"
                    : "DynamicEncodeMgr::ExtractTagData: Failed to allocate memory for m_shiftedBitsArray. Length = "
                      "%d, fieldSize = %d",
            static_cast<int>(payload), static_cast<int>(n));
      std::memcpy(copy.get(), bytes + 1, payload);
      if (clipped)
        RecordClippedData(static_cast<int32_t>(payload / 6), payload, copy);
      else
        RecordShiftedData(bytes[0], payload, copy);
    } else if (field.tag == VqkImageHeader::TAG_MODALITY_LUT) {
      DecodeModalityLUTField(bytes, n);
    }
  }
  if (reader.Truncated())
    CALPENO_LOG(LM_WARNING, "DynamicDecodeMgr::ExtractTagData: a tagged field runs past the end of the image\n");
}

void DynamicDecodeMgr::DecodeModalityLUTField(const uint8_t* field, uint32_t fieldLength) {
  static const char* const who = "DynamicDecodeMgr::DecodeModalityLUTField";
  Calpeno::ByteReader in(field, fieldLength);
  int coder = 0;
  int32_t minimum = 0, maximum = 0;
  try {
    coder = in.U8("modality LUT coder");
    minimum = in.I16("modality LUT minimum");
    maximum = in.I16("modality LUT maximum");
  } catch (const Calpeno::ByteRangeError& e) {
    Corrupt(who, e.what());
  }
  const uint64_t count = static_cast<uint64_t>(m_rows) * static_cast<uint64_t>(m_cols);
  InversionMap inversion(new (std::nothrow) int16_t[count == 0 ? 1 : count]());
  if (!inversion.get())
    CODEC_THROW_ALLOCATION_FAILURE(
        "DynamicEncodeMgr::DecodeModalityLUTField: Failed to allocate memory for m_inversionMap. Length = %d, Rows = "
        "%d, Cols = %d",
        static_cast<int>(count * 2), m_rows, m_cols);
  int16_t* values = inversion.get();
  try {
    if (coder == 3) {
      const int tile = AdaptiveArithmeticCoder::TILE_SIDE;
      AdaptiveArithmeticCoder arithmetic;
      for (int64_t top = 0; top < m_rows; top += tile) {
        for (int64_t left = 0; left < m_cols; left += tile) {
          const uint32_t tileLength = in.U32("modality LUT tile length");
          const uint8_t* tileBytes = in.Bytes(tileLength, "modality LUT tile");
          arithmetic.DecodeModalityLUTTile(tileBytes, tileLength, values + top * m_cols + left,
                                           static_cast<int>(std::min<int64_t>(tile, m_rows - top)),
                                           static_cast<int>(std::min<int64_t>(tile, m_cols - left)), m_cols);
        }
      }
    } else if (coder != 1 && coder != 2) {
      if (in.Remaining() / 2 < count) Corrupt(who, "modality LUT map shorter than the image");
      const uint8_t* map = in.Bytes(static_cast<size_t>(count) * 2, "modality LUT map");
      for (uint64_t i = 0; i < count; ++i) values[i] = static_cast<int16_t>(LoadLE16(map + 2 * i));
    }
  } catch (const Calpeno::ByteRangeError& e) {
    Corrupt(who, e.what());
  }
  RecordModalityLUTInversionMap(minimum, maximum, inversion);
}

// --- static level decoders ---

void DynamicDecodeMgr::DecodeLevel(uint32_t version, int /*format*/, int32_t* LH, int32_t* HL, int32_t* HH, int rows,
                                   int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,
                                   const uint8_t* data, uint32_t length, int partitionSide) {
  DecodeDetailRecord("DynamicDecodeMgr::DecodeLevel", CodedRecord{version, data, length, partitionSide}, LH, HL, HH,
                     rows, cols, PlaneLayout{stride, planes, planeDistance}, false);
}

void DynamicDecodeMgr::DecodeLevelParallel(uint32_t version, int /*format*/, int32_t* LH, int32_t* HL, int32_t* HH,
                                           int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,
                                           const uint8_t* data, uint32_t length, int partitionSide) {
  DecodeDetailRecord("DynamicDecodeMgr::DecodeLevel", CodedRecord{version, data, length, partitionSide}, LH, HL, HH,
                     rows, cols, PlaneLayout{stride, planes, planeDistance}, true);
}

void DynamicDecodeMgr::DecodeLevel(uint32_t version, int /*format*/, int32_t* LL, int rows, int cols,
                                   ptrdiff_t stride, int planes, ptrdiff_t planeDistance, const uint8_t* data,
                                   uint32_t length, int partitionSide) {
  DecodeLowPassOfAnyVersion("DynamicDecodeMgr::DecodeLevel", CodedRecord{version, data, length, partitionSide}, LL,
                            rows, cols, PlaneLayout{stride, planes, planeDistance});
}

void DynamicDecodeMgr::DecodeLevelShorts(uint32_t version, int /*format*/, int16_t* LH, int16_t* HL, int16_t* HH,
                                         int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,
                                         const uint8_t* data, uint32_t length, int partitionSide) {
  DecodeDetailRecord("DynamicDecodeMgr::DecodeLevelShorts", CodedRecord{version, data, length, partitionSide}, LH, HL,
                     HH, rows, cols, PlaneLayout{stride, planes, planeDistance}, true);
}

void DynamicDecodeMgr::DecodeLevelShorts(uint32_t version, int /*format*/, int16_t* LL, int rows, int cols,
                                         ptrdiff_t stride, int planes, ptrdiff_t planeDistance, const uint8_t* data,
                                         uint32_t length, int partitionSide) {
  DecodeLowPassOfAnyVersion("DynamicDecodeMgr::DecodeLevelShorts", CodedRecord{version, data, length, partitionSide},
                            LL, rows, cols, PlaneLayout{stride, planes, planeDistance});
}

void DynamicDecodeMgr::DecodeLevelsShorts(std::vector<ShortLevel>& levels) {
  static const char* const who = "DynamicDecodeMgr::DecodeLevelShorts";
  // Every record's partitions in one list, coarsest record first as given;
  // the items are pairs of a record's consecutive partitions (decoded side
  // by side where they can be).
  std::vector<PartitionEntry<int16_t>> entries;
  struct Item {
    size_t level;
    int first, last;
  };
  std::vector<Item> items;
  for (size_t i = 0; i < levels.size(); ++i) {
    ShortLevel& level = levels[i];
    level.failure = nullptr;
    const CodedRecord record{level.version, level.data, level.length, level.partitionSide};
    const PlaneLayout layout{level.stride, level.planes, level.planeDistance};
    try {
      CheckArguments(who, record, level.rows, level.cols, layout, level.LH);
      if (record.version < VqkImageHeader::VERSION_2_0) {
        // The legacy coder on this thread, into bands cleared first.
        for (int16_t* band : {level.LH, level.HL, level.HH})
          ClearBlock(band, level.rows, level.cols, layout.stride, 0, layout.planes, layout.planeDistance);
        DecodeLegacyDetailRecord(record, level.LH, level.HL, level.HH, level.rows, level.cols, layout);
        continue;
      }
      const std::vector<PartitionEntry<int16_t>> found =
          ReadDetailLevel(who, record, level.LH, level.HL, level.HH, level.rows, level.cols, layout);
      const int first = static_cast<int>(entries.size());
      entries.insert(entries.end(), found.begin(), found.end());
      const int end = static_cast<int>(entries.size());
      for (int j = first; j < end; j += 2) items.push_back(Item{i, j, std::min(j + 2, end)});
    } catch (...) {
      level.failure = std::current_exception();
    }
  }
  std::vector<std::atomic<bool>> failed(levels.size());
  for (std::atomic<bool>& f : failed) f = false;
  std::mutex failureLock;
  std::atomic<int> next(0);
  const int count = static_cast<int>(items.size());
  const auto work = [&](int, int) {
    for (;;) {
      const int k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= count) return;
      const Item& item = items[static_cast<size_t>(k)];
      ShortLevel& level = levels[item.level];
      if (failed[item.level].load(std::memory_order_relaxed)) continue;
      const PlaneLayout layout{level.stride, level.planes, level.planeDistance};
      try {
        // What the partitions' coders leave alone is cleared, by the thread
        // that decodes them.
        for (int j = item.first; j < item.last; ++j) {
          const PartitionEntry<int16_t>& e = entries[static_cast<size_t>(j)];
          const int unwritten = FirstUnwrittenPlane(e.data.coder, layout.planes);
          for (int16_t* band : {e.LH, e.HL, e.HH})
            ClearBlock(band, e.rows, e.cols, layout.stride, unwritten, layout.planes, layout.planeDistance);
        }
        DecodePartitions(entries, item.first, item.last, layout);
      } catch (...) {
        std::lock_guard<std::mutex> guard(failureLock);
        if (!failed[item.level].exchange(true)) level.failure = std::current_exception();
      }
    }
  };
  DecodeTaskThreadpool* pool = DecodeTaskThreadpool::Instance();
  const int workers = std::min(count, pool->ThreadCount() + 1);
  if (workers <= 1)
    work(0, 1);
  else
    pool->Run(workers, work);
}
