// The wavelet pixel interface of one image: the road from a viewer's
// region request to pixels.
//
//  1. PostConstructorInitialize decodes the coarsest band of the
//     image-initialisation response into the top zoom-level view (pixel
//     level N, N the image's transform levels).
//  2. ProcessIssueApply works out which coefficient blocks a region of a
//     zoom level still lacks at the asked quality (coarsest level first),
//     fetches them from the servers in one request through the coefficient
//     provider, decodes the answers into the per-level coefficient caches
//     and rebuilds the zoom-level views that whole-level blocks complete:
//     RebuildZLV, coarsest level first, each level through one LevelRebuild
//     (its bands, its strips, the writer that follows its rows into the
//     view's section, the marking once they are there).
//  3. ExecuteRequest runs the inverse wavelet transform for a region into
//     the zoom-level view of its level, from which the viewer reads.
//
// Levels: pixel level L (zoom level) has ceil(rows / 2^L) x ceil(cols / 2^L)
// samples; decomposition level D holds the three detail bands of that size
// at D; pixel level L is made from pixel level L + 1 and the details of
// decomposition level L + 1. A quant level is a quality index (0 exact); its
// quant value at a level is the quantisation step (1 exact).
//
// The decoding of server answers and the reconstruction depend on the
// sample width: the concrete 16-bit and 32-bit interfaces supply them
// (SAszVexelonPixelInterface.h).
//
// Bounds: an image serves at most 9 transform levels (its tables hold ten
// caches and eleven views). A larger count in a server answer marks the
// image corrupt. Levels from the viewer outside 0..N, or without a view, are
// refused with the operation's failure value. A view that the memory budget
// cannot give a section (its records used up, the file system full, its name
// held at another size) is no view: the operation that wanted it fails
// with -1 and says why in the log, never answered as done.
//
// Threads: every operation that touches the tables takes the image mutex
// (recursive); the provider's network work runs under it, so one image
// serves one request at a time while other images proceed. Work is shared
// with the codec's decode pool inside an operation (the whole levels of an
// answer decoded together, the sections of the views a request needs made
// while it is out, a large level's synthesis, a rebuilt view's rows going
// into its section as they compose), and every piece of it has ended
// before the operation returns. Public operations never let an exception
// out (PostConstructorInitialize, RebuildZLV, ProcessRequest and the
// decoding operations do, to their callers here or to PixelData::Initialize).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "soloframe/CoeffEngine/SAPixelInterface.h"
#include "vexelon/Transform/CodecMgr/DecodeTaskThreadpool.h"
#include "vexelon/Transform/CodecMgr/KeptBuffers.h"

class MatrixWavelet;
class SAVexelonCoefficientCache;
class SAZoomLevelView;

class SOLOFRAME_EXPORT SAVexelonPixelInterface : public SADirectPixelInterface {
 public:
  // The side of a square partition when the parameters name none.
  static constexpr int kDefaultPartitionDimension = 64;
  // The most transform levels an image may have.
  static constexpr int kMaxTransformLevels = 9;
  // The text of the corruption mark for server answers that do not decode.
  static constexpr const char* kCannotDecode = "Cannot decode this server response";

  // The partition dimension is the parameters' one; -1 (and any other value
  // below 1, which no partition grid can use) becomes 64.
  SAVexelonPixelInterface(SACoeffProviderImpl* provider, const PixelInterfaceParams& params);
  ~SAVexelonPixelInterface() override;

  // --- the common pixel interface ---
  // The request's region (full-resolution pixels) at its level: every pixel
  // of the level it touches (RegionAtLevel).
  int ProcessIssueApply(Request& request, iModalityProcessor* processor) override;
  // A span of full-resolution pixels (first, count) as the span of pixels of
  // `level` it touches: first >> level up to the end rounded up (a negative
  // first or count counts as 0).
  static void RegionAtLevel(int first, int count, int level, int& levelFirst, int& levelCount);
  // A region of pixel level `level` (pixels of that level); the number of
  // partition requests sent, 0 when nothing was needed, -1 when the blocks
  // it lacks could not be had (no transport answered, the study file
  // changed or went under the read, answers of another version of the
  // image came), a zoom-level view it needed could not be made (the memory
  // budget gave no section for it) or an answer could not be applied (a
  // damaged block: the image is marked corrupt), each logged as an error
  // with the reason.
  int ProcessIssueApply(Request& request, int r0, int rows, int c0, int cols, int level, int quantLevel) override;
  // The quant level the region stands at now; -1 when it could not be
  // reconstructed (coefficients it needs never arrived, a damaged image, a
  // view that fails its checksum, no memory), for a level outside 0..N or
  // without a view. A whole level reconstructed exactly is marked fully
  // composed only once its section holds it.
  int ExecuteRequest(ReconstructionTarget& target, iModalityProcessor* processor) override;
  // Drops every view and cache below the top; the top view stays.
  void Decache() override;
  bool Static() const override { return false; }
  int HighestResLevelAvailable() const override;
  int ClosestResLevelAvailable(int level) override;
  int RecomputeMemUsage() override;
  // -1 / false for a level outside 0..N or without a view.
  short GetMaxQuantLevelAt(short level) const override;
  bool GetFullyComposedAt(short level) const override;
  // The quant level a region of a level can be reconstructed at now: the
  // worst of the top view's and the coefficient caches' it is made from
  // (each at the best quant level of its step), whatever quality the
  // provider's default or the last request named; -1 outside 0..N.
  int ReconstructedRegionQuantLevel(int r0, int rows, int c0, int cols, int level) override;

  // --- the wavelet interface ---
  // Once, from PixelData::Initialize: takes the image's attributes and
  // coarsest band from the response (not kept). Throws on failure.
  virtual void PostConstructorInitialize(ImageInitResponse* response);
  // The quantisation step of a quant level at a level (-1: the top band).
  virtual int QuantValue(int quantLevel, int level);

  // Decodes a detail block answer: a new buffer of planes x rows x 3 x cols
  // samples of the partition's region, owned by the caller.
  virtual unsigned char* DecodeServerCoeffResponse(PartitionRequest& request) = 0;
  // Decodes the coarsest band of the initialisation response into
  // `destination` (planes x band rows x band columns samples).
  virtual void DecodeServerZLVResponse(unsigned char* data, unsigned int length, short from, short to,
                                       short quantLevel, unsigned char* destination) = 0;
  // Decodes a top-band residual: a new buffer of planes x rows x cols
  // samples, or null when the request's from-step is 0.
  virtual unsigned char* DecodeServerZLVResidualResponse(PartitionRequest& request) = 0;
  // Rebuilds a region of a pixel level into `destination` (plane after
  // plane, rows destinationStride samples apart, in the interface's sample
  // width). The quant level reached, or -1.
  virtual int Reconstruct(int r0, int rows, int c0, int cols, int level, short quantLevel,
                          unsigned char* destination, int bytesPerSample, int destinationStride) = 0;
  // Copies a region of a zoom-level view out; the view's quant level over
  // the region, or -1.
  virtual int ExtractRegionFromZoomLevelView(int r0, int rows, int c0, int cols, int level, short quantLevel,
                                             unsigned char* destination, int bytesPerSample,
                                             int destinationStride) = 0;

  // The cache of a decomposition level (1..N); made when missing and
  // `create` is set, else possibly null. Null outside 1..N.
  SAVexelonCoefficientCache* GetCoefficientCache(int decompositionLevel, bool create);
  // Makes the view of a pixel level (0..N) and keeps it in its slot. While
  // ProcessIssueApply plans a request, the view's section is made later, on
  // the decode pool while the request is out (see FinishSections).
  void CreateZLViewAt(unsigned short level);
  // The view of a pixel level; null when missing or outside the tables.
  SAZoomLevelView* GetZoomLevelViewAt(int level) const;
  // Replaces the view of a pixel level (the interface owns it).
  void SetZoomLevelViewAt(int level, SAZoomLevelView* view);

  // Whether the image changed under this interface: an answer came from
  // another version of it than the one its views were composed of (the
  // transport names the version of every answer). Nothing is composed or
  // answered from then on; `why` names the change. The viewer initialises
  // the image again (a new interface) to see the new version.
  bool Outdated(ACE_CString& why) const;

  // This interface's number among the process's: its views' own sections
  // are named by it (SAZoomLevelView::OwnSectionName).
  uint64_t GetViewSerial() const { return viewSerial_; }
  int GetPartitionDimension() const { return partitionDimension_; }
  int GetBytesPerSample() const { return bytesPerSample_; }
  void SetBytesPerSample(int bytes) { bytesPerSample_ = bytes; }
  int GetCoeffBitDepth() const { return coeffBitDepth_; }
  // The component's version word (the COM layer reads it for every kind of
  // interface).
  uint32_t GetiVersion() const { return GetVersion(); }
  uint32_t GetiFormat() const { return format_; }

  // The image mutex, for the caches and views that work under it.
  using SAPixelInterface::GetMutex;
  using SAPixelInterface::GetPlanes;

 protected:
  // Sends the request to the servers through the provider.
  void IssueRequest(Request& request);
  // The smallest quant level whose step at the level equals that of
  // `quantLevel`.
  int BestEquivQuantLevel(int level, int quantLevel);
  // Plans the blocks a region of a level still needs (recursing to the
  // top first); the request's count.
  int ProcessRequest(Request& request, int r0, int rows, int c0, int cols, int level, int quantLevel);
  // Decodes and applies the answers, then rebuilds the views they change.
  // A block that fails is logged and ends the applying (ApplyFailed then
  // says so until the next ApplyRequest); a view that cannot be made is let
  // out to ProcessIssueApply, which fails.
  virtual void ApplyRequest(Request& request);
  bool ApplyFailed() const { return applyFailed_; }
  // Rebuilds the whole view of a pixel level from the level above (itself
  // rebuilt first when it is not whole), through one LevelRebuild; whole
  // when `full` and the level's details all arrived.
  virtual void RebuildZLV(int level, short quantLevel, bool full);

  // A detail block decoded before ApplyRequest applies the answers in turn.
  struct DecodedAhead {
    bool ready = false;  // decoded ahead: its buffer, or why there is none
    KeptBuffer buffer;                        // as DecodeServerCoeffResponse gives it
    bool noMemory = false;                    // the buffer could not be had
    std::exception_ptr failure;               // why it did not decode
  };
  // Decodes ahead, all at once, the answers' detail blocks that the form
  // can decode together (slot k for answer k, the others left to
  // DecodeServerCoeffResponse). Nothing is counted or marked here.
  virtual void DecodeBlocksAhead(Request& request, std::vector<DecodedAhead>& ahead);
  // A block decoded ahead, as DecodeServerCoeffResponse would have ended
  // on it: counted as received, then its buffer, or the allocation failure
  // logged and thrown, or a damaged block marking the image corrupt.
  virtual unsigned char* TakeDecodedAhead(PartitionRequest& request, DecodedAhead& ahead);

  // Whether `level` is a pixel level of the image (0..N).
  bool ValidLevel(int level) const { return level >= 0 && level <= xformLevels_; }
  MatrixWavelet* GetWavelet() const { return wavelet_.get(); }
  // Clears and deletes the cache of a decomposition level, if any.
  void DropCoefficientCache(int decompositionLevel);
  // Counts bytes of server answers, under the image mutex.
  void CountReceived(uint32_t bytes);
  // ceil(rows / 2^level), ceil(cols / 2^level).
  int RowsAt(int level) const;
  int ColsAt(int level) const;
  // The private buffer that ExecuteRequest has a whole view of a level
  // reconstructed into (and then writes into the view's section), null
  // otherwise: a Reconstruct into it composes that view.
  const unsigned char* ViewBeingComposed() const { return viewBeingComposed_; }
  // Told by a Reconstruct into ViewBeingComposed() that it composed the
  // whole view exactly, with the first plane's sum when it took one: the
  // view is marked fully composed (and its checksum tested with the sum)
  // once the samples are in its section, never before.
  void ViewComposed(bool summed, uint32_t firstPlaneSum);
  // Waits for the sections of the views planned last to be made, or makes
  // them here when nobody started that. A view whose section could not be
  // had goes, with every view planned after it, and ViewUnavailable is
  // thrown as CreateZLViewAt would have thrown it.
  void FinishSections();

 private:
  static constexpr int kCacheSlots = 10;
  static constexpr int kViewSlots = 11;

  int bytesPerSample_ = 0;
  int partitionDimension_;
  const uint64_t viewSerial_;
  std::unique_ptr<SAVexelonCoefficientCache> caches_[kCacheSlots];
  std::unique_ptr<MatrixWavelet> wavelet_;
  int coeffBitDepth_ = 0;
  int quantBitDepth_ = 0;
  uint32_t levelChecksums_[kViewSlots] = {};
  std::unique_ptr<SAZoomLevelView> views_[kViewSlots];
  // See ViewBeingComposed and ViewComposed.
  const unsigned char* viewBeingComposed_ = nullptr;
  struct Composition {
    bool whole = false;
    bool summed = false;
    uint32_t firstPlaneSum = 0;
  } composition_;
  // See CreateZLViewAt and FinishSections: while planning, the views made
  // (their levels in order) and the work that makes their sections.
  struct SectionsMade;
  bool planning_ = false;
  std::vector<int> sectionsPending_;
  std::shared_ptr<SectionsMade> sectionsMade_;
  std::unique_ptr<DecodeTaskThreadpool::Started> makingSections_;
  // See ApplyFailed.
  bool applyFailed_ = false;
  // The version of the image the views are composed of, as the
  // initialisation's answer named it (empty: the transport names none),
  // and, once an answer of another version came, why (see Outdated).
  std::string imageVersion_;
  std::string outdated_;
  // The rebuild of one level's view from the level above, in named steps:
  // its bands, the strips it composes, the one writer that follows its rows
  // into the view's section, the marking once they are there, and what a
  // failure on the way leaves (see RebuildZLV).
  class LevelRebuild;
  // While ApplyRequest rebuilds views (`rebuilding_`), the level rebuilt
  // last: its samples, exactly as they go into its section, are the next
  // level down's low band (not read back from the section), and its write
  // goes on while that level composes. It is marked (quant levels, whole,
  // its checksum tested) once that write has ended, before anything else
  // about the views changes: the views end as if it had been written on the
  // spot. Dropped when the rebuilding ends, so no copy of a view outlives it
  // beside the budget's section.
  bool rebuilding_ = false;
  std::unique_ptr<LevelRebuild> lastRebuilt_;
  // ApplyRequest's rebuilding: the views of the levels whose blocks came
  // (whole levels, or refinements of a view there is), coarsest first, each
  // from the one above.
  void RebuildViews(const bool (&wholeLevel)[kCacheSlots], const bool (&changed)[kCacheSlots], short quantLevel);
  // The view of the level above `level`, whole or to be whole once its
  // write ends; rebuilt first when it is neither. Any other write under way
  // ends, and its view is marked, first.
  SAZoomLevelView* ViewAbove(int level, short quantLevel, bool full);
  // Waits for the write of the view rebuilt last, if it is under way, and
  // marks the view; the write's failure is thrown as writing it on the spot
  // would have thrown it.
  void FinishRebuiltView();
};
