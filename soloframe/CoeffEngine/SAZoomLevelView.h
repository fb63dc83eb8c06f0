// The decoded pixels of one image at one pixel level (zoom level), in a
// named shared-memory section under the machine's memory budget, so that the
// viewer processes read them without a copy through the server.
//
// Section layout: the planes one after another, each rows x cols samples in
// row order, of 2 bytes (SAsZoomLevelView, 16-bit signed) or 4 bytes
// (SAzZoomLevelView, 32-bit signed). The memory budget creates its sections
// in its runtime folder, never readable by every account.
//
// Two sections, two promises. A view is composed, refined and read in a
// section of its own (OwnSectionName: the image's name, this process and
// this interface), which nobody else writes: every other holder of the
// image, in this process or another, may ask for another quality or read
// another copy of the study, and its samples are not this view's. The
// image's shared name, the ZLViewName of the study UID (the provider's first
// transport), the image key and the level, holds only what every holder of
// that name would answer for: the level exact, whole and past its checksum
// test, never written again (Publish). The first view to get there gives
// its own section the shared name, in one step, so that the name never
// shows part of a level (a holder stopped or killed while it composes has
// put nothing there); a later one compares the level there with its own
// samples and, when they are the same, reads it from then on in place of
// its own; when they differ (another copy, damaged where no checksum sees
// it) it keeps its own.
//
// The top view (pixel level = the image's transform levels) holds the
// coarsest band and keeps a per-partition quality table ({quant level,
// step}), because the servers refine it partition by partition with
// residuals. A view checks, once, the sum of an exact, fully composed level
// against the image's checksum and marks the image corrupt when it differs;
// the level is then no longer fully composed.
//
// Regions written into the view (PutRegion) must lie inside it: a region
// outside is refused with std::out_of_range and nothing is written.
// Partition indices and regions that leave the grid are clipped to it.
//
// The interface writes and reads a view through the section's file
// (WriteSamples, ReadRows, PutRegion): a page reached through a new mapping
// costs a fault each time, far more than copying it. GetData maps the
// section for callers that want its memory.
//
// Used under the owning interface's image mutex. Other processes may map the
// section by its name at any time; no cross-process lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "soloframe/Framework/Request.h"
#include "soloframe/SoloframeExport.h"

class SAVexelonPixelInterface;
class SharedMemoryAllocation;

class SOLOFRAME_EXPORT SAZoomLevelView {
 public:
  struct QualityEntry {
    int16_t quantLevel;
    int16_t step;
  };

  SAZoomLevelView();
  // Deletes the allocation (the section leaves the budget) and the table.
  virtual ~SAZoomLevelView();
  SAZoomLevelView(const SAZoomLevelView&) = delete;
  SAZoomLevelView& operator=(const SAZoomLevelView&) = delete;

  // The residual requests of the top view for a region at a quant level;
  // returns the request's count.
  virtual int ProcessRequest(Request& request, int r0, int rows, int c0, int cols, int level, int quantLevel);
  // Adds a top-view residual (for each plane, the partition's rows x cols
  // values in row order, of the sample width) when its from-step matches.
  virtual void ApplyResidual(PartitionRequest& response, const unsigned char* residual) = 0;
  // Copies a region (for each plane, rows x cols samples in row order) into
  // the view. std::out_of_range when it does not lie inside the view.
  virtual void PutRegion(int r0, int rows, int c0, int cols, const unsigned char* source) = 0;

  // Makes the section (std::runtime_error when the budget refuses it or the
  // size does not fit 32 bits). Always 0.
  int Init(int rows, int cols, int planes, int pixelLevel, int partitionDimension, int quantLevel,
           uint32_t checksum, SAVexelonPixelInterface* parent);
  // Init in two steps, for an owner that has the section made on another
  // thread: Prepare takes the arguments and names the section (it reads
  // the parent and its provider); MakeSection makes it, touching nothing
  // but this view's allocation, and throws as Init does.
  void Prepare(int rows, int cols, int planes, int pixelLevel, int partitionDimension, int quantLevel,
               uint32_t checksum, SAVexelonPixelInterface* parent);
  void MakeSection();
  // Maps the section; an exact, fully composed view with a checksum is
  // tested once (SetCorrupted on the parent when the sum differs).
  unsigned char* GetpucData(bool unused = false);
  // Maps the section without the test.
  unsigned char* GetData() const;
  // Puts the level under the image's shared name once it is exact, whole,
  // past its checksum test (or has none) and the image is not corrupt: the
  // view's own section takes the name when it is free, and one found there
  // must hold exactly these samples; either way the view reads the section
  // of the name from then on (no copy of the level is made). Tried once;
  // true when the view is under the shared name.
  // A failure (no section, another copy's samples) leaves the view as it
  // was, in its own section.
  bool Publish();
  // A published view about to be rewritten (which an exact level never is):
  // its samples go back into a section of its own first, so the shared name
  // keeps its promise. Every write of the view does it; std::runtime_error
  // when no such section can be had.
  void Unpublish();
  // The image's shared name for the level, and the name of the section a
  // view of `parent` composes the level in.
  static std::string SharedSectionName(SAVexelonPixelInterface& parent, int pixelLevel);
  static std::string OwnSectionName(SAVexelonPixelInterface& parent, int pixelLevel);
  // Writes the whole view (plane after plane, rows x cols samples each)
  // into the section through its file, mapping nothing: every page of a new
  // mapping costs a fault, a write through the file a copy. Other processes
  // see the samples as if they had been stored through a mapping.
  // std::runtime_error when the section cannot take them.
  void WriteSamples(const unsigned char* samples);
  // Part of that write: rows first .. first + count - 1 counted through the
  // planes (row r of plane p is row p x rows + r), from where they lie in
  // `samples` (laid out as for WriteSamples). std::out_of_range for rows
  // outside the view, std::runtime_error as WriteSamples.
  void WriteSampleRows(const unsigned char* samples, int first, int count);
  // Reads the whole rows r0 .. r0 + rows - 1 of every plane through the
  // section's file into `destination` (plane after plane, rows x cols
  // samples each). std::out_of_range for rows outside the view,
  // std::runtime_error when the section cannot be read.
  void ReadRows(int r0, int rows, unsigned char* destination) const;
  // The test GetpucData makes, on a copy of the view's samples (the layout
  // of WriteSamples) or on the section read through its file; nothing when
  // the view is not due its test.
  void TestSamples(const unsigned char* samples);
  void TestSection();
  // Unmaps the section's view; the section stays. Nothing while a hold is
  // taken.
  void UnmapData();
  // Keeps the view mapped across several operations: UnmapData leaves it
  // mapped until the last hold is released, which unmaps it. Every new
  // mapping of a section takes a page fault again at each page it touches,
  // which costs far more than the access itself.
  void HoldMapping() { ++holds_; }
  void ReleaseMapping();
  int MemUsage() const;
  // The quant level a region of the view holds: the worst of the partitions
  // it covers, as they were composed (the top view: as its residuals left
  // them).
  int RegionalQuantLevel(int r0, int rows, int c0, int cols);
  // Takes the quant levels the view holds once it is composed: each
  // partition's as the parent can reconstruct it now, the view's max quant
  // level the worst of them (uniform when all are alike). Only a view at 0
  // everywhere is due its checksum test.
  void UpdateQuantLevels();
  // A region written into the view (PutRegion) at the quant level its
  // samples hold: from then on the view answers, sample by sample, the
  // level each was last written at (the rest of a view never composed
  // holds no level), and its max quant level is the worst of them, until
  // the whole view is composed again (UpdateQuantLevels).
  void RegionComposed(int r0, int rows, int c0, int cols, int quantLevel);
  bool EqualDimensions(int rows, int cols) const { return rows == rows_ && cols == cols_; }

  int GetRows() const { return rows_; }
  int GetCols() const { return cols_; }
  int GetPlanes() const { return planes_; }
  int GetPixelLevel() const { return pixelLevel_; }
  SAVexelonPixelInterface* GetParent() const { return parent_; }
  int GetMaxQuantLevel() const { return maxQuantLevel_; }
  // Whether the section holds the whole level: set only once the samples
  // are in the section, so a reader that sees it (any thread, without the
  // image mutex) finds the level complete there.
  bool GetFullyComposed() const { return fullyComposed_.load(std::memory_order_acquire); }
  void SetFullyComposed(bool composed) { fullyComposed_.store(composed, std::memory_order_release); }
  // The test GetpucData makes, with the first plane's sum taken by the
  // writer as it composed the whole view (the view is not read again).
  void TestComposedSum(uint32_t firstPlaneSum);
  int GetBytesPerSample() const { return bytesPerSample_; }
  // The section the view reads now (its own, or the shared one once
  // published) and its allocation (null before Init).
  SharedMemoryAllocation* GetAllocation() const { return allocation_.get(); }
  // The top view's table entry of a partition (null without a table).
  const QualityEntry* GetQualityEntry(int partitionRow, int partitionCol) const;

 protected:
  // The partitions a region covers, clipped to the grid (false when none).
  bool Covered(int r0, int rows, int c0, int cols, int& firstRow, int& lastRow, int& firstCol, int& lastCol) const;
  // The top view's table entry for a residual, made with the table; null
  // when the partition lies outside the grid or the residual's from-step is
  // not the partition's current step.
  QualityEntry* ResidualEntry(PartitionRequest& response);
  // The worst level sampleLevels_ holds in a region clipped to the view
  // (-1 when it holds none there).
  int SampleLevel(int r0, int rows, int c0, int cols) const;
  // Whether the region lies inside the view.
  bool Inside(int r0, int rows, int c0, int cols) const;
  // Whether the view is due its one checksum test.
  bool DueTest() const { return GetFullyComposed() && checksum_ != 0 && !tested_ && maxQuantLevel_ == 0; }
  // Compares the first plane's sum with the checksum, once.
  void TestSum(uint32_t firstPlaneSum);
  // The wrapping sum of the first plane's samples, as signed values.
  uint32_t FirstPlaneSum(const unsigned char* samples) const;

  int rows_ = -1;
  int cols_ = -1;
  int planes_ = -1;
  int pixelLevel_ = -1;
  SAVexelonPixelInterface* parent_ = nullptr;
  bool top_ = false;
  int bytesPerSample_ = -1;
  int maxQuantLevel_ = -1;
  bool uniform_ = true;
  int partitionDimension_ = -1;
  int partitionRows_ = -1;
  int partitionCols_ = -1;
  std::vector<QualityEntry> table_;
  // Below the top: the quant level each partition was composed at, as
  // UpdateQuantLevels last found it.
  std::vector<int16_t> composed_;
  // Below the top, once a region was written into it: the quant level of
  // every sample (row after row, -1 where none was written), as
  // RegionComposed left it; empty while the view was composed whole.
  std::vector<int8_t> sampleLevels_;
  bool tested_ = false;
  uint32_t checksum_ = 0;
  std::string sectionName_;
  std::string sharedName_;
  std::unique_ptr<SharedMemoryAllocation> allocation_;
  bool published_ = false;
  bool publishTried_ = false;
  std::atomic<bool> fullyComposed_{false};
  int holds_ = 0;
};

// The view with samples of type T (int16_t or int32_t).
template <class T>
class SOLOFRAME_EXPORT SAZoomLevelViewSamples : public SAZoomLevelView {
 public:
  SAZoomLevelViewSamples() { bytesPerSample_ = sizeof(T); }
  void ApplyResidual(PartitionRequest& response, const unsigned char* residual) override;
  void PutRegion(int r0, int rows, int c0, int cols, const unsigned char* source) override;
};

extern template class SOLOFRAME_EXPORT SAZoomLevelViewSamples<int16_t>;
extern template class SOLOFRAME_EXPORT SAZoomLevelViewSamples<int32_t>;

class SOLOFRAME_EXPORT SAsZoomLevelView : public SAZoomLevelViewSamples<int16_t> {};
class SOLOFRAME_EXPORT SAzZoomLevelView : public SAZoomLevelViewSamples<int32_t> {};
