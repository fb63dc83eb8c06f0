// The storage-commitment query (class type DicomCommitV1). The UIDs travel
// as one comma-separated text: the study UID, then each SOP instance UID.
// Request body: u32 length and that text; no study UID: false, nothing
// written. Response body: two texts, each u32 length (a short read counts as
// 0) and bytes that must arrive whole, each the study UID followed by the
// UIDs of one result list. A text that is not empty replaces its list, after
// its first entry is checked against the study UID (another one: false, the
// results read before stay) and removed; the flag tells whether the second
// list holds any UID. GetStreamSize: -1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RestToolkit/IRestResource.h"
#include "transport/RestToolkit/ResourceMetadata.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

class DEVIV_TOOLKIT_EXPORT RestDicomCommit : public Rest::Toolkit::RestResource,
                                             public Rest::Toolkit::ResourceMetadata,
                                             public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestDicomCommit();
  // Copies the fields; the copy is not wired to its own metadata and
  // streamer parts.
  RestDicomCommit(const RestDicomCommit& other);
  RestDicomCommit& operator=(const RestDicomCommit&) = delete;
  ~RestDicomCommit() override;

  // Sets the study UID, replacing an earlier one.
  void AddStudyUid(const std::string& studyUid);
  void AddSopUid(const std::string& sopUid);
  // Appends all of `sopUids`.
  void AddSopUids(const std::vector<std::string>& sopUids);
  void GetCommitResult(std::string& studyUid, std::vector<std::string>& first, std::vector<std::string>& second,
                       bool& flag) const;

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  std::string GetFormattedString();
  std::vector<std::string> ParseFormattedString(const std::string& text);
  // Reads one result text into `list`: false when its bytes do not arrive
  // whole or it names another study. `read` says whether it was not empty.
  bool ReadResultList(IStream& in, std::vector<std::string>& list, bool& read);

  std::string studyUid_;
  std::vector<std::string> sopUids_;
  std::vector<std::string> first_;
  std::vector<std::string> second_;
  bool secondFlag_ = false;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
