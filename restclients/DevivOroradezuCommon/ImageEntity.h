// The data of one component transfer: study id, where the bytes lie in the
// component (offset, sent, used and allocated sizes) and the bytes.
//
// The bytes are either the entity's own (copied on SetData, released with the
// entity) or a caller's buffer kept by reference, which the caller keeps
// alive and releases. A copy always owns its bytes: used-size bytes of the
// source's data, of which never more are read than the source's data held
// when it was set (the rest reads as zeros). Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "restclients/DevivOroradezuCommon/CommonExport.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

class DEVIV_COMMON_EXPORT ImageEntity {
 public:
  ImageEntity() = default;
  // Stores the text and the four numbers, then SetData(data, reference).
  ImageEntity(const std::string& studyId, unsigned char* data, bool reference, uint32_t offset, uint32_t sentSize,
              uint32_t usedSize, uint32_t allocatedSize);
  ImageEntity(const ImageEntity& other);
  ImageEntity& operator=(const ImageEntity& other);
  virtual ~ImageEntity();

  virtual void SetStudyId(const std::string& studyId);
  virtual const std::string& GetStudyId() const;
  // Releases owned data first. A null pointer leaves no data. With
  // `reference` the caller's pointer is kept, not owned; otherwise the
  // current used size of bytes is copied and owned (set the used size first).
  virtual void SetData(unsigned char* data, bool reference);
  virtual unsigned char* GetData() const;
  virtual bool IsDataOwned() const;
  virtual void SetOffset(uint32_t offset);
  virtual void SetSentSize(uint32_t size);
  virtual uint32_t GetSentSize() const;
  virtual void SetAllocatedSize(uint32_t size);
  virtual uint32_t GetAllocatedSize() const;
  virtual void SetUsedSize(uint32_t size);
  virtual uint32_t GetUsedSize() const;
  virtual void CopyFrom(const ImageEntity& other);
  uint32_t GetOffset() const { return offset_; }

 private:
  void ReleaseData();

  std::string studyId_;
  uint32_t offset_ = 0;
  uint32_t sentSize_ = 0;
  uint32_t usedSize_ = 0;
  uint32_t allocatedSize_ = 0;
  unsigned char* data_ = nullptr;
  bool dataOwned_ = true;
  uint32_t dataLength_ = 0;  // bytes at data_: the used size when the data was set
};

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
