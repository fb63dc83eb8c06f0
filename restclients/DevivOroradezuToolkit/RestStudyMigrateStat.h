// The migration status of a study (class type StudyMigrateStatV1; its
// writer writes nothing and succeeds). Response body: u32 length n (not 0)
// and n bytes, the status in StudyMigrateStat's text form, checked reads
// (false when short). A read that succeeds holds a new status object, so a
// pointer obtained before keeps the previous one. A text that does not parse
// as a status is false, and the previous object stays held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/StudyMigrateStat.h"
#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RestToolkit/IRestResource.h"
#include "transport/RestToolkit/ResourceMetadata.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

class DEVIV_TOOLKIT_EXPORT RestStudyMigrateStat : public Rest::Toolkit::RestResource,
                                                  public Rest::Toolkit::ResourceMetadata,
                                                  public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestStudyMigrateStat();
  // Shares the held value object; the copy is not wired to its own metadata
  // and streamer parts.
  RestStudyMigrateStat(const RestStudyMigrateStat& other);
  RestStudyMigrateStat& operator=(const RestStudyMigrateStat&) = delete;
  ~RestStudyMigrateStat() override;

  TSharedPtr<Common::StudyMigrateStat> GetStudyMigrateStat();

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  TSharedPtr<Common::StudyMigrateStat> stat_;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
