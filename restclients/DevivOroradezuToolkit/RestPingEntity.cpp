/*
 * Reads a single 32-bit ping value from a response body and keeps it for GetPingValue. The
 * constructor makes the object its own metadata and streamer, and the representation calls and the
 * reader test against the same class type. The value is 0 until a read succeeds, and a failed read
 * leaves the last good value in place.
 */
#include "restclients/DevivOroradezuToolkit/RestPingEntity.h"

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "restclients/DevivOroradezuToolkit/Internals/Representations.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using Common::RepresentationConstants;

namespace {
const std::string& ClassType() { return RepresentationConstants::PingV1; }
}  // namespace

RestPingEntity::RestPingEntity() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

RestPingEntity::RestPingEntity(const RestPingEntity& other)
    : RestResource(other), ResourceMetadata(other), IResourceStreamer(other), pingValue_(other.pingValue_) {}

RestPingEntity::~RestPingEntity() {
  // Cleared while the metadata and streamer bases still exist; RestResource outlives both of them
  // during destruction.
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestPingEntity::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestPingEntity::GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestPingEntity::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestPingEntity::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

int RestPingEntity::GetPingValue() const { return pingValue_; }

int64_t RestPingEntity::GetStreamSize(const std::string& representation) const {
  return Internals::IsClassRepresentation(ClassType(), representation) ? 4 : -1;
}

// There is no request body, so the target is never looked at, whatever the representation.
bool RestPingEntity::WriteDataToStream(TSharedPtr<IStream>, const std::string&) { return false; }

bool RestPingEntity::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!stream) return false;
  // The local takes the raw bits, so pingValue_ changes only after all 4 bytes have arrived. The
  // cast restores the sign: 0xFFFFFFFE becomes -2. Unlike the readers that need a seekable body,
  // this one goes forward only.
  uint32_t value = 0;
  if (!Internals::ReadU32(*stream, value)) return false;
  pingValue_ = static_cast<int32_t>(value);
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
