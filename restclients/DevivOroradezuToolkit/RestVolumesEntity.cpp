/*
 * Fills a list of names from a counted body and hands the list out by reference. The read compares
 * the count with the bytes left where these are known, and that decides how the list grows: sized
 * at once, or name by name. A failure after the list is cleared does not bring the earlier names
 * back.
 */
#include "restclients/DevivOroradezuToolkit/RestVolumesEntity.h"

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "restclients/DevivOroradezuToolkit/Internals/Representations.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using Common::RepresentationConstants;

namespace {
const std::string& ClassType() { return RepresentationConstants::SBGetVolumesV1; }
}  // namespace

RestVolumesEntity::RestVolumesEntity() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

RestVolumesEntity::RestVolumesEntity(const RestVolumesEntity& other)
    : RestResource(other), ResourceMetadata(other), IResourceStreamer(other), volumes_(other.volumes_) {}

RestVolumesEntity::~RestVolumesEntity() {
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestVolumesEntity::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestVolumesEntity::GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestVolumesEntity::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestVolumesEntity::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

// The reference is to the member itself, so the next read changes what its holder sees; copy the
// list to keep it.
std::vector<std::string>& RestVolumesEntity::GetVolumes() { return volumes_; }

int64_t RestVolumesEntity::GetStreamSize(const std::string&) const { return -1; }

bool RestVolumesEntity::WriteDataToStream(TSharedPtr<IStream>, const std::string&) { return false; }

bool RestVolumesEntity::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!stream) return false;
  IStream& in = *stream;
  // Cleared only after the two checks above, so a refused representation or a null stream keeps
  // the earlier names.
  volumes_.clear();
  const int32_t count = Internals::StrictI32(in);
  if (count <= 0) return true;
  // Each name takes at least its 4-byte length.
  const int64_t left = Internals::BytesLeft(in);
  if (left >= 0) {
    // With 11 bytes left, 11 / 4 gives 2 and a count of 3 is refused; 12 bytes let it pass.
    // Dividing the bytes instead of multiplying the count leaves no product to overflow.
    if (count > left / 4) return false;
    volumes_.resize(static_cast<size_t>(count));
  }
  for (int32_t i = 0; i < count; ++i) {
    std::string name;
    // In a list sized beforehand the entries from this one on stay empty: with a count of 5 and a
    // failure at the third, two names and three empty strings remain.
    if (!Internals::StrictSignedText(in, name)) return false;
    if (left >= 0)
      volumes_[static_cast<size_t>(i)].swap(name);
    else
      volumes_.push_back(std::move(name));
  }
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
