/*
 * Keeps the three detail bands of one wavelet level as blocks of memory, and a table of records
 * that says where each partition's values lie and at which step and quant level they stand. A
 * request is planned against that state, the decoded answers are stored or added to it, and
 * regions are then copied out of it. While a whole level is held uncut, the cache-wide step and
 * quant level speak for everything and the table is not consulted. The first partition refinement
 * cuts the level into records over the same block, and from then on each partition is looked up on
 * its own. The outer handle only forwards to the 16-bit or 32-bit form it was built with.
 */
#include "soloframe/CoeffEngine/SAVexelonCoefficientCache.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "soloframe/CoeffEngine/SAVexelonPixelInterface.h"

namespace {

// The first component version whose whole levels the pixel interfaces
// decode with the codec's level decoder in both sample widths.
constexpr uint32_t kStoredLevelsFrom = 0x20000;

// Divides by 2^shift and rounds up, so a partial last row or column still counts: 257 at shift 2
// gives (257 + 3) / 4 = 65. Negative values count as 0, and the 64-bit unit keeps a shift of 31
// from overflowing.
int CeilShift(int value, int shift) {
  const int64_t unit = int64_t(1) << std::clamp(shift, 0, 31);
  return static_cast<int>((int64_t(std::max(value, 0)) + unit - 1) / unit);
}

// Rounds up for values from 0 on: 130 by 64 gives 193 / 64 = 3. The divisor must be positive.
int CeilDiv(int value, int by) { return static_cast<int>((int64_t(value) + by - 1) / by); }

// The partitions a band region covers, clipped to the grid; empty when the
// region covers none.
struct Covered {
  // Both ends are inclusive, so a single partition has equal first and last indices and a last
  // index of -1 means none.
  int firstRow, lastRow, firstCol, lastCol;
  bool Empty() const { return firstRow > lastRow || firstCol > lastCol; }
};

}  // namespace

// ---------------------------------------------------------------------------

SAVexelonCoefficientCacheImpl::SAVexelonCoefficientCacheImpl(int parentLevel, SAVexelonPixelInterface* pixelInterface)
    : interface_(pixelInterface),
      parentLevel_(parentLevel),
      planes_(pixelInterface->Color() ? 3 : 1),
      level_(parentLevel + 1),
      bandRows_(CeilShift(pixelInterface->GetRows(), parentLevel + 1)),
      bandCols_(CeilShift(pixelInterface->GetCols(), parentLevel + 1)),
      partitionDimension_(pixelInterface->GetPartitionDimension()),
      partitionRows_(CeilDiv(bandRows_, partitionDimension_)),
      partitionCols_(CeilDiv(bandCols_, partitionDimension_)),
      cacheQuantLevel_(pixelInterface->GetDefaultQuantLevel()) {}

SAVexelonCoefficientCacheImpl::~SAVexelonCoefficientCacheImpl() = default;

// ---------------------------------------------------------------------------

template <class T>
class SAVexelonCoefficientCacheTemplate : public SAVexelonCoefficientCacheImpl {
 public:
  // Bytes MemUsage counts per value of one band position (three bands).
  static constexpr int kMemUsageFactor = 3 * static_cast<int>(sizeof(T));

  SAVexelonCoefficientCacheTemplate(int parentLevel, SAVexelonPixelInterface* pixelInterface)
      : SAVexelonCoefficientCacheImpl(parentLevel, pixelInterface) {}
  ~SAVexelonCoefficientCacheTemplate() override { Clear(); }

  void ProcessRequest(Request& request, int r0, int rows, int c0, int cols, short s, short q) override;
  void ApplyResponse(PartitionRequest& response, CoefficientBuffer buffer) override;
  short GetRegion(int r0, int rows, int c0, int cols, short quantValue, unsigned char* buffer) override;
  short RegionalQuantLevel(int r0, int rows, int c0, int cols) override;
  // The caller borrows this pointer. The next Clear, or a new whole-level first delivery, frees
  // the block behind it, and a refinement changes the values in place.
  const unsigned char* WholeLevel() const override {
    return wholeLevel_ && !split_ && wholeBlock_ ? wholeBlock_->buffer.get() : nullptr;
  }
  int MemUsage() override;
  void Clear() override;
  bool IsComplete() override;
  bool HoldsRegion(int r0, int rows, int c0, int cols) override;

 private:
  // One delivered buffer with the band rectangle it fills. Records refer to blocks by address, so
  // a block must not move while it is held.
  struct Block {
    CoefficientBuffer buffer;
    int row0, rows, col0, cols;
    T* Values() const { return reinterpret_cast<T*>(buffer.get()); }
  };
  // Points into a block: row r of band b of plane p at
  // data + stride x (3 x (p x block rows + r) + b).
  struct Record {
    T* data;
    // The column count of the block pointed into, not of the partition: the band's full width for
    // a record inside a whole level, the partition's own width for a block delivered alone.
    int stride;
    short step;
    short quantLevel;
    Block* block;
    // Decides whether DeleteRecord may free the block: a whole-level block still serves the other
    // partitions.
    bool ownsBlock;  // the block holds this partition only
  };

  // Turns a band region into inclusive partition indices. With partitions of 64, rows 60 to 69
  // give first 60 / 64 = 0 and last ceil(70 / 64) - 1 = 1. A region past the band's end gets a
  // first index above the last one, which Empty reports.
  Covered Cover(int r0, int rows, int c0, int cols) const {
    Covered c;
    c.firstRow = std::max(0, r0 / partitionDimension_);
    c.lastRow = std::min(partitionRows_ - 1, CeilDiv(r0 + rows, partitionDimension_) - 1);
    c.firstCol = std::max(0, c0 / partitionDimension_);
    c.lastCol = std::min(partitionCols_ - 1, CeilDiv(c0 + cols, partitionDimension_) - 1);
    // Needed because rounding alone would cover something: at r0 = 10 with no rows, first and last
    // would both come out as 0.
    if (rows <= 0 || cols <= 0) c.lastRow = -1;
    return c;
  }
  // The last partition is cut at the band's edge: with 130 band rows and partitions of 64,
  // partition 2 has 130 - 128 = 2 rows. The index must lie inside the grid, or the count is zero
  // or negative.
  int PartitionRowCount(int pr) const { return std::min(partitionDimension_, bandRows_ - pr * partitionDimension_); }
  int PartitionColCount(int pc) const { return std::min(partitionDimension_, bandCols_ - pc * partitionDimension_); }
  // Makes the table on first use, and again after Clear has emptied it. The indices are not
  // checked here, so callers clip or test them first.
  std::unique_ptr<Record>& RecordAt(int pr, int pc) {
    if (table_.empty()) table_.resize(static_cast<size_t>(partitionRows_) * partitionCols_);
    return table_[static_cast<size_t>(pr) * partitionCols_ + pc];
  }
  // Looks up without creating the table, so planning and reading leave an empty cache as it is.
  Record* FindRecord(int pr, int pc) const {
    return table_.empty() ? nullptr : table_[static_cast<size_t>(pr) * partitionCols_ + pc].get();
  }
  // A record pointing at partition (pr, pc) inside a block covering it.
  std::unique_ptr<Record> MakeRecord(Block* block, int pr, int pc, short step, short quantLevel, bool ownsBlock) {
    const int row = pr * partitionDimension_ - block->row0;
    const int col = pc * partitionDimension_ - block->col0;
    // A block row takes 3 x cols values, one run per band. In a whole block 130 columns wide,
    // partition (1, 2) of size 64 starts at 64 x 390 + 128 = 25088. In a block of its own both
    // offsets are 0.
    return std::make_unique<Record>(Record{block->Values() + static_cast<ptrdiff_t>(row) * 3 * block->cols + col,
                                           block->cols, step, quantLevel, block, ownsBlock});
  }
  // Forgets one partition, and frees its values only when the block was its own.
  void DeleteRecord(int pr, int pc) {
    std::unique_ptr<Record>& record = RecordAt(pr, pc);
    if (!record) return;
    if (record->ownsBlock) {
      Block* block = record->block;
      // The block is found by its address, and removing it from the list frees its buffer.
      blocks_.remove_if([block](const Block& b) { return &b == block; });
    }
    record.reset();
  }
  // Gives each partition of the whole level a record into the shared block, at the level's current
  // step. No values are copied. It is needed before one partition is refined, because its step
  // then differs from the rest.
  void Split() {
    for (int pr = 0; pr < partitionRows_; ++pr)
      for (int pc = 0; pc < partitionCols_; ++pc)
        if (!RecordAt(pr, pc)) RecordAt(pr, pc) = MakeRecord(wholeBlock_, pr, pc, cacheStep_, cacheQuantLevel_, false);
    split_ = true;
  }
  // A from of 0 asks for a first delivery, and a larger one for a refinement of what is held at
  // that step. The wanted step is passed on as given, even when it is below 1.
  void AddRequest(Request& request, bool fullLevel, int pr, int pc, int from, int to, short q) {
    auto p = std::make_unique<PartitionRequest>(static_cast<int16_t>(level_), fullLevel, pr, pc, from, to,
                                                partitionDimension_);
    p->SetQuantLevel(q);
    // A first delivery of the whole level at a step above 1 is taken as the
    // stored level too, where the image's decoders bring one to the step
    // (whole levels of components from 2.0 on): a transport in this process
    // then sends the stored bytes rather than the level coded again.
    p->SetTakesStoredLevel(fullLevel && from == 0 && to > 1 && interface_->GetiVersion() >= kStoredLevelsFrom);
    request.AddRequest(p.release());  // the request owns its partitions
  }
  bool WholeBand(int r0, int rows, int c0, int cols) const {
    return r0 == 0 && c0 == 0 && rows == bandRows_ && cols == bandCols_;
  }

  // A list, because wholeBlock_ and the records keep block addresses that must survive later
  // insertions and removals.
  std::list<Block> blocks_;
  // One entry per partition, row by row, null where no record has been made. It stays empty until
  // a record is first needed.
  std::vector<std::unique_ptr<Record>> table_;
  // Points into blocks_ and owns nothing. Clear must reset it together with the list.
  Block* wholeBlock_ = nullptr;
};

// Compares what is held with the wanted step and adds one request per partition that falls short.
// A partition held at step 8 and wanted at 3 is asked from 8 to 3; one held at 3 and wanted at 8
// is left alone. Nothing in the cache changes until the answers are applied.
template <class T>
void SAVexelonCoefficientCacheTemplate<T>::ProcessRequest(Request& request, int r0, int rows, int c0, int cols,
                                                           short s, short q) {
  const Covered covered = Cover(r0, rows, c0, cols);
  // Steps of 1 and below are exact (a quality's step rounds to 0 where its
  // quantiser is finer than the coefficients): values held at such a step
  // are never refined, and a wanted step below 1 asks for nothing finer than
  // 1. A block "from 1" is not a refinement to the servers, which answer
  // it with the stored partition.
  const short finest = std::max<short>(s, 1);
  // Only an untouched cache asks for the level in one piece. Once a partition has arrived, even a
  // region of the whole band is planned partition by partition, so what is held is not fetched
  // again.
  if (!wholeLevel_ && nothingReceived_) {
    if (WholeBand(r0, rows, c0, cols)) {
      AddRequest(request, true, 0, 0, 0, s, q);
      return;
    }
    if (covered.Empty()) return;
    for (int pr = covered.firstRow; pr <= covered.lastRow; ++pr)
      for (int pc = covered.firstCol; pc <= covered.lastCol; ++pc) AddRequest(request, false, pr, pc, 0, s, q);
    return;
  }
  if (covered.Empty()) return;
  if (!wholeLevel_) {
    for (int pr = covered.firstRow; pr <= covered.lastRow; ++pr)
      for (int pc = covered.firstCol; pc <= covered.lastCol; ++pc) {
        const Record* record = FindRecord(pr, pc);
        if (!record)
          AddRequest(request, false, pr, pc, 0, s, q);
        else if (record->step > finest)
          AddRequest(request, false, pr, pc, record->step, s, q);
      }
    return;
  }
  // Records cut from a whole level start at cacheStep_, and the refinements planned here only
  // lower their steps. A wanted step no finer than cacheStep_ is therefore met everywhere.
  if (finest >= cacheStep_) return;
  for (int pr = covered.firstRow; pr <= covered.lastRow; ++pr)
    for (int pc = covered.firstCol; pc <= covered.lastCol; ++pc) {
      const Record* record = FindRecord(pr, pc);
      const short l = record ? record->step : cacheStep_;
      if (finest < l) AddRequest(request, false, pr, pc, l, s, q);
    }
}

// Sorts an answer by two questions: whole level or one partition, first delivery or residual.
// First deliveries take over the buffer as a new block; residuals are added to the held values and
// their buffer is freed on return.
template <class T>
void SAVexelonCoefficientCacheTemplate<T>::ApplyResponse(PartitionRequest& response, CoefficientBuffer buffer) {
  // An empty answer changes nothing, so the next planning still finds the same gap.
  if (!buffer) return;
  const short to = static_cast<short>(response.GetTo());
  const short quantLevel = response.GetQuantLevel();
  if (response.IsFullLevel()) {
    if (response.GetFrom() >= 2) {
      // A whole-level residual fits only values that all stand at the step it starts from. Once a
      // partition has been refined alone, uniform_ is false and the residual is dropped.
      if (!nothingReceived_ && wholeLevel_ && response.GetFrom() == cacheStep_ && uniform_) {
        T* values = wholeBlock_->Values();
        const T* residual = reinterpret_cast<const T*>(buffer.get());
        const size_t count = static_cast<size_t>(planes_) * bandRows_ * 3 * bandCols_;
        for (size_t i = 0; i < count; ++i) values[i] = static_cast<T>(values[i] + residual[i]);
        cacheStep_ = to;
        cacheQuantLevel_ = quantLevel;
      }
      return;
    }
    // Must come before the new block is stored and the fields are set, since Clear empties the
    // list and resets those same fields. It also drops partitions that arrived earlier, which the
    // whole level supersedes.
    if (!blocks_.empty()) Clear();
    blocks_.push_back(Block{std::move(buffer), 0, bandRows_, 0, bandCols_});
    wholeBlock_ = &blocks_.back();
    nothingReceived_ = false;
    uniform_ = true;
    cacheStep_ = to;
    cacheQuantLevel_ = quantLevel;
    wholeLevel_ = true;
    return;
  }

  const int pr = response.GetPartitionRow();
  const int pc = response.GetPartitionCol();
  // Tested before the table is indexed, because RecordAt does no check of its own.
  if (pr < 0 || pr >= partitionRows_ || pc < 0 || pc >= partitionCols_) return;
  const int partRows = PartitionRowCount(pr);
  const int partCols = PartitionColCount(pc);
  if (response.GetFrom() > 1) {
    // The whole level is cut first, so that the new step can be recorded for this partition alone.
    if (wholeLevel_ && !split_) Split();
    std::unique_ptr<Record>& record = RecordAt(pr, pc);
    if (!record && wholeLevel_) record = MakeRecord(wholeBlock_, pr, pc, cacheStep_, cacheQuantLevel_, false);
    // A residual without base values has nothing to be added to and is dropped.
    if (!record) return;
    const T* residual = reinterpret_cast<const T*>(buffer.get());
    // The two layouts differ in where a plane starts. Plane 1 begins 3 x blockRows rows on in the
    // block but 3 x partRows rows on in the residual, so the block's own row count is needed for
    // the target.
    const int blockRows = record->block->rows;
    for (int p = 0; p < planes_; ++p)
      for (int r = 0; r < partRows; ++r)
        for (int b = 0; b < 3; ++b) {
          T* row = record->data + static_cast<ptrdiff_t>(record->stride) * (3 * (p * blockRows + r) + b);
          const T* add = residual + static_cast<ptrdiff_t>(partCols) * (3 * (p * partRows + r) + b);
          for (int c = 0; c < partCols; ++c) row[c] = static_cast<T>(row[c] + add[c]);
        }
    uniform_ = false;
    record->step = to;
    record->quantLevel = quantLevel;
    return;
  }

  // The old block goes before the new one is listed, or IsComplete and MemUsage would count the
  // partition twice.
  DeleteRecord(pr, pc);
  blocks_.push_back(Block{std::move(buffer), pr * partitionDimension_, partRows, pc * partitionDimension_, partCols});
  RecordAt(pr, pc) = MakeRecord(&blocks_.back(), pr, pc, to, quantLevel, true);
  // The first partition sets the cache-wide step and quant level. Later ones only raise the step:
  // after steps 4 and 8 it stands at 8, after 4 and 2 it stays at 4, and in both cases the level
  // is no longer uniform.
  if (nothingReceived_) {
    uniform_ = true;
    cacheStep_ = to;
    cacheQuantLevel_ = quantLevel;
    nothingReceived_ = false;
  } else if (cacheStep_ != to) {
    uniform_ = false;
    if (to > cacheStep_) {
      cacheStep_ = to;
      cacheQuantLevel_ = quantLevel;
    }
  }
}

// Copies the region from the whole block, or partition by partition once there are records, and
// answers the highest quant level among the records met. The wanted step plays no part: values
// come out at whatever step they are held.
template <class T>
short SAVexelonCoefficientCacheTemplate<T>::GetRegion(int r0, int rows, int c0, int cols, short,
                                                       unsigned char* buffer) {
  if (rows <= 0 || cols <= 0) return cacheQuantLevel_;
  T* out = reinterpret_cast<T*>(buffer);
  const ptrdiff_t outStride = 3 * static_cast<ptrdiff_t>(cols);
  // Copies rows [ra, rb) x columns [ca, cb) of the band from a block layout
  // (row r of band b of plane p at data + stride x (3 x (p x blockRows + r) + b),
  // data at band row dataRow, column dataCol).
  auto copy = [&](const T* data, int stride, int blockRows, int dataRow, int dataCol, int ra, int rb, int ca, int cb) {
    for (int p = 0; p < planes_; ++p)
      for (int r = ra; r < rb; ++r)
        for (int b = 0; b < 3; ++b) {
          const T* from = data + static_cast<ptrdiff_t>(stride) * (3 * (p * blockRows + r - dataRow) + b) + (ca - dataCol);
          // The output is laid out for the requested size, not the clipped one. For a region of 10
          // rows by 20 columns, band 1 of the third row of plane 1 starts at (10 + 2) x 60 + 20 =
          // 740.
          T* to = out + (static_cast<ptrdiff_t>(p) * rows + (r - r0)) * outStride + b * cols + (ca - c0);
          std::memcpy(to, from, sizeof(T) * (cb - ca));
        }
  };
  const bool inside = r0 >= 0 && c0 >= 0 && r0 + rows <= bandRows_ && c0 + cols <= bandCols_;
  // Only the parts outside the band need this clearing. Inside it, the code below writes each
  // value, either copied or zero.
  if (!inside) std::memset(buffer, 0, sizeof(T) * planes_ * rows * outStride);
  const int ra = std::max(r0, 0), rb = std::min(r0 + rows, bandRows_);
  const int ca = std::max(c0, 0), cb = std::min(c0 + cols, bandCols_);
  if (ra >= rb || ca >= cb) return cacheQuantLevel_;

  if (wholeLevel_ && !split_) {
    copy(wholeBlock_->Values(), bandCols_, bandRows_, 0, 0, ra, rb, ca, cb);
    return cacheQuantLevel_;
  }
  // The first record met replaces the cache-wide quant level instead of being compared with it.
  // With the cache at 5 and records at 2 and 3, the answer is 3, not 5.
  bool met = false;
  short result = cacheQuantLevel_;
  const Covered covered = Cover(ra, rb - ra, ca, cb - ca);
  for (int pr = covered.firstRow; pr <= covered.lastRow; ++pr)
    for (int pc = covered.firstCol; pc <= covered.lastCol; ++pc) {
      const int pra = std::max(ra, pr * partitionDimension_), prb = std::min(rb, pr * partitionDimension_ + PartitionRowCount(pr));
      const int pca = std::max(ca, pc * partitionDimension_), pcb = std::min(cb, pc * partitionDimension_ + PartitionColCount(pc));
      const Record* record = FindRecord(pr, pc);
      if (record) {
        // The origin passed is the partition's, not the block's, because the record's data pointer
        // already stands at the partition's first value.
        copy(record->data, record->stride, record->block->rows, pr * partitionDimension_, pc * partitionDimension_, pra,
             prb, pca, pcb);
        result = met ? std::max(result, record->quantLevel) : record->quantLevel;
        met = true;
      } else {
        for (int p = 0; p < planes_; ++p)
          for (int r = pra; r < prb; ++r)
            for (int b = 0; b < 3; ++b)
              std::fill_n(out + (static_cast<ptrdiff_t>(p) * rows + (r - r0)) * outStride + b * cols + (pca - c0),
                          pcb - pca, T(0));
      }
    }
  return result;
}

// Answers by the same rule as GetRegion without copying: the highest quant level among the records
// in the region. Partitions that have not arrived are passed over, and with none met the
// cache-wide level is returned.
template <class T>
short SAVexelonCoefficientCacheTemplate<T>::RegionalQuantLevel(int r0, int rows, int c0, int cols) {
  if (wholeLevel_ && !split_) return cacheQuantLevel_;
  bool met = false;
  short result = cacheQuantLevel_;
  const Covered covered = Cover(r0, rows, c0, cols);
  if (covered.Empty()) return result;
  for (int pr = covered.firstRow; pr <= covered.lastRow; ++pr)
    for (int pc = covered.firstCol; pc <= covered.lastCol; ++pc)
      if (const Record* record = FindRecord(pr, pc)) {
        result = met ? std::max(result, record->quantLevel) : record->quantLevel;
        met = true;
      }
  return result;
}

// Adds up the values in the blocks, not the table or the records. A 64 x 64 block of one plane in
// 16-bit form counts 64 x 64 x 1 x 6 = 24576 bytes. The sum is kept in 64 bits and capped to fit
// the return type.
template <class T>
int SAVexelonCoefficientCacheTemplate<T>::MemUsage() {
  int64_t bytes = 0;
  for (const Block& block : blocks_) bytes += int64_t(block.rows) * block.cols * planes_ * kMemUsageFactor;
  return static_cast<int>(std::min<int64_t>(bytes, INT32_MAX));
}

// Blocks and records must go together, since the records hold plain pointers into the blocks. The
// flags return to the state in which ProcessRequest asks for first deliveries again.
template <class T>
void SAVexelonCoefficientCacheTemplate<T>::Clear() {
  blocks_.clear();
  table_.clear();
  wholeBlock_ = nullptr;
  cacheQuantLevel_ = 0;
  cacheStep_ = 1;
  wholeLevel_ = false;
  split_ = false;
  nothingReceived_ = true;
  uniform_ = true;
}

template <class T>
bool SAVexelonCoefficientCacheTemplate<T>::IsComplete() {
  // Each partition's own block is its only one, so the areas of the blocks
  // add up to the band exactly when the level is whole or every partition
  // has arrived.
  int64_t area = 0;
  for (const Block& block : blocks_) area += int64_t(block.rows) * block.cols;
  if (wholeLevel_) return true;
  // For a band of 130 x 64 and partitions of 64, the blocks add 64 x 64 + 64 x 64 + 2 x 64 = 8320
  // = 130 x 64 once all three are in.
  return area == int64_t(bandRows_) * bandCols_;
}

template <class T>
bool SAVexelonCoefficientCacheTemplate<T>::HoldsRegion(int r0, int rows, int c0, int cols) {
  if (wholeLevel_ && !split_) return true;
  // The end is summed in 64 bits, so a very large row count is cut to the band instead of
  // overflowing.
  const int ra = std::max(r0, 0), rb = static_cast<int>(std::min<int64_t>(int64_t(r0) + rows, bandRows_));
  const int ca = std::max(c0, 0), cb = static_cast<int>(std::min<int64_t>(int64_t(c0) + cols, bandCols_));
  // A region with no part inside the band lacks no partition, so it counts as held.
  if (ra >= rb || ca >= cb) return true;
  const Covered covered = Cover(ra, rb - ra, ca, cb - ca);
  for (int pr = covered.firstRow; pr <= covered.lastRow; ++pr)
    for (int pc = covered.firstCol; pc <= covered.lastCol; ++pc)
      if (!FindRecord(pr, pc)) return false;
  return true;
}

// ---------------------------------------------------------------------------

SAVexelonCoefficientCache::SAVexelonCoefficientCache(int parentLevel, SAVexelonPixelInterface* pixelInterface,
                                                     int bytesPerSample) {
  if (bytesPerSample == 2)
    impl_.reset(new SAVexelonCoefficientCacheTemplate<int16_t>(parentLevel, pixelInterface));
  else if (bytesPerSample == 4)
    impl_.reset(new SAVexelonCoefficientCacheTemplate<int32_t>(parentLevel, pixelInterface));
}

SAVexelonCoefficientCache::~SAVexelonCoefficientCache() = default;

void SAVexelonCoefficientCache::ProcessRequest(Request& request, int r0, int rows, int c0, int cols, short quantValue,
                                               short quantLevel) {
  if (impl_) impl_->ProcessRequest(request, r0, rows, c0, cols, quantValue, quantLevel);
}

// Without an implementation the buffer is freed when the parameter goes out of scope.
void SAVexelonCoefficientCache::ApplyResponse(PartitionRequest& response, CoefficientBuffer buffer) {
  if (impl_) impl_->ApplyResponse(response, std::move(buffer));
}

short SAVexelonCoefficientCache::GetRegion(int r0, int rows, int c0, int cols, short quantValue,
                                           unsigned char* buffer) {
  // Without an implementation the caller's buffer is left unwritten and 0 is returned, which is
  // also a valid quant level.
  return impl_ ? impl_->GetRegion(r0, rows, c0, cols, quantValue, buffer) : 0;
}

short SAVexelonCoefficientCache::RegionalQuantLevel(int r0, int rows, int c0, int cols) {
  return impl_ ? impl_->RegionalQuantLevel(r0, rows, c0, cols) : 0;
}

int SAVexelonCoefficientCache::MemUsage() { return impl_ ? impl_->MemUsage() : 0; }

void SAVexelonCoefficientCache::Clear() {
  if (impl_) impl_->Clear();
}

bool SAVexelonCoefficientCache::IsComplete() { return impl_ ? impl_->IsComplete() : false; }
bool SAVexelonCoefficientCache::HoldsRegion(int r0, int rows, int c0, int cols) {
  return impl_ ? impl_->HoldsRegion(r0, rows, c0, cols) : false;
}
