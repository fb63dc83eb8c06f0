// The import of a DICOM Part 10 file (class type DicomImportV1). Request
// body: u32 file length n, the n bytes of the file's SOP stream from its
// start, then the file's CDR updates as str in their comma-separated form.
// Writing returns false before anything is written when no file, no SOP
// stream, no seekable one or an empty one is held, or when the file is 4 GiB
// or longer (its length field could not say so); false after the length when
// the copy fails; no CDR updates held throws the shared pointer's usage
// error. Response body: the stored file name as u32 length and bytes (a
// checked read; an empty name or a short body is false), given to the held
// file. GetStreamSize answers the SOP stream's size for the class type or
// octet-stream, -1 otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/DicomPart10File.h"
#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RestToolkit/IRestResource.h"
#include "transport/RestToolkit/ResourceMetadata.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

class DEVIV_TOOLKIT_EXPORT RestDicomImport : public Rest::Toolkit::RestResource,
                                             public Rest::Toolkit::ResourceMetadata,
                                             public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestDicomImport();
  // Shares the held value object; the copy is not wired to its own metadata
  // and streamer parts.
  RestDicomImport(const RestDicomImport& other);
  RestDicomImport& operator=(const RestDicomImport&) = delete;
  ~RestDicomImport() override;

  void SetDicomPart10File(TSharedPtr<Common::DicomPart10File> file);

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  TSharedPtr<Common::DicomPart10File> file_;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
