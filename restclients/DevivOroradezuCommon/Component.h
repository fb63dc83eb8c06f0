// An image component read by name from the study authority: where it lies
// in the component (offset, sizes), how it is cut (chunk size, type) and its
// bytes as a memory stream.
//
// The data is shared through its pointer unless a copy is asked for. Copies
// of a component (CopyFrom, copy construction, assignment) take the study id,
// offset and the three sizes and give the target its own copy of the data; a
// component without data copies as one without data. The chunk size and
// component type are not copied: a copy-constructed component has 0 for both,
// an assigned one keeps its own. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "restclients/DevivOroradezuCommon/CommonExport.h"
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"
#include "transport/RozadUvazirAderuvedu/TSharedPtr.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

class DEVIV_COMMON_EXPORT Component {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  using MemoryStream = RozadUvazirAderuvedu::Streaming::MemoryStream;
  using DataPtr = RozadUvazirAderuvedu::TSharedPtr<MemoryStream>;

  Component() = default;
  Component(const Component& other);
  Component& operator=(const Component& other);
  virtual ~Component();

  void CopyFrom(const Component& other);

  void SetStudyId(const std::string& studyId) { studyId_ = studyId; }
  const std::string& GetStudyId() const { return studyId_; }
  void SetOffset(uint32_t offset) { offset_ = offset; }
  uint32_t GetOffset() const { return offset_; }
  void SetSentSize(uint32_t size) { sentSize_ = size; }
  uint32_t GetSentSize() const { return sentSize_; }
  void SetUsedSize(uint32_t size) { usedSize_ = size; }
  uint32_t GetUsedSize() const { return usedSize_; }
  void SetAllocatedSize(uint32_t size) { allocatedSize_ = size; }
  uint32_t GetAllocatedSize() const { return allocatedSize_; }
  void SetChunkSize(uint32_t size) { chunkSize_ = size; }
  uint32_t GetChunkSize() const { return chunkSize_; }
  void SetComponentType(int32_t type) { componentType_ = type; }
  int32_t GetComponentType() const { return componentType_; }

  // The data becomes a new memory stream copied from `data`.
  void SetDataAsCopy(const MemoryStream& data);
  // The data becomes a new memory stream of everything `stream` yields from
  // its position to its end.
  void SetDataAsCopy(IStream& stream);
  // The data becomes a new memory stream holding `length` bytes at `data`.
  void SetDataAsCopy(const unsigned char* data, uint32_t length);
  // The data becomes `data` itself, shared.
  void SetDataToReference(DataPtr data) { data_ = data; }
  DataPtr GetData() const { return data_; }

 private:
  std::string studyId_;
  uint32_t offset_ = 0;
  uint32_t sentSize_ = 0;
  uint32_t usedSize_ = 0;
  uint32_t allocatedSize_ = 0;
  uint32_t chunkSize_ = 0;
  DataPtr data_;
  int32_t componentType_ = 0;
};

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
