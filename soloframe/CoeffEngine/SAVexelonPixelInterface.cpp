#include "soloframe/CoeffEngine/SAVexelonPixelInterface.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "soloframe/CoeffEngine/SAVexelonCoefficientCache.h"
#include "soloframe/CoeffEngine/SAZoomLevelView.h"
#include "soloframe/Transport/SACoeffProviderImpl.h"
#include "vexelon/Transform/CodecMgr/DecodeMgr.h"
#include "vexelon/Transform/CodecMgr/DecodeTaskThreadpool.h"
#include "vexelon/Transform/CodecMgr/KeptBuffers.h"
#include "vexelon/Transform/QuantValue.h"
#include "vexelon/Transform/WaveletXforms/WaveletXforms.h"

namespace {

typedef ACE_Guard<ACE_Recursive_Thread_Mutex> ImageLock;

int CeilShift(int value, int shift) {
  const int64_t unit = int64_t(1) << std::clamp(shift, 0, 31);
  return static_cast<int>((int64_t(std::max(value, 0)) + unit - 1) / unit);
}

typedef KeptBuffer Bytes;

// Private memory for a view's samples, kept for the next request when it
// goes (the next image's views of the same size take it, without fresh
// pages), and new in huge pages where the system grants them (one fault
// per 2 MiB rather than per 4 KiB page). Not cleared: its user writes it
// whole before anything reads it.
Bytes NewSamples(size_t bytes) {
  Bytes samples(KeptBuffers::Take(bytes));
  if (!samples)
    throw std::runtime_error("SAVexelonPixelInterface: no memory for " + std::to_string(bytes) + " bytes of samples");
  return samples;
}

uint64_t NextViewSerial() {
  static std::atomic<uint64_t> serial{0};
  return ++serial;
}

// A zoom-level view that could not be made: the operation that wanted it
// fails as a whole, whatever else it did.
class ViewUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Answers of another version of the image than the views were composed of.
class ImageChanged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

#define SA_LOG_FAILURE(function, priority, error)                                                               \
  CALPENO_LOG(priority, "Function %s, Line %d - Unexpected error: %s\n", function, __LINE__, (error).what())
#define SA_LOG_UNKNOWN(function) CALPENO_LOG(LM_WARNING, "Function %s, Line %d - Unknown error\n", function, __LINE__)

SAVexelonPixelInterface::SAVexelonPixelInterface(SACoeffProviderImpl* provider, const PixelInterfaceParams& params)
    : SADirectPixelInterface(provider, params),
      partitionDimension_(params.partitionDimension > 0 ? params.partitionDimension : kDefaultPartitionDimension),
      viewSerial_(NextViewSerial()) {}

SAVexelonPixelInterface::~SAVexelonPixelInterface() {
  for (int i = 0; i < kCacheSlots; ++i) {
    views_[i].reset();
    DropCoefficientCache(i);
  }
  views_[kViewSlots - 1].reset();
  wavelet_.reset();
}

void SAVexelonPixelInterface::RegionAtLevel(int first, int count, int level, int& levelFirst, int& levelCount) {
  // Every pixel of the level the full-resolution span touches: a whole
  // image of 257 rows is all 65 rows of level 2, not 64 of them.
  const int64_t begin = std::max(first, 0), end = std::max<int64_t>(int64_t(first) + std::max(count, 0), begin);
  const int shift = std::clamp(level, 0, 31);
  levelFirst = static_cast<int>(begin >> shift);
  levelCount = static_cast<int>(((end + (int64_t(1) << shift) - 1) >> shift) - levelFirst);
}

int SAVexelonPixelInterface::RowsAt(int level) const { return CeilShift(rows_, level); }
int SAVexelonPixelInterface::ColsAt(int level) const { return CeilShift(cols_, level); }

void SAVexelonPixelInterface::CountReceived(uint32_t bytes) {
  ImageLock lock(GetMutex());
  compressedBytesReceived_ = static_cast<int>(std::min<int64_t>(int64_t(compressedBytesReceived_) + bytes, INT32_MAX));
}

// ---------------------------------------------------------------------------
// Initialisation

void SAVexelonPixelInterface::PostConstructorInitialize(ImageInitResponse* response) {
  ImageLock lock(GetMutex());
  if (!response) throw std::invalid_argument("SAVexelonPixelInterface::PostConstructorInitialize: no response");
  version_ = response->version;
  format_ = response->format;
  currentQuantLevel_ = response->quantLevel;
  coeffBitDepth_ = response->coeffBitDepth;
  bytesPerSample_ = coeffBitDepth_ <= 16 ? 2 : 4;
  const bool colour = format_ == 1 || format_ == 2;
  planes_ = colour ? 3 : 1;
  uncompressedSize_ = static_cast<int>(std::min<int64_t>(int64_t(rows_) * cols_ * (colour ? 3 : 2), INT32_MAX));

  if (version_ <= 0x2FFFF) {
    if (bytesPerSample_ == 4)
      wavelet_.reset(new Z10_2_Wavelet<int>(version_));
    else
      wavelet_.reset(new Z10_2_Wavelet<short>(version_));
  } else if (bytesPerSample_ == 4) {
    wavelet_.reset(new Z5_3_Wavelet<int>());
  } else {
    wavelet_.reset(new Z5_3_Wavelet<short>());
  }

  const int levels = response->TransformLevels();
  compandLevels_ = response->CompandLevels();
  // The tables hold ten caches and eleven views: a larger count is damage.
  if (levels > kMaxTransformLevels) {
    xformLevels_ = 0;
    SetCorrupted(kCannotDecode);
  }
  xformLevels_ = levels;
  if (rows_ <= 0 || cols_ <= 0)
    throw std::runtime_error("SAVexelonPixelInterface::PostConstructorInitialize: an image of " +
                             std::to_string(rows_) + " x " + std::to_string(cols_) + " pixels");
  // Stored data that failed their checksum at the source: nothing is
  // composed of them, not even the top band, and every request fails with
  // the damage named (the image has no view).
  if (!response->damage.empty()) {
    MarkCorrupted(response->damage.c_str());
    return;
  }
  imageVersion_ = response->imageVersion;
  for (int level = 0; level <= levels; ++level)
    levelChecksums_[level] = level < static_cast<int>(response->levelChecksums.size())
                                 ? response->levelChecksums[static_cast<size_t>(level)]
                                 : 0;

  quantBitDepth_ = response->QuantBitDepth();
  // The top band stands at the best quant level of its step: a later
  // request at a quality of the same step at the top finds it there, and
  // the levels composed from it answer the quality their steps are.
  currentQuantLevel_ = static_cast<short>(BestEquivQuantLevel(levels, response->quantLevel));
  CreateZLViewAt(static_cast<unsigned short>(levels));
  SAZoomLevelView* top = views_[levels].get();
  // Decoded in private memory and written into the section whole: another
  // process holding the image's views reads this section as its own while
  // it composes, and a decode through a mapping would show it the band's
  // bytes between the decoder's passes (which it would compose into wrong
  // levels). Written whole, the section only ever holds the band's final
  // values, which are the same in every process.
  const size_t bandBytes = size_t(bytesPerSample_) * planes_ * top->GetRows() * top->GetCols();
  Bytes band = NewSamples(bandBytes);
  std::memset(band.get(), 0, bandBytes);
  DecodeServerZLVResponse(response->data.data(), response->GetDataLength(), 0,
                          static_cast<short>(response->TopBandStep()), response->quantLevel, band.get());
  top->WriteSamples(band.get());
  top->SetFullyComposed(true);
}

void SAVexelonPixelInterface::CreateZLViewAt(unsigned short level) {
  if (level > xformLevels_ || level >= kViewSlots)
    throw std::out_of_range("SAVexelonPixelInterface::CreateZLViewAt: level " + std::to_string(level));
  std::unique_ptr<SAZoomLevelView> view;
  if (coeffBitDepth_ <= 16)
    view.reset(new SAsZoomLevelView);
  else
    view.reset(new SAzZoomLevelView);
  try {
    view->Prepare(RowsAt(level), ColsAt(level), planes_, level, partitionDimension_, currentQuantLevel_,
                  levelChecksums_[level], this);
    if (!planning_) view->MakeSection();
  } catch (const std::exception& e) {
    throw ViewUnavailable("the view of level " + std::to_string(level) + " cannot be made: " + e.what());
  }
  views_[level] = std::move(view);
  if (planning_) sectionsPending_.push_back(level);
}

// The views whose sections FinishSections waits for, and how many of them
// have their section; shared with the work that makes them.
struct SAVexelonPixelInterface::SectionsMade {
  std::vector<SAZoomLevelView*> views;
  size_t made = 0;
  void Make() {
    for (; made < views.size(); ++made) views[made]->MakeSection();
  }
};

void SAVexelonPixelInterface::FinishSections() {
  if (sectionsPending_.empty()) return;
  std::vector<int> levels;
  levels.swap(sectionsPending_);
  std::shared_ptr<SectionsMade> sections = std::move(sectionsMade_);
  std::unique_ptr<DecodeTaskThreadpool::Started> making = std::move(makingSections_);
  std::string why = "unknown error";
  try {
    if (making) {
      making->Wait();
    } else {
      sections = std::make_shared<SectionsMade>();
      for (int level : levels) sections->views.push_back(views_[level].get());
      sections->Make();
    }
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  const size_t made = sections ? sections->made : 0;
  if (made == levels.size()) return;
  for (size_t k = made; k < levels.size(); ++k) views_[levels[k]].reset();
  throw ViewUnavailable("the view of level " + std::to_string(levels[made]) + " cannot be made: " + why);
}

SAZoomLevelView* SAVexelonPixelInterface::GetZoomLevelViewAt(int level) const {
  return level >= 0 && level < kViewSlots ? views_[level].get() : nullptr;
}

void SAVexelonPixelInterface::SetZoomLevelViewAt(int level, SAZoomLevelView* view) {
  if (level < 0 || level >= kViewSlots)
    throw std::out_of_range("SAVexelonPixelInterface::SetZoomLevelViewAt: level " + std::to_string(level));
  views_[level].reset(view);
}

SAVexelonCoefficientCache* SAVexelonPixelInterface::GetCoefficientCache(int decompositionLevel, bool create) {
  if (decompositionLevel < 1 || decompositionLevel >= kCacheSlots || decompositionLevel > xformLevels_)
    return nullptr;
  std::unique_ptr<SAVexelonCoefficientCache>& slot = caches_[decompositionLevel];
  if (!slot && create) slot.reset(new SAVexelonCoefficientCache(decompositionLevel - 1, this, bytesPerSample_));
  return slot.get();
}

void SAVexelonPixelInterface::DropCoefficientCache(int decompositionLevel) {
  if (decompositionLevel < 0 || decompositionLevel >= kCacheSlots || !caches_[decompositionLevel]) return;
  caches_[decompositionLevel]->Clear();
  caches_[decompositionLevel].reset();
}

// ---------------------------------------------------------------------------
// Quant levels

int SAVexelonPixelInterface::QuantValue(int quantLevel, int level) {
  return VexelonComputeQuantValue(static_cast<short>(quantBitDepth_), static_cast<short>(xformLevels_),
                                  static_cast<short>(std::min(rows_, cols_)), static_cast<short>(level),
                                  static_cast<short>(quantLevel));
}

int SAVexelonPixelInterface::BestEquivQuantLevel(int level, int quantLevel) {
  const int band = level == xformLevels_ || level == -1 ? -1 : level + 1;
  if (quantLevel <= 0) return quantLevel;
  // The steps of a band do not always grow with the quant level (a coarse
  // band may have a step of 1 at quant level 2 and another at 1): the
  // smallest quant level of the same step is searched from 0, so a band
  // held at step 1 is exact whatever quality it was asked at.
  // A step below 1 (a quantiser finer than the coefficients, as a first
  // response taken exactly gives at quality 1) keeps them as exactly as
  // step 1 does: the servers answer both with the stored coefficients.
  const auto stepOf = [&](int q) { return std::max(QuantValue(q, band), 1); };
  const int step = stepOf(quantLevel);
  for (int q = 0; q < quantLevel; ++q)
    if (stepOf(q) == step) return q;
  return quantLevel;
}

// ---------------------------------------------------------------------------
// Planning, fetching and applying blocks

int SAVexelonPixelInterface::ProcessIssueApply(Request& request, iModalityProcessor*) {
  const int level = request.GetLevel();
  if (!ValidLevel(level)) return 0;
  int r0, rows, c0, cols;
  RegionAtLevel(request.GetFromRow(), request.GetRows(), level, r0, rows);
  RegionAtLevel(request.GetFromCol(), request.GetCols(), level, c0, cols);
  return ProcessIssueApply(request, r0, rows, c0, cols, level, request.GetDesiredQuantLevel());
}

int SAVexelonPixelInterface::ProcessIssueApply(Request& request, int r0, int rows, int c0, int cols, int level,
                                               int quantLevel) {
  ImageLock lock(GetMutex());
  try {
    if (!ValidLevel(level)) return 0;
    if (!outdated_.empty()) {
      CALPENO_LOG(LM_ERROR, "SAVexelonPixelInterface::ProcessIssueApply: level %d of image %C is not composed: %C\n",
                  level, imageKey_.c_str(), outdated_.c_str());
      return -1;
    }
    if (!views_[xformLevels_]) {
      // Refused whole at its initialisation: nothing can be composed.
      ACE_CString why;
      if (!Corrupted(why)) return 0;
      CALPENO_LOG(LM_ERROR, "SAVexelonPixelInterface::ProcessIssueApply: level %d of image %C is not composed: %C\n",
                  level, imageKey_.c_str(), why.c_str());
      return -1;
    }
    // Only the part of the region inside the level is planned.
    const int top = std::max(r0, 0), left = std::max(c0, 0);
    const int bottom = static_cast<int>(std::min<int64_t>(int64_t(r0) + rows, RowsAt(level)));
    const int right = static_cast<int>(std::min<int64_t>(int64_t(c0) + cols, ColsAt(level)));
    if (bottom <= top || right <= left) return 0;
    // The sections of the views the region needs are made on the decode
    // pool while the request is out; however this ends, they are made (or
    // their views gone) before it returns.
    struct Planning {
      SAVexelonPixelInterface& self;
      explicit Planning(SAVexelonPixelInterface& s) : self(s) { self.planning_ = true; }
      ~Planning() {
        self.planning_ = false;
        try {
          self.FinishSections();
        } catch (...) {
          // Said by the operation that ended first.
        }
      }
    } planning(*this);
    const int n =
        ProcessRequest(request, top, bottom - top, left, right - left, level, BestEquivQuantLevel(level, quantLevel));
    planning_ = false;
    if (n > 0 && !sectionsPending_.empty()) {
      sectionsMade_ = std::make_shared<SectionsMade>();
      for (int pending : sectionsPending_) sectionsMade_->views.push_back(views_[pending].get());
      std::shared_ptr<SectionsMade> sections = sectionsMade_;
      makingSections_ = DecodeTaskThreadpool::Instance()->Start([sections] { sections->Make(); });
    } else {
      FinishSections();
    }
    if (n > 0) {
      IssueRequest(request);
      ApplyRequest(request);
      RecomputeMemUsage();
      // Blocks the region needs are missing: its views cannot be composed.
      if (ApplyFailed()) {
        ACE_CString why;
        if (!Corrupted(why)) why = "an answer could not be applied";
        CALPENO_LOG(LM_ERROR,
                    "SAVexelonPixelInterface::ProcessIssueApply: the servers' answers for level %d of image %C "
                    "were not applied: %C\n",
                    level, imageKey_.c_str(), why.c_str());
        return -1;
      }
    }
    return n;
  } catch (const ViewUnavailable& e) {
    SA_LOG_FAILURE("SAVexelonPixelInterface::ProcessIssueApply", LM_ERROR, e);
    return -1;
  } catch (const ImageChanged& e) {
    SA_LOG_FAILURE("SAVexelonPixelInterface::ProcessIssueApply", LM_ERROR, e);
    return -1;
  } catch (const std::exception& e) {
    // Whatever else stopped the request (no transport could answer, a
    // study file that changed or went under the read) leaves the region
    // without the blocks it lacks: a failure, never "nothing was needed".
    SA_LOG_FAILURE("SAVexelonPixelInterface::ProcessIssueApply", LM_ERROR, e);
  } catch (...) {
    SA_LOG_UNKNOWN("SAVexelonPixelInterface::ProcessIssueApply");
  }
  return -1;
}

int SAVexelonPixelInterface::ProcessRequest(Request& request, int r0, int rows, int c0, int cols, int level,
                                            int quantLevel) {
  const int q = BestEquivQuantLevel(level, quantLevel);
  SAZoomLevelView* view = views_[level].get();
  if (view && view->GetFullyComposed()) {
    if (BestEquivQuantLevel(level, view->GetMaxQuantLevel()) <= q) return request.GetNumRequests();
    if (level == xformLevels_) {
      view->ProcessRequest(request, r0, rows, c0, cols, level, q);
      return request.GetNumRequests();
    }
  }
  // Everything above the top comes with the top view.
  if (level >= xformLevels_) return request.GetNumRequests();
  int sr, sc, r1, rows1, c1, cols1, rowMargin, colMargin, rowOffset, colOffset;
  bool atLeft, atRight, atTop, atBottom;
  wavelet_->ComputeMatrixCoeffBounds(r0, rows, c0, cols, RowsAt(level), ColsAt(level), sr, sc, r1, rows1, c1, cols1,
                                     rowMargin, colMargin, rowOffset, colOffset, atLeft, atRight, atTop, atBottom);
  ProcessRequest(request, r1, rows1, c1, cols1, level + 1, q);
  GetCoefficientCache(level + 1, true)
      ->ProcessRequest(request, r1, rows1, c1, cols1, static_cast<short>(QuantValue(q, level + 1)),
                       static_cast<short>(q));
  if (!views_[level]) CreateZLViewAt(static_cast<unsigned short>(level));
  return request.GetNumRequests();
}

void SAVexelonPixelInterface::IssueRequest(Request& request) {
  request.SetImageKey(imageKey_);
  request.SetAnsweredVersion(std::string());
  GetProvider()->GetCoefficients(version_, request);
  // Blocks of another version of the image (copied over, or recoded in
  // place, since the views were composed) would compose with the views'
  // coarser levels into samples of neither: none of them is applied, and
  // nothing more is composed or answered.
  const std::string& answered = request.GetAnsweredVersion();
  if (imageVersion_.empty() || answered.empty() || answered == imageVersion_) return;
  outdated_ = "image " + std::string(imageKey_.c_str()) + " changed since it was initialised (version " +
              imageVersion_ + ", now " + answered + "): initialise it again";
  request.EraseRequests(request.GetNumRequests());
  throw ImageChanged(outdated_);
}

bool SAVexelonPixelInterface::Outdated(ACE_CString& why) const {
  ImageLock lock(GetMutex());
  if (outdated_.empty()) return false;
  why = outdated_.c_str();
  return true;
}

void SAVexelonPixelInterface::ApplyRequest(Request& request) {
  ImageLock lock(GetMutex());
  const int desired = request.GetDesiredQuantLevel();
  currentQuantLevel_ = static_cast<short>(desired);
  applyFailed_ = false;
  bool wholeLevel[kCacheSlots] = {};
  bool changed[kCacheSlots] = {};
  int applied = 0;
  try {
    // Whole levels decode together (the pool is never idle between them);
    // they are counted, marked and applied in turn below.
    std::vector<DecodedAhead> ahead;
    DecodeBlocksAhead(request, ahead);
    FinishSections();
    for (; applied < request.GetNumRequests(); ++applied) {
      PartitionRequest& p = *request.GetRequest(applied);
      if (p.GetLevel() == -1) {
        std::unique_ptr<unsigned char[]> residual(DecodeServerZLVResidualResponse(p));
        if (residual) {
          views_[xformLevels_]->ApplyResidual(p, residual.get());
          views_[xformLevels_]->UpdateQuantLevels();
        }
        continue;
      }
      SAVexelonCoefficientCache* cache = GetCoefficientCache(p.GetLevel(), true);
      if (!cache)
        throw std::out_of_range("a block of decomposition level " + std::to_string(p.GetLevel()) +
                                " in an image of " + std::to_string(xformLevels_) + " levels");
      const bool decodedAhead = size_t(applied) < ahead.size() && ahead[size_t(applied)].ready;
      cache->ApplyResponse(
          p, CoefficientBuffer(decodedAhead ? TakeDecodedAhead(p, ahead[size_t(applied)]) : DecodeServerCoeffResponse(p)));
      const int level = p.GetLevel() - 1;
      if (p.IsFullLevel()) {
        wholeLevel[level] = changed[level] = true;
      } else if (views_[level] && p.GetFrom() > 1) {
        changed[level] = true;
      }
    }
    request.EraseRequests(applied);
    RebuildViews(wholeLevel, changed, static_cast<short>(desired));
  } catch (const ViewUnavailable&) {
    // Not a block that failed: the request as a whole cannot be served.
    request.EraseRequests(applied);
    throw;
  } catch (const std::exception& e) {
    request.EraseRequests(applied);
    applyFailed_ = true;
    SA_LOG_FAILURE("SAVexelonPixelInterface::ApplyRequest", LM_DEBUG, e);
  } catch (...) {
    request.EraseRequests(applied);
    applyFailed_ = true;
    SA_LOG_UNKNOWN("SAVexelonPixelInterface::ApplyRequest");
  }
}

void SAVexelonPixelInterface::DecodeBlocksAhead(Request&, std::vector<DecodedAhead>&) {}

unsigned char* SAVexelonPixelInterface::TakeDecodedAhead(PartitionRequest& request, DecodedAhead& ahead) {
  if (ahead.noMemory) throw std::bad_alloc();
  CountReceived(request.GetDataLength());
  if (ahead.failure) std::rethrow_exception(ahead.failure);
  return ahead.buffer.release();
}

// ---------------------------------------------------------------------------
// Views

namespace {

// One plane's synthesis from a low band and an interleaved detail buffer
// (each row: first band, second band, third band); windowSum as
// SynthesizeMatrix gives it.
template <class T>
void Synthesize(MatrixWavelet& wavelet, T* out, int rows, int cols, int outStride, T* low, int lowStride, T* detail,
                int detailCols, uint32_t* windowSum) {
  wavelet.SynthesizeMatrix(MatrixSamples(out), rows, cols, outStride, MatrixSamples(low), lowStride,
                           MatrixSamples(detail), 3 * detailCols, MatrixSamples(detail + detailCols), 3 * detailCols,
                           MatrixSamples(detail + 2 * detailCols), 3 * detailCols, true, true, true, true, windowSum);
}

// Runs piece over [0, count) on the calling thread and the decode pool's
// threads, in small chunks taken in turn: a thread that the machine's load
// keeps waiting finds the work taken by the others when it gets to run,
// rather than holding up its fixed share.
void ShareWithPool(int count, const MatrixWavelet::PassPiece& piece) {
  DecodeTaskThreadpool* pool = DecodeTaskThreadpool::Instance();
  const int workers = std::min(count, pool->ThreadCount() + 1);
  if (workers <= 1) {
    piece(0, count);
    return;
  }
  const int chunk = std::max(1, count / (4 * workers));
  std::atomic<int> next(0);
  std::atomic<bool> failed(false);
  pool->Run(workers, [&](int, int) {
    while (!failed.load(std::memory_order_relaxed)) {
      const int first = next.fetch_add(chunk, std::memory_order_relaxed);
      if (first >= count) return;
      try {
        piece(first, std::min(first + chunk, count));
      } catch (...) {
        failed = true;
        throw;
      }
    }
  });
}

// About this many bytes of a view go into its section per write while the
// view is still being composed: a band small enough to be still in the
// processor's cache when it is copied, large enough to keep the writes few.
constexpr int64_t kFollowedBandBytes = int64_t(256) << 10;

// The rows of a view being composed (counted through its planes), handed to
// one writer as they become final: the composition says which rows its
// last pass has finished (from any thread, in any order), and the writer
// writes the rows final from the top down, a band at a time, into the
// view's section while the rest still compose. One writer, writing in row
// order, never queues on the section file's lock behind another.
class RowsFollower {
 public:
  RowsFollower(int rows, int bandRows) : final_(size_t(std::max(rows, 0)), 0), bandRows_(std::max(bandRows, 1)) {}

  // Rows [first, last) hold their final samples.
  void Rebuilt(int first, int last) {
    std::lock_guard<std::mutex> guard(lock_);
    first = std::max(first, 0);
    last = std::min(last, Rows());
    for (int r = first; r < last; ++r) final_[size_t(r)] = 1;
    while (finalRows_ < Rows() && final_[size_t(finalRows_)]) ++finalRows_;
    // The writer is woken for a whole band, or for the last rows.
    if (finalRows_ - told_ >= bandRows_ || (finalRows_ == Rows() && told_ < Rows())) {
      told_ = finalRows_;
      ready_.notify_one();
    }
  }
  // Every row holds its final samples (the composition has ended).
  void AllRebuilt() { Rebuilt(0, Rows()); }
  // The composition failed: the writer leaves with what it wrote.
  void Abandon() {
    std::lock_guard<std::mutex> guard(lock_);
    abandoned_ = true;
    ready_.notify_one();
  }
  // The writer: rows go to `write(first, count)` as they become final, until
  // every row is written or the composition is abandoned. A failed write
  // is let out (the rest are not written).
  template <class Write>
  void Follow(const Write& write) {
    int written = 0;
    while (written < Rows()) {
      int upTo;
      {
        std::unique_lock<std::mutex> guard(lock_);
        ready_.wait(guard, [&] {
          return abandoned_ || finalRows_ == Rows() || finalRows_ - written >= bandRows_;
        });
        if (abandoned_) return;
        upTo = finalRows_;
      }
      write(written, upTo - written);
      written = upTo;
    }
  }

 private:
  int Rows() const { return static_cast<int>(final_.size()); }

  std::mutex lock_;
  std::condition_variable ready_;
  std::vector<char> final_;
  const int bandRows_;
  int finalRows_ = 0;  // rows 0 .. finalRows_ - 1 are final
  int told_ = 0;       // the writer was last woken for this many
  bool abandoned_ = false;
};

// The whole view of a level (rows x cols per plane) from the low band
// (e x f per plane, the view above) and the interleaved detail bands of the
// level below it (e rows of 3 x f per plane). Answers the first plane's
// wrapping sum, taken as its rows are written.
//
// The 5/3 transform composes straight from the bands: its one-level
// synthesis reads them where they are (as if laid into the view as the
// codec's own buffer keeps them: low band top left, first detail band top
// right, second bottom left, third bottom right, each cut to the size the
// level uses) and makes the view a strip of rows at a time, with its own
// column and row kernels. That gives the same samples as the window
// synthesis, which the other transform goes through.
// `follower`, when given, is told which rows of the view are final as the
// composition goes.
template <class T>
uint32_t ComposeLevel(MatrixWavelet& wavelet, T* out, int rows, int cols, const T* low, const T* detail, int e,
                      int f, int planes, RowsFollower* follower) {
  uint32_t firstPlaneSum = 0;
  Z5_3_Wavelet<T>* fiveThree = dynamic_cast<Z5_3_Wavelet<T>*>(&wavelet);
  const bool inPlace = fiveThree && e == (rows + 1) / 2 && f == (cols + 1) / 2;
  // The strips of the 5/3 synthesis keep no state: a large level's are
  // shared with the decode pool.
  const MatrixWavelet::PassSpread spread = ShareWithPool;
  for (int p = 0; p < planes; ++p) {
    T* plane = out + size_t(p) * rows * cols;
    const T* lowPlane = low + size_t(p) * e * f;
    const T* detailPlane = detail + size_t(p) * e * f * 3;
    if (!inPlace) {
      uint32_t sum = 0;
      Synthesize(wavelet, plane, rows, cols, cols, const_cast<T*>(lowPlane), f, const_cast<T*>(detailPlane), f,
                 p == 0 ? &sum : nullptr);
      if (p == 0) firstPlaneSum = sum;
      if (follower) follower->Rebuilt(p * rows, (p + 1) * rows);
      continue;
    }
    int sum = 0;
    const MatrixWavelet::PassPiece rebuilt = [follower, p, rows](int first, int last) {
      follower->Rebuilt(p * rows + first, p * rows + last);
    };
    fiveThree->SynthesizeLevelFromBands(plane, rows, cols, lowPlane, detailPlane, 3 * long(f), &spread,
                                        p == 0 ? &sum : nullptr, follower ? &rebuilt : nullptr);
    if (p == 0) firstPlaneSum = static_cast<uint32_t>(sum);
  }
  return firstPlaneSum;
}

}  // namespace

// The rebuild of one level's view from the view above and the level's
// detail bands. RebuildZLV takes it through its steps in order:
//  1. GatherDetailBands: the three detail bands of the level's cache, read
//     where the cache keeps a whole level, else gathered into a buffer.
//  2. TakeView: the level's view, made when missing; not whole while it
//     is rewritten.
//  3. GatherLowBand: the view above, as its own rebuild composed it when
//     that rebuild is at hand, else read from its section; tested as a read
//     of the section is.
//  4. StartRowWriter (while ApplyRequest rebuilds): one writer on the decode
//     pool follows the rows the composition finishes into the view's
//     section, a band of about 256 KiB at a time, in order.
//  5. Compose: the view's samples in private memory, straight from the
//     bands a strip of rows at a time where the transform allows it.
//  6. ReleaseBands, then either WriteAll (no writer: the samples go into
//     the section at once) or the writer finishes on its own while the next
//     level down composes from Samples(), and EndWrite waits for it.
//  7. Mark, once the samples are in the section: quant levels, whole (or
//     whole again when it was and is refined in part), the checksum tested
//     with the sum taken as the rows were composed.
// A failure at any step leaves the view unmarked: a rebuild dropped before
// its write ended lets its writer go with what it wrote and waits for it
// before its samples go.
class SAVexelonPixelInterface::LevelRebuild {
 public:
  // `upper` is the view of level + 1, whole or to be whole.
  LevelRebuild(SAVexelonPixelInterface& image, int level, short quantLevel, bool full, SAZoomLevelView* upper)
      : image_(image),
        level_(level),
        quantLevel_(quantLevel),
        full_(full),
        rows_(image.RowsAt(level)),
        cols_(image.ColsAt(level)),
        upper_(upper) {}
  ~LevelRebuild() {
    if (follower_) follower_->Abandon();
  }
  LevelRebuild(const LevelRebuild&) = delete;
  LevelRebuild& operator=(const LevelRebuild&) = delete;

  int Level() const { return level_; }
  // Whole: asked for, and the level's details all arrived (known once
  // composed).
  bool Whole() const { return whole_; }
  // The samples composed, exactly as they go into the section.
  const unsigned char* Samples() const { return samples_.get(); }
  // The writer has not been waited for yet.
  bool Writing() const { return writing_ != nullptr; }

  void GatherDetailBands() {
    cache_ = image_.GetCoefficientCache(level_ + 1, true);
    const short step = static_cast<short>(image_.QuantValue(quantLevel_, level_ + 1));
    e_ = upper_->GetRows();
    f_ = upper_->GetCols();
    detail_ = cache_->GetWholeLevel();
    if (detail_) return;
    gathered_.reset(new (std::nothrow) unsigned char[SampleBytes(e_, f_) * 3]);
    if (!gathered_) throw std::runtime_error("VexelonPixelInterface::NoCheckBuildZLV could not allocated memory\n");
    cache_->GetRegion(0, e_, 0, f_, step, gathered_.get());
    detail_ = gathered_.get();
  }

  void TakeView() {
    if (!image_.views_[level_]) image_.CreateZLViewAt(static_cast<unsigned short>(level_));
    view_ = image_.views_[level_].get();
    // Rewritten from here on: a view that held its whole level (at a
    // lossier quality) is not whole while its section is a mix of old and
    // new rows.
    wasWhole_ = view_->GetFullyComposed();
    view_->SetFullyComposed(false);
    view_->Unpublish();
  }

  // `above`: the rebuild of the level above while its samples are at hand,
  // else null. The views are composed in private memory and written into
  // their sections whole: a section's pages reached through a mapping would
  // take a fault each, every time.
  void GatherLowBand(const LevelRebuild* above) {
    if (above && above->Samples()) {
      lowSamples_ = above->Samples();
    } else {
      low_ = NewSamples(SampleBytes(e_, f_));
      upper_->ReadRows(0, e_, low_.get());
      lowSamples_ = low_.get();
    }
    // The test a read of the section makes, when the view above is due it.
    upper_->TestSamples(lowSamples_);
    samples_ = NewSamples(SampleBytes(rows_, cols_));
  }

  // Done in Wait when no pool thread is free for it (every row is final by
  // then).
  void StartRowWriter() {
    const int64_t rowBytes = int64_t(image_.bytesPerSample_) * cols_;
    follower_ = std::make_shared<RowsFollower>(
        image_.planes_ * rows_,
        static_cast<int>(std::max<int64_t>(1, kFollowedBandBytes / std::max<int64_t>(rowBytes, 1))));
    SAZoomLevelView* view = view_;
    const unsigned char* samples = samples_.get();
    std::shared_ptr<RowsFollower> follower = follower_;
    writing_ = DecodeTaskThreadpool::Instance()->Start([view, samples, follower] {
      follower->Follow([&](int first, int count) { view->WriteSampleRows(samples, first, count); });
    });
  }

  void Compose() {
    MatrixWavelet& wavelet = *image_.wavelet_;
    const int planes = image_.planes_;
    RowsFollower* follower = follower_.get();
    if (image_.bytesPerSample_ == 4)
      firstPlaneSum_ = ComposeLevel<int>(wavelet, reinterpret_cast<int*>(samples_.get()), rows_, cols_,
                                         reinterpret_cast<const int*>(lowSamples_),
                                         reinterpret_cast<const int*>(detail_), e_, f_, planes, follower);
    else
      firstPlaneSum_ = ComposeLevel<short>(wavelet, reinterpret_cast<short*>(samples_.get()), rows_, cols_,
                                           reinterpret_cast<const short*>(lowSamples_),
                                           reinterpret_cast<const short*>(detail_), e_, f_, planes, follower);
    if (follower) follower->AllRebuilt();
    // A level whose details did not all arrive is not whole, whatever asked.
    whole_ = full_ && cache_->IsComplete();
  }

  // The bands are not read again (the samples above may go next).
  void ReleaseBands() {
    low_.reset();
    lowSamples_ = nullptr;
    gathered_.reset();
    detail_ = nullptr;
  }

  void WriteAll() { view_->WriteSamples(samples_.get()); }

  // Waits for the writer, once; its failure is thrown and the view left
  // unmarked.
  void EndWrite() {
    std::unique_ptr<DecodeTaskThreadpool::Started> writing = std::move(writing_);
    writing->Wait();
    Mark();
  }

  void Mark() {
    view_->UpdateQuantLevels();
    if (whole_) {
      view_->SetFullyComposed(true);
      // The level's coefficients go once the view holds them exactly, what
      // ever quality was asked: an exact request answered from a lossy
      // level above keeps them for its refinement.
      if (view_->GetMaxQuantLevel() == 0) image_.DropCoefficientCache(level_ + 1);
    } else if (wasWhole_) {
      // Still the whole level, refined in part.
      view_->SetFullyComposed(true);
    }
    // The sum was taken as the rows were written: a view due its checksum
    // test is not read again for it.
    view_->TestComposedSum(firstPlaneSum_);
  }

 private:
  size_t SampleBytes(int rows, int cols) const {
    return size_t(image_.bytesPerSample_) * image_.planes_ * rows * cols;
  }

  SAVexelonPixelInterface& image_;
  const int level_;
  const short quantLevel_;
  const bool full_;
  const int rows_, cols_;
  SAZoomLevelView* const upper_;
  int e_ = 0, f_ = 0;  // the bands' rows and columns (the view above's)
  SAVexelonCoefficientCache* cache_ = nullptr;
  SAZoomLevelView* view_ = nullptr;
  Bytes gathered_;
  const unsigned char* detail_ = nullptr;
  Bytes low_;
  const unsigned char* lowSamples_ = nullptr;
  Bytes samples_;
  uint32_t firstPlaneSum_ = 0;
  bool whole_ = false;
  bool wasWhole_ = false;  // the view held its whole level before this rewrite
  // The row writer, after the samples it reads: it has ended before they
  // go.
  std::shared_ptr<RowsFollower> follower_;
  std::unique_ptr<DecodeTaskThreadpool::Started> writing_;
};

void SAVexelonPixelInterface::RebuildZLV(int level, short quantLevel, bool full) {
  if (level < 0 || level >= xformLevels_)
    throw std::out_of_range("SAVexelonPixelInterface::RebuildZLV: level " + std::to_string(level));
  SAZoomLevelView* upper = ViewAbove(level, quantLevel, full);
  auto rebuild = std::make_unique<LevelRebuild>(*this, level, quantLevel, full, upper);
  rebuild->GatherDetailBands();
  rebuild->TakeView();
  rebuild->GatherLowBand(lastRebuilt_ && lastRebuilt_->Level() == level + 1 ? lastRebuilt_.get() : nullptr);
  // While rebuilding, the view goes into its section as its rows are
  // composed (the write of what is left, if any, goes on while the next
  // level down composes).
  if (rebuilding_) rebuild->StartRowWriter();
  rebuild->Compose();
  // The view above, if it was still going into its section, is there now.
  FinishRebuiltView();
  rebuild->ReleaseBands();
  lastRebuilt_.reset();
  wavelet_->releaseBuffer();
  if (rebuilding_) {
    lastRebuilt_ = std::move(rebuild);
    return;
  }
  rebuild->WriteAll();
  rebuild->Mark();
}

SAZoomLevelView* SAVexelonPixelInterface::ViewAbove(int level, short quantLevel, bool full) {
  // The view above on its way into its section is this level's low band
  // when it will be whole.
  const bool aboveComing =
      lastRebuilt_ && lastRebuilt_->Writing() && lastRebuilt_->Level() == level + 1 && lastRebuilt_->Whole();
  if (aboveComing) return views_[level + 1].get();
  FinishRebuiltView();
  SAZoomLevelView* upper = views_[level + 1].get();
  if (upper && upper->GetFullyComposed()) return upper;
  RebuildZLV(level + 1, quantLevel, full);
  return views_[level + 1].get();
}

void SAVexelonPixelInterface::FinishRebuiltView() {
  if (lastRebuilt_ && lastRebuilt_->Writing()) lastRebuilt_->EndWrite();
}

void SAVexelonPixelInterface::RebuildViews(const bool (&wholeLevel)[kCacheSlots], const bool (&changed)[kCacheSlots],
                                           short quantLevel) {
  // Each rebuilt view hands its samples to the next level down; what is
  // left of them goes when the rebuilding ends, however it ends.
  struct Rebuilding {
    SAVexelonPixelInterface& self;
    explicit Rebuilding(SAVexelonPixelInterface& s) : self(s) { self.rebuilding_ = true; }
    ~Rebuilding() {
      // A write still under way (the rebuilding ended by a failure) ends
      // before its samples go.
      self.lastRebuilt_.reset();
      self.rebuilding_ = false;
    }
  } rebuilding(*this);
  try {
    for (int level = xformLevels_ - 1; level >= 0; --level) {
      const bool whole = wholeLevel[level];
      if (!whole && !(changed[level] && views_[level])) continue;
      if (!views_[level]) CreateZLViewAt(static_cast<unsigned short>(level));
      RebuildZLV(level, quantLevel, whole);
    }
    FinishRebuiltView();
  } catch (...) {
    // The view written last was in its section before this failure came
    // (its own failure comes first).
    FinishRebuiltView();
    throw;
  }
}

int SAVexelonPixelInterface::ExecuteRequest(ReconstructionTarget& target, iModalityProcessor*) {
  ImageLock lock(GetMutex());
  try {
    // The image changed: its views are of a version that is no longer the
    // image's.
    if (!outdated_.empty()) return -1;
    const int level = static_cast<int16_t>(target.level);
    const int quantLevel = static_cast<int16_t>(target.quantLevel);
    SAZoomLevelView* view = ValidLevel(level) ? views_[level].get() : nullptr;
    if (!view) return -1;
    const int r0 = target.firstRow, rows = target.rows, c0 = target.firstCol, cols = target.cols;
    if (r0 < 0 || c0 < 0 || rows <= 0 || cols <= 0 || int64_t(r0) + rows > view->GetRows() ||
        int64_t(c0) + cols > view->GetCols())
      return -1;
    if (view->GetFullyComposed()) {
      // The viewer reads the view's section directly: an exact view is held
      // against its level's checksum before it is answered as done.
      view->TestSection();
      const int r = view->RegionalQuantLevel(r0, rows, c0, cols);
      // The top view improves only through its residuals.
      if (r <= quantLevel || level == xformLevels_) {
        view->Publish();
        return r;
      }
    }
    // The top view is whole from the initialisation on, unless it failed its
    // check.
    if (level == xformLevels_) return -1;
    currentQuantLevel_ = static_cast<short>(std::min<int>(currentQuantLevel_, quantLevel));
    SAVexelonCoefficientCache* cache = GetCoefficientCache(level + 1, true);
    int result;
    if (view->EqualDimensions(rows, cols) || cache->IsComplete()) {
      // The whole view, composed in private memory and written into its
      // section whole; a failed reconstruction leaves the view as it was.
      Bytes whole = NewSamples(size_t(bytesPerSample_) * planes_ * view->GetRows() * view->GetCols());
      struct Composing {
        const unsigned char*& slot;
        Composing(const unsigned char*& s, const unsigned char* buffer) : slot(s) { slot = buffer; }
        ~Composing() { slot = nullptr; }
      } composing(viewBeingComposed_, whole.get());
      composition_ = Composition();
      // A view whole at a lossier quality is not whole while it is
      // rewritten (a reader going by the flag would read a mix).
      const bool wasWhole = view->GetFullyComposed();
      view->SetFullyComposed(false);
      result = Reconstruct(0, view->GetRows(), 0, view->GetCols(), level, static_cast<short>(quantLevel),
                           whole.get(), bytesPerSample_, view->GetCols());
      if (result < 0) view->SetFullyComposed(wasWhole);  // the section is as it was
      if (result >= 0) {
        // Never answered as a whole view while its section lacks it: a
        // failed write leaves it not whole.
        view->WriteSamples(whole.get());
        // The quant levels the view now holds, before anything goes by
        // them (its checksum test among them).
        view->UpdateQuantLevels();
        // The answer is the quality the view now holds, as GetMaxQuantLevelAt
        // and any later answer give it.
        const int held = view->RegionalQuantLevel(r0, rows, c0, cols);
        if (held >= 0) result = held;
        // The section holds the level now: only from here on is it whole.
        if (composition_.whole) {
          view->SetFullyComposed(true);
          if (composition_.summed) view->TestComposedSum(composition_.firstPlaneSum);
        } else if (wasWhole) {
          view->SetFullyComposed(true);
        }
      }
    } else {
      std::unique_ptr<unsigned char[]> buffer(new unsigned char[size_t(planes_) * rows * cols * bytesPerSample_]);
      result = Reconstruct(r0, rows, c0, cols, level, static_cast<short>(quantLevel), buffer.get(), bytesPerSample_,
                           cols);
      // A failed reconstruction leaves the view as it was. A whole view is
      // not whole while a region of it is rewritten.
      if (result >= 0) {
        const bool wasWhole = view->GetFullyComposed();
        view->SetFullyComposed(false);
        view->PutRegion(r0, rows, c0, cols, buffer.get());
        view->SetFullyComposed(wasWhole);
        // The region holds the quality it was reconstructed at, whatever
        // the view held there before.
        view->RegionComposed(r0, rows, c0, cols, result);
        result = view->RegionalQuantLevel(r0, rows, c0, cols);
      }
    }
    if (view->GetFullyComposed()) view->TestSection();
    // An exact level, whole and past its check, goes under the image's
    // shared name before it is answered, for the viewers that read it there.
    view->Publish();
    if (bytesPerSample_ == 4 && target.bytesPerSample == 2) target.dataIsUnsigned = Unsigned() ? 1 : 0;
    return result;
  } catch (const std::exception& e) {
    SA_LOG_FAILURE("SAVexelonPixelInterface::ExecuteRequest", LM_DEBUG, e);
  } catch (...) {
    SA_LOG_UNKNOWN("SAVexelonPixelInterface::ExecuteRequest");
  }
  // A failure is never a quant level: the view does not hold the region.
  return -1;
}

void SAVexelonPixelInterface::ViewComposed(bool summed, uint32_t firstPlaneSum) {
  composition_.whole = true;
  composition_.summed = summed;
  composition_.firstPlaneSum = firstPlaneSum;
}

void SAVexelonPixelInterface::Decache() {
  ImageLock lock(GetMutex());
  try {
    for (int level = 0; level < xformLevels_; ++level) {
      views_[level].reset();
      DropCoefficientCache(level + 1);
    }
  } catch (const std::exception& e) {
    SA_LOG_FAILURE("SAVexelonPixelInterface::Decache", LM_DEBUG, e);
  } catch (...) {
    SA_LOG_UNKNOWN("SAVexelonPixelInterface::Decache");
  }
}

int SAVexelonPixelInterface::HighestResLevelAvailable() const {
  ImageLock lock(GetMutex());
  for (int level = 0; level <= xformLevels_ && level < kViewSlots; ++level)
    if (views_[level]) return level;
  return -1;
}

int SAVexelonPixelInterface::ClosestResLevelAvailable(int level) {
  ImageLock lock(GetMutex());
  const int top = std::min(xformLevels_, kViewSlots - 1);
  for (int l = std::min(level, top); l >= 0; --l)
    if (views_[l]) return l;
  for (int l = std::max(level + 1, 0); l <= top; ++l)
    if (views_[l]) return l;
  return -1;
}

int SAVexelonPixelInterface::RecomputeMemUsage() {
  ImageLock lock(GetMutex());
  int64_t sum = 0;
  try {
    for (int level = 0; level <= xformLevels_ && level < kViewSlots; ++level)
      if (views_[level]) sum += views_[level]->MemUsage();
    for (int level = 1; level <= xformLevels_ && level < kCacheSlots; ++level)
      if (caches_[level]) sum += caches_[level]->MemUsage();
  } catch (const std::exception& e) {
    // The sum so far, said to be partial.
    CALPENO_LOG(LM_WARNING, "SAVexelonPixelInterface::RecomputeMemUsage: %C; the %d bytes counted so far are short\n",
                e.what(), static_cast<int>(std::min<int64_t>(sum, INT32_MAX)));
  } catch (...) {
    CALPENO_LOG(LM_WARNING,
                "SAVexelonPixelInterface::RecomputeMemUsage: Unknown exception; the %d bytes counted so far are short\n",
                static_cast<int>(std::min<int64_t>(sum, INT32_MAX)));
  }
  return static_cast<int>(std::min<int64_t>(sum, INT32_MAX));
}

short SAVexelonPixelInterface::GetMaxQuantLevelAt(short level) const {
  SAZoomLevelView* view = ValidLevel(level) ? views_[level].get() : nullptr;
  return view ? static_cast<short>(view->GetMaxQuantLevel()) : -1;
}

bool SAVexelonPixelInterface::GetFullyComposedAt(short level) const {
  SAZoomLevelView* view = ValidLevel(level) ? views_[level].get() : nullptr;
  return view && view->GetFullyComposed();
}

int SAVexelonPixelInterface::ReconstructedRegionQuantLevel(int r0, int rows, int c0, int cols, int level) {
  ImageLock lock(GetMutex());
  try {
    // What the region is made of now, level by level: never the provider's
    // default quality nor the last one asked for. A view rebuilt at quant
    // level 3 while the default is 0 stands at 3 (and is not held against
    // the exact level's checksum); a view refined to 0 while the last
    // request was lossy stands at 0.
    if (!ValidLevel(level)) return -1;
    if (level == xformLevels_) return views_[level] ? views_[level]->RegionalQuantLevel(r0, rows, c0, cols) : -1;
    if (!wavelet_) return -1;
    // Every coefficient the region is synthesised from, as a reconstruction
    // reads them (the filters' margins included; a pixel row at the level's
    // edge still has its coefficient row).
    int sr, sc, r1, rows1, c1, cols1, rowMargin, colMargin, rowOffset, colOffset;
    bool atLeft, atRight, atTop, atBottom;
    wavelet_->ComputeMatrixCoeffBounds(std::max(r0, 0), std::max(rows, 1), std::max(c0, 0), std::max(cols, 1),
                                       RowsAt(level), ColsAt(level), sr, sc, r1, rows1, c1, cols1, rowMargin,
                                       colMargin, rowOffset, colOffset, atLeft, atRight, atTop, atBottom);
    // The low band as a reconstruction takes it: the view above when it is
    // whole (whatever it was composed at), else that level reconstructed.
    SAZoomLevelView* upper = views_[level + 1].get();
    const int low = upper && upper->GetFullyComposed()
                        ? upper->RegionalQuantLevel(r1, rows1, c1, cols1)
                        : ReconstructedRegionQuantLevel(r1, rows1, c1, cols1, level + 1);
    if (low < 0) return -1;
    // The level's details: none kept once its view was composed from them
    // exactly.
    SAVexelonCoefficientCache* cache = GetCoefficientCache(level + 1, false);
    return cache ? std::max<int>(cache->RegionalQuantLevel(r1, rows1, c1, cols1), low) : low;
  } catch (const std::exception& e) {
    SA_LOG_FAILURE("SAVexelonPixelInterface::ReconstructedRegionQuantLevel", LM_DEBUG, e);
  } catch (...) {
    SA_LOG_UNKNOWN("SAVexelonPixelInterface::ReconstructedRegionQuantLevel");
  }
  return -1;
}
