// The study data (class type StudyAtomXmlV1; it only reads): the names of
// the study's presentation states and the study XML. Response body: i32
// name count n, n names as str with a signed length, i32 XML length m and m
// XML bytes, which go to the held XmlEntity (copied). Strict reads
// (StreamReadError when the body ends inside a field). A count of 0 or below
// keeps the names of an earlier read; a count the body cannot hold or a
// negative name length fails the read (false), the names read before kept.
// An XML block the body does not hold whole is skipped. XML arriving with no
// entity held throws the shared pointer's usage error.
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

class DEVIV_TOOLKIT_EXPORT RestStudyDataEntity : public Rest::Toolkit::RestResource,
                                                 public Rest::Toolkit::ResourceMetadata,
                                                 public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestStudyDataEntity();
  // Shares the held value object; the copy is not wired to its own metadata
  // and streamer parts.
  RestStudyDataEntity(const RestStudyDataEntity& other);
  RestStudyDataEntity& operator=(const RestStudyDataEntity&) = delete;
  ~RestStudyDataEntity() override;

  void SetXmlEntity(TSharedPtr<Common::XmlEntity> entity);
  TSharedPtr<Common::XmlEntity> GetXmlEntity();
  std::vector<std::string>& GetPresentationStateNames();

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  TSharedPtr<Common::XmlEntity> entity_;
  std::vector<std::string> names_;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
