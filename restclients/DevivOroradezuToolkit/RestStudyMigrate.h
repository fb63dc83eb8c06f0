// The migration of a study (class type StudyMigrateWorkItemV1; one object
// sends the work item and is filled with its key). Request body: u32 length
// n and the n bytes of the work item's text form. A work item whose text
// would not read back (a separator inside a field, no CDR updates) is false,
// nothing written; no work item or no target: the shared pointer's usage
// error; a target that cannot be written: false. Response body: u32 length
// n (not 0) and n bytes, the work-item key, checked reads (false when short)
// given to the held work item (none held: false). GetStreamSize: -1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/StudyMigrateWorkItem.h"
#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RestToolkit/IRestResource.h"
#include "transport/RestToolkit/ResourceMetadata.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

class DEVIV_TOOLKIT_EXPORT RestStudyMigrate : public Rest::Toolkit::RestResource,
                                              public Rest::Toolkit::ResourceMetadata,
                                              public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestStudyMigrate();
  // Shares the held value object; the copy is not wired to its own metadata
  // and streamer parts.
  RestStudyMigrate(const RestStudyMigrate& other);
  RestStudyMigrate& operator=(const RestStudyMigrate&) = delete;
  ~RestStudyMigrate() override;

  void SetStudyMigrateWorkItem(TSharedPtr<Common::StudyMigrateWorkItem> workItem);
  TSharedPtr<Common::StudyMigrateWorkItem> GetStudyMigrateWorkItem();

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  TSharedPtr<Common::StudyMigrateWorkItem> workItem_;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
