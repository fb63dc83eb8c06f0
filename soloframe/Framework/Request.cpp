/*
 * Maps a partition's row and column numbers to a rectangle of its level, holds the partition's
 * bytes, and keeps an ordered list of such requests. The bytes lie either in a vector or in a
 * buffer taken over together with its release function; SetData drops the vector, and a detaching
 * GetpData empties both. Request takes ownership of the partition requests added to it and lends
 * out plain pointers.
 */
#include "soloframe/Framework/Request.h"

#include <algorithm>
#include <cstring>
#include <new>

PartitionRequest::PartitionRequest(int16_t level, bool fullLevel, int32_t partitionRow, int32_t partitionCol,
                                   int32_t from, int32_t to, int32_t partitionDimension)
    : level_(level),
      fullLevel_(fullLevel),
      partitionRow_(partitionRow),
      partitionCol_(partitionCol),
      from_(from),
      to_(to),
      partitionDimension_(partitionDimension),
      held_(nullptr, ReleaseBytes{nullptr}) {}

PartitionRequest::~PartitionRequest() = default;

// With dimension 256 on a level of 600 rows, partition row 2 starts at 512 and gets min(256, 88) =
// 88 rows. Partition row 3 would start at 768 and is refused, with all four outputs left at zero.
bool PartitionRequest::GetPartitionBoundaries(int32_t& r0, int32_t& rows, int32_t& c0, int32_t& cols,
                                              int32_t levelRows, int32_t levelCols) const {
  r0 = rows = c0 = cols = 0;
  if (levelRows <= 0 || levelCols <= 0) return false;
  if (fullLevel_) {
    rows = levelRows;
    cols = levelCols;
    return true;
  }
  if (partitionDimension_ <= 0 || partitionRow_ < 0 || partitionCol_ < 0) return false;
  // In 64 bits: a partition number from a server times the dimension may
  // not fit in 32.
  const int64_t top = int64_t(partitionRow_) * partitionDimension_;
  const int64_t left = int64_t(partitionCol_) * partitionDimension_;
  if (top >= levelRows || left >= levelCols) return false;
  r0 = static_cast<int32_t>(top);
  c0 = static_cast<int32_t>(left);
  rows = static_cast<int32_t>(std::min<int64_t>(partitionDimension_, levelRows - top));
  cols = static_cast<int32_t>(std::min<int64_t>(partitionDimension_, levelCols - left));
  return true;
}

void PartitionRequest::SetData(uint8_t* data, uint32_t length, void (*release)(uint8_t*)) {
  storedLevel_ = false;
  // Swapping with an empty vector gives its memory back, which clear() would not do.
  std::vector<uint8_t>().swap(data_);
  held_ = std::unique_ptr<uint8_t[], ReleaseBytes>(data, ReleaseBytes{release});
  heldLength_ = data ? length : 0;
}

uint8_t* PartitionRequest::GetpData(bool detach) {
  const uint32_t length = GetDataLength();
  if (length == 0) return nullptr;
  uint8_t* data = held_ ? held_.get() : data_.data();
  if (!detach) return data;
  // The held buffer may need its own release function, so a detaching caller gets a copy made with
  // new[], which it owns and must free with delete[].
  uint8_t* bytes = new uint8_t[length];
  std::memcpy(bytes, data, length);
  std::vector<uint8_t>().swap(data_);
  held_.reset();
  heldLength_ = 0;
  return bytes;
}

Request::Request(int16_t fromRow, int16_t rows, int16_t fromCol, int16_t cols, int16_t level,
                 int16_t desiredQuantLevel)
    : fromRow_(fromRow), rows_(rows), fromCol_(fromCol), cols_(cols), level_(level),
      desiredQuantLevel_(desiredQuantLevel) {}

Request::~Request() = default;

void Request::AddRequest(PartitionRequest* request) {
  if (request) requests_.emplace_back(request);
}

PartitionRequest* Request::GetRequest(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= requests_.size()) return nullptr;
  return requests_[static_cast<size_t>(index)].get();
}

// Removes from the front, so later requests move down: after erasing 2, the former index 2 is
// index 0. A count beyond the size empties the list.
void Request::EraseRequests(int count) {
  if (count <= 0) return;
  const size_t n = std::min(requests_.size(), static_cast<size_t>(count));
  requests_.erase(requests_.begin(), requests_.begin() + static_cast<std::ptrdiff_t>(n));
}
