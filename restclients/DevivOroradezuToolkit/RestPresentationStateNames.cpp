/*
 * Collects a counted list of names from a response body into the held object. The caller sets that
 * object first, the reader appends one name at a time, and the caller then fetches the same object
 * back. Because each name is added at once, a read that returns false may already have added some,
 * and reading a second body adds to the first one's names.
 */
#include "restclients/DevivOroradezuToolkit/RestPresentationStateNames.h"

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "restclients/DevivOroradezuToolkit/Internals/Representations.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using Common::RepresentationConstants;

namespace {
const std::string& ClassType() { return RepresentationConstants::PresentationStateNamesV1; }
}  // namespace

RestPresentationStateNames::RestPresentationStateNames() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

RestPresentationStateNames::RestPresentationStateNames(const RestPresentationStateNames& other)
    : RestResource(other), ResourceMetadata(other), IResourceStreamer(other), names_(other.names_) {}

RestPresentationStateNames::~RestPresentationStateNames() {
  // Drops the pointers to this object's own parts before those parts are destroyed.
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestPresentationStateNames::GetPreferredToStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestPresentationStateNames::GetPreferredFromStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestPresentationStateNames::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestPresentationStateNames::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestPresentationStateNames::SetPresentationStateNames(TSharedPtr<Common::PresentationStateNames> names) {
  names_ = names;
}
RozadUvazirAderuvedu::TSharedPtr<Common::PresentationStateNames>
RestPresentationStateNames::GetPresentationStateNames() {
  // Returned by value: the caller shares the object, but assigning to the result does not change
  // what is held here.
  return names_;
}

int64_t RestPresentationStateNames::GetStreamSize(const std::string&) const { return -1; }

bool RestPresentationStateNames::WriteDataToStream(TSharedPtr<IStream>, const std::string&) { return true; }

bool RestPresentationStateNames::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  // An empty body is refused here, while a body that holds just a count of 0 succeeds.
  if (!stream || !stream->GetCanRead() || !stream->GetCanSeek() || stream->GetLength() == 0) return false;
  IStream& in = *stream;
  uint32_t count = 0;
  if (!Internals::ReadU32(in, count)) return false;
  // The count is signed on the wire. 0xFFFFFFFF becomes -1, so the loop does not run and the read
  // succeeds with no names.
  const int32_t n = static_cast<int32_t>(count);
  for (int32_t i = 0; i < n; ++i) {
    uint32_t length = 0;
    if (!Internals::ReadU32(in, length)) return false;
    // An empty name still uses up one of the n entries. With n = 3 and lengths 2, 0 and 4, two
    // names are added.
    if (length == 0) continue;
    std::string name;
    if (!Internals::ReadText(in, length, name)) return false;
    // Checked only once there is a name to store, so a list that is empty or has only empty names
    // succeeds without a held object.
    if (!names_) return false;
    names_->AddPresentationStateName(name);
  }
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
