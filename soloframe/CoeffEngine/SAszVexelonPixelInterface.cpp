#include "soloframe/CoeffEngine/SAszVexelonPixelInterface.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "soloframe/CoeffEngine/ResponseBlockCoders.h"
#include "soloframe/CoeffEngine/SAVexelonCoefficientCache.h"
#include "soloframe/CoeffEngine/SAZoomLevelView.h"
#include "vexelon/Transform/BitStream.h"
#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"
#include "vexelon/Transform/CodecMgr/KeptBuffers.h"
#include "vexelon/Transform/PreV2_0FileDecoder.h"
#include "vexelon/Transform/SigProc.h"
#include "vexelon/Transform/WaveletXforms/MatrixWavelet.h"

namespace {

typedef ACE_Guard<ACE_Recursive_Thread_Mutex> ImageLock;
typedef std::unique_ptr<unsigned char[]> Bytes;

constexpr uint32_t kVersion2 = 0x20000;
constexpr uint32_t kVersion3 = 0x30000;
constexpr uint32_t kVersion4 = 0x40000;

// A cleared buffer of `count` samples (null when it cannot be had); a large
// one in huge pages where the system grants them.
template <class T>
Bytes AllocateSamples(size_t count) {
  if (count > SIZE_MAX / sizeof(T)) return nullptr;
  return Bytes(DecodeMgr::NewClearedBuffer(uint64_t(count) * sizeof(T)));
}

// The region of a partition request in a level of the given size.
void PartitionRegion(const PartitionRequest& request, int levelRows, int levelCols, int& r0, int& rows, int& c0,
                     int& cols) {
  if (!request.GetPartitionBoundaries(r0, rows, c0, cols, levelRows, levelCols))
    throw std::out_of_range("a partition request outside its level");
}

// A partition block of a tagged answer, by its coder tag.
template <class T>
void DecodeTagged(const ResponseBlock& block, int rows, int cols, T* buffer) {
  switch (block.Tag()) {
    case RESPONSE_CODER_RAW: return ResponseBlockCoders::DecodeRaw(block, rows, cols, buffer);
    case RESPONSE_CODER_GROUP: return ResponseBlockCoders::DecodeGroup(block, rows, cols, buffer);
    case RESPONSE_CODER_PREFIX: return ResponseBlockCoders::DecodePrefix(block, rows, cols, buffer);
    default: throw CorruptDataStream("unknown coder tag " + std::to_string(block.Tag()));
  }
}

// An operation's buffer that could not be had: logged at the error
// priority and thrown, with the same text.
[[noreturn]] void CannotAllocate(const char* className, const char* operation) {
  const std::string text = std::string(className) + "::" + operation + " cannot allocate memory\n";
  CALPENO_LOG(LM_ERROR, "%s", text.c_str());
  throw std::runtime_error(text);
}

// Whether an answer is a whole level as stored, which its decoder brings to
// the step asked. Only a block offered so (a first delivery of a whole
// level at a step above 1) may be answered so: any other answer marked so
// is damage.
bool StoredLevelAnswer(const PartitionRequest& request) {
  if (!request.IsStoredLevel()) return false;
  if (!request.TakesStoredLevel() || !request.IsFullLevel() || request.GetFrom() != 0 || request.GetTo() < 2)
    throw CorruptDataStream("a block answered as its stored level that was not offered so");
  return true;
}

}  // namespace

template <class T>
const char* SAszVexelonPixelInterface<T>::ClassName() {
  return sizeof(T) == 2 ? "SAsVexelonPixelInterface" : "SAzVexelonPixelInterface";
}

template <class T>
unsigned char* SAszVexelonPixelInterface<T>::DecodeServerCoeffResponse(PartitionRequest& request) {
  const int level = request.GetLevel();
  if (level < 1 || level > xformLevels_)
    throw std::out_of_range("a block of decomposition level " + std::to_string(level));
  int r0, rows, c0, cols;
  PartitionRegion(request, RowsAt(level), ColsAt(level), r0, rows, c0, cols);
  const uint8_t* data = request.GetpData(false);
  const uint32_t length = request.GetDataLength();
  const int planes = GetPlanes();
  Bytes bytes = AllocateSamples<T>(size_t(planes) * rows * cols * 3);
  if (!bytes) CannotAllocate(ClassName(), "DecodeServerCoeffResponse");
  CountReceived(length);
  T* buffer = reinterpret_cast<T*>(bytes.get());
  const int from = request.GetFrom(), to = request.GetTo();
  // A whole level answered as stored (the offer taken): decoded exactly,
  // then brought to the step asked.
  bool stored = false;
  try {
    if (!data || length == 0) throw CorruptDataStream("an empty answer");
    stored = StoredLevelAnswer(request);
    if (from != 0) {
      ResponseBlockCoders::DecodeResidual(ResponseBlock(data, length, planes, false), rows, cols, buffer);
    } else if (to > 1 && !stored) {
      ResponseBlockCoders::DecodeQuantised(ResponseBlock(data, length, planes, false), rows, cols, to, buffer);
    } else if (request.IsFullLevel()) {
      T* first = buffer;
      T* second = buffer + cols;
      T* third = buffer + 2 * cols;
      const ptrdiff_t stride = 3 * cols, planeSize = ptrdiff_t(3) * rows * cols;
      if (version_ < kVersion2) {
        if constexpr (sizeof(T) == 2)
          PreV2_0FileDecoder::Decode(first, second, third, rows, cols, static_cast<int>(stride), planes,
                                     static_cast<int>(planeSize), data, length);
        else
          throw CorruptDataStream("a whole level of a pre-2.0 component in 32-bit samples");
      } else if constexpr (sizeof(T) == 2) {
        DynamicDecodeMgr::DecodeLevelShorts(version_, static_cast<int>(format_), first, second, third, rows, cols,
                                            stride, planes, planeSize, data, length, GetPartitionDimension());
      } else {
        DynamicDecodeMgr::DecodeLevel(version_, static_cast<int>(format_), first, second, third, rows, cols, stride,
                                      planes, planeSize, data, length, GetPartitionDimension());
      }
      if (stored) ResponseBlockCoders::RoundToStep(buffer, size_t(planes) * rows * cols * 3, to);
    } else if (version_ >= kVersion4) {
      DecodeTagged(ResponseBlock(data, length, planes, true), rows, cols, buffer);
    } else if (sizeof(T) == 2 && version_ < kVersion3) {
      if constexpr (sizeof(T) == 2)
        ResponseBlockCoders::DecodeOldGroup(ResponseBlock(data, length, planes, false), rows, cols, buffer);
    } else {
      ResponseBlockCoders::DecodeGroup(ResponseBlock(data, length, planes, false), rows, cols, buffer);
    }
  } catch (const CorruptDataStream&) {
    SetCorrupted(kCannotDecode);
  }
  return bytes.release();
}

template <class T>
void SAszVexelonPixelInterface<T>::DecodeBlocksAhead(Request& request, std::vector<DecodedAhead>& ahead) {
  if constexpr (sizeof(T) == 2) {
    if (version_ < kVersion2) return;
    const int count = request.GetNumRequests(), planes = GetPlanes();
    ahead.clear();
    ahead.resize(size_t(std::max(count, 0)));
    std::vector<DynamicDecodeMgr::ShortLevel> levels;
    std::vector<size_t> slots;
    for (int k = 0; k < count; ++k) {
      PartitionRequest* p = request.GetRequest(k);
      // What DecodeServerCoeffResponse sends to the codec's level decoder;
      // anything it would refuse first is left to it.
      // A whole level answered as stored is decoded so, and brought to its
      // step below.
      const bool stored = p && p->IsStoredLevel() && p->TakesStoredLevel();
      if (!p || !p->IsFullLevel() || p->GetFrom() != 0 || (p->GetTo() > 1 && !stored)) continue;
      const int level = p->GetLevel();
      const uint8_t* data = p->GetpData(false);
      const uint32_t length = p->GetDataLength();
      if (level < 1 || level > xformLevels_ || !data || length == 0) continue;
      int r0, rows, c0, cols;
      if (!p->GetPartitionBoundaries(r0, rows, c0, cols, RowsAt(level), ColsAt(level))) continue;
      DecodedAhead& slot = ahead[size_t(k)];
      slot.ready = true;
      const size_t samples = size_t(planes) * rows * cols * 3;
      // Not cleared: the decoder writes every coefficient of the level.
      if (samples <= SIZE_MAX / sizeof(T)) slot.buffer.reset(KeptBuffers::Take(uint64_t(samples) * sizeof(T)));
      if (!slot.buffer) {
        slot.noMemory = true;
        continue;
      }
      T* buffer = reinterpret_cast<T*>(slot.buffer.get());
      levels.push_back(DynamicDecodeMgr::ShortLevel{version_, buffer, buffer + cols, buffer + 2 * cols, rows, cols,
                                                    3 * ptrdiff_t(cols), planes, ptrdiff_t(3) * rows * cols, data,
                                                    length, GetPartitionDimension(), nullptr});
      slots.push_back(size_t(k));
    }
    DynamicDecodeMgr::DecodeLevelsShorts(levels);
    for (size_t i = 0; i < levels.size(); ++i) {
      ahead[slots[i]].failure = levels[i].failure;
      // A whole level answered as stored, brought to the step asked once
      // it decoded.
      const PartitionRequest& p = *request.GetRequest(static_cast<int>(slots[i]));
      if (!levels[i].failure && p.GetTo() > 1)
        ResponseBlockCoders::RoundToStep(reinterpret_cast<T*>(ahead[slots[i]].buffer.get()),
                                         size_t(planes) * levels[i].rows * levels[i].cols * 3, p.GetTo());
    }
  }
}

template <class T>
unsigned char* SAszVexelonPixelInterface<T>::TakeDecodedAhead(PartitionRequest& request, DecodedAhead& ahead) {
  if (ahead.noMemory) CannotAllocate(ClassName(), "DecodeServerCoeffResponse");
  CountReceived(request.GetDataLength());
  try {
    if (ahead.failure) std::rethrow_exception(ahead.failure);
  } catch (const CorruptDataStream&) {
    SetCorrupted(kCannotDecode);
  }
  return ahead.buffer.release();
}

template <class T>
void SAszVexelonPixelInterface<T>::DecodeServerZLVResponse(unsigned char* data, unsigned int length, short from,
                                                           short to, short quantLevel, unsigned char* destination) {
  const int bandRows = RowsAt(xformLevels_), bandCols = ColsAt(xformLevels_), planes = GetPlanes();
  // The views and caches of the image hold samples of the width its
  // coefficient depth asks for; this form writes only its own.
  if (GetBytesPerSample() != static_cast<int>(sizeof(T)))
    throw std::invalid_argument(std::string(ClassName()) + " cannot hold coefficients of " +
                                std::to_string(GetCoeffBitDepth()) + " bits");
  CountReceived(length);
  T* out = reinterpret_cast<T*>(destination);
  try {
    if (!data || length == 0) throw CorruptDataStream("an empty answer");
    if (from == 0 && (to == 0 || to == 1) && quantLevel == 0) {
      // The band as the component stores it.
      const ptrdiff_t planeSize = ptrdiff_t(bandRows) * bandCols;
      if constexpr (sizeof(T) == 2) {
        if (version_ >= kVersion2)
          DynamicDecodeMgr::DecodeLevelShorts(version_, static_cast<int>(format_), out, bandRows, bandCols, bandCols,
                                              planes, planeSize, data, length, GetPartitionDimension());
        else
          PreV2_0FileDecoder::Decode(out, bandRows, bandCols, bandCols, planes, static_cast<int>(planeSize), data,
                                     length);
      } else {
        if (version_ < kVersion3) throw CorruptDataStream("a stored band of a pre-3.0 component in 32-bit samples");
        DynamicDecodeMgr::DecodeLevel(version_, static_cast<int>(format_), out, bandRows, bandCols, bandCols, planes,
                                      planeSize, data, length, GetPartitionDimension());
      }
    } else if (to == 1) {
      ResponseBlockCoders::DecodeBandGroup(ResponseBlock(data, length, planes, false), bandRows, bandCols, out);
    } else if (to > 1) {
      ResponseBlockCoders::DecodeQuantisedBand(ResponseBlock(data, length, planes, false), bandRows, bandCols, to,
                                               out);
    }
  } catch (const CorruptDataStream&) {
    SetCorrupted(kCannotDecode);
  }
}

template <class T>
unsigned char* SAszVexelonPixelInterface<T>::DecodeServerZLVResidualResponse(PartitionRequest& request) {
  int r0, rows, c0, cols;
  PartitionRegion(request, RowsAt(xformLevels_), ColsAt(xformLevels_), r0, rows, c0, cols);
  const uint8_t* data = request.GetpData(false);
  const uint32_t length = request.GetDataLength();
  CountReceived(length);
  if (request.GetFrom() == 0) return nullptr;
  const int planes = GetPlanes();
  Bytes bytes = AllocateSamples<T>(size_t(planes) * rows * cols);
  if (!bytes) throw std::runtime_error(std::string(ClassName()) + "::DecodeServerZLVResidualResponse cannot allocate memory");
  try {
    if (!data || length == 0) throw CorruptDataStream("an empty answer");
    ResponseBlockCoders::DecodeBandResidual(ResponseBlock(data, length, planes, false), rows, cols,
                                            reinterpret_cast<T*>(bytes.get()));
  } catch (const CorruptDataStream&) {
    SetCorrupted(kCannotDecode);
  }
  return bytes.release();
}

template <class T>
int SAszVexelonPixelInterface<T>::Reconstruct(int r0, int rows, int c0, int cols, int level, short quantLevel,
                                              unsigned char* destination, int, int destinationStride) {
  ImageLock lock(GetMutex());
  const std::string function = std::string(ClassName()) + "::Reconstruct";
  try {
    return ReconstructRegion(r0, rows, c0, cols, level, quantLevel, reinterpret_cast<T*>(destination),
                             destinationStride);
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_WARNING, "Function %s, Line %d - Unexpected error: %s\n", function.c_str(), __LINE__, e.what());
  } catch (...) {
    CALPENO_LOG(LM_WARNING, "Function %s, Line %d - Unknown error\n", function.c_str(), __LINE__);
  }
  return -1;
}

// The coefficients a region of one level is rebuilt from: a window of the
// level above (r1, rows1, c1, cols1) with its margins, the samples that window
// synthesises (sr by sc), where the region sits in them, and the image edges
// it touches.
template <class T>
struct SAszVexelonPixelInterface<T>::Window {
  int sr, sc, r1, rows1, c1, cols1, rowMargin, colMargin, rowOffset, colOffset;
  bool atLeft, atRight, atTop, atBottom;
};

// The low band of a window: its samples, strides and quantisation level.
template <class T>
struct SAszVexelonPixelInterface<T>::LowBand {
  Bytes buffer;
  const T* samples;
  ptrdiff_t stride, plane;
  int quantLevel;
};

// The low band: the view above when it is whole, else rebuilt from further up.
template <class T>
typename SAszVexelonPixelInterface<T>::LowBand SAszVexelonPixelInterface<T>::ReadLowBand(const Window& w, int level,
                                                                                       short quantLevel) {
  const int planes = GetPlanes();
  SAZoomLevelView* upper = GetZoomLevelViewAt(level + 1);
  LowBand low;
  if (upper && upper->GetFullyComposed()) {
    // The rows the window reaches, read through the section's file (whole
    // rows: one read a plane).
    low.buffer = AllocateSamples<T>(size_t(planes) * w.rows1 * upper->GetCols());
    if (!low.buffer) CannotAllocate(ClassName(), "Reconstruct");
    upper->ReadRows(w.r1, w.rows1, low.buffer.get());
    if (w.r1 == 0 && w.rows1 == upper->GetRows())
      upper->TestSamples(low.buffer.get());
    else
      upper->TestSection();
    low.samples = reinterpret_cast<const T*>(low.buffer.get()) + ptrdiff_t(w.rowMargin) * upper->GetCols() +
                  (w.c1 + w.colMargin);
    low.stride = upper->GetCols();
    low.plane = ptrdiff_t(w.rows1) * upper->GetCols();
    low.quantLevel = upper->RegionalQuantLevel(w.r1, w.rows1, w.c1, w.cols1);
  } else {
    low.buffer = AllocateSamples<T>(size_t(planes) * w.rows1 * w.cols1);
    if (!low.buffer) CannotAllocate(ClassName(), "Reconstruct");
    low.quantLevel =
        Reconstruct(w.r1, w.rows1, w.c1, w.cols1, level + 1, quantLevel, low.buffer.get(), sizeof(T), w.cols1);
    if (low.quantLevel < 0) throw std::runtime_error("the level above could not be reconstructed");
    low.samples = reinterpret_cast<const T*>(low.buffer.get()) + ptrdiff_t(w.rowMargin) * w.cols1 + w.colMargin;
    low.stride = w.cols1;
    low.plane = ptrdiff_t(w.rows1) * w.cols1;
  }
  return low;
}

// The detail bands of the decomposition level below the low band.
// Coefficients that never arrived would stand in as zeros: a region
// rebuilt from them is no reconstruction (a damaged or missing answer).
template <class T>
int SAszVexelonPixelInterface<T>::ReadDetailBands(const Window& w, int level, short quantLevel, Bytes& detail) {
  SAVexelonCoefficientCache* cache = GetCoefficientCache(level + 1, true);
  if (!cache->HoldsRegion(w.r1, w.rows1, w.c1, w.cols1))
    throw std::runtime_error("the coefficients of decomposition level " + std::to_string(level + 1) +
                             " that the region needs have not arrived");
  detail = AllocateSamples<T>(size_t(GetPlanes()) * w.rows1 * w.cols1 * 3);
  if (!detail) CannotAllocate(ClassName(), "Reconstruct");
  return cache->GetRegion(w.r1, w.rows1, w.c1, w.cols1, static_cast<short>(QuantValue(quantLevel, level + 1)),
                          detail.get());
}

// Synthesises every plane of the window into out; the first plane's sum is
// taken as its rows are written when firstPlaneSum is given.
template <class T>
void SAszVexelonPixelInterface<T>::SynthesizePlanes(const Window& w, const LowBand& low, const T* detail, T* out,
                                                    ptrdiff_t outStride, ptrdiff_t outPlane,
                                                    uint32_t* firstPlaneSum) {
  MatrixWavelet& wavelet = *GetWavelet();
  const int planes = GetPlanes();
  const int cols1 = w.cols1;
  const ptrdiff_t detailPlane = ptrdiff_t(w.rows1) * cols1 * 3;
  for (int p = 0; p < planes; ++p) {
    T* d = const_cast<T*>(detail) + p * detailPlane + ptrdiff_t(w.rowMargin) * 3 * cols1 + w.colMargin;
    wavelet.SynthesizeMatrix(MatrixSamples(out + p * outPlane), w.sr, w.sc, static_cast<int>(outStride),
                             MatrixSamples(const_cast<T*>(low.samples + p * low.plane)), static_cast<int>(low.stride),
                             MatrixSamples(d), 3 * cols1, MatrixSamples(d + cols1), 3 * cols1,
                             MatrixSamples(d + 2 * cols1), 3 * cols1, w.atLeft, w.atRight, w.atTop, w.atBottom,
                             p == 0 ? firstPlaneSum : nullptr);
  }
  wavelet.releaseBuffer();
}

template <class T>
int SAszVexelonPixelInterface<T>::ReconstructRegion(int r0, int rows, int c0, int cols, int level, short quantLevel,
                                                    T* destination, int destinationStride) {
  const int levelRows = RowsAt(level), levelCols = ColsAt(level);
  if (level < 0 || level >= xformLevels_ || r0 < 0 || c0 < 0 || rows <= 0 || cols <= 0 ||
      int64_t(r0) + rows > levelRows || int64_t(c0) + cols > levelCols || destinationStride < cols)
    throw std::out_of_range("a region outside level " + std::to_string(level));
  if (!GetWavelet()) throw std::logic_error("no wavelet before the image's initialisation");
  Window w;
  GetWavelet()->ComputeMatrixCoeffBounds(r0, rows, c0, cols, levelRows, levelCols, w.sr, w.sc, w.r1, w.rows1, w.c1,
                                         w.cols1, w.rowMargin, w.colMargin, w.rowOffset, w.colOffset, w.atLeft,
                                         w.atRight, w.atTop, w.atBottom);
  const int planes = GetPlanes();
  const LowBand low = ReadLowBand(w, level, quantLevel);
  Bytes detail;
  const int qDetail = ReadDetailBands(w, level, quantLevel, detail);

  SAZoomLevelView* view = GetZoomLevelViewAt(level);
  const bool wholeLevel = w.sr == levelRows && w.sc == levelCols;
  // What the region reaches, whatever was asked: an exact request whose
  // coefficients are not all exact yet composes no exact view (nor drops
  // the coefficients its refinement will need).
  const int reached = std::max(low.quantLevel, qDetail);
  const bool composesView = wholeLevel && reached == 0 && view &&
                            reinterpret_cast<const unsigned char*>(destination) == ViewBeingComposed();
  // A window that is the region itself is rebuilt straight into the
  // destination; a larger one goes through a work plane and is cut out.
  const bool direct = w.sr == rows && w.sc == cols && w.rowOffset == 0 && w.colOffset == 0;
  Bytes outBytes;
  T* out = destination;
  ptrdiff_t outStride = destinationStride, outPlane = ptrdiff_t(rows) * destinationStride;
  if (!direct) {
    outBytes = AllocateSamples<T>(size_t(planes) * w.sr * w.sc);
    if (!outBytes) CannotAllocate(ClassName(), "Reconstruct");
    out = reinterpret_cast<T*>(outBytes.get());
    outStride = w.sc;
    outPlane = ptrdiff_t(w.sr) * w.sc;
  }
  // The first plane's sum, taken as its rows are written, when the whole
  // view is being composed (its checksum test then reads nothing again).
  uint32_t firstPlaneSum = 0;
  const bool sumFirstPlane = composesView && direct;
  SynthesizePlanes(w, low, reinterpret_cast<const T*>(detail.get()), out, outStride, outPlane,
                   sumFirstPlane ? &firstPlaneSum : nullptr);

  // The caller marks the view once its section holds these samples.
  if (composesView) {
    ViewComposed(sumFirstPlane, firstPlaneSum);
    DropCoefficientCache(level + 1);
  }
  if (direct) return reached;
  for (int p = 0; p < planes; ++p)
    for (int j = 0; j < rows; ++j)
      std::memcpy(destination + (ptrdiff_t(p) * rows + j) * destinationStride,
                  out + ptrdiff_t(p) * w.sr * w.sc + ptrdiff_t(w.rowOffset + j) * w.sc + w.colOffset,
                  sizeof(T) * cols);
  return reached;
}

template <class T>
int SAszVexelonPixelInterface<T>::ExtractRegionFromZoomLevelView(int r0, int rows, int c0, int cols, int level,
                                                                 short, unsigned char* destination,
                                                                 int bytesPerSample, int destinationStride) {
  ImageLock lock(GetMutex());
  const std::string function = std::string(ClassName()) + "::ExtractRegionFromZoomLevelView";
  try {
    SAZoomLevelView* view = ValidLevel(level) ? GetZoomLevelViewAt(level) : nullptr;
    if (!view) return -1;
    if (r0 < 0 || c0 < 0 || rows <= 0 || cols <= 0 || int64_t(r0) + rows > view->GetRows() ||
        int64_t(c0) + cols > view->GetCols() || destinationStride < cols)
      return -1;
    const int r = view->RegionalQuantLevel(r0, rows, c0, cols);
    // The region's whole rows, read through the section's file.
    const int width = view->GetCols();
    Bytes band = AllocateSamples<T>(size_t(view->GetPlanes()) * rows * width);
    if (!band) throw std::runtime_error("no memory for the region's rows");
    view->ReadRows(r0, rows, band.get());
    if (r0 == 0 && rows == view->GetRows())
      view->TestSamples(band.get());
    else
      view->TestSection();
    const ptrdiff_t plane = ptrdiff_t(rows) * width;
    const T* start = reinterpret_cast<const T*>(band.get()) + c0;
    const int planes = view->GetPlanes();
    if constexpr (sizeof(T) == 2) {
      if (bytesPerSample == 2) {
        int16_t* out = reinterpret_cast<int16_t*>(destination);
        for (int p = 0; p < planes; ++p)
          for (int j = 0; j < rows; ++j)
            std::memcpy(out + ptrdiff_t(p) * rows * cols + ptrdiff_t(j) * destinationStride,
                        start + p * plane + ptrdiff_t(j) * width, sizeof(T) * cols);
      } else if (planes == 3 && (format_ == 1 || format_ == 2)) {
        uint32_t* out = reinterpret_cast<uint32_t*>(destination);
        auto convert = format_ == 1 ? SigProc::YBRF_to_RGB : SigProc::YBRFE_to_RGB;
        convert(start, start + plane, start + 2 * plane, rows, cols, width, out, destinationStride);
      }
    } else {
      if (planes == 1 && bytesPerSample == 2) {
        int lowest, highest;
        if (Unsigned()) {
          lowest = 0;
          highest = std::min(GetExpectedMax(), 65535);
        } else {
          lowest = std::max(GetExpectedMin(), -32768);
          highest = std::min(GetExpectedMax(), 32767);
        }
        for (int j = 0; j < rows; ++j) {
          const T* row = start + ptrdiff_t(j) * width;
          if (Unsigned()) {
            uint16_t* out = reinterpret_cast<uint16_t*>(destination) + ptrdiff_t(j) * destinationStride;
            for (int i = 0; i < cols; ++i) out[i] = static_cast<uint16_t>(std::clamp<int>(row[i], lowest, highest));
          } else {
            int16_t* out = reinterpret_cast<int16_t*>(destination) + ptrdiff_t(j) * destinationStride;
            for (int i = 0; i < cols; ++i) out[i] = static_cast<int16_t>(std::clamp<int>(row[i], lowest, highest));
          }
        }
      } else if (planes == 1 && bytesPerSample == 4) {
        for (int j = 0; j < rows; ++j)
          std::memcpy(reinterpret_cast<int32_t*>(destination) + ptrdiff_t(j) * destinationStride,
                      start + ptrdiff_t(j) * width, sizeof(T) * cols);
      } else {
        CALPENO_LOG(LM_ERROR, "Function %s, Line %d - Not valid case - Need to do color space conversion\n",
                    function.c_str(), __LINE__);
      }
    }
    return r;
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_WARNING, "Function %s, Line %d - Unexpected error: %s\n", function.c_str(), __LINE__, e.what());
  } catch (...) {
    CALPENO_LOG(LM_WARNING, "Function %s, Line %d - Unknown error\n", function.c_str(), __LINE__);
  }
  return -1;
}

template class SAszVexelonPixelInterface<int16_t>;
template class SAszVexelonPixelInterface<int32_t>;
