/*
 * Reads three 32-bit sizes from a reply into a held ComponentSizeInformation. The caller sets that
 * object first, the read fills it in place, and the caller gets the sizes from the same object
 * afterwards. The representation queries answer alike for both directions, although only reading
 * carries data.
 */
#include "restclients/DevivOroradezuToolkit/RestComponentSizeInformation.h"

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "restclients/DevivOroradezuToolkit/Internals/Representations.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using Common::RepresentationConstants;

namespace {
const std::string& ClassType() { return RepresentationConstants::ComponentSizeInformationV1; }
}  // namespace

RestComponentSizeInformation::RestComponentSizeInformation() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

RestComponentSizeInformation::RestComponentSizeInformation(const RestComponentSizeInformation& other)
    : RestResource(other), ResourceMetadata(other), IResourceStreamer(other), information_(other.information_) {}

// The pointers given to the resource base in the constructor point into this object, so they are
// withdrawn while the parts they name still exist.
RestComponentSizeInformation::~RestComponentSizeInformation() {
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestComponentSizeInformation::GetPreferredToStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestComponentSizeInformation::GetPreferredFromStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestComponentSizeInformation::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestComponentSizeInformation::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

// Only the pointer is kept. A later read writes into the caller's object, and setting another
// object between two reads keeps the first result from being overwritten.
void RestComponentSizeInformation::SetComponentSizeInformation(
    TSharedPtr<Common::ComponentSizeInformation> information) {
  information_ = information;
}
RozadUvazirAderuvedu::TSharedPtr<Common::ComponentSizeInformation>
RestComponentSizeInformation::GetComponentSizeInformation() {
  return information_;
}

int64_t RestComponentSizeInformation::GetStreamSize(const std::string& representation) const {
  // Three fields of 4 bytes make 12, the size of the reply body. A new field in ReadDataFromStream
  // must raise this number too.
  return Internals::IsClassRepresentation(ClassType(), representation) ? 12 : -1;
}

bool RestComponentSizeInformation::WriteDataToStream(TSharedPtr<IStream>, const std::string&) { return false; }

bool RestComponentSizeInformation::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!information_) return false;
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!stream) return false;
  // One variable serves all three reads, so each value has to be stored before the next read
  // overwrites it. The order of the reads is the order of the fields in the body. A body of 8
  // bytes sets the component size and the header size, then fails on the third read and leaves the
  // frame size at its old value.
  uint32_t size = 0;
  if (!Internals::ReadU32(*stream, size)) return false;
  information_->SetComponentSizeInBytes(size);
  if (!Internals::ReadU32(*stream, size)) return false;
  information_->SetPart10HeaderSizeInBytes(size);
  if (!Internals::ReadU32(*stream, size)) return false;
  information_->SetPart10EstimatedFrameSizeInBytes(size);
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
