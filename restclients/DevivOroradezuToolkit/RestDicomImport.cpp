/*
 * Uploads a DICOM file and takes a file name from the reply. The request is a 32-bit length, the
 * bytes of the file, and then the file's attribute updates as a comma-separated text; the reply is
 * a length and a name, which is stored in the same held file object. SetDicomPart10File has to
 * come before either transfer.
 */
#include "restclients/DevivOroradezuToolkit/RestDicomImport.h"

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyWrites.h"
#include "restclients/DevivOroradezuToolkit/Internals/Representations.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using Common::RepresentationConstants;

namespace {
const std::string& ClassType() { return RepresentationConstants::DicomImportV1; }
}  // namespace

RestDicomImport::RestDicomImport() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

RestDicomImport::RestDicomImport(const RestDicomImport& other)
    : RestResource(other), ResourceMetadata(other), IResourceStreamer(other), file_(other.file_) {}

RestDicomImport::~RestDicomImport() {
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestDicomImport::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestDicomImport::GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestDicomImport::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestDicomImport::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

namespace {
constexpr int kCopyChunk = 1024;
}

void RestDicomImport::SetDicomPart10File(TSharedPtr<Common::DicomPart10File> file) { file_ = file; }

int64_t RestDicomImport::GetStreamSize(const std::string& representation) const {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return -1;
  const TSharedPtr<Common::DicomPart10File>& file = file_;
  return file->GetSopStreamSize();
}

bool RestDicomImport::WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!file_) return false;
  Common::DicomPart10File::StreamPtr sop = file_->GetSopStream();
  // Seeking is required because the file is sent from its start and its length goes out ahead of
  // its bytes.
  if (!sop || !sop->GetCanSeek()) return false;
  const int64_t length = sop->GetLength();
  // The length field is 32 bits: a larger file would go out cut short.
  if (length <= 0 || length > static_cast<int64_t>(UINT32_MAX)) return false;
  // The length covers the whole file, so the copy must start at 0. A stream left at its end by an
  // earlier send would otherwise have no bytes to give.
  sop->Seek(0, IStream::Begin);
  IStream& out = *stream;
  // A value of -1 marks a target that cannot seek; the growth check below is then skipped.
  const int64_t before = out.GetCanSeek() ? out.GetLength() : -1;
  Internals::WriteU32(out, static_cast<uint32_t>(length));
  if (!out.CopyFromStream(*sop, length, kCopyChunk)) return false;
  // Confirms that the file arrived whole: for 1000 bytes the target must have grown by 1004,
  // counting the 4 of the length field. The check must come before the updates text, which would
  // add to the growth, and it expects the target to be written at its end, since overwriting
  // existing bytes would not lengthen it.
  if (before >= 0 && out.GetLength() - before != 4 + length) return false;
  const Common::DicomPart10File::CdrUpdatesPtr& updates = file_->GetCdrUpdates();
  return Internals::WriteText(out, updates->ToCommaSeperatedString());
}

bool RestDicomImport::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!stream || !stream->GetCanRead() || stream->GetLength() == 0) return false;
  uint32_t length = 0;
  // A name is required, so a length of 0 fails here instead of storing an empty name.
  if (!Internals::ReadU32(*stream, length) || length == 0) return false;
  std::string name;
  if (!Internals::ReadText(*stream, length, name)) return false;
  // The held file is looked at only after the name was read, so a refusal here has already used up
  // those bytes of the stream.
  if (!file_) return false;
  file_->SetSopFilename(name);
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
