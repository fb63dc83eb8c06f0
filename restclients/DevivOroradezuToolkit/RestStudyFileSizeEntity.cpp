/*
 * Reads two 64-bit sizes and an instance count from a fixed-layout response body and keeps them
 * for the getters. ReadDataFromStream is the only method that changes these values after
 * construction, so the getters answer 0 until a read succeeds in storing them. The body length is
 * noted on the way and later answered by GetStreamSize.
 */
#include "restclients/DevivOroradezuToolkit/RestStudyFileSizeEntity.h"

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "restclients/DevivOroradezuToolkit/Internals/Representations.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using Common::RepresentationConstants;

namespace {
const std::string& ClassType() { return RepresentationConstants::StudyFileSizeV1; }
}  // namespace

RestStudyFileSizeEntity::RestStudyFileSizeEntity() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

RestStudyFileSizeEntity::RestStudyFileSizeEntity(const RestStudyFileSizeEntity& other)
    : RestResource(other),
      ResourceMetadata(other),
      IResourceStreamer(other),
      pixelFileSize_(other.pixelFileSize_),
      metaFileSize_(other.metaFileSize_),
      sopInstanceCount_(other.sopInstanceCount_),
      lastBodyLength_(other.lastBodyLength_) {}

// Clears the pointers the base holds to the metadata and streamer parts, which are destroyed
// before the base itself.
RestStudyFileSizeEntity::~RestStudyFileSizeEntity() {
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestStudyFileSizeEntity::GetPreferredToStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestStudyFileSizeEntity::GetPreferredFromStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestStudyFileSizeEntity::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestStudyFileSizeEntity::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

int64_t RestStudyFileSizeEntity::GetPixelFileSize() { return pixelFileSize_; }
int64_t RestStudyFileSizeEntity::GetMetaFileSize() { return metaFileSize_; }
int RestStudyFileSizeEntity::GetSopInstanceCount() { return sopInstanceCount_; }

int64_t RestStudyFileSizeEntity::GetStreamSize(const std::string&) const {
  // Zero doubles as the mark for no body read, so an empty body also answers -1; a 20-byte body
  // answers 20.
  return lastBodyLength_ != 0 ? static_cast<int64_t>(lastBodyLength_) : -1;
}

bool RestStudyFileSizeEntity::WriteDataToStream(TSharedPtr<IStream>, const std::string&) { return false; }

bool RestStudyFileSizeEntity::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!stream || !stream->GetCanSeek()) return false;
  IStream& in = *stream;
  // Taken before the fields, so it describes the new body even if a strict read below throws.
  lastBodyLength_ = static_cast<uint32_t>(in.GetLength());
  // The order of these three reads is the wire layout: offsets 0, 8 and 16. Each member is
  // assigned only after its own read returns, so a 12-byte body replaces the pixel size, then
  // throws and leaves the other two as they were. Signs are not checked, and bytes after the third
  // field are ignored.
  pixelFileSize_ = Internals::StrictI64(in);
  metaFileSize_ = Internals::StrictI64(in);
  sopInstanceCount_ = Internals::StrictI32(in);
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
