// A study audit message (class type SBSendStudyAuditMessageV1; one object
// sends it and is filled by the reply). Request body, from the held
// StudyAuditMessage: str user ID, str application type, str user location,
// str user IP address, u32 access type, str alternate user ID, str patient
// ID, str accession number. The reply is either the 13 bytes "METADATA ONLY"
// (true, the held message untouched; any other 13 bytes are false) or the
// request layout, strict reads (StreamReadError when short) stored in the
// held message. No message held, or no target: the shared pointer's usage
// error. A target that cannot be written, or a body that cannot seek: false.
// GetStreamSize: -1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/StudyAuditMessage.h"
#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RestToolkit/IRestResource.h"
#include "transport/RestToolkit/ResourceMetadata.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

class DEVIV_TOOLKIT_EXPORT RestStudyAuditMessage : public Rest::Toolkit::RestResource,
                                                   public Rest::Toolkit::ResourceMetadata,
                                                   public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestStudyAuditMessage();
  // Shares the held value object; the copy is not wired to its own metadata
  // and streamer parts.
  RestStudyAuditMessage(const RestStudyAuditMessage& other);
  RestStudyAuditMessage& operator=(const RestStudyAuditMessage&) = delete;
  ~RestStudyAuditMessage() override;

  void SetStudyAuditMessage(TSharedPtr<Common::StudyAuditMessage> message);
  TSharedPtr<Common::StudyAuditMessage>& GetStudyAuditMessage();

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  TSharedPtr<Common::StudyAuditMessage> message_;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
