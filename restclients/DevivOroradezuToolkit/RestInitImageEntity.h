// The image initialisation record (class type VexelonInitImageV1; it only
// reads). Response body: i32 version, i32 format, seven i16 (rows, columns,
// quantisation level and value, transform levels, partition size,
// coefficient bit depth), i32 checksum count n, n x u32 level checksums, i32
// data length m, m data bytes. The integers are strict reads (a body ending
// inside one throws StreamReadError). A checksum count below 0 or above 255,
// a negative data length, or a block longer than the body still holds fails
// the read (false) before anything is allocated; fields read before stay set.
// GetStreamSize answers the length of the last body read (-1 before).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/InitImageEntity.h"
#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RestToolkit/IRestResource.h"
#include "transport/RestToolkit/ResourceMetadata.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

class DEVIV_TOOLKIT_EXPORT RestInitImageEntity : public Rest::Toolkit::RestResource,
                                                 public Rest::Toolkit::ResourceMetadata,
                                                 public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestInitImageEntity();
  // Shares the held value object; the copy is not wired to its own metadata
  // and streamer parts.
  RestInitImageEntity(const RestInitImageEntity& other);
  RestInitImageEntity& operator=(const RestInitImageEntity&) = delete;
  ~RestInitImageEntity() override;

  void SetInitImageEntity(TSharedPtr<Common::InitImageEntity> entity);
  TSharedPtr<Common::InitImageEntity>& GetInitImageEntity();
  const TSharedPtr<Common::InitImageEntity>& GetInitImageEntity() const;

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  TSharedPtr<Common::InitImageEntity> entity_;
  uint32_t lastBodyLength_ = 0;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
