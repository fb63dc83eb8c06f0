// The server-side face of one coded image component of a study file: what a
// study server answers the image requests of the study-file interface with.
//
// A VexelonComponent copies and checks the component's 104-byte header when
// it is made and then answers, from the component's mapped data:
//   - block requests (ProcessRequest, ProcessEntireRequest): stored levels
//     and partitions as they are, or decoded and re-encoded quantised, as a
//     refinement between two quantiser steps, or cut out of a level stored
//     whole (CompressBuffer);
//   - image initialisation (ProcessInitImage): the header fields and the
//     lowest-resolution (LL) band, stored or re-encoded;
//   - transfers of the whole component or of a byte range, the modality-LUT
//     inversion record and the estimated DICOM frame size.
//
// Level numbers: -1 is the LL band, 0 .. Levels-1 the detail levels, 0 the
// finest. A block request's CoeffLevel counts from 1 (0 and -1 both name the
// LL band). Quantiser steps 0 and 1 both mean exact coefficients.
//
// Everything that comes from the file (levels, offsets, partition tables,
// tagged fields) or from a client (levels, partition numbers, offsets) is
// checked before use: a damaged component is refused at opening with
// InvalidComponent, damaged level data with CorruptDataStream, and a request
// outside the image makes the processing operations return -1.
//
// What it learnt at opening (the header, the level tables) is used only
// while the component is as it was then: each read under the study file's
// lock first asks whether the component's header is still the one learnt
// and, for a read-only open whose file's change marks moved since they were
// last seen, whether the study's directory still names the component and
// its bytes still match their stored checksum. A file changed elsewhere (a
// component appended, a chmod, a touch, a link) answers as before; a
// changed image (a study copied over the file, a writer of another open
// that rewrote the component) raises BadFile naming the file, and the
// holder opens the image again.
//
// Threads: one VexelonComponent serves several server threads at once. The
// per-level tables and the decoded levels kept for partition requests are
// built under the component mutex; every stored read runs under a
// TransactionGuard on the component, which holds the study file's lock.
#pragma once

#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "basekit/Base/SmartPtr.h"
#include "platform/FileAccess.h"
#include "vexelon/Transform/CodecMgr/KeptBuffers.h"
#include "vexelon/Transform/VqkImageHeader.h"
#include "vexelon/VexelonExport.h"
#include "vexelon/VqkFF/VqkComponent.h"

// A level number outside the component's levels.
class VEXELON_EXPORT InvalidLevel : public std::runtime_error {
 public:
  InvalidLevel() : std::runtime_error("Invalid Level") {}
};

// An owned byte array and its length: the plain twin of an octet sequence.
// Its buffers come from KeptBuffers: a large one is kept for the next
// answer when it goes.
class VEXELON_EXPORT Octets {
 public:
  Octets() = default;
  Octets(const Octets& other) { Assign(other.Data(), other.Length()); }
  Octets& operator=(const Octets& other);
  // Replaces the bytes by a copy of [data, data + length); a null source
  // leaves them unchanged.
  void Assign(const uint8_t* data, uint32_t length);
  // Replaces the bytes by `length` bytes for the caller to write (not
  // cleared); returns where they go.
  uint8_t* Replace(uint32_t length);
  // Grows to n bytes when shorter, keeping the bytes and zero-filling the
  // rest; never shrinks.
  void Reserve(uint32_t n);
  // Sets the length without freeing (n at most the bytes held).
  void Truncate(uint32_t n);
  void Clear();
  // The buffer, moved out (its first Length() bytes are the octets; read
  // the length first); the octets are left as after Clear.
  KeptBuffer TakeBuffer();
  const uint8_t* Data() const { return data_.get(); }
  uint8_t* Data() { return data_.get(); }
  uint32_t Length() const { return length_; }

 private:
  KeptBuffer data_;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
};

// The fields of a block request as the study-file interface carries them.
struct BlockRequestEx {
  bool FullLevel = false;
  int16_t CoeffLevel = 0;
  int16_t RowPartitionNumber = 0;
  int16_t ColPartitionNumber = 0;
  int16_t FromQuant = 0;
  int16_t ToQuant = 0;
};

struct CoefficientRequestEx {
  int32_t Priority = 0;
  std::string ImageUID;
  std::vector<BlockRequestEx> Requests;
};

// One Octets per block request; the caller sizes it before the call.
struct CoefficientResponseEx {
  std::vector<Octets> Responses;
};

struct InitImageResponseEx {
  uint32_t Version = 0;
  uint32_t Format = 0;
  int16_t Rows = 0;
  int16_t Cols = 0;
  int16_t QuantLevel = 0;
  int16_t QuantValue = 0;
  int16_t XformLevels = 0;
  int16_t CoeffBitDepth = 0;
  std::vector<uint32_t> LevelChecksums;
  Octets Data;
};

class VEXELON_EXPORT VexelonComponent {
 public:
  // Opens the component; a header that fails its checks is logged (2096)
  // and refused with InvalidComponent.
  explicit VexelonComponent(const VqkComponentPtr& component);
  ~VexelonComponent();
  VexelonComponent(const VexelonComponent&) = delete;
  VexelonComponent& operator=(const VexelonComponent&) = delete;

  VqkComponentPtr GetComponent() const { return component_; }
  int Format() const { return static_cast<int>(header_.m_imageFormat); }
  unsigned long Version() const { return header_.m_version; }
  int EffectiveFormat() const { return effectiveFormat_; }
  int Levels() const { return header_.m_levels; }
  int Rows() const { return header_.m_rows; }
  int Cols() const { return header_.m_cols; }
  int Planes() const { return planes_; }
  bool LevelCompressed_p() const { return header_.m_quantization != 0; }
  bool ComponentIsLossy() const;
  const VqkImageHeader& Header() const { return header_; }
  // The component header the layout was learnt from (its update count, used
  // size and data checksum): the image's version, the same for this
  // object's whole life. Once the component stored is another, every
  // request raises BadFile "Study file changed since the image was read";
  // the image opened anew carries the new version.
  const SComponentHeader& LearntHeader() const { return learntHeader_; }
  // Raises BadFile naming the file when the file or the component changed
  // since the layout was learnt, in a holding of the lock of its own.
  void StillStands() const;

  // Geometry of a level (-1 or Levels: the LL band); InvalidLevel outside.
  int PixelRows(int level) const;
  int PixelCols(int level) const;
  int CoeffRows(int level) const;
  int CoeffCols(int level) const;
  long LevelSizeInBytes(int level) const;
  int64_t UncompressedLevelSizeInBytes(int level) const;
  int ComponentCompandLevels() const;
  // The partition side of the component's version and size.
  int PartitionSide() const { return side_; }
  // The stored checksum of level i (0 .. Levels, Levels the LL band); 0
  // where the component keeps none.
  uint32_t GetLevelChecksum(int i) const;
  // The component's bytes (header, levels, tagged fields) where the study
  // file maps them; valid while the component is open, read under a
  // TransactionGuard on it.
  const uint8_t* MappedRegion() const { return component_->MappedRegion(); }
  // Decodes `size` stored bytes of a level (-1 or Levels: the LL band), held
  // in `data`, into its coefficients: UncompressedLevelSizeInBytes(level)
  // bytes of 32-bit host-order values (LL: rows x columns per plane; detail:
  // rows x 3 columns per plane, the three subbands side by side), which
  // replace the bytes `data` holds. A component whose quantiser word is 0
  // leaves `data` untouched. Returns the decoded size; InvalidLevel outside
  // the levels, CorruptDataStream for bytes that do not decode.
  long DecompressLevel(int level, Calpeno::auto_ptr<unsigned char, Calpeno::ArrayDelete<unsigned char>>& data,
                       unsigned size);

  bool RequestIsValid(const CoefficientRequestEx& request, size_t index) const;
  bool LossyComponentRequestIsValid(const CoefficientRequestEx& request, size_t index) const;

  // --- block requests: 0, or -1 for an invalid block ---
  int ProcessRequest(const CoefficientRequestEx& request, CoefficientResponseEx& response, size_t index);
  int ProcessEntireRequest(const CoefficientRequestEx& request, CoefficientResponseEx& response);
  int ProcessLossyComponentRequest(const CoefficientRequestEx& request, CoefficientResponseEx& response,
                                   size_t index);

  // --- image initialisation and transfers ---
  int ProcessInitImage(int16_t q, InitImageResponseEx& response);
  int ProcessLossyComponentInitImage(int16_t q, InitImageResponseEx& response);
  int ProcessTransferComponent(int16_t q, Octets& data);
  int ProcessTransferComponentPartial(int16_t q, Octets& data, uint64_t offset, uint64_t length);
  int RetrieveMLUTInversionInfo(Octets& data);
  int EstimatePart10FileFrameSize() const;

  // The same operations on the study-file interface's own types
  // (CoefficientRequest, CoefficientResponse, InitImageResponse,
  // BlockResponse): defined in VexelonComponentIdl.h, which a server that
  // links the interface library includes. They answer exactly as the forms
  // above.
  template <class Request, class Response>
  int ProcessRequest(const Request& request, Response& response, size_t index);
  template <class Request, class Response>
  int ProcessEntireRequest(const Request& request, Response& response);
  template <class Request, class Response>
  int ProcessLossyComponentRequest(const Request& request, Response& response, size_t index);
  template <class InitResponse>
  int ProcessInitImage(int16_t q, InitResponse& response);
  template <class InitResponse>
  int ProcessLossyComponentInitImage(int16_t q, InitResponse& response);
  template <class Block>
  int ProcessTransferComponent(int16_t q, Block& block);
  template <class Block>
  int ProcessTransferComponentPartial(int16_t q, Block& block, uint64_t offset, uint64_t length);
  template <class Block>
  int RetrieveMLUTInversionInfo(Block& block);

  // Re-encodes a decoded block (R rows of C values per subband, S subbands
  // side by side in each row, P planes one after another) with the wanted
  // step T and the held step F.
  static void CompressBuffer(const int32_t* block, int rows, int cols, int subbands, int planes, int16_t toQuant,
                             int16_t fromQuant, Octets& out);
  // Reconstructs the three subbands of a quantised detail plane stream of
  // `length` bytes (kind 3 of CompressBuffer) with step s.
  static void DecodeQuantisedDetailPlane(int32_t* LH, int32_t* HL, int32_t* HH, int rows, int cols,
                                         ptrdiff_t stride, const uint8_t* data, uint32_t length, int step);
  // Reads one low-pass plane stream of CompressBuffer (quantised, F = 0 and
  // T >= 2: the reconstructed values T x index; refinement, F != 0: the
  // refinement values).
  static void DecodeLowPassPlane(int32_t* LL, int rows, int cols, ptrdiff_t stride, const uint8_t* data,
                                 uint32_t length, int16_t toQuant, int16_t fromQuant);

 private:
  struct LevelEntry;
  struct Rect {
    int r0, height, c0, width;
  };

  int InternalLevel(int level) const;
  uint32_t LevelStart(int internal) const;
  uint32_t LevelEnd(int internal) const { return header_.m_levelOffsets[internal]; }
  long UsedSize() const { return usedSize_; }
  // Pointer to the stored bytes of a level (internal index) and their count:
  // mapped bytes, read inside FromMapped or before a guard's Commit.
  const uint8_t* ReadStoredLevel(int internal, uint32_t& size) const;
  // What `read` makes of mapped bytes of the component, once the file still
  // backs them after the read (VqkComponent::CheckBacked): a cut of the file
  // under the read raises BadFile naming it, whatever `read` made of the
  // zeros it met (an answer or an exception), and so does a failure of
  // `read` while another program wrote the file (VqkComponent::CheckRead,
  // for the lock's holder).
  template <class F>
  auto FromMapped(F read) const -> decltype(read());
  // A copy of the stored bytes of a level (internal index), as a block
  // request answers them.
  void CopyStoredLevel(int internal, Octets& out) const;
  // The partition sizes of a level; CorruptDataStream when they do not fit.
  std::vector<uint32_t> ParseLevelHeader(int internal) const;
  std::vector<uint32_t> ParsePartitionTable(int internal) const;
  LevelEntry& Entry(int internal);
  bool PartitionRect(int internal, int row, int col, Rect& rect, int& p) const;
  // Decodes a stored level, or `size` bytes of one, into a new buffer (LL:
  // R x C per plane, detail: R x 3C per plane).
  std::vector<int32_t> DecodeStoredLevel(int internal) const;
  std::vector<int32_t> DecodeLevelBytes(int internal, const uint8_t* data, uint32_t size) const;
  std::vector<int32_t> DecodePartition(int internal, const uint8_t* data, uint32_t size, const Rect& rect) const;
  static void XtractRegion(const int32_t* level, int levelCols, int subbands, int planes, int levelRows,
                           const Rect& rect, std::vector<int32_t>& out);
  void FullLevelRequest(int L, const BlockRequestEx& block, Octets& out) const;
  int PartialLevelRequest(int L, const BlockRequestEx& block, Octets& out, bool storedPartitions);
  int16_t QuantStep(int L) const;

  class Held;
  // Raises BadFile naming the file when the file or the component changed
  // since the layout was learnt; called by every read under the lock.
  void LayoutStands() const;
  // Runs a request's answer (returning its result) and asks StillStands at
  // its end when nothing it read under the lock asked LayoutStands.
  template <class F>
  int Answered(F answer) const;

  // Whether the image is still the one learnt once the file's change marks
  // moved: its directory entry, its data against the stored checksum.
  bool ImageStands(const Platform::FileChangeMarks& now) const;

  VqkComponentPtr component_;
  // What the layout was learnt from: the file's change marks (a read-only
  // open; the latest under which the image was found as learnt), the
  // component's header, and the holding of the lock in which it was last
  // found standing.
  bool marksLearnt_ = false;
  mutable Platform::FileChangeMarks learntMarks_;
  SComponentHeader learntHeader_;
  mutable std::atomic<uint64_t> standing_{0};
  VqkImageHeader header_;
  int effectiveFormat_ = 0;
  int planes_ = 1;
  int side_ = 64;
  long usedSize_ = 0;
  ACE_Thread_Mutex mutex_;
  std::vector<std::unique_ptr<LevelEntry>> levelTable_;
};
