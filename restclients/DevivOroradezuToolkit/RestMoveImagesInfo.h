// The move of images to another study or patient (class type MoveImagesV1;
// one object sends the request and is filled by the reply). Request body,
// from the held MoveImagesInfo: u32 ancillary component counter, str user,
// str reason, u32 count and that many str study URLs, u32 count and that
// many str images, then str new study UID, new patient ID, name, birth date,
// sex, accession number and study date. Response body: those last seven
// texts, strict reads (StreamReadError when the body ends inside one),
// stored in the held object. No object held: the shared pointer's usage
// error. GetStreamSize: -1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/MoveImagesInfo.h"
#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RestToolkit/IRestResource.h"
#include "transport/RestToolkit/ResourceMetadata.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

class DEVIV_TOOLKIT_EXPORT RestMoveImagesInfo : public Rest::Toolkit::RestResource,
                                                public Rest::Toolkit::ResourceMetadata,
                                                public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestMoveImagesInfo();
  // Shares the held value object; the copy is not wired to its own metadata
  // and streamer parts.
  RestMoveImagesInfo(const RestMoveImagesInfo& other);
  RestMoveImagesInfo& operator=(const RestMoveImagesInfo&) = delete;
  ~RestMoveImagesInfo() override;

  void SetMoveImagesInfo(TSharedPtr<Common::MoveImagesInfo> info);
  TSharedPtr<Common::MoveImagesInfo>& GetMoveImagesInfo();

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  TSharedPtr<Common::MoveImagesInfo> info_;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
