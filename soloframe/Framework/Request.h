// The coefficient request of one image: the region that the pixel side wants
// at a zoom level, and the partition requests (blocks of wavelet
// coefficients of one level, or residuals of the top view) that a provider
// sends to a server in one call. The transport that serves the request puts
// each partition's response bytes into it.
//
// PartitionRequest
//   level               16-bit decomposition level of the block; -1 marks a
//                       residual for the top zoom-level view
//   fullLevel           the block is the whole level (no partitions)
//   partitionRow, partitionCol  the partition's place in the level's grid
//   from, to            quantisation steps (not levels): from 0 means a first
//                       delivery, otherwise the block refines from `from` to `to`
//   partitionDimension  rows and columns of one partition
//   quantLevel          the quant level (index) that `to` stands for; set
//                       after construction
//   takesStoredLevel    the asker takes a first delivery of this whole level
//                       as the level's stored coefficients and brings them
//                       to `to` itself (set by the asker)
//   storedLevel         the response bytes are the level's stored
//                       coefficients, not brought to `to` (set by a transport
//                       in the asker's process that took the offer; every
//                       SetData clears it)
//   response bytes      owned; what the server answered for this block
//
// Request
//   fromRow, rows, fromCol, cols   the region in full-resolution pixels (16-bit)
//   level, desiredQuantLevel       16-bit
//   image key
//   partition requests             owned, in the order added
//
// SliceRequest: the request of a remote slice. No transport of the system
// serves remote slicing; the record carries nothing.
//
// A request is built and read by one thread at a time.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "soloframe/Framework/FrameworkExport.h"

// Lets go of a partition's response bytes that came with their own
// release function.
struct ReleaseBytes {
  void (*release)(uint8_t*);
  void operator()(uint8_t* bytes) const { release(bytes); }
};

class FRAMEWORK_EXPORT PartitionRequest {
 public:
  PartitionRequest(int16_t level, bool fullLevel, int32_t partitionRow, int32_t partitionCol, int32_t from,
                   int32_t to, int32_t partitionDimension);
  ~PartitionRequest();
  PartitionRequest(const PartitionRequest&) = delete;
  PartitionRequest& operator=(const PartitionRequest&) = delete;

  int16_t GetLevel() const { return level_; }
  bool IsFullLevel() const { return fullLevel_; }
  int32_t GetPartitionRow() const { return partitionRow_; }
  int32_t GetPartitionCol() const { return partitionCol_; }
  int32_t GetFrom() const { return from_; }
  int32_t GetTo() const { return to_; }
  int32_t GetPartitionDimension() const { return partitionDimension_; }
  int16_t GetQuantLevel() const { return quantLevel_; }
  void SetQuantLevel(int16_t quantLevel) { quantLevel_ = quantLevel; }

  // A first delivery of a whole level at a step above 1 may be answered
  // with the level as it is stored: the asker decodes it exactly and
  // rounds every coefficient to the step, which gives what the same level
  // quantised and coded again decodes to. Only a transport in the asker's
  // process takes the offer (one that sends the request elsewhere codes
  // the level as asked); it says so with MarkStoredLevel after SetData.
  bool TakesStoredLevel() const { return takesStoredLevel_; }
  void SetTakesStoredLevel(bool takes) { takesStoredLevel_ = takes; }
  bool IsStoredLevel() const { return storedLevel_; }
  void MarkStoredLevel() { storedLevel_ = true; }

  // The block's region in a level of levelRows x levelCols samples: the
  // whole level for a full-level block, otherwise the partition's square cut
  // at the level's edge. False (and an empty region at 0, 0) when the
  // partition lies outside the level or the dimension is not positive.
  bool GetPartitionBoundaries(int32_t& r0, int32_t& rows, int32_t& c0, int32_t& cols, int32_t levelRows,
                              int32_t levelCols) const;

  // The response bytes, replaced whole.
  void SetData(std::vector<uint8_t> data) {
    storedLevel_ = false;
    held_.reset();
    heldLength_ = 0;
    data_ = std::move(data);
  }
  // The same with `length` bytes at `data`, a buffer the request now owns
  // and lets go of with `release` (a transport's own buffer, taken over
  // without a copy).
  void SetData(uint8_t* data, uint32_t length, void (*release)(uint8_t*));
  // The response bytes (null when there are none). With detach true the
  // bytes leave the request: the caller owns the returned new[] buffer of
  // GetDataLength() bytes (read the length first) and frees it with delete[].
  uint8_t* GetpData(bool detach);
  uint32_t GetDataLength() const { return held_ ? heldLength_ : static_cast<uint32_t>(data_.size()); }

 private:
  int16_t level_;
  bool fullLevel_;
  int32_t partitionRow_;
  int32_t partitionCol_;
  int32_t from_;
  int32_t to_;
  int32_t partitionDimension_;
  int16_t quantLevel_ = 0;
  // In the padding after quantLevel_: the record's size and offsets are
  // those of the record without them.
  bool takesStoredLevel_ = false;
  bool storedLevel_ = false;
  std::vector<uint8_t> data_;
  // Bytes given with their own release (then data_ is empty).
  std::unique_ptr<uint8_t[], ReleaseBytes> held_;
  uint32_t heldLength_ = 0;
};

class FRAMEWORK_EXPORT Request {
 public:
  Request() = default;
  Request(int16_t fromRow, int16_t rows, int16_t fromCol, int16_t cols, int16_t level, int16_t desiredQuantLevel);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  int16_t GetFromRow() const { return fromRow_; }
  int16_t GetRows() const { return rows_; }
  int16_t GetFromCol() const { return fromCol_; }
  int16_t GetCols() const { return cols_; }
  int16_t GetLevel() const { return level_; }
  int16_t GetDesiredQuantLevel() const { return desiredQuantLevel_; }

  const ACE_CString& GetImageKey() const { return imageKey_; }
  void SetImageKey(const ACE_CString& key) { imageKey_ = key; }

  // Appends a partition request and takes it over (a null one is ignored).
  void AddRequest(PartitionRequest* request);
  int GetNumRequests() const { return static_cast<int>(requests_.size()); }
  // The partition request at `index`, null outside 0..GetNumRequests()-1.
  PartitionRequest* GetRequest(int index) const;
  // Deletes the first `count` partition requests (all of them when count
  // is at least their number); the others move up.
  void EraseRequests(int count);

  // Which version of the image the answers were read from, as the
  // transport that answered names it (the same text as its image
  // initialisation's imageVersion); empty when it names none.
  const std::string& GetAnsweredVersion() const { return answeredVersion_; }
  void SetAnsweredVersion(const std::string& version) { answeredVersion_ = version; }

 private:
  int16_t fromRow_ = 0;
  int16_t rows_ = 0;
  int16_t fromCol_ = 0;
  int16_t cols_ = 0;
  int16_t level_ = 0;
  int16_t desiredQuantLevel_ = 0;
  ACE_CString imageKey_;
  std::vector<std::unique_ptr<PartitionRequest>> requests_;
  std::string answeredVersion_;
};

class FRAMEWORK_EXPORT SliceRequest {};
