// The study document as a list of XML entities (class type StudyAtomXmlV1;
// it only reads). Response body: i32 entity count n, then n records of i32
// reserved, str format version, u8 compressed flag, str URI, i32 allocated
// size, i32 CRC, i32 data length m and m data bytes. The integers and texts
// are strict reads (StreamReadError when the body ends inside one). The list
// is resized to n at every read; each record is stored once read whole. A
// negative count, reserved value, text length, allocated size or data
// length, a compressed byte of 0x80 or more, or a count or data block the
// body cannot hold fails the read (false) before anything is allocated; the
// records stored before stay. From a memory stream the data is copied once,
// from the body's buffer into the entity. GetStreamSize answers the length
// of the last body read (0 before).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/XmlEntity.h"
#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RestToolkit/IRestResource.h"
#include "transport/RestToolkit/ResourceMetadata.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

class DEVIV_TOOLKIT_EXPORT RestStudyDocEntity : public Rest::Toolkit::RestResource,
                                                public Rest::Toolkit::ResourceMetadata,
                                                public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestStudyDocEntity();
  // Shares the held value object; the copy is not wired to its own metadata
  // and streamer parts.
  RestStudyDocEntity(const RestStudyDocEntity& other);
  RestStudyDocEntity& operator=(const RestStudyDocEntity&) = delete;
  ~RestStudyDocEntity() override;

  void AddXmlEntity(TSharedPtr<Common::XmlEntity> entity);
  // Replaces the entry at `index`; an index outside the list changes nothing.
  void SetXmlEntity(TSharedPtr<Common::XmlEntity> entity, int index);
  int GetXmlEntityCount() const;
  // An empty pointer for an index outside the list.
  TSharedPtr<Common::XmlEntity> GetXmlEntity(int index) const;

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  std::vector<TSharedPtr<Common::XmlEntity>> entities_;
  uint32_t lastBodyLength_ = 0;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
