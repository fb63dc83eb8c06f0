/*
 * Keeps the samples of one pixel level in a shared memory section, together with a record of how
 * good they are. Prepare sets the geometry and names, MakeSection then allocates, and samples
 * arrive through the write methods or, in the top view, as residuals added in place. A view that
 * is whole and exact can move its section under a name shared with other holders; the writing
 * methods call Unpublish first, so a shared section is not altered. Quality is held per partition
 * and, below the top, per sample once a region was composed by itself. A larger quant level is a
 * worse one, and maxQuantLevel_ sums up the view.
 */
#include "soloframe/CoeffEngine/SAZoomLevelView.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "memory/memproxy/MemoryAllocation.h"
#include "platform/DurabilitySeam.h"
#include "platform/Log.h"
#include "soloframe/CoeffEngine/SAVexelonPixelInterface.h"
#include "soloframe/Framework/ZLViewName.h"
#include "soloframe/Transport/SACoeffProviderImpl.h"
#include "vexelon/Transform/CodecMgr/DecodeMgr.h"

namespace {

// Rounds up, so a partly filled last partition counts: 130 rows by 64 give (130 + 63) / 64 = 3.
// The sum is taken in 64 bits so that a value near the int limit does not overflow.
int CeilDiv(int value, int by) { return static_cast<int>((int64_t(value) + by - 1) / by); }

}  // namespace

SAZoomLevelView::SAZoomLevelView() = default;

SAZoomLevelView::~SAZoomLevelView() = default;

// Both steps at once. Failure is reported by the exception MakeSection throws, not by the return
// value, which is 0 whenever there is one.
int SAZoomLevelView::Init(int rows, int cols, int planes, int pixelLevel, int partitionDimension, int quantLevel,
                          uint32_t checksum, SAVexelonPixelInterface* parent) {
  Prepare(rows, cols, planes, pixelLevel, partitionDimension, quantLevel, checksum, parent);
  MakeSection();
  return 0;
}

// Does no allocation, so the section can be made later and elsewhere by MakeSection, which needs
// the sizes and the section name set here. The parent is dereferenced at once and must not be
// null.
void SAZoomLevelView::Prepare(int rows, int cols, int planes, int pixelLevel, int partitionDimension, int quantLevel,
                              uint32_t checksum, SAVexelonPixelInterface* parent) {
  rows_ = rows;
  cols_ = cols;
  planes_ = planes;
  pixelLevel_ = pixelLevel;
  // The dimension divides in CeilDiv and in the partition lookups, so it must never be 0.
  partitionDimension_ = partitionDimension > 0 ? partitionDimension : 64;
  checksum_ = checksum;
  parent_ = parent;
  // Until a residual builds the table, this one level speaks for every partition of a top view.
  maxQuantLevel_ = quantLevel;
  partitionRows_ = CeilDiv(rows, partitionDimension_);
  partitionCols_ = CeilDiv(cols, partitionDimension_);
  top_ = parent->GetXformLevels() == pixelLevel;
  sharedName_ = SharedSectionName(*parent, pixelLevel);
  sectionName_ = OwnSectionName(*parent, pixelLevel);
}

// Built from the study, the image key and the level alone, so two interfaces on the same image
// arrive at the same name and can share one section.
std::string SAZoomLevelView::SharedSectionName(SAVexelonPixelInterface& parent, int pixelLevel) {
  return ZLViewName(parent.GetProvider()->GetStudyUID(), parent.GetImageKey(), static_cast<int16_t>(pixelLevel)).Name();
}

std::string SAZoomLevelView::OwnSectionName(SAVexelonPixelInterface& parent, int pixelLevel) {
  // No other image's shared name ('_' comes before the level there, which
  // is a number), and no other holder's.
  return SharedMemoryAllocation::OwnName(SharedSectionName(parent, pixelLevel), parent.GetViewSerial());
}

// Returns whether the view is under the shared name now. The conditions tested before
// publishTried_ is set leave a later call free to try; after that the outcome stands. A view with
// holds is not offered, because publishing unmaps the section that the holders' pointers lead
// into.
bool SAZoomLevelView::Publish() {
  if (published_ || publishTried_ || !allocation_ || holds_ > 0) return published_;
  // Sharing needs quant level 0 and, where the image gave a checksum (not 0), a test that has been
  // run.
  if (!GetFullyComposed() || maxQuantLevel_ != 0 || (checksum_ != 0 && !tested_)) return false;
  // tested_ is also set by a test that did not match, so the parent's corruption mark has to be
  // asked for separately.
  ACE_CString why;
  if (parent_->Corrupted(why)) return false;
  // Set before the attempt, so that a differing or failed outcome is not tried again at each call.
  publishTried_ = true;
  // The view's own section, whole, goes under the shared name in one step
  // (nobody finds part of it there) when the name is free: no copy of the
  // level is made. A level found there was put there as whole by its first
  // holder, and is this view's only when it holds exactly its samples.
  allocation_->UnmapAllocation();
  CALPENO_DURABLE_POINT("SAZoomLevelView.publishing");
  switch (SharedMemoryAllocation::Publish(allocation_, sharedName_)) {
    case SharedMemoryAllocation::Publishing::Named:
    case SharedMemoryAllocation::Publishing::Joined:
      published_ = true;
      break;
    case SharedMemoryAllocation::Publishing::Differs:
      CALPENO_LOG(LM_WARNING,
                  "SAZoomLevelView::Publish: %C holds another copy's level %d than this one's; the view keeps its "
                  "own\n",
                  sharedName_.c_str(), pixelLevel_);
      break;
    case SharedMemoryAllocation::Publishing::Failed:
      CALPENO_LOG(LM_WARNING, "SAZoomLevelView::Publish: level %d stays in its own section\n", pixelLevel_);
      break;
  }
  return published_;
}

// Copies the samples into a new section under the view's own name and moves the view there. The
// old section is let go only after the copy has been read and written in full; if any step fails,
// the exception leaves allocation_ and published_ as they were. publishTried_ stays set, so
// Publish does not offer the view again while it is.
void SAZoomLevelView::Unpublish() {
  if (!published_) return;
  const uint64_t bytes = uint64_t(bytesPerSample_) * planes_ * rows_ * cols_;
  std::unique_ptr<unsigned char[]> samples(DecodeMgr::NewBuffer(bytes));
  std::unique_ptr<SharedMemoryAllocation> own(new SharedMemoryAllocation(sectionName_, static_cast<uint32_t>(bytes)));
  if (!samples || !own->IsAllocated() || !allocation_->Read(0, samples.get(), static_cast<uint32_t>(bytes)) ||
      !own->Write(0, samples.get(), static_cast<uint32_t>(bytes)))
    throw std::runtime_error("SAZoomLevelView: level " + std::to_string(pixelLevel_) +
                             " cannot be taken back into a section of its own");
  allocation_->UnmapAllocation();
  allocation_ = std::move(own);
  published_ = false;
}

// Needs Prepare and the sample width first. Negative dimensions count as 0 and end in the
// exception for an empty view.
void SAZoomLevelView::MakeSection() {
  const uint64_t bytes = uint64_t(bytesPerSample_) * uint64_t(std::max(cols_, 0)) * uint64_t(std::max(planes_, 0)) *
                         uint64_t(std::max(rows_, 0));
  // The section takes 32-bit sizes and offsets. Refusing larger views here is what makes the
  // narrowing casts in the read and write methods lossless.
  if (bytes == 0 || bytes > UINT32_MAX)
    throw std::runtime_error("SAZoomLevelView::Init: a view of " + std::to_string(bytes) + " bytes for level " +
                             std::to_string(pixelLevel_));
  allocation_.reset(new SharedMemoryAllocation(sectionName_, static_cast<uint32_t>(bytes)));
  if (!allocation_->IsAllocated())
    throw std::runtime_error("SAZoomLevelView::Init: the memory budget gave no section for level " +
                             std::to_string(pixelLevel_));
}

unsigned char* SAZoomLevelView::GetData() const {
  return allocation_ ? static_cast<unsigned char*>(allocation_->GetAllocation()) : nullptr;
}

// The checksum test is put off until somebody takes the pointer, and is done on the mapped
// samples. The pointer is returned whatever the test finds; a mismatch shows in the composed flag
// and in the parent's corruption mark.
unsigned char* SAZoomLevelView::GetpucData(bool) {
  unsigned char* data = GetData();
  if (data && DueTest()) TestSum(FirstPlaneSum(data));
  return data;
}

// The sum wraps modulo 2^32. 16-bit samples are sign-extended first, so that both widths give the
// same sum for the same values: -1 adds 0xFFFFFFFF, and -1 followed by 3 sums to 2.
uint32_t SAZoomLevelView::FirstPlaneSum(const unsigned char* samples) const {
  uint32_t sum = 0;
  const size_t count = size_t(rows_) * size_t(cols_);
  if (bytesPerSample_ == 2) {
    const int16_t* values = reinterpret_cast<const int16_t*>(samples);
    for (size_t i = 0; i < count; ++i) sum += static_cast<uint32_t>(static_cast<int32_t>(values[i]));
  } else {
    const int32_t* values = reinterpret_cast<const int32_t*>(samples);
    for (size_t i = 0; i < count; ++i) sum += static_cast<uint32_t>(values[i]);
  }
  return sum;
}

// Tests samples still in the caller's memory, which spares reading the section. They must be laid
// out as the view is, with the first plane in front and no gaps between rows.
void SAZoomLevelView::TestSamples(const unsigned char* samples) {
  if (samples && DueTest()) TestSum(FirstPlaneSum(samples));
}

// Reads through the section instead of mapping it. When the read fails, the exception comes before
// tested_ is set, so the view does not pass for tested.
void SAZoomLevelView::TestSection() {
  if (!allocation_ || !DueTest()) return;
  // The first plane only, which is all the sum covers.
  std::unique_ptr<unsigned char[]> plane(DecodeMgr::NewBuffer(uint64_t(bytesPerSample_) * rows_ * cols_));
  if (!plane || !allocation_->Read(0, plane.get(), static_cast<uint32_t>(size_t(bytesPerSample_) * rows_ * cols_)))
    throw std::runtime_error("SAZoomLevelView::TestSection: the section of level " + std::to_string(pixelLevel_) +
                             " cannot be read");
  TestSum(FirstPlaneSum(plane.get()));
}

// Takes the whole view, all planes without padding. Neither the composed flag nor the quant levels
// change here; recording them is left to the caller.
void SAZoomLevelView::WriteSamples(const unsigned char* samples) {
  Unpublish();
  const uint64_t bytes = uint64_t(bytesPerSample_) * planes_ * rows_ * cols_;
  if (!allocation_ || !allocation_->Write(0, samples, static_cast<uint32_t>(bytes)))
    throw std::runtime_error("SAZoomLevelView::WriteSamples: the section of level " + std::to_string(pixelLevel_) +
                             " cannot take the view");
}

// Rows are counted through all planes: in a view of 100 rows, row 250 is row 50 of the third
// plane. `samples` points to the start of the whole view, not to row `first`, since the same
// offset is applied to source and section.
void SAZoomLevelView::WriteSampleRows(const unsigned char* samples, int first, int count) {
  if (first < 0 || count < 0 || int64_t(first) + count > int64_t(rows_) * planes_)
    throw std::out_of_range("SAZoomLevelView::WriteSampleRows: rows " + std::to_string(first) + "+" +
                            std::to_string(count) + " of a view of " + std::to_string(rows_) + " x " +
                            std::to_string(planes_));
  // Returns before Unpublish, so an empty write does not cost a copy of a shared section.
  if (count == 0) return;
  Unpublish();
  // Init keeps the whole section below 4 GiB.
  const uint64_t rowBytes = uint64_t(bytesPerSample_) * cols_, at = uint64_t(first) * rowBytes;
  if (!allocation_ ||
      !allocation_->Write(static_cast<uint32_t>(at), samples + at, static_cast<uint32_t>(count * rowBytes)))
    throw std::runtime_error("SAZoomLevelView::WriteSampleRows: the section of level " + std::to_string(pixelLevel_) +
                             " cannot take rows " + std::to_string(first) + "+" + std::to_string(count));
  CALPENO_DURABLE_POINT("SAZoomLevelView.rowsWritten");
}

// The destination is packed to the rows asked for. With 100 rows of 100 bytes, reading 20 rows
// from row 10 takes the second plane from byte (100 + 10) * 100 = 11000 and puts it at byte 20 *
// 100 = 2000 of the destination.
void SAZoomLevelView::ReadRows(int r0, int rows, unsigned char* destination) const {
  if (r0 < 0 || rows < 0 || int64_t(r0) + rows > rows_)
    throw std::out_of_range("SAZoomLevelView::ReadRows: rows " + std::to_string(r0) + "+" + std::to_string(rows) +
                            " of a view of " + std::to_string(rows_));
  const size_t rowBytes = size_t(bytesPerSample_) * cols_;
  for (int p = 0; p < planes_; ++p) {
    // Init keeps the whole section below 4 GiB.
    const uint64_t at = (uint64_t(p) * rows_ + r0) * rowBytes;
    if (!allocation_ || !allocation_->Read(static_cast<uint32_t>(at), destination + size_t(p) * rows * rowBytes,
                                           static_cast<uint32_t>(rows * rowBytes)))
      throw std::runtime_error("SAZoomLevelView::ReadRows: the section of level " + std::to_string(pixelLevel_) +
                               " cannot be read");
  }
}

// For a caller that summed the first plane while composing it, so the samples need not be gone
// through again.
void SAZoomLevelView::TestComposedSum(uint32_t firstPlaneSum) {
  if (DueTest()) TestSum(firstPlaneSum);
}

void SAZoomLevelView::TestSum(uint32_t firstPlaneSum) {
  if (firstPlaneSum != checksum_) {
    // A level that failed its check is not whole: nothing answers it as
    // done, and the next exact access composes and tests it again.
    SetFullyComposed(false);
    char text[96];
    std::snprintf(text, sizeof text, "SAZoomLevelView failed checksum for level %d", pixelLevel_);
    parent_->SetCorrupted(text);
  }
  tested_ = true;
}

// While there are holds the mapping stays, as pointers into it may be in use.
void SAZoomLevelView::UnmapData() {
  if (allocation_ && holds_ == 0) allocation_->UnmapAllocation();
}

// The last hold to go unmaps the section. A release without a hold does nothing, so the count
// cannot fall below 0.
void SAZoomLevelView::ReleaseMapping() {
  if (holds_ > 0 && --holds_ == 0) UnmapData();
}

// A table entry counts as 4 bytes (two 16-bit values) and a sample level as one byte. The total is
// capped at INT32_MAX because the section alone may be larger than an int can tell.
int SAZoomLevelView::MemUsage() const {
  int64_t bytes = 0;
  if (allocation_ && allocation_->IsAllocated()) bytes += int64_t(bytesPerSample_) * planes_ * cols_ * rows_;
  if (!table_.empty()) bytes += int64_t(partitionRows_) * partitionCols_ * 4;
  bytes += int64_t(sampleLevels_.size());
  return static_cast<int>(std::min<int64_t>(bytes, INT32_MAX));
}

// Turns a region into inclusive partition ranges cut to the grid: rows 60 to 69 with a dimension
// of 64 touch partitions 0 to 1. False means that no partition is touched, and the ranges must not
// be used then.
bool SAZoomLevelView::Covered(int r0, int rows, int c0, int cols, int& firstRow, int& lastRow, int& firstCol,
                              int& lastCol) const {
  if (rows <= 0 || cols <= 0) return false;
  firstRow = std::max(0, r0 / partitionDimension_);
  lastRow = std::min(partitionRows_ - 1, (r0 + rows - 1) / partitionDimension_);
  firstCol = std::max(0, c0 / partitionDimension_);
  lastCol = std::min(partitionCols_ - 1, (c0 + cols - 1) / partitionDimension_);
  // The end tests are needed because division rounds towards 0: a region of 10 rows from -20 gives
  // a last partition of -11 / 64 = 0 and would otherwise seem to touch partition 0.
  return r0 + rows > 0 && c0 + cols > 0 && firstRow <= lastRow && firstCol <= lastCol;
}

// An empty region on the edge counts as inside, so callers test for zero rows or columns
// themselves. The 64-bit sums keep a huge count from wrapping into range.
bool SAZoomLevelView::Inside(int r0, int rows, int c0, int cols) const {
  return r0 >= 0 && c0 >= 0 && rows >= 0 && cols >= 0 && int64_t(r0) + rows <= rows_ && int64_t(c0) + cols <= cols_;
}

// Plans residuals for the top view alone; a lower view, or another level, leaves the request as it
// came. The return value is the request's total count, including what others added before.
int SAZoomLevelView::ProcessRequest(Request& request, int r0, int rows, int c0, int cols, int level, int quantLevel) {
  if (!top_ || level != pixelLevel_) return request.GetNumRequests();
  const int s = parent_->QuantValue(quantLevel, level);
  const int d = parent_->QuantValue(maxQuantLevel_, level);
  int firstRow, lastRow, firstCol, lastCol;
  if (!Covered(r0, rows, c0, cols, firstRow, lastRow, firstCol, lastCol)) return request.GetNumRequests();
  for (int i = firstRow; i <= lastRow; ++i)
    for (int j = firstCol; j <= lastCol; ++j) {
      const int f = table_.empty() ? d : table_[size_t(i) * partitionCols_ + j].step;
      // A smaller step is finer. A partition held at step 8 and asked for at 2 gets a request from
      // 8 to 2; asked for at 8 or 16 it needs nothing.
      if (s < f) {
        auto residual = std::make_unique<PartitionRequest>(-1, false, i, j, f, s, partitionDimension_);
        residual->SetQuantLevel(static_cast<int16_t>(quantLevel));
        request.AddRequest(residual.release());  // the request owns its partitions
      }
    }
  return request.GetNumRequests();
}

// Null also while the table has not been built, which means that no partition differs from
// maxQuantLevel_ yet.
const SAZoomLevelView::QualityEntry* SAZoomLevelView::GetQualityEntry(int partitionRow, int partitionCol) const {
  if (table_.empty() || partitionRow < 0 || partitionRow >= partitionRows_ || partitionCol < 0 ||
      partitionCol >= partitionCols_)
    return nullptr;
  return &table_[size_t(partitionRow) * partitionCols_ + partitionCol];
}

// Finds the entry a residual may refine, or null when it must not be applied: a lower view, a
// partition outside the grid, or a starting step that is not the one held.
SAZoomLevelView::QualityEntry* SAZoomLevelView::ResidualEntry(PartitionRequest& response) {
  if (!top_) return nullptr;
  const int i = response.GetPartitionRow();
  const int j = response.GetPartitionCol();
  if (i < 0 || i >= partitionRows_ || j < 0 || j >= partitionCols_) return nullptr;
  // The table is built at the first residual, with each partition at the level the view came with.
  if (table_.empty()) {
    const QualityEntry start{static_cast<int16_t>(maxQuantLevel_),
                             static_cast<int16_t>(parent_->QuantValue(maxQuantLevel_, pixelLevel_))};
    table_.assign(size_t(partitionRows_) * partitionCols_, start);
  }
  QualityEntry& entry = table_[size_t(i) * partitionCols_ + j];
  // A residual is the difference from one particular step, so added to samples of another step it
  // would give wrong values. This also turns away a repeated answer: once 8 to 2 is applied the
  // partition stands at 2, and a second one from 8 no longer fits.
  if (parent_->QuantValue(entry.quantLevel, pixelLevel_) != response.GetFrom()) return nullptr;
  return &entry;
}

// Goes from the cheapest record to the finest: one level for the whole view, then sample levels,
// then partitions. A region that touches no partition gets the view's own level.
int SAZoomLevelView::RegionalQuantLevel(int r0, int rows, int c0, int cols) {
  if (uniform_) return maxQuantLevel_;
  int firstRow, lastRow, firstCol, lastCol;
  if (!Covered(r0, rows, c0, cols, firstRow, lastRow, firstCol, lastCol)) return maxQuantLevel_;
  // A view below the top answers from the levels its partitions were
  // composed at, never from what the caches could give now: the view holds
  // its samples until it is composed again.
  if (!top_ && !sampleLevels_.empty()) return SampleLevel(r0, rows, c0, cols);
  if (!top_ && composed_.empty()) return maxQuantLevel_;
  auto at = [&](int i, int j) -> int {
    const size_t k = size_t(i) * partitionCols_ + j;
    return top_ ? table_[k].quantLevel : composed_[k];
  };
  // Must come before the first call of `at`, which indexes the table without testing that there is
  // one.
  if (top_ && table_.empty()) return maxQuantLevel_;
  int largest = at(firstRow, firstCol);
  for (int i = firstRow; i <= lastRow; ++i)
    for (int j = firstCol; j <= lastCol; ++j) largest = std::max(largest, at(i, j));
  return largest;
}

// The region is cut to the view first; -1 comes back when nothing is left of it. There is one
// level per pixel position, shared by all planes.
int SAZoomLevelView::SampleLevel(int r0, int rows, int c0, int cols) const {
  const int top = std::max(r0, 0), left = std::max(c0, 0);
  const int bottom = static_cast<int>(std::min<int64_t>(int64_t(r0) + rows, rows_));
  const int right = static_cast<int>(std::min<int64_t>(int64_t(c0) + cols, cols_));
  int worst = -1;
  for (int r = top; r < bottom; ++r) {
    const int8_t* row = sampleLevels_.data() + size_t(r) * cols_;
    for (int c = left; c < right; ++c) worst = std::max<int>(worst, row[c]);
  }
  return worst;
}

// Records that a region of a lower view now holds samples of this level. Regions need not follow
// the partition grid, hence the record per sample. An empty region, or one not wholly inside the
// view, is ignored.
void SAZoomLevelView::RegionComposed(int r0, int rows, int c0, int cols, int quantLevel) {
  if (top_ || !Inside(r0, rows, c0, cols) || rows == 0 || cols == 0) return;
  if (sampleLevels_.empty()) {
    // What the view held before, sample by sample: the levels it was
    // composed whole at, or nothing.
    sampleLevels_.assign(size_t(rows_) * cols_, int8_t(-1));
    if (!composed_.empty() || GetFullyComposed())
      for (int r = 0; r < rows_; ++r)
        for (int c = 0; c < cols_; ++c) {
          // Each sample inherits its partition's level: with a dimension of 64 and 3 partition
          // columns, row 70, column 10 reads entry 1 * 3 + 0 = 3.
          const int held = composed_.empty()
                               ? maxQuantLevel_
                               : composed_[size_t(r / partitionDimension_) * partitionCols_ + c / partitionDimension_];
          sampleLevels_[size_t(r) * cols_ + c] = static_cast<int8_t>(std::clamp(held, -1, 127));
        }
  }
  // A level past what a sample keeps is held as the lossiest it keeps.
  const int8_t level = static_cast<int8_t>(std::clamp(quantLevel, -1, 127));
  for (int r = r0; r < r0 + rows; ++r) std::fill_n(sampleLevels_.data() + size_t(r) * cols_ + c0, cols, level);
  maxQuantLevel_ = SampleLevel(0, rows_, 0, cols_);
  // Otherwise RegionalQuantLevel would answer from maxQuantLevel_ without looking at the samples.
  uniform_ = false;
}

// Works out the view's level anew, from the table at the top and from the parent below it. For a
// lower view, call it while the caches and the top view still stand as they did when it was
// composed, since the parent answers for what they hold at that moment.
void SAZoomLevelView::UpdateQuantLevels() {
  // Composed whole again: no sample keeps a level of its own.
  sampleLevels_.clear();
  sampleLevels_.shrink_to_fit();
  // The max quant level is the worst partition's: a view is never counted
  // as better than any part of it (its checksum test, its requests and the
  // viewer go by it).
  uniform_ = false;
  if (top_ && !table_.empty()) {
    const int16_t q = table_.front().quantLevel;
    int16_t worst = q;
    for (const QualityEntry& entry : table_) worst = std::max(worst, entry.quantLevel);
    maxQuantLevel_ = worst;
    // Leaving at the first difference keeps uniform_ false: entries 0, 0 and 3 give a max quant
    // level of 3, and regions are then looked up partition by partition.
    for (const QualityEntry& entry : table_)
      if (entry.quantLevel != q) return;
    uniform_ = true;
    return;
  }
  // No residual has come, so the level given to Prepare still holds for the whole view.
  if (top_) {
    uniform_ = true;
    return;
  }
  composed_.assign(size_t(partitionRows_) * partitionCols_, 0);
  int worst = 0;
  bool same = true, answered = true;
  for (int i = 0; i < partitionRows_; ++i)
    for (int j = 0; j < partitionCols_; ++j) {
      // The last partitions are cut to the view: with 130 rows and a dimension of 64, the third
      // starts at row 128 and asks for 2 rows.
      const int r0 = i * partitionDimension_, c0 = j * partitionDimension_;
      const int answer = parent_->ReconstructedRegionQuantLevel(r0, std::min(partitionDimension_, rows_ - r0), c0,
                                                                std::min(partitionDimension_, cols_ - c0), pixelLevel_);
      composed_[size_t(i) * partitionCols_ + j] = static_cast<int16_t>(answer);
      same = same && answer == composed_.front();
      answered = answered && answer >= 0;
      worst = std::max(worst, answer);
    }
  // A partition without an answer leaves the view at no known level.
  if (!answered) worst = -1;
  maxQuantLevel_ = worst;
  uniform_ = same && answered;
}

// ---------------------------------------------------------------------------

template <class T>
void SAZoomLevelViewSamples<T>::ApplyResidual(PartitionRequest& response, const unsigned char* residual) {
  // The decoder gives null for a request whose from-step is 0: those samples are already exact and
  // there is nothing to add.
  if (!residual) return;
  QualityEntry* entry = ResidualEntry(response);
  if (!entry) return;
  // Has to come before GetData: it can replace the section, and a pointer taken earlier would lead
  // into the old one.
  Unpublish();
  int r0, rows, c0, cols;
  if (!response.GetPartitionBoundaries(r0, rows, c0, cols, rows_, cols_) || !Inside(r0, rows, c0, cols)) return;
  T* view = reinterpret_cast<T*>(GetData());
  if (!view) throw std::runtime_error("SAZoomLevelView::ApplyResidual: the view's section cannot be mapped");
  const T* add = reinterpret_cast<const T*>(residual);
  // The partition is rewritten at a better quality: the view is not whole
  // while it is a mix of the two.
  const bool whole = GetFullyComposed();
  SetFullyComposed(false);
  for (int p = 0; p < planes_; ++p)
    for (int r = 0; r < rows; ++r) {
      // The view's rows are cols_ samples apart and its planes rows_ rows apart, while the
      // residual is packed to the partition's own cut size.
      T* row = view + (size_t(p) * rows_ + r0 + r) * cols_ + c0;
      const T* from = add + (size_t(p) * rows + r) * cols;
      for (int c = 0; c < cols; ++c) row[c] = static_cast<T>(row[c] + from[c]);
    }
  SetFullyComposed(whole);
  *entry = QualityEntry{response.GetQuantLevel(), static_cast<int16_t>(response.GetTo())};
  // The entry now names the new step, from which the next residual must start. maxQuantLevel_ is
  // not worked out again here; UpdateQuantLevels does that.
  uniform_ = false;
}

// Stores a packed region, plane after plane, in the view's sample type. It records no quality; for
// a lower view that is RegionComposed's part.
template <class T>
void SAZoomLevelViewSamples<T>::PutRegion(int r0, int rows, int c0, int cols, const unsigned char* source) {
  if (!Inside(r0, rows, c0, cols))
    throw std::out_of_range("SAZoomLevelView::PutRegion: region " + std::to_string(r0) + "+" + std::to_string(rows) +
                            ", " + std::to_string(c0) + "+" + std::to_string(cols) + " outside the view of " +
                            std::to_string(rows_) + " x " + std::to_string(cols_));
  if (rows == 0 || cols == 0) return;
  Unpublish();
  // Through the section's file: whole rows in one write a plane, else one
  // write a row (a mapping would fault at every page the region touches).
  SharedMemoryAllocation* section = allocation_.get();
  const T* from = reinterpret_cast<const T*>(source);
  // Rows of full width lie one after another in the section, so a plane's share goes in one write.
  // A narrower region has gaps between its rows.
  const bool wholeRows = c0 == 0 && cols == cols_;
  bool written = section != nullptr;
  // Stops at the first write that fails. Rows written before it stay in the section, so after the
  // exception the region may be a mix of old and new samples.
  for (int p = 0; written && p < planes_; ++p)
    for (int r = 0; written && r < rows; r += wholeRows ? rows : 1) {
      // With 100 rows of 50 16-bit samples, row 10, column 5 of the second plane is at ((100 + 10)
      // * 50 + 5) * 2 = 11010 bytes.
      const uint64_t at = ((uint64_t(p) * rows_ + r0 + r) * cols_ + c0) * sizeof(T);
      const uint64_t bytes = uint64_t(wholeRows ? rows : 1) * cols * sizeof(T);
      written = section->Write(static_cast<uint32_t>(at), from + (size_t(p) * rows + r) * cols,
                               static_cast<uint32_t>(bytes));
    }
  if (!written) throw std::runtime_error("SAZoomLevelView::PutRegion: the view's section cannot be written");
}

// The template members are defined in this source file, so other sources can link only to the
// widths instantiated here.
template class SAZoomLevelViewSamples<int16_t>;
template class SAZoomLevelViewSamples<int32_t>;
