/*
 * Reads a single 32-bit size from a response body and keeps it for GetMetaFileSize. The
 * constructor registers the object as its own metadata provider and streamer, and
 * ReadDataFromStream is where the body arrives. The representation queries and the check at the
 * start of the read all use the same class type.
 */
#include "restclients/DevivOroradezuToolkit/RestStudyInformation.h"

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "restclients/DevivOroradezuToolkit/Internals/Representations.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using Common::RepresentationConstants;

namespace {
// The unnamed namespace keeps this helper local, so other source files can define a ClassType of
// their own.
const std::string& ClassType() { return RepresentationConstants::StudyInformationV1; }
}  // namespace

RestStudyInformation::RestStudyInformation() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

RestStudyInformation::RestStudyInformation(const RestStudyInformation& other)
    : RestResource(other),
      ResourceMetadata(other),
      IResourceStreamer(other),
      metaFileSize_(other.metaFileSize_),
      lastBodyLength_(other.lastBodyLength_) {}

// Unhooks the metadata and streamer parts from the base, which outlives them during destruction.
RestStudyInformation::~RestStudyInformation() {
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestStudyInformation::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestStudyInformation::GetPreferredFromStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestStudyInformation::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestStudyInformation::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

int RestStudyInformation::GetMetaFileSize() { return metaFileSize_; }

int64_t RestStudyInformation::GetStreamSize(const std::string&) const {
  // The length is that of the whole stream, not of the 4 bytes consumed: a 10-byte body answers
  // 10. Zero means no length is known.
  return lastBodyLength_ != 0 ? static_cast<int64_t>(lastBodyLength_) : -1;
}

bool RestStudyInformation::WriteDataToStream(TSharedPtr<IStream>, const std::string&) { return false; }

bool RestStudyInformation::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  // The stream must exist and be seekable before its length is asked for; a refusal here leaves
  // both fields unchanged.
  if (!stream || !stream->GetCanSeek()) return false;
  lastBodyLength_ = static_cast<uint32_t>(stream->GetLength());
  // If this throws on a short body, the old size stays while lastBodyLength_ already belongs to
  // the new body.
  metaFileSize_ = Internals::StrictI32(*stream);
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
