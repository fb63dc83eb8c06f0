/*
 * Sends a work item as length-prefixed text and puts the key that comes back into that same
 * object. The caller sets the item first, the write turns it into text and the read then updates
 * it, so the result is seen through the caller's own pointer. The object serves as its own
 * metadata and body streamer, and both body methods refuse a representation that is not of its one
 * class type before they touch the stream.
 */
#include "restclients/DevivOroradezuToolkit/RestStudyMigrate.h"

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
const std::string& ClassType() { return RepresentationConstants::StudyMigrateWorkItemV1; }
}  // namespace

RestStudyMigrate::RestStudyMigrate() {
  // Both pointers lead back into this object; each cast selects the base part that the resource is
  // to use.
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

RestStudyMigrate::RestStudyMigrate(const RestStudyMigrate& other)
    : RestResource(other), ResourceMetadata(other), IResourceStreamer(other), workItem_(other.workItem_) {}

RestStudyMigrate::~RestStudyMigrate() {
  // The metadata and streamer bases are destroyed before RestResource, so its pointers to them are
  // cleared while they still exist.
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestStudyMigrate::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestStudyMigrate::GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestStudyMigrate::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestStudyMigrate::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestStudyMigrate::SetStudyMigrateWorkItem(TSharedPtr<Common::StudyMigrateWorkItem> workItem) {
  workItem_ = workItem;
}
RozadUvazirAderuvedu::TSharedPtr<Common::StudyMigrateWorkItem> RestStudyMigrate::GetStudyMigrateWorkItem() {
  return workItem_;
}

int64_t RestStudyMigrate::GetStreamSize(const std::string&) const { return -1; }

bool RestStudyMigrate::WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  IStream& out = *stream;
  if (!out.GetCanWrite()) return false;
  const Common::StudyMigrateWorkItem& item = Internals::Held(workItem_);
  if (!item.CanWriteAsText()) return false;
  return Internals::WriteText(out, item.ToString());
}

bool RestStudyMigrate::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  // Only a length of exactly 0 is refused here; a negative one passes on to the checked reads.
  if (!stream || !stream->GetCanRead() || stream->GetLength() == 0) return false;
  uint32_t length = 0;
  if (!Internals::ReadU32(*stream, length) || length == 0) return false;
  // The key is read into a local first, so a short body leaves the held item's old key in place.
  std::string key;
  if (!Internals::ReadText(*stream, length, key)) return false;
  if (!workItem_) return false;
  workItem_->SetWorkItemKey(key);
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
