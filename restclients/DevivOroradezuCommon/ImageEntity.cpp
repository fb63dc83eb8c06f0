/*
 * Holds one block of image bytes with the study id, offset and sizes that describe it, and manages
 * who frees the block. usedSize_ drives every copy, so it must be set before SetData runs.
 * ReleaseData is the single place that frees bytes, and SetData, CopyFrom and the destructor go
 * through it.
 */
#include "restclients/DevivOroradezuCommon/ImageEntity.h"

#include <cstring>

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

ImageEntity::ImageEntity(const std::string& studyId, unsigned char* data, bool reference, uint32_t offset,
                         uint32_t sentSize, uint32_t usedSize, uint32_t allocatedSize)
    : studyId_(studyId), offset_(offset), sentSize_(sentSize), usedSize_(usedSize), allocatedSize_(allocatedSize) {
  // Runs after the initialiser list because it takes its byte count from usedSize_.
  SetData(data, reference);
}

ImageEntity::ImageEntity(const ImageEntity& other) { CopyFrom(other); }

ImageEntity& ImageEntity::operator=(const ImageEntity& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

ImageEntity::~ImageEntity() { ReleaseData(); }

void ImageEntity::ReleaseData() {
  if (dataOwned_) delete[] data_;
  data_ = nullptr;
  // An entity without data counts as owning, so IsDataOwned returns true for it.
  dataOwned_ = true;
  dataLength_ = 0;
}

void ImageEntity::SetStudyId(const std::string& studyId) { studyId_ = studyId; }
const std::string& ImageEntity::GetStudyId() const { return studyId_; }

void ImageEntity::SetData(unsigned char* data, bool reference) {
  ReleaseData();
  if (!data) return;
  if (reference) {
    data_ = data;
    dataOwned_ = false;
  } else {
    // At least one byte is allocated, so a used size of 0 still gives a non-null pointer with
    // dataLength_ 0.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[usedSize_ ? usedSize_ : 1]);
    std::memcpy(copy.get(), data, usedSize_);
    data_ = copy.release();
  }
  dataLength_ = usedSize_;
}

unsigned char* ImageEntity::GetData() const { return data_; }
bool ImageEntity::IsDataOwned() const { return dataOwned_; }
void ImageEntity::SetOffset(uint32_t offset) { offset_ = offset; }
void ImageEntity::SetSentSize(uint32_t size) { sentSize_ = size; }
uint32_t ImageEntity::GetSentSize() const { return sentSize_; }
void ImageEntity::SetAllocatedSize(uint32_t size) { allocatedSize_ = size; }
uint32_t ImageEntity::GetAllocatedSize() const { return allocatedSize_; }
void ImageEntity::SetUsedSize(uint32_t size) { usedSize_ = size; }
uint32_t ImageEntity::GetUsedSize() const { return usedSize_; }

// The new buffer is filled before a member changes, so a failed allocation leaves this entity as
// it was.
void ImageEntity::CopyFrom(const ImageEntity& other) {
  if (this == &other) return;
  // The used size may have grown since the source's data was set: never read
  // past what that data holds.
  std::unique_ptr<unsigned char[]> copy;
  if (other.data_) {
    copy.reset(new unsigned char[other.usedSize_ ? other.usedSize_ : 1]());
    // With data set at used size 4 and the used size later raised to 10, 4 bytes are copied and 6
    // stay zero; lowered to 2, only 2 are copied.
    std::memcpy(copy.get(), other.data_, other.usedSize_ < other.dataLength_ ? other.usedSize_ : other.dataLength_);
  }
  studyId_ = other.studyId_;
  offset_ = other.offset_;
  sentSize_ = other.sentSize_;
  usedSize_ = other.usedSize_;
  allocatedSize_ = other.allocatedSize_;
  ReleaseData();
  if (copy) {
    data_ = copy.release();
    dataLength_ = usedSize_;
  }
}

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
